// The fp6 forward: the 2x16 GEMV and, for every other row count of float32 or float16, the whole-weight
// dequantiser and at::linear.

#include <stdexcept>
#include <string>

#include "includes/linear/quarter_linear.h"
#include "includes/linear/forward.h"

namespace linear_forward {

struct fp6_format : format_defaults {
  // many_rows checks the input's type and the weight's items first, then the in-features.
  static void check_columns(const at::Tensor&, uint64_t) {}

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    const uint64_t blocks = n * k / 64;
    // Planes: 4-bit parts from byte 0, 2-bit parts from 32 bytes per block, fp16 scales from 48.
    return launch_row_kernel("qlinear_xpu_kernel_fp6_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      return qlinear_xpu_kernel_fp6_2x16<element_of<decltype(y)>, SG, WG, 2>(
          row_range(n, 2, WG), k, packed + blocks * 32, packed, x,
          reinterpret_cast<const c10::Half*>(packed + blocks * 48), static_cast<int64_t>(k / 64), n, y);
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    const uint64_t blocks = n * k / 64;
    const at::ScalarType type = input.scalar_type();
    if (type != at::kFloat && type != at::kHalf) {
      throw std::runtime_error("Unsupported input dtype, only fp32 and fp16 are supported");
    }
    if (blocks % 8 != 0) {
      throw std::runtime_error("fp6 weight of " + std::to_string(blocks) +
                               " blocks: expanding it for more than one input row needs a multiple of 8 blocks");
    }
    check_whole_blocks(input, k);
    at::Tensor dense = empty_like_output(input, weight, n, k);
    dequantize_fp6(weight, dense);
    return at::linear(input, dense);
  }
};

LINEAR_INSTANCES_fp6(LINEAR_INSTANCE)

}  // namespace linear_forward
