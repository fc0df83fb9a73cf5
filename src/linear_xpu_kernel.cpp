// The quantised linear layer's dispatch (batch path, XMX path or the per-format forward of the GPU kind's
// table), the per-format forwards of the 64-element formats, and `dequant_xpu`.

#include "linear_xpu_kernel.h"

#include <ATen/Dispatch.h>
#include <ATen/TensorIndexing.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "includes/entries.h"
#include "includes/formats.h"
#include "includes/gpu_kind.h"
#include "includes/linear_routes.h"
#include "includes/tensor_checks.h"
#include "linear_xpu_kernel_dequantize.h"
#include "linear_xpu_kernel_environment.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads.
static int gpu_kind = init_gpu_kind();

// One switch over the input's element type per launch: float64, float32, float16 and bfloat16.
#define DISPATCH_LINEAR_ELEMENT_TYPE(input, ...)                                                       \
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, (input).scalar_type(), \
                                  "qlinear_forward_xpu", __VA_ARGS__)

namespace {

// ---- sizes ----------------------------------------------------------------------------------------------

bool has_forward(int qtype) {
  switch (qtype) {
    case qtypes::q4_0: case qtypes::q4_1: case qtypes::q5_0: case qtypes::q5_1: case qtypes::q8_0:
    case qtypes::nf4: case qtypes::nf3: case qtypes::fp8_e4m3: case qtypes::fp4: case qtypes::fp8_e5m2:
    case qtypes::iq2_xxs: case qtypes::q2_k: case qtypes::iq1_s: case qtypes::q6_k: case qtypes::q4_k:
    case qtypes::q5_k: case qtypes::fp6:
      return true;
    default:
      return false;
  }
}

bool has_dequantizer(int qtype) {
  switch (qtype) {
    case qtypes::q4_0: case qtypes::q4_1: case qtypes::q8_0: case qtypes::nf4: case qtypes::fp8_e4m3:
    case qtypes::fp4: case qtypes::fp8_e5m2: case qtypes::iq2_xxs:
      return true;
    default:
      return false;
  }
}

// The weight's rows: its blocks hold n·k elements. A weight that is not a byte vector of whole blocks, or
// a k that does not divide its elements, would misplace every plane that follows the codes, so both are
// refused before anything is allocated.
uint64_t weight_rows(const labelled_tensor& weight, int qtype, int64_t k) {
  TORCH_CHECK(k > 0, "input must have at least one column, got ", k);
  check_packed_weight(weight, static_cast<int64_t>(qtype_block_bytes[qtype]));
  const uint64_t blocks = static_cast<uint64_t>(weight.tensor.numel()) / qtype_block_bytes[qtype];
  const uint64_t elements = blocks * static_cast<uint64_t>(qtype_block_elems[qtype]);
  TORCH_CHECK(elements % static_cast<uint64_t>(k) == 0, "weight of qtype ", qtype, " holds ", elements,
              " elements, which is not a whole number of rows of ", k, " elements");
  return elements / static_cast<uint64_t>(k);
}

at::Tensor empty_like_output(const at::Tensor& input, const at::Tensor& weight, uint64_t rows, uint64_t columns) {
  return at::empty({static_cast<int64_t>(rows), static_cast<int64_t>(columns)},
                   weight.options().dtype(input.scalar_type()));
}

// ---- launches -------------------------------------------------------------------------------------------

void launch_inline(const command_group& cgf, c10::Device device, const char* kernel_name, bool wait = false) {
  launch_kernel(cgf, device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name), wait);
}

// The one-row and few-row kernels step through k in units of `sub_block_height` and assume that every
// weight row starts on a block boundary, so k must be a multiple of both.
void check_row_kernel(uint64_t k, int64_t sub_block_height, const char* kernel_name) {
  check_multiple(static_cast<int64_t>(k), sub_block_height, kernel_name);
  check_multiple(static_cast<int64_t>(k), 64, kernel_name);
}

sycl::nd_range<1> row_range(uint64_t n, uint64_t rows_per_group, uint64_t group_size) {
  return {sycl::range<1>((n + rows_per_group - 1) / rows_per_group * group_size), sycl::range<1>(group_size)};
}

// Work-group (g, b) serves output features 2g, 2g + 1 of input rows 2b, 2b + 1.
sycl::nd_range<2> few_row_range(uint64_t n, int64_t batch, uint64_t group_size) {
  return {sycl::range<2>((n + 1) / 2 * group_size, static_cast<uint64_t>(batch + 1) / 2),
          sycl::range<2>(group_size, 1)};
}

// Byte offset of the scale plane of a 4-bit planar weight (32 code bytes per block).
int64_t nibble_scale_offset(uint64_t k, uint64_t n) {
  return static_cast<int64_t>(k * n / 64 * 32);
}

// Byte offset of the scale region of a one-byte-per-code weight: n·k with the low six bits cleared.
int64_t byte_scale_offset(uint64_t k, uint64_t n) {
  return static_cast<int64_t>((k * n) & ~uint64_t{63});
}

// ---- whole-weight and tiled paths ----------------------------------------------------------------------

using whole_weight_dequantizer = at::Tensor (*)(const at::Tensor&, const at::Tensor&);

// Dense weight plus at::linear: the format's whole-weight kernel for float32 and float16 inputs whose block
// count it can split, dequant_xpu for every other input.
at::Tensor dequantize_and_multiply(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n,
                                   int qtype, uint64_t blocks_per_item, whole_weight_dequantizer dequantize_whole) {
  const at::ScalarType type = input.scalar_type();
  at::Tensor dense;
  if ((type == at::kFloat || type == at::kHalf) && (k * n / 64) % blocks_per_item == 0) {
    dense = empty_like_output(input, weight, n, k);
    dequantize_whole(weight, dense);
  } else {
    dense = dequant_xpu(input, weight, qtype);
  }
  return at::linear(input, dense);
}

struct tiling_configuration {
  int64_t threshold;
  bool low_memory;
  uint64_t tile_size;
};

// Read at the start of every call of a format with a tiled path, whatever path the call then takes.
tiling_configuration read_tiling(bool reads_low_memory) {
  tiling_configuration tiling{};
  tiling.threshold = read_signed_variable("TILE_THRESHOLD", 50000);
  tiling.low_memory = reads_low_memory && read_signed_variable("KOTA_LLM_LOW_MEM", 0) == 1;
  tiling.tile_size = read_unsigned_variable("TILE_SIZE", 4096);
  TORCH_CHECK(tiling.tile_size != 0, "TILE_SIZE must be at least 1, got 0");
  return tiling;
}

// out[:, s : s + w] = input · tile(s, w)ᵀ for tiles of `tile_size` weight rows; fill_tile(tile, s, w)
// writes the dense values of weight rows s to s + w - 1 into tile [w, k].
template <class FillTile>
at::Tensor tiled_linear(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k, uint64_t n,
                        uint64_t tile_size, const FillTile& fill_tile) {
  at::Tensor out = empty_like_output(input, weight, batch, n);
  for (uint64_t first = 0; first < n;) {
    const uint64_t rows = std::min(tile_size, n - first);
    at::Tensor tile = empty_like_output(input, weight, rows, k);
    fill_tile(tile, first, rows);
    const at::Tensor partial = at::linear(input, tile);
    out.index_put_({at::indexing::Slice(), at::indexing::Slice(static_cast<int64_t>(first),
                                                               static_cast<int64_t>(first + rows))},
                   partial);
    first += rows;
  }
  return out;
}

// Tile dequantisers of the one-byte formats: L, the largest of 256, 128, 64 that divides k.
uint64_t tile_work_group_size(uint64_t k) {
  return k % 256 == 0 ? 256 : k % 128 == 0 ? 128 : 64;
}

// The element type a row kernel is instantiated for, from the output pointer it writes.
template <class Pointer>
using element_of = std::remove_pointer_t<Pointer>;

// A new [rows, n] output filled by one inline row kernel: k is checked for the kernel, then the command
// group that make_command_group(input, output) builds for the input's element type is launched.
template <class MakeCommandGroup>
at::Tensor launch_row_kernel(const char* kernel_name, int64_t sub_block_height, const at::Tensor& input,
                             const at::Tensor& weight, int64_t rows, uint64_t k, uint64_t n,
                             const MakeCommandGroup& make_command_group) {
  at::Tensor out = empty_like_output(input, weight, rows, n);
  DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
    check_row_kernel(k, sub_block_height, kernel_name);
    launch_inline(make_command_group(input.data_ptr<scalar_t>(), out.data_ptr<scalar_t>()), weight.device(),
                  kernel_name);
  });
  return out;
}

// A tile dequantiser of a one-byte format, waited for: one work-group of L work-items per tile row, each
// step L values (L / 64 blocks), k / L steps. make_command_group(packed, range, steps, blocks_per_step,
// values_per_step) builds it.
template <class MakeCommandGroup>
void launch_byte_tile_dequantize(const char* kernel_name, const at::Tensor& weight, uint64_t k, uint64_t rows,
                                 const MakeCommandGroup& make_command_group) {
  const uint8_t* packed = weight.data_ptr<uint8_t>();
  check_multiple(static_cast<int64_t>(k), 64, kernel_name);
  const uint64_t size = tile_work_group_size(k);
  const sycl::nd_range<1> range{sycl::range<1>(size * rows), sycl::range<1>(size)};
  launch_inline(make_command_group(packed, range, static_cast<int64_t>(k / size), static_cast<int64_t>(size / 64),
                                   static_cast<int64_t>(size)),
                weight.device(), kernel_name, /*wait=*/true);
}

template <typename T>
using dequantize_launcher = void (*)(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size,
                                     c10::Device device);

// GPU kind 0 takes the sub-group-32 member with the wider step, every other kind the sub-group-16 member
// with the narrower one.
template <typename T>
dequantize_launcher<T> dequantize_launcher_for(int qtype) {
  const bool kind_0 = gpu_kind == 0;
  switch (qtype) {
    case qtypes::q4_0:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q4_0_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_q4_0_1x2<T, 16>;
    case qtypes::q4_1:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q4_1_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_q4_1_1x2<T, 16>;
    case qtypes::q8_0:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q8_0_1x2<T, 32> : &qlinear_xpu_dequantize_kernel_q8_0_1x1<T, 16>;
    case qtypes::nf4:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_nf4_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_nf4_1x2<T, 16>;
    case qtypes::fp8_e4m3:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2<T, 32>
                    : &qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1<T, 16>;
    case qtypes::fp4:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp4_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_fp4_1x2<T, 16>;
    case qtypes::fp8_e5m2:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2<T, 32>
                    : &qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1<T, 16>;
    default:
      return &qlinear_xpu_dequantize_kernel_iq2_xxs<T>;
  }
}

// The dense [n, k] weight from the format's linear-path dequantiser for the GPU kind, in the input's type.
at::Tensor dequantize_weight(const at::Tensor& input, const at::Tensor& weight, int qtype, uint64_t k, uint64_t n) {
  at::Tensor dense = empty_like_output(input, weight, n, k);
  DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
    dequantize_launcher_for<scalar_t>(qtype)(weight.data_ptr<uint8_t>(), dense.data_ptr<scalar_t>(), k, n,
                                             weight.device());
  });
  return dense;
}

}  // namespace

// ---- per-format forwards --------------------------------------------------------------------------------
// Each computes input · Wᵀ without bias for its format; the instances of one function differ in the
// sub-group size SG, the work-group size WG and, where a kernel has it, the rows per work-group.

template <int SG, int WG, int ROWS>
at::Tensor qlinear_forward_xpu_q4_0(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t tiling_hint) {
  const tiling_configuration tiling = read_tiling(/*reads_low_memory=*/true);
  const c10::Device device = weight.device();
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_q4_0_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_q4_0_2x16<element_of<decltype(y)>, SG, WG, ROWS>(
          row_range(n, ROWS, WG), x, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), k, n, y);
    });
  }
  if constexpr (SG == 16) {
    if (batch <= 20) {
      at::Tensor out = empty_like_output(input, weight, batch, n);
      DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
        const scalar_t* x = input.data_ptr<scalar_t>();
        const uint8_t* packed = weight.data_ptr<uint8_t>();
        scalar_t* y = out.data_ptr<scalar_t>();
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
  }
  if ((gpu_kind == 4 || tiling.low_memory) && tiling.threshold < static_cast<int64_t>(n) && tiling_hint > 128) {
    return tiled_linear(input, weight, batch, k, n, tiling.tile_size,
                        [&](at::Tensor& tile, uint64_t first, uint64_t rows) {
                          DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
                            const uint8_t* packed = weight.data_ptr<uint8_t>();
                            scalar_t* dense = tile.data_ptr<scalar_t>();
                            if constexpr (SG == 32) {
                              qlinear_xpu_tile_dequantize_kernel_q4_0_1x4<scalar_t, 32>(packed, dense, k, n, rows,
                                                                                       first, device);
                            } else {
                              qlinear_xpu_tile_dequantize_kernel_q4_0_1x2<scalar_t, 16>(packed, dense, k, n, rows,
                                                                                       first, device);
                            }
                          });
                        });
  }
  return dequantize_and_multiply(input, weight, k, n, qtypes::q4_0, 8, &dequantize_q4_0);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_q8_0(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  const tiling_configuration tiling = read_tiling(/*reads_low_memory=*/false);
  const c10::Device device = weight.device();
  const int64_t scale_offset = byte_scale_offset(k, n);
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_q8_0_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_q8_0_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), scale_offset, x, y, n);
    });
  }
  if (batch <= 7) {
    at::Tensor out = empty_like_output(input, weight, batch, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      check_row_kernel(k, 8, "qlinear_xpu_kernel_q8_0_2x8_batch");
      qlinear_xpu_kernel_q8_0_2x8_batch<scalar_t, 16, 32>(input.data_ptr<scalar_t>(), weight.data_ptr<uint8_t>(),
                                                          out.data_ptr<scalar_t>(), batch, k, n, device);
    });
    return out;
  }
  if (SG == 16 && gpu_kind == 1 && static_cast<int64_t>(n) >= tiling.threshold) {
    return tiled_linear(
        input, weight, batch, k, n, tiling.tile_size, [&](at::Tensor& tile, uint64_t first, uint64_t rows) {
          DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
            launch_byte_tile_dequantize(
                "qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", weight, k, rows,
                [&](const uint8_t* packed, sycl::nd_range<1> range, int64_t steps, int64_t blocks_per_step,
                    int64_t values_per_step) {
                  const auto* codes = reinterpret_cast<const int8_t*>(packed + first * k);
                  const auto* scales = reinterpret_cast<const float*>(packed + scale_offset + first * k / 64 * 4);
                  return qlinear_xpu_tile_dequantize_kernel_q8_0_1x1<scalar_t, 16>(
                      range, k, steps, scales, codes, tile.data_ptr<scalar_t>(), blocks_per_step, values_per_step);
                });
          });
        });
  }
  return dequantize_and_multiply(input, weight, k, n, qtypes::q8_0, 4, &dequantize_q8_0);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_fp8_e5m2(const at::Tensor& input, const at::Tensor& weight, int64_t batch,
                                        uint64_t k, uint64_t n, int64_t) {
  const tiling_configuration tiling = read_tiling(/*reads_low_memory=*/false);
  const int64_t scale_offset = byte_scale_offset(k, n);
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e5m2_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_fp8_e5m2_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), scale_offset, x, y, n);
    });
  }
  if (batch <= 7) {
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e5m2_2x8_batch", 8, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               return qlinear_xpu_kernel_fp8_e5m2_2x8_batch<element_of<decltype(y)>, SG, WG>(
                                   few_row_range(n, batch, WG), k, static_cast<uint64_t>(batch),
                                   weight.data_ptr<uint8_t>(), scale_offset, x, n, y);
                             });
  }
  if (SG == 16 && gpu_kind == 1 && static_cast<int64_t>(n) >= tiling.threshold) {
    return tiled_linear(
        input, weight, batch, k, n, tiling.tile_size, [&](at::Tensor& tile, uint64_t first, uint64_t rows) {
          DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
            launch_byte_tile_dequantize(
                "qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", weight, k, rows,
                [&](const uint8_t* packed, sycl::nd_range<1> range, int64_t steps, int64_t blocks_per_step,
                    int64_t values_per_step) {
                  return qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1<scalar_t, 16>(
                      range, k, steps, packed + first * k, tile.data_ptr<scalar_t>(), blocks_per_step,
                      values_per_step);
                });
          });
        });
  }
  return dequantize_and_multiply(input, weight, k, n, qtypes::fp8_e5m2, 4, &dequantize_fp8_e5m2);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_q4_1(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_q4_1_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_q4_1_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, y, n);
    });
  }
  if (batch <= 20) {
    return launch_row_kernel("qlinear_xpu_kernel_q4_1_2x16_batch", 16, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               return qlinear_xpu_kernel_q4_1_2x16_batch<element_of<decltype(y)>, SG, WG>(
                                   few_row_range(n, batch, WG), static_cast<uint64_t>(batch), k,
                                   weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, n, y);
                             });
  }
  return dequantize_and_multiply(input, weight, k, n, qtypes::q4_1, 8, &dequantize_q4_1);
}

// q5_0 and q5_1: one row runs the GEMV kernel, every other row count the format's own dequantiser (which
// q5_0 waits for) and at::linear.
template <int QTYPE, int SG, int WG>
at::Tensor qlinear_forward_xpu_q5(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                  uint64_t n) {
  constexpr bool is_q5_0 = QTYPE == qtypes::q5_0;
  const c10::Device device = weight.device();
  if (batch == 1) {
    at::Tensor out = empty_like_output(input, weight, 1, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      constexpr const char* kernel = is_q5_0 ? "qlinear_xpu_kernel_q5_0" : "qlinear_xpu_kernel_q5_1";
      // Rows are whole 64-weight blocks; the kernel handles a last partial step of its work-group.
      check_multiple(static_cast<int64_t>(k), 64, kernel);
      const sycl::nd_range<1> range = row_range(n, 1, WG);
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      if constexpr (is_q5_0) {
        launch_inline(qlinear_xpu_kernel_q5_0<scalar_t, SG, WG>(range, k, packed, input.data_ptr<scalar_t>(),
                                                                 out.data_ptr<scalar_t>()),
                      device, kernel);
      } else {
        launch_inline(qlinear_xpu_kernel_q5_1<scalar_t, SG, WG>(range, k, packed, input.data_ptr<scalar_t>(),
                                                                 out.data_ptr<scalar_t>()),
                      device, kernel);
      }
    });
    return out;
  }
  at::Tensor dense = empty_like_output(input, weight, n, k);
  DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
    constexpr const char* kernel =
        is_q5_0 ? "qlinear_xpu_dequantize_kernel_q5_0" : "qlinear_xpu_dequantize_kernel_q5_1";
    // Rows are whole blocks: otherwise the dense weight would not line up with the blocks it expands.
    check_multiple(static_cast<int64_t>(k), 64, kernel);
    const int64_t count = static_cast<int64_t>(n * k);
    // One work-item per pair of weights, in work-groups of 256.
    const sycl::nd_range<1> range{sycl::range<1>((n * k + 511) / 512 * 256), sycl::range<1>(256)};
    const uint8_t* packed = weight.data_ptr<uint8_t>();
    if constexpr (is_q5_0) {
      launch_inline(qlinear_xpu_dequantize_kernel_q5_0<scalar_t, SG>(range, count, packed, dense.data_ptr<scalar_t>()),
                    device, kernel, /*wait=*/true);
    } else {
      launch_inline(qlinear_xpu_dequantize_kernel_q5_1<scalar_t, SG>(range, count, packed, dense.data_ptr<scalar_t>()),
                    device, kernel);
    }
  });
  return at::linear(input, dense);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_q5_0(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_xpu_q5<qtypes::q5_0, SG, WG>(input, weight, batch, k, n);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_q5_1(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_xpu_q5<qtypes::q5_1, SG, WG>(input, weight, batch, k, n);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_nf4(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                   uint64_t n, int64_t) {
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_nf4_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_nf4_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, y, n);
    });
  }
  if (batch <= 14) {
    return launch_row_kernel("qlinear_xpu_kernel_nf4_2x16_batch", 16, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               return qlinear_xpu_kernel_nf4_2x16_batch<element_of<decltype(y)>, SG, WG>(
                                   few_row_range(n, batch, WG), static_cast<uint64_t>(batch), k,
                                   weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, n, y);
                             });
  }
  return at::linear(input, dequantize_weight(input, weight, qtypes::nf4, k, n));
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_nf3(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                   uint64_t n, int64_t) {
  // 24 bytes of codes per block, then one fp16 scale per block.
  const int64_t scale_offset = static_cast<int64_t>(n * k / 64 * 24);
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_nf3_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_nf3_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), scale_offset, x, y, n);
    });
  }
  at::Tensor dense = empty_like_output(input, weight, n, k);
  DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
    // One work-item per four weights, in work-groups of 256.
    const sycl::nd_range<1> range{sycl::range<1>((n * k + 1023) / 1024 * 256), sycl::range<1>(256)};
    launch_inline(qlinear_xpu_dequantize_kernel_nf3_new<scalar_t, SG>(range, static_cast<int64_t>(n * k),
                                                                       weight.data_ptr<uint8_t>(), scale_offset,
                                                                       dense.data_ptr<scalar_t>()),
                  weight.device(), "qlinear_xpu_dequantize_kernel_nf3_new", /*wait=*/true);
  });
  return at::linear(input, dense);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_fp8_e4m3(const at::Tensor& input, const at::Tensor& weight, int64_t batch,
                                        uint64_t k, uint64_t n, int64_t) {
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_fp8_e4m3_2x8", 8, input, weight, 1, k, n, [&](auto* x, auto* y) {
      constexpr uint16_t two = 0x4000;  // fp16 2.0
      return qlinear_xpu_kernel_fp8_e4m3_2x8<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), byte_scale_offset(k, n), two, x, y, n);
    });
  }
  return at::linear(input, dequantize_weight(input, weight, qtypes::fp8_e4m3, k, n));
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_fp4(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                   uint64_t n, int64_t) {
  if (batch == 1) {
    return launch_row_kernel("qlinear_xpu_kernel_fp4_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      return qlinear_xpu_kernel_fp4_2x16<element_of<decltype(y)>, SG, WG>(
          row_range(n, 2, WG), k, weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, y, n);
    });
  }
  if (SG == 16 && batch <= 7) {
    return launch_row_kernel("qlinear_xpu_kernel_fp4_2x16_batch", 16, input, weight, batch, k, n,
                             [&](auto* x, auto* y) {
                               return qlinear_xpu_kernel_fp4_2x16_batch<element_of<decltype(y)>, 16, 32>(
                                   few_row_range(n, batch, 32), k, static_cast<uint64_t>(batch),
                                   weight.data_ptr<uint8_t>(), nibble_scale_offset(k, n), x, n, y);
                             });
  }
  return dequantize_and_multiply(input, weight, k, n, qtypes::fp4, 8, &dequantize_fp4);
}

template <int SG, int WG>
at::Tensor qlinear_forward_xpu_fp6(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                   uint64_t n, int64_t) {
  const uint64_t blocks = n * k / 64;
  if (batch == 1) {
    // Planes: 4-bit parts from byte 0, 2-bit parts from 32 bytes per block, fp16 scales from 48.
    return launch_row_kernel("qlinear_xpu_kernel_fp6_2x16", 16, input, weight, 1, k, n, [&](auto* x, auto* y) {
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      return qlinear_xpu_kernel_fp6_2x16<element_of<decltype(y)>, SG, WG, 2>(
          row_range(n, 2, WG), k, packed + blocks * 32, packed, x,
          reinterpret_cast<const c10::Half*>(packed + blocks * 48), static_cast<int64_t>(k / 64), n, y);
    });
  }
  const at::ScalarType type = input.scalar_type();
  if (type != at::kFloat && type != at::kHalf) {
    throw std::runtime_error("Unsupported input dtype, only fp32 and fp16 are supported");
  }
  if (blocks % 8 != 0) {
    throw std::runtime_error("fp6 weight of " + std::to_string(blocks) +
                             " blocks: expanding it for more than one input row needs a multiple of 8 blocks");
  }
  at::Tensor dense = empty_like_output(input, weight, n, k);
  dequantize_fp6(weight, dense);
  return at::linear(input, dense);
}

// ---- tables ---------------------------------------------------------------------------------------------

namespace {

using qlinear_forward_function = at::Tensor (*)(const at::Tensor& input, const at::Tensor& weight, int64_t batch,
                                                uint64_t k, uint64_t n, int64_t tiling_hint);
using qlinear_forward_table = std::array<qlinear_forward_function, 30>;

// One table per build: SG and WG of the 64-element formats' kernels, and the rows per work-group of the
// q4_0 GEMV kernel. The k-quant and i-quant forwards are the same in every table.
template <int SG, int WG, int Q4_0_ROWS>
constexpr qlinear_forward_table make_forward_table() {
  qlinear_forward_table table{};
  table[qtypes::q4_0] = &qlinear_forward_xpu_q4_0<SG, WG, Q4_0_ROWS>;
  table[qtypes::q4_1] = &qlinear_forward_xpu_q4_1<SG, WG>;
  table[qtypes::q5_0] = &qlinear_forward_xpu_q5_0<SG, WG>;
  table[qtypes::q5_1] = &qlinear_forward_xpu_q5_1<SG, WG>;
  table[qtypes::q8_0] = &qlinear_forward_xpu_q8_0<SG, WG>;
  table[qtypes::nf4] = &qlinear_forward_xpu_nf4<SG, WG>;
  table[qtypes::nf3] = &qlinear_forward_xpu_nf3<SG, WG>;
  table[qtypes::fp8_e4m3] = &qlinear_forward_xpu_fp8_e4m3<SG, WG>;
  table[qtypes::fp4] = &qlinear_forward_xpu_fp4<SG, WG>;
  table[qtypes::fp8_e5m2] = &qlinear_forward_xpu_fp8_e5m2<SG, WG>;
  table[qtypes::iq2_xxs] = &qlinear_forward_xpu_iq2_xxs;
  table[qtypes::q2_k] = &qlinear_forward_xpu_q2_k;
  table[qtypes::iq1_s] = &qlinear_forward_xpu_iq1_s;
  table[qtypes::q6_k] = &qlinear_forward_xpu_q6_k;
  table[qtypes::q4_k] = &qlinear_forward_xpu_q4_k;
  table[qtypes::q5_k] = &qlinear_forward_xpu_q5_k;
  table[qtypes::fp6] = &qlinear_forward_xpu_fp6<SG, WG>;
  return table;
}

constexpr qlinear_forward_table forward_table_kind_0 = make_forward_table<32, 64, 2>();
constexpr qlinear_forward_table forward_table_kind_5 = make_forward_table<16, 32, 8>();
constexpr qlinear_forward_table forward_table_kinds_1_to_4 = make_forward_table<16, 32, 2>();

const qlinear_forward_table& forward_table() {
  if (gpu_kind == 0) return forward_table_kind_0;
  return gpu_kind == 5 ? forward_table_kind_5 : forward_table_kinds_1_to_4;
}

bool is_batch_format(int qtype) {
  switch (qtype) {
    case qtypes::q4_0: case qtypes::q4_1: case qtypes::q8_0: case qtypes::fp4: case qtypes::fp8_e5m2:
    case qtypes::fp6:
      return true;
    default:
      return false;
  }
}

bool takes_batch_path(at::ScalarType type, int qtype, int64_t rows, int64_t k, uint64_t n) {
  if (k % 256 != 0 || n % 32 != 0) return false;
  if (type != at::kHalf && type != at::kFloat) return false;
  if (!is_batch_format(qtype)) return false;
  if (rows > 64 || !(gpu_kind == 0 || gpu_kind == 1 || gpu_kind == 2 || gpu_kind == 4)) return false;
  // On GPU kinds 1 and 2 a single-row q8_0 or fp4 layer takes the batch path too.
  return rows >= 2 || ((gpu_kind == 1 || gpu_kind == 2) && (qtype == qtypes::q8_0 || qtype == qtypes::fp4));
}

bool xmx_disabled() {
  const char* value = std::getenv("VEMRA_LLM_XMX_DISABLED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

enum class xmx_choice { none, columns_16, columns_8 };

xmx_choice choose_xmx(int qtype, int64_t rows, uint64_t n) {
  if (xmx_disabled()) return xmx_choice::none;
  const bool xmx_format = qtype == qtypes::q4_0 || qtype == qtypes::q8_0 || qtype == qtypes::fp8_e4m3 ||
                          qtype == qtypes::fp8_e5m2;
  if (rows < 2 || n % 16 != 0 || !xmx_format) return xmx_choice::none;
  if (gpu_kind == 0 && rows <= 16) return xmx_choice::columns_16;
  // fp8_e4m3 uses the matrix engine on kinds 1 and 2 from 2 rows on, the other formats from 7 rows on.
  const int64_t fewest_rows = qtype == qtypes::fp8_e4m3 ? 2 : 7;
  if ((gpu_kind == 1 || gpu_kind == 2) && rows >= fewest_rows && rows <= 64) return xmx_choice::columns_8;
  return xmx_choice::none;
}

}  // namespace

at::Tensor qlinear_forward_new_dispatch(const at::Tensor& input, const at::Tensor& packed_weight, int qtype,
                                        int64_t tiling_hint) {
  TORCH_CHECK(input.dim() == 2, "input must be a 2-dimensional [rows, in-features] tensor, got ", input.dim(),
              " dimensions");
  TORCH_CHECK(has_forward(qtype), "forward_new does not serve qtype ", qtype);
  const int64_t rows = input.size(0);
  const int64_t k = input.size(1);
  const uint64_t n = weight_rows({packed_weight, "weights"}, qtype, k);
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy.
  const at::Tensor weight = with_aligned_data(packed_weight, 16);

  if (takes_batch_path(input.scalar_type(), qtype, rows, k, n)) {
    // The batch kernels need at least one row: an empty input gets its empty result here.
    if (rows == 0) return at::empty({0, static_cast<int64_t>(n)}, input.options());
    return batch_forward(input, weight, rows, k, static_cast<int64_t>(n), qtype, gpu_kind);
  }
  const xmx_choice xmx = choose_xmx(qtype, rows, n);
  if (xmx != xmx_choice::none) {
    const at::ScalarType type = input.scalar_type();
    TORCH_CHECK(type == at::kFloat || type == at::kHalf || type == at::kBFloat16,
                "the XMX path serves float32, float16 and bfloat16 inputs, got ", type);
    return xmx_forward_dispatch(input, weight, rows, k, static_cast<int64_t>(n), tiling_hint, qtype,
                                xmx == xmx_choice::columns_16);
  }
  return forward_table()[qtype](input, weight, rows, static_cast<uint64_t>(k), n, tiling_hint);
}

at::Tensor dequant_xpu(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  TORCH_CHECK(has_dequantizer(qtype), "dequant does not serve qtype ", qtype,
              ": it expands q4_0 (2), q4_1 (3), q8_0 (8), nf4 (10), fp8_e4m3 (15), fp4 (16), fp8_e5m2 (19) and "
              "iq2_xxs (21) weights");
  const int64_t k = input.size(1);
  const uint64_t n = weight_rows({weight, "weight"}, qtype, k);
  return dequantize_weight(input, with_aligned_data(weight, 16), qtype, static_cast<uint64_t>(k), n);
}
