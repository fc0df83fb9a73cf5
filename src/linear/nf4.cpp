// The nf4 forward: the 2x16 GEMV, the few-row kernel (2 to 14 rows) and the linear-path dequantiser.

#include "includes/linear/quarter_linear.h"
#include "includes/linear/forward.h"

namespace linear_forward {

struct nf4_format : format_defaults {
  // SG is not read, so both sub-group builds get the same limit of 14 rows.
  template <int SG>
  static constexpr int64_t few_row_limit = 14;

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // The lambda is generic because the element type is known only once the input's type is
    // dispatched; `element_of<decltype(y)>` recovers it from the output pointer.
    return launch_row_kernel("qlinear_xpu_kernel_nf4_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      // ROWS is ignored here: the range is built for a literal 2 rows per work-group, which has to
      // agree with the 2x16 kernel it launches.
      return qlinear_xpu_kernel_nf4_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, y, n);
    });
  }

  template <int SG, int WG>
  static at::Tensor few_rows(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                             uint64_t n) {
    return launch_row_kernel("qlinear_xpu_kernel_nf4_2x16_batch", 16, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               // This kernel takes n before y, while the one-row kernel above
                               // takes y before n.
                               return qlinear_xpu_kernel_nf4_2x16_batch<element_of<decltype(y)>, SG, WG>(
                                   few_row_range(n, batch, WG), static_cast<uint64_t>(batch), k,
                                   weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, n, y);
                             });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // The expanded weight is held in full during the product, so this path needs room for n · k
    // elements.
    return at::linear(input, dequantize_weight(input, weight, qtypes::nf4, k, n));
  }
};

LINEAR_INSTANCES_nf4(LINEAR_INSTANCE)

}  // namespace linear_forward
