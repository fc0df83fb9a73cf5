#pragma once

// The 2x8 family of the one-byte formats q8_0, fp8_e4m3 and fp8_e5m2: their code readers for the row
// kernels of includes/rows/linear_kernels.h (with the scaled fp8_e5m2 reading of the fused kernels) and their
// routes; and the tile dequantisers of q8_0 and fp8_e5m2, which run the linear-path dequantiser's kernel
// over a tile.
//
// Every kernel computes in its element type T with no wider accumulator: c10::Half and c10::BFloat16 round
// every product and every sum to T. Offsets and indices are 64-bit, and the kernels require whole 64-weight
// blocks per weight row, so every route rejects a state_size that is not a multiple of 64.

#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "includes/formats/formats.h"
#include "includes/formats/fp8.h"
#include "includes/rows/linear_kernels.h"
#include "includes/linear/routes.h"
#include "includes/dequantize/linear_path.h"
#include "utils.h"


namespace byte_linear {

// The granularity of state_size that the 2x8 launches test first.
constexpr int SUB_BLK_H = 8;

// The readers of the 2x8 family: a chunk is eight consecutive codes of a block_fp8_qs record, summed in
// column order; the float32 block scale (where the format applies one) sits at scale_offset + 4·block.
template <class Codes>
struct reader {
  static constexpr int chunk = 8;
  static constexpr bool scaled = Codes::scaled;
  static constexpr bool sum_from_zero = true;
  static constexpr row_kernels::capabilities provides{row_kernels::capability::prefetch,
                                                      row_kernels::capability::part_lane_decode,
                                                      row_kernels::capability::scale_floats};

  const uint8_t* weight;
  int64_t scale_offset;
  Codes codes;

  static int position(int chunk_in_block, int j) { return 8 * chunk_in_block + j; }

  template <typename T>
  void decode(int64_t block, int chunk_in_block, T value[8]) const {
    const uint8_t* run = reinterpret_cast<const block_fp8_qs*>(weight)[block].qs + 8 * chunk_in_block;
    for (int j = 0; j < 8; ++j) value[j] = codes.template value<T>(run[j]);
  }

  // The eight code bytes of chunk `part` of `block` and of the chunks after it: the blocks' code records follow
  // each other, so W lanes' chunks from there on are 8·W consecutive bytes, whether the lanes cover part of a
  // block (W < 8), one block or several.
  const uint8_t* chunk_codes(int64_t block, int part) const {
    return reinterpret_cast<const block_fp8_qs*>(weight)[block].qs + 8 * part;
  }
  // The chunk a run of lanes L starts at: the frame starts runs of a multiple of eight lanes at a block's first.
  template <class L>
  static int run_part(int first_part) {
    return L::width % 8 == 0 ? 0 : first_part;
  }

  // W lanes (L = lanes<A, W>), chunks first_part on of block first_block and the chunks after it, for codes that
  // decode a register at a time: lane e's code j is byte j of 64-bit word e (lane_values(bytes, j)).
  template <class L, class C = Codes>
  auto decode_lanes(int64_t first_block, int first_part, L value[8]) const
      -> decltype(std::declval<const C&>().template lane_values<L>(
                      std::declval<const row_kernels::host::word_bytes<L::width>&>(), 0),
                  void()) {
    const row_kernels::host::word_bytes<L::width> bytes(chunk_codes(first_block, run_part<L>(first_part)));
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) value[j] = codes.template lane_values<L>(bytes, j);
  }

  // The same for codes that decode the lanes' bytes turned over (byte b·W + e of turned[h] code 4h + b of lane e).
  template <class L, class C = Codes>
  auto decode_lanes(int64_t first_block, int first_part, L value[8]) const
      -> decltype(std::declval<const C&>().template turned_lane_values<L>(
                      std::declval<const row_kernels::host::vector_of<uint8_t, 4 * L::width> (&)[2]>(), value),
                  void()) {
    const uint8_t* run = chunk_codes(first_block, run_part<L>(first_part));
    row_kernels::host::vector_of<uint8_t, 4 * L::width> turned[2];
    row_kernels::host::transposed_double_word_bytes<L::width>(run, turned);
    codes.template turned_lane_values<L>(turned, value);
  }

  // Asks for the codes (and float32 scales) of `blocks` blocks from first_block on.
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    row_kernels::prefetch_span(weight + sizeof(block_fp8_qs) * first_block, sizeof(block_fp8_qs) * blocks);
    if constexpr (scaled) row_kernels::prefetch_span(weight + scale_offset + 4 * first_block, 4 * blocks);
  }

  // The float32 scale in T: widened for double, rounded for the 16-bit types.
  template <typename T>
  T scale(int64_t block) const {
    return T(reinterpret_cast<const float*>(weight + scale_offset)[block]);
  }
  template <int W, int COUNT>
  row_kernels::host::vector_of<float, W> scale_floats(int64_t block) const {
    return row_kernels::host::load_first_lanes<float, W, COUNT>(weight + scale_offset + 4 * block);
  }
};

// Four lane values of the fp16 patterns whose high and low bytes are `high` and `low` (byte b·W + e: lane e
// of value b), by interleaving the two.
template <class L, class Bytes>
inline void half_pattern_values(const Bytes& high, const Bytes& low, L value[4]) {
  namespace host = row_kernels::host;
  host::vector_of<uint16_t, L::width> halves[4];
  host::half_bits_of_bytes<L::width>(high, low, halves);
  for (int b = 0; b < 4; ++b) value[b] = row_kernels::of_half_values<L>(host::floats_of_half_bits(halves[b]));
}

// Eight lane values of codes turned over (as turned_lane_values takes them), each float formed from its
// magnitude's top two bytes in `tables` and the code's sign, where the CPU looks 128 bytes up in one
// instruction and the tables are exact; false (nothing formed) otherwise.
template <class L, class Bytes>
inline bool float_table_values(const Bytes (&turned)[2], const formats::magnitude_float_tables& tables, L value[8]) {
#if defined(__AVX512VBMI__)
  if constexpr (row_kernels::host::one_instruction_lookup128_bytes<Bytes>) {
    if (!tables.exact) return false;
    for (int h = 0; h < 2; ++h) {
      Bytes high, low;
      formats::signed_magnitude_bytes(turned[h], tables.high_bytes, tables.low_bytes, high, low);
      row_kernels::host::vector_of<float, L::width> floats[4];
      row_kernels::host::floats_of_top_bytes<L::width>(high, low, floats);
      for (int b = 0; b < 4; ++b) value[4 * h + b] = row_kernels::of_half_values<L>(floats[b]);
    }
    return true;
  }
#endif
  (void)turned, (void)tables, (void)value;
  return false;
}

// q8_0: a signed 8-bit integer times the block's float32 scale.
struct q8_0_codes {
  static constexpr bool scaled = true;
  template <typename T>
  T value(uint8_t code) const {
    return integer_in<T>(formats::q8_0::integer_value(static_cast<int>(code)));
  }
  // The code bytes' integer values are the bytes as signed bytes.
  template <class L, class Bytes>
  L lane_values(const Bytes& bytes, int j) const {
    return L::of_integers(bytes.signed_byte(j));
  }
};

// fp8_e4m3: decoded exactly to fp16, converted to T (exact in every T), times the float32 block scale; the
// fp16 patterns of the zero-exponent codes formed once for each base, for the lane decode (held by address:
// every work-group copies its rows' readers).
struct fp8_e4m3_codes {
  static constexpr bool scaled = true;
  uint16_t subnormal_base;
  const formats::fp8_e4m3_pattern_tables* patterns;
  fp8_e4m3_codes() = default;
  fp8_e4m3_codes(uint16_t base) : subnormal_base(base), patterns(&formats::fp8_e4m3_tables_of(base)) {}
  template <typename T>
  T value(uint8_t code) const {
    return half_in<T>(
        formats::fp8_e4m3_to_half(code, c10::Half(subnormal_base, c10::Half::from_bits())));
  }
  template <class L, class Bytes>
  void turned_lane_values(const Bytes (&turned)[2], L value[8]) const {
    if (float_table_values(turned, patterns->floats, value)) return;
    for (int h = 0; h < 2; ++h) {
      Bytes high, low;
      formats::fp8_e4m3_half_bytes(turned[h], *patterns, high, low);
      half_pattern_values(high, low, value + 4 * h);
    }
  }
};

// fp8_e5m2: the fp16 number with bits (code << 8) | 0x80, converted to T; no block scale applies.
struct fp8_e5m2_codes {
  static constexpr bool scaled = false;
  template <typename T>
  T value(uint8_t code) const {
    return half_in<T>(formats::fp8_e5m2::code_value(code));
  }
  template <class L, class Bytes>
  // The fp16 patterns' high bytes are the codes, their low bytes 0x80.
  void turned_lane_values(const Bytes (&turned)[2], L value[8]) const {
    if (float_table_values(turned, formats::fp8_e5m2_floats, value)) return;
    for (int h = 0; h < 2; ++h) half_pattern_values(turned[h], Bytes{} + 0x80, value + 4 * h);
  }
};

// fp8_e5m2 as the fused projections read it: the fp16 number with bits code << 8 (the plain E5M2 value),
// converted to T, times the float32 block scale on each chunk's sum.
struct fp8_e5m2_scaled_codes {
  static constexpr bool scaled = true;
  template <typename T>
  T value(uint8_t code) const {
    const sycl::half number =
        sycl::half::from_bits(static_cast<uint16_t>(formats::fp8_e5m2::scaled_half_bits(static_cast<int>(code))));
    if constexpr (std::is_same_v<T, sycl::half>) {
      return number;
    } else {
      return T(static_cast<float>(number));
    }
  }
  template <class L, class Bytes>
  // The fp16 patterns' high bytes are the codes, their low bytes zero.
  void turned_lane_values(const Bytes (&turned)[2], L value[8]) const {
    if (float_table_values(turned, formats::fp8_e5m2_scaled_floats, value)) return;
    for (int h = 0; h < 2; ++h) half_pattern_values(turned[h], Bytes{}, value + 4 * h);
  }
};

// A tile dequantiser's launch must give every work-group one tile row of whole steps: L work-items, each
// step L values (L / 64 blocks), k / L steps.
inline void check_tile_launch(const char* kernel_name, const sycl::nd_range<1>& range, uint64_t k, int64_t steps,
                              int64_t blocks_per_step, int64_t values_per_step) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  const int64_t local_size = static_cast<int64_t>(range.get_local_range()[0]);
  TORCH_CHECK(values_per_step == local_size && values_per_step == 64 * blocks_per_step &&
                  steps * values_per_step == static_cast<int64_t>(k),
              kernel_name, ": a launch of ", local_size, " work-items, ", steps, " steps of ", values_per_step,
              " values (", blocks_per_step, " blocks) does not cover rows of ", k, " values");
}

}  // namespace byte_linear

// The launchers the per-format forwards call (includes/linear/forward.h, src/linear/<format>.cpp).

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q8_0_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::q8_0_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_q8_0_2x8", range, k, {weight, scale_offset, {}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e4m3_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, uint16_t two, const T* input, T* out,
                                             uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::fp8_e4m3_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e4m3_2x8", range, k, {weight, scale_offset, {two}}, input, out, n);
}

// fp8_e5m2 reads no scale: scale_offset is accepted and unused.
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::fp8_e5m2_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e5m2_2x8", range, k, {weight, scale_offset, {}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8_batch(sycl::nd_range<2> range, uint64_t k, uint64_t batch,
                                                   const uint8_t* weight, int64_t scale_offset, const T* input,
                                                   uint64_t n, T* out) {
  return row_kernels::batch_command_group<byte_linear::reader<byte_linear::fp8_e5m2_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e5m2_2x8_batch", range, k, batch, {weight, scale_offset, {}}, input, n, out);
}

// The q8_0 small-batch launcher (k checked for a multiple of SUB_BLK_H first, then of 64), not waiting.
template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q8_0_2x8_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                       uint64_t n, c10::Device device) {
  const int64_t scale_offset = static_cast<int64_t>(formats::q8_0::scale_region_offset(n * k / 64));
  row_kernels::launch_batch_pairs<byte_linear::reader<byte_linear::q8_0_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_q8_0_2x8_batch", byte_linear::SUB_BLK_H, {weight, scale_offset, {}}, input, out, batch, k, n,
      device);
}

// Tile dequantisers: the linear-path dequantiser's one-value kernel with the code (and scale) pointers at
// the tile's first block, so work-group r expands tile row r.
template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_q8_0_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                          const float* scales, const int8_t* codes, T* tile,
                                                          int64_t blocks_per_step, int64_t values_per_step) {
  byte_linear::check_tile_launch("qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", range, k, steps, blocks_per_step,
                                 values_per_step);
  const dequantize_frame::kernel<formats::q8_0, 1, T, SG> body{k,
                                                              steps,
                                                              reinterpret_cast<const uint8_t*>(scales),
                                                              reinterpret_cast<const uint8_t*>(codes),
                                                              tile,
                                                              blocks_per_step};
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, required_sub_group_size<SG>(), body);
  };
}

template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                             const uint8_t* codes, T* tile, int64_t blocks_per_step,
                                                             int64_t values_per_step) {
  byte_linear::check_tile_launch("qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", range, k, steps,
                                 blocks_per_step, values_per_step);
  const dequantize_frame::kernel<formats::fp8_e5m2, 1, T, SG> body{k, steps, nullptr, codes, tile, blocks_per_step};
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, required_sub_group_size<SG>(), body);
  };
}
