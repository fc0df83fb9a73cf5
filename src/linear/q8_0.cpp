// The q8_0 forward: the 2x8 GEMV, the small-batch kernel (2 to 7 rows, sub-group 16 in every build), the tiled
// path of GPU kind 1 and the whole-weight dequantiser.

#include "includes/linear/forward.h"
#include "includes/linear/byte_linear.h"

namespace linear_forward {

struct q8_0_format : format_defaults {
  static constexpr tiling_reads tiling = tiling_reads::tiles;
  // SG is not read: sub-group-32 builds accept up to 7 rows here as well.
  template <int SG>
  static constexpr int64_t few_row_limit = 7;

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    return launch_row_kernel("qlinear_xpu_kernel_q8_0_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      // As in the other two-row kernels, ROWS is not used, and the literal 2 must match the
      // kernel's rows per work-group.
      return qlinear_xpu_kernel_q8_0_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), byte_scale_offset(k, n), x, y, n);
    });
  }

  template <int SG, int WG>
  static at::Tensor few_rows(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                             uint64_t n) {
    const c10::Device device = weight.device();
    at::Tensor out = empty_like_output(input, weight, batch, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      check_row_kernel(k, 8, "qlinear_xpu_kernel_q8_0_2x8_batch");
      // The template arguments are fixed at sub-group 16 and work-groups of 32, so SG and WG have
      // no effect on this path.
      qlinear_xpu_kernel_q8_0_2x8_batch<scalar_t, 16, 32>(input.data_ptr<scalar_t>(), weight.data_ptr<uint8_t>(),
                                                          out.data_ptr<scalar_t>(), batch, k, n, device);
    });
    return out;
  }

  template <int SG>
  static bool tiles(const tiling_configuration& tiling, uint64_t n, int64_t) {
    // The threshold is inclusive here, unlike the strict test of q4_0: with a threshold of 4096, n
    // = 4096 is tiled. The tiling hint is left unnamed because it plays no part.
    return SG == 16 && linear_gpu_kind() == 1 && static_cast<int64_t>(n) >= tiling.threshold;
  }

  template <int SG>
  static void fill_tile(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n, at::Tensor& tile,
                        uint64_t first, uint64_t rows) {
    // Computed from the full n and not from the tile's `rows`, since the scales are located
    // relative to the whole weight.
    const int64_t scale_offset = byte_scale_offset(k, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      launch_byte_tile_dequantize(
          "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", weight, k, rows,
          [&](const uint8_t* packed, sycl::nd_range<1> range, int64_t steps, int64_t blocks_per_step,
              int64_t values_per_step) {
            // Codes take one signed byte per weight, so row `first` starts `first * k` bytes in:
            // with first = 2 and k = 4096 that is byte 8192.
            const auto* codes = reinterpret_cast<const int8_t*>(packed + first * k);
            // One 4-byte float scale serves 64 weights. With first = 2 and k = 4096 the tile skips
            // 8192 / 64 = 128 scales, or 512 bytes. The division comes before the multiplication,
            // so the offset is exact when `first * k` is a multiple of 64.
            const auto* scales = reinterpret_cast<const float*>(packed + scale_offset + first * k / 64 * 4);
            // The kernel receives pointers already moved to the tile's first row, and writes from
            // the start of `tile`.
            return qlinear_xpu_tile_dequantize_kernel_q8_0_1x1<scalar_t, 16>(
                range, k, steps, scales, codes, tile.data_ptr<scalar_t>(), blocks_per_step, values_per_step);
          });
    });
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    // `dequantize_q8_0` is handed over as a function pointer, so the shared helper decides when
    // the expansion runs.
    return dequantize_and_multiply(input, weight, k, n, qtypes::q8_0, 4, &dequantize_q8_0);
  }
};

LINEAR_INSTANCES_q8_0(LINEAR_INSTANCE)

}  // namespace linear_forward
