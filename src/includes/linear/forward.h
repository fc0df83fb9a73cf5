#pragma once

// The per-format forward of the quantised linear layer's 64-element formats: one skeleton over a format's
// policy (one row → the GEMV kernel; a few rows → the format's few-row kernel; beyond → the tiled path where
// the format has one, else the whole weight expanded for at::linear), the pieces the policies share, and the
// instance table the dispatch (linear_xpu_kernel.cpp) fills its GPU-kind tables from. Each policy lives with
// its instances in src/linear/<format>.cpp.

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <ATen/TensorIndexing.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/linear/routes.h"
#include "includes/frame/tensor_checks.h"
#include "includes/linear/linear_xpu_kernel.h"
#include "includes/linear/environment.h"
#include "utils.h"

// One switch over the input's element type per launch: float64, float32, float16 and bfloat16.
#define DISPATCH_LINEAR_ELEMENT_TYPE(input, ...)                                                       \
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, (input).scalar_type(), \
                                  "qlinear_forward_xpu", __VA_ARGS__)

// The GPU kind the linear layer was loaded for: linear_xpu_kernel.cpp's copy.
int linear_gpu_kind();

// The weight's rows: its blocks hold n·k elements. A weight that is not a byte vector of whole blocks, or a k
// that does not divide its elements, is refused before anything is allocated.
uint64_t weight_rows(const labelled_tensor& weight, int qtype, int64_t k);

// The dense [n, k] weight from the format's linear-path dequantiser for the GPU kind, in the input's type
// (dequantize.cpp).
at::Tensor dequantize_weight(const at::Tensor& input, const at::Tensor& weight, int qtype, uint64_t k, uint64_t n);

namespace linear_forward {

inline at::Tensor empty_like_output(const at::Tensor& input, const at::Tensor& weight, uint64_t rows,
                                    uint64_t columns) {
  return at::empty({static_cast<int64_t>(rows), static_cast<int64_t>(columns)},
                   weight.options().dtype(input.scalar_type()));
}

// ---- launches -------------------------------------------------------------------------------------------

inline void launch_inline(const command_group& cgf, c10::Device device, const char* kernel_name, bool wait = false) {
  launch_kernel(cgf, device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name), wait);
}

inline sycl::nd_range<1> row_range(uint64_t n, uint64_t rows_per_group, uint64_t group_size) {
  return {sycl::range<1>((n + rows_per_group - 1) / rows_per_group * group_size), sycl::range<1>(group_size)};
}

// Work-group (g, b) serves output features 2g, 2g + 1 of input rows 2b, 2b + 1.
inline sycl::nd_range<2> few_row_range(uint64_t n, int64_t batch, uint64_t group_size) {
  return {sycl::range<2>((n + 1) / 2 * group_size, static_cast<uint64_t>(batch + 1) / 2),
          sycl::range<2>(group_size, 1)};
}

// Byte offset of the scale plane of a 4-bit planar weight (32 code bytes per block).
inline int64_t nibble_scale_offset(uint64_t k, uint64_t n) {
  return static_cast<int64_t>(k * n / 64 * 32);
}

// Byte offset of the scale region of a one-byte-per-code weight: n·k with the low six bits cleared.
inline int64_t byte_scale_offset(uint64_t k, uint64_t n) {
  return static_cast<int64_t>((k * n) & ~uint64_t{63});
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

// ---- whole-weight and tiled paths ----------------------------------------------------------------------

using whole_weight_dequantizer = at::Tensor (*)(const at::Tensor&, const at::Tensor&);

// Dense weight plus at::linear: the format's whole-weight kernel for float32 and float16 inputs whose block
// count it can split, dequant_xpu for every other input.
inline at::Tensor dequantize_and_multiply(const at::Tensor& input, const at::Tensor& weight, uint64_t k,
                                          uint64_t n, int qtype, uint64_t blocks_per_item,
                                          whole_weight_dequantizer dequantize_whole) {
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

// Which environment variables a format with a tiled path reads at the start of every call, whatever path
// the call then takes.
enum class tiling_reads { none, tiles, tiles_and_low_memory };

struct tiling_configuration {
  int64_t threshold;
  bool low_memory;
  uint64_t tile_size;
};

inline tiling_configuration read_tiling(tiling_reads reads) {
  tiling_configuration tiling{};
  if (reads == tiling_reads::none) return tiling;
  tiling.threshold = read_signed_variable("TILE_THRESHOLD", 50000);
  tiling.low_memory = reads == tiling_reads::tiles_and_low_memory && read_signed_variable("KOTA_LLM_LOW_MEM", 0) == 1;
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
inline uint64_t tile_work_group_size(uint64_t k) {
  return k % 256 == 0 ? 256 : k % 128 == 0 ? 128 : 64;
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

// ---- the skeleton ---------------------------------------------------------------------------------------

// The tiles and the dense weight are [n, k] rows of whole blocks: k of part of a block is refused before they are
// allocated, in the row kernels' words. An input of a type the kernels do not take is left to its own check.
inline void check_whole_blocks(const at::Tensor& input, uint64_t k) {
  const at::ScalarType type = input.scalar_type();
  if (k % 64 != 0 && (type == at::kFloat || type == at::kHalf || type == at::kBFloat16 || type == at::kDouble)) {
    check_multiple(static_cast<int64_t>(k), 64, "qlinear_forward_xpu");
  }
}

// What a format's policy takes unless it says otherwise: no environment read, no few-row kernel, no tiled
// path. A policy gives one_row<SG, WG, ROWS> and many_rows<SG>; a few-row kernel is few_rows<SG, WG> for
// the row counts 2 to few_row_limit<SG>; a tiled path is tiles<SG>(…), which tells whether the call takes
// it, and fill_tile<SG>(…).
struct format_defaults {
  static constexpr tiling_reads tiling = tiling_reads::none;
  template <int SG>
  static constexpr int64_t few_row_limit = 0;
  // The in-features of more rows, checked before the tiles or the dense weight (a policy whose many_rows checks
  // its input first checks them there, after its own checks).
  static void check_columns(const at::Tensor& input, uint64_t k) { check_whole_blocks(input, k); }
};

// input · Wᵀ without bias for the format of Format; the instances of one format differ in the sub-group size
// SG, the work-group size WG and, where its GEMV kernel has it, the rows per work-group.
template <class Format, int SG, int WG, int ROWS>
at::Tensor forward(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k, uint64_t n,
                   int64_t tiling_hint) {
  const tiling_configuration tiling = read_tiling(Format::tiling);
  if (batch == 1) return Format::template one_row<SG, WG, ROWS>(input, weight, k, n);
  if constexpr (Format::template few_row_limit<SG> > 0) {
    if (batch <= Format::template few_row_limit<SG>) return Format::template few_rows<SG, WG>(input, weight, batch, k, n);
  }
  Format::check_columns(input, k);
  if constexpr (Format::tiling != tiling_reads::none) {
    if (Format::template tiles<SG>(tiling, n, tiling_hint)) {
      return tiled_linear(input, weight, batch, k, n, tiling.tile_size,
                          [&](at::Tensor& tile, uint64_t first, uint64_t rows) {
                            Format::template fill_tile<SG>(input, weight, k, n, tile, first, rows);
                          });
    }
  }
  return Format::template many_rows<SG>(input, weight, k, n);
}

// ---- instances ------------------------------------------------------------------------------------------

// The GPU-kind tables an instance serves: kind 0, kind 5, kinds 1 to 4.
enum forward_tables : unsigned { kind_0 = 1, kind_5 = 2, kinds_1_to_4 = 4 };

// The format policies, one per src/linear/<format>.cpp.
struct q4_0_format;
struct q4_1_format;
struct q5_0_format;
struct q5_1_format;
struct q8_0_format;
struct nf4_format;
struct nf3_format;
struct fp8_e4m3_format;
struct fp4_format;
struct fp8_e5m2_format;
struct fp6_format;

// The instances of forward, one row each: qtype, policy, <SG, WG, ROWS>, the tables that hold it. Rows are
// grouped by the unit that instantiates them, src/linear/<format>.cpp. Only q4_0's GEMV kernel has a rows
// per work-group; the other formats' rows give 2, which their kernels do not read.
#define LINEAR_INSTANCES_q4_0(ROW)                         \
  ROW(qtypes::q4_0, q4_0_format, 32, 64, 2, kind_0)        \
  ROW(qtypes::q4_0, q4_0_format, 16, 32, 8, kind_5)        \
  ROW(qtypes::q4_0, q4_0_format, 16, 32, 2, kinds_1_to_4)
#define LINEAR_INSTANCES_q4_1(ROW)                  \
  ROW(qtypes::q4_1, q4_1_format, 32, 64, 2, kind_0) \
  ROW(qtypes::q4_1, q4_1_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_q5(ROW)                                   \
  ROW(qtypes::q5_0, q5_0_format, 32, 64, 2, kind_0)                \
  ROW(qtypes::q5_0, q5_0_format, 16, 32, 2, kind_5 | kinds_1_to_4) \
  ROW(qtypes::q5_1, q5_1_format, 32, 64, 2, kind_0)                \
  ROW(qtypes::q5_1, q5_1_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_q8_0(ROW)                  \
  ROW(qtypes::q8_0, q8_0_format, 32, 64, 2, kind_0) \
  ROW(qtypes::q8_0, q8_0_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_nf4(ROW)                 \
  ROW(qtypes::nf4, nf4_format, 32, 64, 2, kind_0) \
  ROW(qtypes::nf4, nf4_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_nf3(ROW)                 \
  ROW(qtypes::nf3, nf3_format, 32, 64, 2, kind_0) \
  ROW(qtypes::nf3, nf3_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_fp8_e4m3(ROW)                      \
  ROW(qtypes::fp8_e4m3, fp8_e4m3_format, 32, 64, 2, kind_0) \
  ROW(qtypes::fp8_e4m3, fp8_e4m3_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_fp4(ROW)                 \
  ROW(qtypes::fp4, fp4_format, 32, 64, 2, kind_0) \
  ROW(qtypes::fp4, fp4_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_fp8_e5m2(ROW)                      \
  ROW(qtypes::fp8_e5m2, fp8_e5m2_format, 32, 64, 2, kind_0) \
  ROW(qtypes::fp8_e5m2, fp8_e5m2_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES_fp6(ROW)                 \
  ROW(qtypes::fp6, fp6_format, 32, 64, 2, kind_0) \
  ROW(qtypes::fp6, fp6_format, 16, 32, 2, kind_5 | kinds_1_to_4)
#define LINEAR_INSTANCES(ROW)                                                                                  \
  LINEAR_INSTANCES_q4_0(ROW) LINEAR_INSTANCES_q4_1(ROW) LINEAR_INSTANCES_q5(ROW) LINEAR_INSTANCES_q8_0(ROW)   \
  LINEAR_INSTANCES_nf4(ROW) LINEAR_INSTANCES_nf3(ROW) LINEAR_INSTANCES_fp8_e4m3(ROW) LINEAR_INSTANCES_fp4(ROW) \
  LINEAR_INSTANCES_fp8_e5m2(ROW) LINEAR_INSTANCES_fp6(ROW)

using forward_signature = at::Tensor(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                     uint64_t n, int64_t tiling_hint);

// Every other unit takes the instances from their own unit.
#define LINEAR_EXTERN_INSTANCE(QTYPE, FORMAT, SG, WG, ROWS, TABLES) \
  extern template forward_signature forward<FORMAT, SG, WG, ROWS>;
LINEAR_INSTANCES(LINEAR_EXTERN_INSTANCE)
#undef LINEAR_EXTERN_INSTANCE

#define LINEAR_INSTANCE(QTYPE, FORMAT, SG, WG, ROWS, TABLES) template forward_signature forward<FORMAT, SG, WG, ROWS>;

}  // namespace linear_forward
