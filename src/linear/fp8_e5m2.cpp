// The fp8_e5m2 forward: the 2x8 GEMV, the small-batch kernel (2 to 7 rows), the tiled path of GPU kind 1 and
// the whole-weight dequantiser.

#include "includes/linear/forward.h"
#include "includes/linear/byte_linear.h"

namespace linear_forward {

struct fp8_e5m2_format : format_defaults {
  static constexpr tiling_reads tiling = tiling_reads::tiles;
  // The limit does not depend on the sub-group size; larger batches need the weight expanded, in
  // tiles or whole.
  template <int SG>
  static constexpr int64_t few_row_limit = 7;

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e5m2_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_fp8_e5m2_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), byte_scale_offset(k, n), x, y, n);
    });
  }

  template <int SG, int WG>
  static at::Tensor few_rows(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                             uint64_t n) {
    // The batch is a run-time kernel argument and also shapes the range, so one instantiation
    // serves every batch size, unlike the row count fixed at 1 in one_row.
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e5m2_2x8_batch", 8, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               return qlinear_xpu_kernel_fp8_e5m2_2x8_batch<element_of<decltype(y)>, SG, WG>(
                                   few_row_range(n, batch, WG), k, static_cast<uint64_t>(batch),
                                   weight.data_ptr<uint8_t>(), byte_scale_offset(k, n), x, n, y);
                             });
  }

  template <int SG>
  static bool tiles(const tiling_configuration& tiling, uint64_t n, int64_t) {
    // All three conditions must hold: the sub-group size is a compile-time constant, so instances
    // other than 16 always answer false, which matches the 16 hard-coded in fill_tile's kernel. An
    // output count equal to the threshold already tiles.
    return SG == 16 && linear_gpu_kind() == 1 && static_cast<int64_t>(n) >= tiling.threshold;
  }

  template <int SG>
  static void fill_tile(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t, at::Tensor& tile,
                        uint64_t first, uint64_t rows) {
    // The tile is written as the input's element type, so it must have been allocated with that
    // dtype.
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      launch_byte_tile_dequantize(
          "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", weight, k, rows,
          [&](const uint8_t* packed, sycl::nd_range<1> range, int64_t steps, int64_t blocks_per_step,
              int64_t values_per_step) {
            // Weights take one byte each and a row holds k of them, so output row first begins at
            // byte first * k: with k = 4096 and first = 128 that is byte 524288. The destination
            // is always the start of the tile, which is therefore overwritten by each fill.
            return qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1<scalar_t, 16>(
                range, k, steps, packed + first * k, tile.data_ptr<scalar_t>(), blocks_per_step, values_per_step);
          });
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // Passes the dequantiser as a function pointer, leaving the expansion and the multiplication
    // to the shared helper.
    return dequantize_and_multiply(input, weight, k, n, qtypes::fp8_e5m2, 4, &dequantize_fp8_e5m2);
  }
};

LINEAR_INSTANCES_fp8_e5m2(LINEAR_INSTANCE)

}  // namespace linear_forward
