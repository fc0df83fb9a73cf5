// The matrix-engine (XMX) path of the quantised linear layer: the entry `xmx_forward_dispatch`, the launchers
// (one instance of `xmx_forward_kernel` per input element type, tile width N and last-tile rows M) and their
// explicit-SIMD kernel.
//
// A work-group of eight work-items owns a tile of 8 input rows by N output columns. The items split the
// 64-weight blocks of K; each multiplies its blocks on the matrix engine into a float partial tile, scaled per
// column and block. The eight partials meet once in local memory, rounded to the operand type, where item i
// sums tile row i in that type and stores it. The last row tile runs the tile routine specialised for its
// M rows, so that rows beyond the input are never read or written. On the host the kernel's work-group form
// runs a group's eight items one after another, their partials combined in the worker's own memory, and runs
// the row tiles of one column tile together, so that each item decodes its weight blocks once for all of them.

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "includes/formats/block_decode.h"
#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/formats/fp8.h"
#include "includes/frame/tensor_checks.h"
#include "includes/linear/xmx_kernels.h"
#include "utils.h"

namespace {

namespace esimd = sycl::ext::common::esimd;
namespace lsc = sycl::ext::common::experimental::esimd;
namespace xmx = sycl::ext::common::esimd::xmx;
using esimd::cache_hint;
using esimd::simd;
using lsc::lsc_data_size;

constexpr uint64_t QK = 64;  // weights per block
constexpr int tile_rows = 8;  // rows of a full tile; also the items of a group and the split of K
constexpr int chunk_depth = 16;  // K-values of one matrix-engine step (systolic depth 8, two values a channel)
constexpr int chunks = QK / chunk_depth;
// Code blocks decoded together (a divisor of N): enough lanes to amortise each vector step, few enough to keep
// a work-item's frame within the smallest fiber stack the host runtime offers.
constexpr int decode_columns = 4;

// Global reads and prefetches are cached in L1 and L3; output stores write back in both.
constexpr cache_hint read_hint = cache_hint::cached;
constexpr cache_hint store_hint = cache_hint::write_back;

template <class CT>
constexpr xmx::dpas_argument_type precision_of() {
  return std::is_same_v<CT, sycl::half> ? xmx::dpas_argument_type::fp16 : xmx::dpas_argument_type::bf16;
}

// The eight kernel arguments, in the order the kernel object holds them.
struct xmx_arguments {
  const void* x;
  const uint8_t* weight;
  const uint8_t* scales;
  void* out;
  uint64_t k_blocks;
  uint64_t k_blocks_per_item;
  uint64_t output_size;
  int qtype;
};

// ---- weight decoding ----------------------------------------------------------------------------------------

// The values of `Blocks` code blocks as CT, unscaled, block b at values 64b .. 64b + 63 in element order
// (every conversion is exact).
template <class Format, class CT, int Blocks>
simd<CT, QK * Blocks> decode_weight_block(const simd<uint8_t, Format::code_bytes_per_block * Blocks>& codes) {
  if constexpr (Format::qtype == qtypes::q4_0) {
    // Byte e of a block holds the codes of elements e and e + 32, each centred as the q4_0 record says.
    constexpr int half_block = QK / 2;
    const simd<int16_t, half_block * Blocks> low = formats::q4_0::integer_value(formats::q4_0::first_codes(codes));
    const simd<int16_t, half_block * Blocks> high = formats::q4_0::integer_value(formats::q4_0::second_codes(codes));
    simd<int16_t, QK * Blocks> centred;
    for (int b = 0; b < Blocks; ++b) {
      centred.template select<half_block, 1>(QK * b) = low.template select<half_block, 1>(half_block * b);
      centred.template select<half_block, 1>(QK * b + half_block) = high.template select<half_block, 1>(half_block * b);
    }
    return simd<CT, QK * Blocks>(centred);
  } else if constexpr (Format::qtype == qtypes::q8_0) {
    return simd<CT, QK * Blocks>(codes.template bit_cast_view<int8_t>());
  } else if constexpr (Format::qtype == qtypes::fp8_e4m3) {
    using record = formats::fp8_e4m3;
    namespace host = sycl::ext::host;
    constexpr int W = host::widest_float_lanes;
    // A block at a time, W codes a vector: the work-item's frame must fit the smallest fiber stack.
    uint8_t code_bytes[QK * Blocks];
    codes.copy_to(code_bytes);
    simd<CT, QK * Blocks> values;
    for (int b = 0; b < Blocks; ++b) {
      float block_values[QK];
      for (int e = 0; e < int(QK); e += W) {
        host::store_vector(record::value_floats(host::integers_of_bytes<uint8_t, W>(code_bytes + QK * b + e)),
                           block_values + e);
      }
      values.template select<QK, 1>(QK * b) = simd<CT, QK>(simd<float, QK>(block_values));
    }
    return values;
  } else {
    // fp8_e5m2: the fp16 bits the record gives the linear path, the next mantissa bit set, so that no code is
    // zero (0x00 is 2^-17) and exponent 31 is NaN.
    static_assert(Format::qtype == qtypes::fp8_e5m2, "q4_0, q8_0, fp8_e4m3 or fp8_e5m2");
    return simd<CT, QK * Blocks>(block_decode::fp8_e5m2(codes));
  }
}

// The N scales of one block, one lane per column, as float: q4_0 reads fp16 (16 bits into each 32-bit lane),
// the other formats float32.
template <class Format, int N>
simd<float, N> gather_scales(const uint8_t* first_scale, const simd<uint32_t, N>& byte_offsets) {
  if constexpr (Format::scale_bytes == 2) {
    const simd<uint16_t, N> bits = lsc::lsc_gather<uint32_t, 1, lsc_data_size::u16u32, read_hint, read_hint, N>(
        reinterpret_cast<const uint32_t*>(first_scale), byte_offsets);
    return simd<float, N>(bits.template bit_cast_view<sycl::half>());
  } else {
    return lsc::lsc_gather<float, 1, lsc_data_size::default_size, read_hint, read_hint, N>(
        reinterpret_cast<const float*>(first_scale), byte_offsets);
  }
}

// ---- the block loop -----------------------------------------------------------------------------------------

// The decode and the products of a block keep their large temporaries in frames of their own: inlined into the
// block loop they would add up to more than the smallest work-item stack holds.

// B: the code blocks of the N columns (column j at `codes` + j * column_stride), decoded together (column j at
// values 64j .. 64j + 63); word q of column j then holds its values 2q and 2q + 1.
template <class Format, class CT, int N>
[[gnu::noinline]] void decode_columns_of_block(const uint8_t* codes, uint64_t column_stride,
                                               simd<uint32_t, N * QK / 2>& pairs) {
  constexpr int code_bytes = Format::code_bytes_per_block;
  constexpr int code_words = code_bytes / 4;
  simd<uint8_t, N * code_bytes> column_codes;
  for (int j = 0; j < N; ++j)
    column_codes.template bit_cast_view<uint32_t>().template select<code_words, 1>(j * code_words) =
        lsc::lsc_block_load<uint32_t, code_words, lsc_data_size::default_size, read_hint, read_hint>(
            reinterpret_cast<const uint32_t*>(codes + j * column_stride));
  for (int first = 0; first < N; first += decode_columns)
    pairs.template bit_cast_view<CT>().template select<decode_columns * QK, 1>(first * QK) =
        decode_weight_block<Format, CT, decode_columns>(
            column_codes.template select<decode_columns * code_bytes, 1>(first * code_bytes));
}

// The four matrix-engine steps of a block: the R x N products of A's chunks with B's, unscaled.
template <class CT, int R, int N>
[[gnu::noinline]] simd<float, R * N> multiply_block(const simd<CT, R * chunk_depth> (&a)[chunks],
                                                    const simd<uint32_t, N * QK / 2>& pairs) {
  constexpr xmx::dpas_argument_type precision = precision_of<CT>();
  simd<float, R * N> product = 0;
  for (int c = 0; c < chunks; ++c) {
    // Chunk c of B: word p * N + j holds values 16c + 2p and 16c + 2p + 1 of column j (pairs of consecutive
    // K-values in one word).
    const simd<uint32_t, 8 * N> b = pairs.template replicate_vs_w_hs<8, 1, N, QK / 2>(c * 8);
    product = xmx::dpas<8, R, float, float, uint32_t, CT, precision, precision>(product, b, a[c]);
  }
  return product;
}

// How far ahead of its block the work-group form asks the CPU for a column's codes.
constexpr uint64_t cpu_prefetch_bytes = 256;
// The row tiles of one column tile that the work-group form runs together (64 rows).
constexpr uint64_t max_tiles_a_pass = 8;

// Tiles of R rows that one pass of the block loop serves: `count` tiles from row first_row on, tile t's
// partial (R x N floats, row-major) at partials[t].
template <int R, int N>
struct tile_run {
  uint64_t first_row;
  int count;
  simd<float, R * N>* partials;
};

// The R rows of a tile from row_block (row r at row_block + r * state_size), loaded and cut into A's chunks:
// row r of chunk c holds values 16c .. 16c + 15 of input row r (float input rounded to half).
template <class IT, class CT, int R>
void load_tile_rows(const IT* row_block, uint64_t state_size, simd<CT, R * chunk_depth> (&a)[chunks]) {
  for (int r = 0; r < R; ++r) {
    const simd<CT, QK> row =
        lsc::lsc_block_load<IT, QK, lsc_data_size::default_size, read_hint, read_hint>(row_block + r * state_size);
    for (int c = 0; c < chunks; ++c)
      a[c].template select<chunk_depth, 1>(r * chunk_depth) = row.template select<chunk_depth, 1>(c * chunk_depth);
  }
}

template <class IT, int R>
void prefetch_tile_rows(const IT* row_block, uint64_t state_size) {
  constexpr int row_words = QK * sizeof(IT) / 4;
  for (int r = 0; r < R; ++r)
    lsc::lsc_prefetch<uint32_t, row_words, lsc_data_size::default_size, read_hint, read_hint>(
        reinterpret_cast<const uint32_t*>(row_block + r * state_size));
}

// Adds blocks [begin, end) of columns first_column .. first_column + N - 1 to the partials of every tile of
// both runs: per block the columns' codes are decoded once, then each tile takes four matrix-engine steps over
// the unscaled values and adds the product times each column's block scale. Every tile's partial sees the
// same operations in the same order as when it runs alone.
template <class Format, class IT, class CT, int N, bool CPUPrefetch, int R1, int R2>
void accumulate_blocks(const xmx_arguments& arguments, uint64_t first_column, uint64_t begin, uint64_t end,
                       const tile_run<R1, N>& run1, const tile_run<R2, N>& run2) {
  constexpr int code_bytes = Format::code_bytes_per_block;
  constexpr int code_words = code_bytes / 4;
  constexpr lsc_data_size scale_size = Format::scale_bytes == 2 ? lsc_data_size::u16u32 : lsc_data_size::u32;
  const uint64_t state_size = arguments.k_blocks * QK;
  const uint64_t column_stride = arguments.k_blocks * code_bytes;
  // Column j's scale lies j * k_blocks scales after column 0's (32-bit lane offsets: 15 columns of scales of
  // one weight row are far below 4 GiB).
  const simd<uint32_t, N> scale_offsets =
      simd<uint32_t, N>(0, 1) * static_cast<uint32_t>(arguments.k_blocks * Format::scale_bytes);
  const IT* rows1 = static_cast<const IT*>(arguments.x) + run1.first_row * state_size;
  const IT* rows2 = static_cast<const IT*>(arguments.x) + run2.first_row * state_size;
  const uint64_t tile_stride = tile_rows * state_size;

  for (uint64_t kb = begin; kb < end; ++kb) {
    const uint64_t first_block = first_column * arguments.k_blocks + kb;
    const uint8_t* codes = arguments.weight + first_block * code_bytes;  // column j at codes + j * column_stride
    const uint8_t* first_scale = arguments.scales + first_block * Format::scale_bytes;

    for (int t = 0; t < run1.count; ++t) prefetch_tile_rows<IT, R1>(rows1 + t * tile_stride + kb * QK, state_size);
    for (int t = 0; t < run2.count; ++t) prefetch_tile_rows<IT, R2>(rows2 + t * tile_stride + kb * QK, state_size);
    for (int j = 0; j < N; ++j)
      lsc::lsc_prefetch<uint32_t, code_words, lsc_data_size::default_size, read_hint, read_hint>(
          reinterpret_cast<const uint32_t*>(codes + j * column_stride));
    lsc::lsc_prefetch<uint32_t, 1, scale_size, read_hint, read_hint, N>(reinterpret_cast<const uint32_t*>(first_scale),
                                                                       scale_offsets);
    // The CPU's own prefetch of the columns' codes a few blocks on: sixteen streams at once are more than its
    // prefetchers follow.
    if constexpr (CPUPrefetch) {
      for (int j = 0; j < N; ++j) __builtin_prefetch(codes + j * column_stride + cpu_prefetch_bytes, 0, 2);
    }

    simd<uint32_t, N * QK / 2> pairs;
    decode_columns_of_block<Format, CT, N>(codes, column_stride, pairs);
    const simd<float, N> scale = gather_scales<Format, N>(first_scale, scale_offsets);
    const auto add_tile = [&](auto& partial, const IT* row_block, auto rows) {
      constexpr int R = decltype(rows)::value;
      simd<CT, R * chunk_depth> a[chunks];
      load_tile_rows<IT, CT, R>(row_block, state_size, a);
      const simd<float, R * N> product = multiply_block<CT, R, N>(a, pairs);
      partial += product * scale.template replicate<R>();
    };
    for (int t = 0; t < run1.count; ++t)
      add_tile(run1.partials[t], rows1 + t * tile_stride + kb * QK, std::integral_constant<int, R1>());
    for (int t = 0; t < run2.count; ++t)
      add_tile(run2.partials[t], rows2 + t * tile_stride + kb * QK, std::integral_constant<int, R2>());
  }
}

// Work-item i's partials of the tiles of both runs at column tile `group`: its blocks of K (partials set to
// zero first).
template <class IT, class CT, int N, bool CPUPrefetch, int R1, int R2>
void item_partials(const xmx_arguments& arguments, uint64_t group, uint64_t i, const tile_run<R1, N>& run1,
                   const tile_run<R2, N>& run2) {
  const uint64_t first_column = group * N;
  const uint64_t begin = std::min(i * arguments.k_blocks_per_item, arguments.k_blocks);
  const uint64_t end = std::min((i + 1) * arguments.k_blocks_per_item, arguments.k_blocks);
  for (int t = 0; t < run1.count; ++t) run1.partials[t] = 0;
  for (int t = 0; t < run2.count; ++t) run2.partials[t] = 0;
  switch (arguments.qtype) {
    case qtypes::q4_0:
      accumulate_blocks<formats::q4_0, IT, CT, N, CPUPrefetch>(arguments, first_column, begin, end, run1, run2);
      break;
    case qtypes::q8_0:
      accumulate_blocks<formats::q8_0, IT, CT, N, CPUPrefetch>(arguments, first_column, begin, end, run1, run2);
      break;
    case qtypes::fp8_e4m3:
      accumulate_blocks<formats::fp8_e4m3, IT, CT, N, CPUPrefetch>(arguments, first_column, begin, end, run1, run2);
      break;
    case qtypes::fp8_e5m2:
      accumulate_blocks<formats::fp8_e5m2, IT, CT, N, CPUPrefetch>(arguments, first_column, begin, end, run1, run2);
      break;
    default:
      break;  // no loop: the tiles come out as zeros
  }
}

// Tile row i's result: the eight items' partials of row i (`partial_row(other)`), added in item order and
// rounded to CT after every addition, stored to the output.
template <class IT, class CT, int N, class PartialRow>
void store_tile_row(const xmx_arguments& arguments, uint64_t group, uint64_t tile, uint64_t i,
                    const PartialRow& partial_row) {
  simd<CT, N> sum = 0;
  for (uint32_t other = 0; other < tile_rows; ++other) sum = sum + partial_row(other);
  IT* out_row = static_cast<IT*>(arguments.out) + (tile * tile_rows + i) * arguments.output_size + group * N;
  lsc::lsc_block_store<IT, N, lsc_data_size::default_size, store_hint, store_hint>(out_row, simd<IT, N>(sum));
}

// The local memory of a tile's combine: row r of item i's partial at r * 16N + i * 2N bytes.
template <class CT, int N>
constexpr uint32_t partial_slot_bytes = N * sizeof(CT);
template <class CT, int N>
constexpr uint32_t partial_row_bytes = tile_rows * partial_slot_bytes<CT, N>;

// One work-item's share of a tile of R rows: its blocks, then the combine through local memory, in which item
// i < R sums tile row i over the eight items and stores it.
template <class IT, class CT, int R, int N>
void xmx_tile(const xmx_arguments& arguments, const sycl::nd_item<2>& item) {
  const uint64_t group = item.get_group(0);
  const uint64_t i = item.get_local_id(0);
  const uint64_t tile = item.get_global_id(1);
  constexpr uint32_t slot_bytes = partial_slot_bytes<CT, N>;
  constexpr uint32_t row_bytes = partial_row_bytes<CT, N>;
  simd<float, R * N> partial;
  item_partials<IT, CT, N, false>(arguments, group, i, tile_run<R, N>{tile * tile_rows, 1, &partial},
                                  tile_run<R, N>{0, 0, nullptr});
  for (int r = 0; r < R; ++r)
    esimd::slm_block_store<CT, N>(r * row_bytes + i * slot_bytes, simd<CT, N>(partial.template select<N, 1>(r * N)));
  esimd::barrier();
  if (i < R)
    store_tile_row<IT, CT, N>(arguments, group, tile, i, [&](uint32_t other) {
      return esimd::slm_block_load<CT, N>(i * row_bytes + other * slot_bytes);
    });
}

// Tiles first_tile .. first_tile + count - 1 of column tile `group` as a loop over their eight items, each item's
// blocks decoded once for all the tiles; the partials rounded to CT in the worker's own memory. The last of
// `tiles` row tiles has M rows.
template <class IT, class CT, int M, int N>
void xmx_groups(const xmx_arguments& arguments, uint64_t group, uint64_t first_tile, int count, uint64_t tiles) {
  const bool with_last = first_tile + count == tiles;
  const int full = with_last ? count - 1 : count;
  simd<CT, tile_rows * N> full_partials[max_tiles_a_pass * tile_rows];
  simd<CT, M * N> last_partials[tile_rows];
  simd<float, tile_rows * N> item_full[max_tiles_a_pass];
  simd<float, M * N> item_last;
  for (uint64_t i = 0; i < tile_rows; ++i) {
    item_partials<IT, CT, N, true>(arguments, group, i,
                                   tile_run<tile_rows, N>{first_tile * tile_rows, full, item_full},
                                   tile_run<M, N>{(tiles - 1) * tile_rows, with_last ? 1 : 0, &item_last});
    for (int t = 0; t < full; ++t) full_partials[t * tile_rows + i] = simd<CT, tile_rows * N>(item_full[t]);
    if (with_last) last_partials[i] = simd<CT, M * N>(item_last);
  }
  for (int t = 0; t < full; ++t)
    for (uint64_t i = 0; i < tile_rows; ++i)
      store_tile_row<IT, CT, N>(arguments, group, first_tile + t, i, [&](uint32_t other) {
        return simd<CT, N>(full_partials[t * tile_rows + other].template select<N, 1>(i * N));
      });
  if (with_last)
    for (uint64_t i = 0; i < M; ++i)
      store_tile_row<IT, CT, N>(arguments, group, tiles - 1, i, [&](uint32_t other) {
        return simd<CT, N>(last_partials[other].template select<N, 1>(i * N));
      });
}

// The kernel: work-group (group, tile) of eight items; the last row tile runs the routine of M rows. Its
// work-group form runs each group's items one after another.
template <class IT, class CT, int M, int N>
struct xmx_kernel {
  xmx_arguments arguments;
  static constexpr uint32_t local_memory_bytes = tile_rows * partial_row_bytes<CT, N>;

  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<local_memory_bytes>();
    if (item.get_global_id(1) + 1 == item.get_global_range(1))
      xmx_tile<IT, CT, M, N>(arguments, item);
    else
      xmx_tile<IT, CT, tile_rows, N>(arguments, item);
  }

  // Row tiles vary fastest in the linear group ids: the consecutive tiles of one column tile run together, up to
  // max_tiles_a_pass at a time, so that its weight blocks are decoded once for all of them.
  void run_work_groups(const sycl::ext::host::work_groups<2>& groups) const {
    groups.reserve_slm(local_memory_bytes);
    const uint64_t tiles = groups.get_group_range()[1];
    for (size_t linear = groups.first(); linear < groups.last();) {
      const sycl::id<2> id = groups.get_group_id(linear);
      const int count =
          static_cast<int>(std::min<uint64_t>({tiles - id[1], groups.last() - linear, max_tiles_a_pass}));
      xmx_groups<IT, CT, M, N>(arguments, id[0], id[1], count, tiles);
      linear += static_cast<size_t>(count);
    }
  }
};

// The operand and scale types of an input element type: bfloat16 for bfloat16 input, half otherwise.
template <class IT>
using operand_type = std::conditional_t<std::is_same_v<IT, sycl::ext::common::bfloat16>, IT, sycl::half>;

}  // namespace

// The launcher: checks the sizes, submits one kernel of (output_size / N) x ceil(rows / 8) work-groups of 8
// items and returns without waiting.
template <class IT, class CT, class AT, class ST, int M, int N, int D>
void xmx_forward_kernel(const void* x, const uint8_t* weight, const uint8_t* scales, void* out, uint64_t rows,
                        uint64_t state_size, uint64_t output_size, int qtype, c10::Device device) {
  static_assert(std::is_same_v<AT, float>, "the accumulator is float");
  static_assert(D == tile_rows, "systolic depth 8: eight items, eight rows a tile, K split eight ways");
  static_assert(N == 8 || N == 16, "8 or 16 columns a tile");
  static_assert(M >= 1 && M <= tile_rows, "the last tile holds 1 to 8 rows");
  TORCH_CHECK(output_size % N == 0, "output_size % N == 0");
  TORCH_CHECK(state_size % QK == 0, "state_size % QK == 0");
  // The kernel computes exactly M rows in the last tile: any other row count would read and write past x and
  // out.
  TORCH_CHECK((rows % tile_rows == 0 ? tile_rows : rows % tile_rows) == M, "xmx_forward_kernel with a last tile of ",
              M, " rows needs rows % 8 == ", M % tile_rows, ", got ", rows, " rows");

  xmx_arguments arguments{x, weight, scales, out, state_size / QK, 0, output_size, qtype};
  arguments.k_blocks_per_item = (arguments.k_blocks + tile_rows - 1) / tile_rows;
  const sycl::nd_range<2> range{sycl::range<2>(output_size / N * tile_rows, (rows + tile_rows - 1) / tile_rows),
                                sycl::range<2>(tile_rows, 1)};
  const xmx_kernel<IT, CT, M, N> kernel{arguments};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range, sycl::ext::common::experimental::properties{esimd::esimd_kernel}, kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("xmx_xpu_kernel", "xmx_forward_kernel", 386, 25));
}

namespace {

// The eight launchers of one element type and tile width: entry m holds M = m, entry 0 M = 8.
template <class IT, int N, size_t... Entry>
constexpr std::array<xmx_launcher, 8> launchers_by_rows(std::index_sequence<Entry...>) {
  using CT = operand_type<IT>;
  return {&xmx_forward_kernel<IT, CT, float, CT, Entry == 0 ? tile_rows : int(Entry), N, tile_rows>...};
}

// The instances, one row per input element type in the order of the tables' element-type index
// (element_type_index); a row holds, for each tile width, the eight launchers of launchers_by_rows.
#define XMX_INSTANCES(ROW) ROW(float) ROW(sycl::half) ROW(sycl::ext::common::bfloat16)

template <int N>
constexpr xmx_launcher_table launcher_table() {
  constexpr auto entries = std::make_index_sequence<8>();
#define ROW(IT) launchers_by_rows<IT, N>(entries),
  return {XMX_INSTANCES(ROW)};
#undef ROW
}

// The table row of an input element type.
int element_type_index(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return 0;
    case at::kHalf: return 1;
    case at::kBFloat16: return 2;
    default: return -1;
  }
}

// The code bytes of a block of each qtype the path serves, from its record.
template <int CODE>
constexpr int64_t code_bytes_per_block() {
  if constexpr (qtype_table::serves(CODE, qtype_table::xmx)) {
    return qtype_table::record<CODE>::code_bytes_per_block;
  } else {
    return 0;
  }
}
template <size_t... CODES>
constexpr std::array<int64_t, 20> weight_bytes_per_block(std::index_sequence<CODES...>) {
  return {code_bytes_per_block<CODES>()...};
}
constexpr bool xmx_codes_below_20() {
  for (const qtype_table::row& row : qtype_table::rows) {
    if ((row.routes & qtype_table::xmx) != 0 && row.code >= 20) return false;
  }
  return true;
}
static_assert(xmx_codes_below_20(), "the qtypes of the XMX path index a table of 20");

void check_aligned(const void* data, const char* label) {
  TORCH_CHECK(reinterpret_cast<uintptr_t>(data) % 4 == 0, "the XMX path needs ", label,
              " aligned to 4 bytes: the kernel moves it in 32-bit words");
}

}  // namespace

const xmx_launcher_table xmx_launchers_n16 = launcher_table<16>();
const xmx_launcher_table xmx_launchers_n8 = launcher_table<8>();

const std::array<int64_t, 20> xmx_weight_bytes_per_block = weight_bytes_per_block(std::make_index_sequence<20>());

at::Tensor xmx_forward_dispatch(const at::Tensor& input, const at::Tensor& weight, int64_t rows, int64_t state_size,
                                int64_t output_size, int64_t tiling_hint, int qtype, bool use_n16) {
  const int element_type = element_type_index(input.scalar_type());
  TORCH_CHECK(element_type >= 0, "unsupported dtype: the XMX path serves float32, float16 and bfloat16 inputs, got ",
              input.scalar_type());
  TORCH_CHECK(rows >= 0, "rows must not be negative, got ", rows);
  TORCH_CHECK(qtype == qtypes::q4_0 || qtype == qtypes::q8_0 || qtype == qtypes::fp8_e4m3 ||
                  qtype == qtypes::fp8_e5m2,
              "the XMX path serves qtypes 2 (q4_0), 8 (q8_0), 15 (fp8_e4m3) and 19 (fp8_e5m2), got ", qtype);
  // The kernel moves x and the weight in 32-bit words: data off a 4-byte boundary is read from a copy.
  const at::Tensor x = with_aligned_data(input, 4);
  const at::Tensor packed = with_aligned_data(weight, 4);

  at::Tensor out = at::empty({rows, output_size}, weight.options().dtype(input.scalar_type()));
  check_aligned(out.data_ptr(), "out");
  const uint8_t* codes = packed.data_ptr<uint8_t>();
  const uint8_t* scales = codes + state_size * output_size / static_cast<int64_t>(QK) * xmx_weight_bytes_per_block[qtype];
  const xmx_launcher_table& table = use_n16 ? xmx_launchers_n16 : xmx_launchers_n8;
  table[element_type][rows % tile_rows](x.data_ptr(), codes, scales, out.data_ptr(), static_cast<uint64_t>(rows),
                                        static_cast<uint64_t>(state_size), static_cast<uint64_t>(output_size), qtype,
                                        weight.device());
  return out;
}
