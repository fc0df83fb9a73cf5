// The nf3 forward: the 2x16 GEMV and, for every other row count, the format's own dequantiser (waited for)
// and at::linear.

#include "includes/linear/quarter_linear.h"
#include "includes/linear/forward.h"

namespace linear_forward {

struct nf3_format : format_defaults {
  // 24 bytes of codes per block, then one fp16 scale per block.
  static int64_t scale_offset(uint64_t k, uint64_t n) { return static_cast<int64_t>(n * k / 64 * 24); }

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    return launch_row_kernel("qlinear_xpu_kernel_nf3_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_nf3_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), scale_offset(k, n), x, y, n);
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    at::Tensor dense = empty_like_output(input, weight, n, k);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      // One work-item per four weights, in work-groups of 256.
      const sycl::nd_range<1> range{sycl::range<1>((n * k + 1023) / 1024 * 256), sycl::range<1>(256)};
      launch_inline(qlinear_xpu_dequantize_kernel_nf3_new<scalar_t, SG>(range, static_cast<int64_t>(n * k),
                                                                         weight.data_ptr<uint8_t>(),
                                                                         scale_offset(k, n), dense.data_ptr<scalar_t>()),
                    weight.device(), "qlinear_xpu_dequantize_kernel_nf3_new", /*wait=*/true);
    });
    return at::linear(input, dense);
  }
};

LINEAR_INSTANCES_nf3(LINEAR_INSTANCE)

}  // namespace linear_forward
