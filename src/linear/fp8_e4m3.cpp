// The fp8_e4m3 forward: the 2x8 GEMV and, for every other row count, the linear-path dequantiser.

#include "includes/linear/forward.h"
#include "includes/linear/byte_linear.h"

namespace linear_forward {

struct fp8_e4m3_format : format_defaults {
  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // Batch is fixed at 1 here. The lambda is generic because the element type is chosen at run
    // time from the tensors; the kernel's type argument is recovered from the output pointer.
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e4m3_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      constexpr uint16_t two = 0x4000;  // fp16 2.0
      return qlinear_xpu_kernel_fp8_e4m3_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), byte_scale_offset(k, n), two, x, y, n);
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // Expands the whole weight before multiplying, so the dense copy occupies device memory until
    // at::linear returns.
    return at::linear(input, dequantize_weight(input, weight, qtypes::fp8_e4m3, k, n));
  }
};

LINEAR_INSTANCES_fp8_e4m3(LINEAR_INSTANCE)

}  // namespace linear_forward
