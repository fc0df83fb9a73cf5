// The q4_0 forward: the 2x16 GEMV (two rows per work-group, eight on GPU kind 5), the by-batch (2 to 7 rows)
// and batch (8 to 20 rows) kernels of the sub-group-16 builds, the tiled path of GPU kind 4 and of the
// low-memory setting, and the whole-weight dequantiser.

#include "includes/linear/forward.h"
#include "includes/linear/q4_kernels.h"

namespace linear_forward {

struct q4_0_format : format_defaults {
  // Matches what `tiles` below consults: both the threshold and the low-memory flag of the
  // configuration.
  static constexpr tiling_reads tiling = tiling_reads::tiles_and_low_memory;
  // With a limit of 0 the sub-group-32 build has no few-row range, which is why the kernels in
  // `few_rows` can be fixed at sub-group 16.
  template <int SG>
  static constexpr int64_t few_row_limit = SG == 16 ? 20 : 0;

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    return launch_row_kernel("qlinear_xpu_kernel_q4_0_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      // ROWS goes to the kernel and to `row_range` alike, so the number of work-groups follows the
      // rows each group computes; changing one without the other would skip or overrun output
      // rows.
      return qlinear_xpu_kernel_q4_0_2x16<element_of<decltype(y)>, SG, WG, ROWS>(
          row_range(n, ROWS, WG), x, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), k, n, y);
    });
  }

  template <int SG, int WG>
  static at::Tensor few_rows(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                             uint64_t n) {
    const c10::Device device = weight.device();
    at::Tensor out = empty_like_output(input, weight, batch, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      const scalar_t* x = input.data_ptr<scalar_t>();
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      scalar_t* y = out.data_ptr<scalar_t>();
      // Seven rows take the by-batch kernel and eight the batch kernel. Both are instantiated for
      // sub-group 16 and work-groups of 32, whatever SG and WG are.
      if (batch <= 7) {
        check_row_kernel(k, 16, "qlinear_xpu_kernel_q4_0_2x16_by_batch");
        qlinear_xpu_kernel_q4_0_2x16_by_batch<scalar_t, 16, 32>(x, packed, y, batch, k, n, device);
      } else {
        check_row_kernel(k, 16, "qlinear_xpu_kernel_q4_0_2x16_batch");
        qlinear_xpu_kernel_q4_0_2x16_batch<scalar_t, 16, 32>(x, packed, y, batch, k, n, device);
      }
    });
    return out;
  }

  template <int SG>
  static bool tiles(const tiling_configuration& tiling, uint64_t n, int64_t tiling_hint) {
    // The threshold is strict: with a threshold of 4096, n = 4096 is not tiled and n = 4097 may
    // be. The hint must also exceed 128, so 128 itself declines, and neither the GPU kind nor the
    // low-memory flag can override these two tests.
    return (linear_gpu_kind() == 4 || tiling.low_memory) && tiling.threshold < static_cast<int64_t>(n) &&
           tiling_hint > 128;
  }

  template <int SG>
  static void fill_tile(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n, at::Tensor& tile,
                        uint64_t first, uint64_t rows) {
    const c10::Device device = weight.device();
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      scalar_t* dense = tile.data_ptr<scalar_t>();
      // `if constexpr` compiles just the kernel of this build's sub-group size. Both calls pass
      // `rows` before `first`, the reverse of this method's own parameters; both are integers, so
      // a swap would compile silently.
      if constexpr (SG == 32) {
        qlinear_xpu_tile_dequantize_kernel_q4_0_1x4<scalar_t, 32>(packed, dense, k, n, rows, first, device);
      } else {
        qlinear_xpu_tile_dequantize_kernel_q4_0_1x2<scalar_t, 16>(packed, dense, k, n, rows, first, device);
      }
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    return dequantize_and_multiply(input, weight, k, n, qtypes::q4_0, 8, &dequantize_q4_0);
  }
};

LINEAR_INSTANCES_q4_0(LINEAR_INSTANCE)

}  // namespace linear_forward
