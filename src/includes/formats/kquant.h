#pragma once

// The 256-element weight formats q2_k, q4_k, q5_k, q6_k, iq2_xxs and iq1_s, and the q8_1 activation record:
// one self-contained, little-endian record per block (2-byte aligned, no padding), records of a packed
// [n, k] weight back to back in row-major order (block b of row r is record r·k/256 + b). Each record
// carries a scalar decode `value(e)` of its element e (0..255), in float: these formats define their values
// in float arithmetic, and every product below is exact, so a decode rounds at most once. Each also decodes
// the whole block, `decode(emit)`, sixteen consecutive elements a float-lane vector with the same operations
// element by element: emit(first, values) for first = 0, 16, ..., 240, in increasing order, with the block's
// scales decoded and its code bytes loaded once.

#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sycl/ext/host/lanes.hpp>

#include "includes/formats/iq_tables.h"

namespace formats {

using sixteen_floats = sycl::ext::host::vector_of<float, 16>;
using sixteen_integers = sycl::ext::host::vector_of<int32_t, 16>;

// Sixteen bytes at `bytes` as integer lanes.
inline sixteen_integers sixteen_bytes(const uint8_t* bytes) {
  return sycl::ext::host::integers_of_bytes<uint8_t, 16>(bytes);
}

// N bytes at `bytes` as integer lanes, and integer lanes as floats, for the decodes below: they form N values at a
// time, N the width of the CPU's float registers (at most 16), as a vector wider than those is moved through
// memory piece by piece.
template <int N>
inline sycl::ext::host::vector_of<int32_t, N> lane_bytes(const uint8_t* bytes) {
  return sycl::ext::host::integers_of_bytes<uint8_t, N>(bytes);
}
template <int N>
inline sycl::ext::host::vector_of<float, N> floats_of(const sycl::ext::host::vector_of<int32_t, N>& integers) {
  return sycl::ext::host::floats_of(integers);
}
inline constexpr int decode_lanes =
    sycl::ext::host::widest_float_lanes < 16 ? sycl::ext::host::widest_float_lanes : 16;

inline constexpr int kquant_block_elements = 256;

// A little-endian word of a record's byte fields (records are only 2-byte aligned).
inline uint32_t word32(const uint8_t* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  return value;
}

}  // namespace formats

// q8_1: 32 activations as int8 codes, value about d·qs[j].
struct block_q8_1 {
  sycl::half d;   // the record's largest magnitude times 1/127
  sycl::half s;   // the sum of the record's 32 inputs (not d times the sum of the codes)
  int8_t qs[32];  // code of input j
};
static_assert(sizeof(block_q8_1) == 36 && alignof(block_q8_1) == 2, "a q8_1 record is 36 bytes");
static_assert(offsetof(block_q8_1, s) == 2 && offsetof(block_q8_1, qs) == 4, "q8_1 fields at 0, 2, 4");

// q2_k: 2-bit codes, a 4-bit scale and a 4-bit min per 16 weights; w = d·scale·q − dmin·min.
// Weight e = 128h + 32j + l: code in bits 2j, 2j+1 of qs[32h + l], scale byte scales[e / 16].
struct block_q2_K {
  uint8_t scales[16];  // byte s: scale multiplier (low nibble) and min multiplier (high nibble) of weights 16s..
  uint8_t qs[64];
  sycl::half d;        // factor of the scale multipliers
  sycl::half dmin;     // factor of the min multipliers

  int code(int e) const { return (qs[32 * (e / 128) + e % 32] >> (2 * ((e % 128) / 32))) & 3; }
  float value(int e) const {
    const int scale = scales[e / 16];
    return float(d) * float(scale & 15) * float(code(e)) - float(dmin) * float(scale >> 4);
  }
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
#pragma GCC unroll 16
    for (int s = 0; s < 16; ++s) {
      const float scaled = float(d) * float(scales[s] & 15), offset = float(dmin) * float(scales[s] >> 4);
#pragma GCC unroll 4
      for (int first = 0; first < 16; first += N) {
        const auto bytes = formats::lane_bytes<N>(qs + 32 * (s / 8) + 16 * (s % 2) + first);
        emit(16 * s + first, scaled * formats::floats_of<N>((bytes >> (2 * ((s % 8) / 2))) & 3) - offset);
      }
    }
  }
};
static_assert(sizeof(block_q2_K) == 84 && alignof(block_q2_K) == 2, "a q2_k record is 84 bytes");
static_assert(offsetof(block_q2_K, qs) == 16 && offsetof(block_q2_K, d) == 80 && offsetof(block_q2_K, dmin) == 82,
              "q2_k fields at 0, 16, 80, 82");

namespace formats {

// The 6-bit scale and min of sub-block j (0..7) from the 12 packed bytes of q4_k and q5_k: bytes 0-3 and 4-7
// hold scales and mins 0-3 in bits 0-5 and bits 4-5 of scales and mins 4-7 in bits 6-7; bytes 8-11 hold bits
// 0-3 of scales 4-7 (low nibble) and of mins 4-7 (high nibble).
// Those of sub-blocks 0-3 and 4-7 apart, for callers that know which half j lies in.
inline void low_scale_and_min(const uint8_t* packed, int j, int& scale, int& min) {
  scale = packed[j] & 63;
  min = packed[j + 4] & 63;
}
inline void high_scale_and_min(const uint8_t* packed, int j, int& scale, int& min) {
  scale = (packed[j + 4] & 15) | ((packed[j - 4] >> 6) << 4);
  min = (packed[j + 4] >> 4) | ((packed[j] >> 6) << 4);
}
inline void scale_and_min(const uint8_t* packed, int j, int& scale, int& min) {
  if (j < 4) {
    low_scale_and_min(packed, j, scale, min);
  } else {
    high_scale_and_min(packed, j, scale, min);
  }
}

// The values of a q4_k or q5_k block, N at a time (decode(emit) of both records): sub-block j from the
// low (j even) or high (j odd) nibbles of code bytes 32(j / 2) on, with bit j of qh[i] as bit 4 of code i of
// sub-block j where the format has a fifth bit (FifthBit).
template <bool FifthBit, int N, class Emit>
inline void decode_nibble_sub_blocks(sycl::half d, sycl::half dmin, const uint8_t* scales, const uint8_t* qs,
                                     const uint8_t* qh, const Emit& emit) {
#pragma GCC unroll 8
  for (int j = 0; j < 8; ++j) {
    int scale, min;
    scale_and_min(scales, j, scale, min);
    const float scaled = float(d) * float(scale), offset = float(dmin) * float(min);
#pragma GCC unroll 4
    for (int first = 0; first < 32; first += N) {
      const auto bytes = lane_bytes<N>(qs + 32 * (j / 2) + first);
      auto codes = j % 2 == 0 ? bytes & 15 : bytes >> 4;
      if constexpr (FifthBit) codes = codes | (((lane_bytes<N>(qh + first) >> j) & 1) << 4);
      emit(32 * j + first, scaled * floats_of<N>(codes) - offset);
    }
  }
}

// Value e of a q4_k or q5_k block: d·scale·code − dmin·min of its sub-block e / 32.
template <class Block>
inline float nibble_sub_block_value(const Block& block, int e) {
  int scale, min;
  scale_and_min(block.scales, e / 32, scale, min);
  return float(block.d) * float(scale) * float(block.code(e)) - float(block.dmin) * float(min);
}

}  // namespace formats

// q4_k: 4-bit codes, a 6-bit scale and min per 32 weights; w = d·scale·q − dmin·min. Byte qs[32p + i] holds
// value 64p + i in its low nibble and value 64p + 32 + i in its high nibble.
struct block_q4_K {
  sycl::half d;
  sycl::half dmin;
  uint8_t scales[12];
  uint8_t qs[128];

  int code(int e) const {
    const uint8_t byte = qs[32 * (e / 64) + e % 32];
    return e % 64 < 32 ? byte & 15 : byte >> 4;
  }
  float value(int e) const { return formats::nibble_sub_block_value(*this, e); }
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
    formats::decode_nibble_sub_blocks<false, N>(d, dmin, scales, qs, nullptr, emit);
  }
};
static_assert(sizeof(block_q4_K) == 144 && alignof(block_q4_K) == 2, "a q4_k record is 144 bytes");
static_assert(offsetof(block_q4_K, scales) == 4 && offsetof(block_q4_K, qs) == 16, "q4_k fields at 0, 2, 4, 16");

// q5_k: q4_k with a fifth code bit; bit j of qh[i] is bit 4 of the code of value 32j + i.
struct block_q5_K {
  sycl::half d;
  sycl::half dmin;
  uint8_t scales[12];
  uint8_t qh[32];
  uint8_t qs[128];

  int code(int e) const {
    const uint8_t byte = qs[32 * (e / 64) + e % 32];
    const int low = e % 64 < 32 ? byte & 15 : byte >> 4;
    return low | (((qh[e % 32] >> (e / 32)) & 1) << 4);
  }
  float value(int e) const { return formats::nibble_sub_block_value(*this, e); }
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
    formats::decode_nibble_sub_blocks<true, N>(d, dmin, scales, qs, qh, emit);
  }
};
static_assert(sizeof(block_q5_K) == 176 && alignof(block_q5_K) == 2, "a q5_k record is 176 bytes");
static_assert(offsetof(block_q5_K, qh) == 16 && offsetof(block_q5_K, qs) == 48, "q5_k fields at 0, 2, 4, 16, 48");

// q6_k: 6-bit codes, a signed 8-bit scale per 16 weights; w = d·scale·(q − 32). Weight e = 128h + 32j + p:
// low 4 bits in ql[64h + p + 32(j mod 2)] (low nibble for j < 2), high 2 bits in bits 2j, 2j+1 of qh[32h + p].
struct block_q6_K {
  uint8_t ql[128];
  uint8_t qh[64];
  int8_t scales[16];
  sycl::half d;

  int code(int e) const {
    const int h = e / 128, j = (e % 128) / 32, p = e % 32;
    const uint8_t low_byte = ql[64 * h + p + 32 * (j % 2)];
    const int low = j < 2 ? low_byte & 15 : low_byte >> 4;
    return low | (((qh[32 * h + p] >> (2 * j)) & 3) << 4);
  }
  float value(int e) const { return float(d) * float(scales[e / 16]) * float(code(e) - 32); }
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
#pragma GCC unroll 16
    for (int s = 0; s < 16; ++s) {
      // Weights 16s on: positions p = 16·part on of half h, quarter j; the low bits in the bytes of quarters 0
      // and 2 or of 1 and 3.
      const int h = s / 8, j = (s % 8) / 2, part = s % 2;
      const float scaled = float(d) * float(scales[s]);
#pragma GCC unroll 4
      for (int first = 0; first < 16; first += N) {
        const auto low_bytes = formats::lane_bytes<N>(ql + 64 * h + 32 * (j % 2) + 16 * part + first);
        const auto low = j < 2 ? low_bytes & 15 : low_bytes >> 4;
        const auto codes = low | (((formats::lane_bytes<N>(qh + 32 * h + 16 * part + first) >> (2 * j)) & 3) << 4);
        emit(16 * s + first, scaled * formats::floats_of<N>(codes - 32));
      }
    }
  }
};
static_assert(sizeof(block_q6_K) == 210 && alignof(block_q6_K) == 2, "a q6_k record is 210 bytes");
static_assert(offsetof(block_q6_K, qh) == 128 && offsetof(block_q6_K, scales) == 192 && offsetof(block_q6_K, d) == 208,
              "q6_k fields at 0, 128, 192, 208");

// iq2_xxs: eight groups of 32 weights, each 8 bytes: the grid indices of its four runs of eight, then a
// 32-bit control word with the 7-bit sign index of run l at bits 7l..7l+6 and the scale nibble ls at bits
// 28-31. Weight j of run l: d·(ls + 0.5)·0.25 · byte j of iq2xxs_grid[index] · (−1 where the sign bit is set).
struct block_iq2_xxs {
  sycl::half d;
  uint8_t qs[64];

  const uint8_t* group(int g) const { return qs + 8 * g; }
  static uint32_t control_word(const uint8_t* group) { return formats::word32(group + 4); }
  static uint8_t grid_byte(uint8_t grid_index, int j) {
    return static_cast<uint8_t>(formats::iq2xxs_grid[grid_index] >> (8 * j));
  }
  // The group's effective scale, ((ls + 0.5)·d)·0.25.
  float group_scale(uint32_t control) const { return (float(control >> 28) + 0.5f) * float(d) * 0.25f; }
  // The 32 grid bytes of group g, each negated where its sign bit is set (|value| at most 43), in int8 lanes:
  // the four runs' grid words and sign masks side by side, (byte ^ mask) − mask.
  sycl::ext::host::vector_of<int8_t, 32> signed_grid(int g) const {
    using words = sycl::ext::host::vector_of<uint64_t, 4>;
    using bytes = sycl::ext::host::vector_of<int8_t, 32>;
    const uint8_t* indices = group(g);
    const uint32_t control = control_word(indices);
    const words grid = {formats::iq2xxs_grid[indices[0]], formats::iq2xxs_grid[indices[1]],
                        formats::iq2xxs_grid[indices[2]], formats::iq2xxs_grid[indices[3]]};
    const auto& masks = formats::iq2xs_sign_masks.masks;
    const words signs = {masks[control & 127], masks[(control >> 7) & 127], masks[(control >> 14) & 127],
                         masks[(control >> 21) & 127]};
    return ((bytes)grid ^ (bytes)signs) - (bytes)signs;
  }
  float value(int e) const {
    const uint8_t* bytes = group(e / 32);
    const int l = (e % 32) / 8, j = e % 8;
    const uint32_t control = control_word(bytes);
    const float magnitude = group_scale(control) * float(grid_byte(bytes[l], j));
    const bool negative = formats::ksigns_iq2xs[(control >> (7 * l)) & 127] & formats::kmask_iq2xs[j];
    return negative ? -magnitude : magnitude;
  }
  // N weights of a group at a time (lane i weight i mod 8 of run first / 8 + i / 8). A negative weight is its
  // magnitude with the sign bit flipped, as negation flips it.
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
    using integers = sycl::ext::host::vector_of<int32_t, N>;
    using floats = sycl::ext::host::vector_of<float, N>;
    constexpr int runs = N > 8 ? N / 8 : 1;  // the runs of eight that N lanes span
    const auto& masks = formats::iq2xs_sign_masks.masks;
#pragma GCC unroll 8
    for (int g = 0; g < 8; ++g) {
      const uint8_t* indices = group(g);
      const uint32_t control = control_word(indices);
      const float scale = group_scale(control);
#pragma GCC unroll 8
      for (int first = 0; first < 32; first += N) {
        uint64_t grid[runs], signs[runs];
        for (int r = 0; r < runs; ++r) {
          const int run = first / 8 + r;
          grid[r] = formats::iq2xxs_grid[indices[run]];
          signs[r] = masks[(control >> (7 * run)) & 127];
        }
        const int offset = first % 8;
        const floats magnitude =
            scale * formats::floats_of<N>(formats::lane_bytes<N>(reinterpret_cast<const uint8_t*>(grid) + offset));
        const integers negative =
            sycl::ext::host::integers_of_bytes<int8_t, N>(reinterpret_cast<const uint8_t*>(signs) + offset);
        emit(32 * g + first, (floats)((integers)magnitude ^ (negative & int32_t(0x80000000))));
      }
    }
  }
};
static_assert(sizeof(block_iq2_xxs) == 66 && alignof(block_iq2_xxs) == 2, "an iq2_xxs record is 66 bytes");

// iq1_s: eight sub-blocks of 32 weights in four groups of eight; group l of sub-block ib takes an 11-bit
// iq1s_grid index (low 8 bits in qs[4ib + l], high 3 bits at bits 3l..3l+2 of qh[ib]). qh[ib] also holds the
// 3-bit scale s (bits 12-14) and the delta sign (bit 15). Weight j of a group: d·(2s + 1)·(g_j + delta), g_j
// the grid's 4-bit field (value + 1) and delta −1.125 when the sign is set, else −0.875.
struct block_iq1_s {
  sycl::half d;
  uint8_t qs[32];
  uint16_t qh[8];

  uint32_t grid_entry(int ib, int l) const {
    return formats::iq1s_grid[qs[4 * ib + l] | (((qh[ib] >> (3 * l)) & 7) << 8)];
  }
  float sub_block_scale(int ib) const { return float(d) * float(2 * ((qh[ib] >> 12) & 7) + 1); }
  float delta(int ib) const { return qh[ib] & 0x8000 ? -1.125f : -0.875f; }
  // Field j of a grid entry: the low nibble of byte j for j < 4, the high nibble of byte j − 4 otherwise.
  static int grid_field(uint32_t entry, int j) { return (entry >> (j < 4 ? 8 * j : 8 * (j - 4) + 4)) & 15; }
  float value(int e) const {
    const int ib = e / 32, l = (e % 32) / 8, j = e % 8;
    return sub_block_scale(ib) * (delta(ib) + float(grid_field(grid_entry(ib, l), j)));
  }
  // The 32 grid fields (value + 1, 0 to 2) of sub-block ib in int8 lanes: of each entry the low nibbles of
  // its four bytes, then the high nibbles.
  sycl::ext::host::vector_of<int8_t, 32> grid_fields(int ib) const {
    using bytes = sycl::ext::host::vector_of<int8_t, 16>;
    const sycl::ext::host::vector_of<uint32_t, 4> entries = {grid_entry(ib, 0), grid_entry(ib, 1), grid_entry(ib, 2),
                                                             grid_entry(ib, 3)};
    const bytes low = (bytes)(entries & 0x0F0F0F0Fu), high = (bytes)((entries >> 4) & 0x0F0F0F0Fu);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23, 8, 9, 10, 11,
                                   24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  }
  // N weights of a sub-block at a time: lane i is weight i mod 8 of group (first + i) / 8.
  template <int N = 16, class Emit>
  void decode(const Emit& emit) const {
#pragma GCC unroll 8
    for (int ib = 0; ib < 8; ++ib) {
      const float scale = sub_block_scale(ib), shift = delta(ib);
      const sycl::ext::host::vector_of<int8_t, 32> fields = grid_fields(ib);
#pragma GCC unroll 8
      for (int first = 0; first < 32; first += N) {
        const auto part_fields =
            sycl::ext::host::integers_of_bytes<int8_t, N>(reinterpret_cast<const int8_t*>(&fields) + first);
        emit(32 * ib + first, scale * (shift + formats::floats_of<N>(part_fields)));
      }
    }
  }
};
static_assert(sizeof(block_iq1_s) == 50 && alignof(block_iq1_s) == 2, "an iq1_s record is 50 bytes");
static_assert(offsetof(block_iq1_s, qs) == 2 && offsetof(block_iq1_s, qh) == 34, "iq1_s fields at 0, 2, 34");

// ---- decodes of the one-row GEMVs -------------------------------------------------------------------------
//
// What the GEMV kernels (includes/kquant/gemv.h) decode of a block at once, in lanes, with the operations of the
// records' scalar decodes above.

namespace formats {

// The eight 6-bit scales (bytes 0-7) and mins (bytes 8-15) of q4_k's and q5_k's 12 packed scale bytes, as
// scale_and_min gives them, decoded side by side in one register (16 bytes from `packed` on are read: the
// block's next field follows the scales).
using bytes16 = sycl::ext::host::vector_of<uint8_t, 16>;
inline bytes16 scale_and_min_bytes(const uint8_t* packed) {
  const bytes16 bytes = sycl::ext::host::load_vector<uint8_t, 16>(packed);
  // Lane L decodes sub-block j = L mod 8, its min where L >= 8: j < 4 from byte `low` alone; j >= 4 from the
  // nibble of byte `low` (the high one for mins) and the top two bits of byte `high`.
  const bytes16 low = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 8, 9, 10, 11};
  const bytes16 high = {0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0, 0, 4, 5, 6, 7};
  const bytes16 lane = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const bytes16 first = __builtin_shuffle(bytes, low), second = __builtin_shuffle(bytes, high);
  const bytes16 nibble = (lane & 8) == 0 ? first : bytes16(first >> 4);  // the high nibble for the mins
  return (lane & 4) == 0 ? bytes16(first & 63) : bytes16((nibble & 15) | ((second >> 6) << 4));
}
// The same in 16 integer lanes.
inline sixteen_integers sixteen_scales_and_mins(const uint8_t* packed) {
  const bytes16 decoded = scale_and_min_bytes(packed);
  return sixteen_bytes(reinterpret_cast<const uint8_t*>(&decoded));
}

// The sign bytes of iq2_xxs groups from their control words, a word a lane: byte l the sign byte of run l,
// its 7-bit sign index with the index's parity in bit 7 (each row of ksigns_iq2xs is its index so completed
// to even parity, checked below over all 128).
template <class I>
constexpr I iq2_xxs_sign_bytes(const I& control) {
  const I fields =
      (control & 0x7F) | ((control << 1) & 0x7F00) | ((control << 2) & 0x7F0000) | ((control << 3) & 0x7F000000);
  I parity = fields ^ (fields >> 4);  // bit 0 of each byte: the parity of the byte
  parity = parity ^ (parity >> 2);
  parity = parity ^ (parity >> 1);
  return fields | ((parity & 0x01010101) << 7);
}
constexpr bool sign_bytes_match_table() {
  for (uint32_t i = 0; i < 128; ++i) {
    for (int l = 0; l < 4; ++l) {
      const auto bytes = static_cast<uint32_t>(iq2_xxs_sign_bytes<int32_t>(static_cast<int32_t>(i << (7 * l))));
      if (((bytes >> (8 * l)) & 0xFF) != ksigns_iq2xs[i]) return false;
    }
  }
  return true;
}
static_assert(sign_bytes_match_table(), "an iq2_xxs sign byte is its index with the index's parity in bit 7");

// The masks of one group's 32 signs (byte 8l + j 0xFF where weight j of run l is negative) from its four sign
// bytes: each byte spread over its run's eight bytes and tested against the run's bits.
inline sycl::ext::host::vector_of<int32_t, 8> iq2_xxs_negative_bytes(int32_t sign_bytes) {
  using bytes = sycl::ext::host::vector_of<int8_t, 32>;
  const bytes word = (bytes)(sycl::ext::host::vector_of<int32_t, 8>{} + sign_bytes);
  // Within each 16-byte half, as the CPU's byte shuffle takes them: runs 0 and 1, then 2 and 3.
  const bytes spread = __builtin_shufflevector(word, word, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 18, 18, 18,
                                               18, 18, 18, 18, 18, 19, 19, 19, 19, 19, 19, 19, 19);
  const bytes bit = {1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128,
                     1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128};
  return (sycl::ext::host::vector_of<int32_t, 8>)((spread & bit) == bit);
}

// iq2_xxs in the GEMV's int32 lanes, W / 8 consecutive groups of one block at once (W 8 or 16): lane i holds
// bytes 4(i mod 2) to 4(i mod 2) + 3 of run (i mod 8) / 2 of group i / 8 -- its grid magnitudes, and the
// masks of their signs (byte 0xFF where the weight is negative) -- from `groups`, the groups' 8-byte fields,
// and `sign_bytes`, the groups' sign bytes (iq2_xxs_sign_bytes). Each run's grid word is loaded by its index
// and the words joined in registers.
template <int W>
struct iq2_xxs_group_lanes {
  using integers = sycl::ext::host::vector_of<int32_t, W>;
  integers magnitudes;
  integers negative;

  iq2_xxs_group_lanes(const uint8_t* groups, const int32_t (&sign_bytes)[W / 8])
      : iq2_xxs_group_lanes(groups, sign_bytes, std::make_index_sequence<W / 2>()) {}

 private:
  // Word R: run R mod 4 of group R / 4.
  template <size_t... R>
  iq2_xxs_group_lanes(const uint8_t* groups, const int32_t (&sign_bytes)[W / 8], std::index_sequence<R...>) {
    static_assert(W == 8 || W == 16, "one or two groups");
    using words = sycl::ext::host::vector_of<uint64_t, W / 2>;
    const words grid = {iq2xxs_grid[groups[8 * (R / 4) + R % 4]]...};
    magnitudes = (integers)grid;
    if constexpr (W == 8) {
      negative = iq2_xxs_negative_bytes(sign_bytes[0]);
    } else {
      negative = sycl::ext::host::joined(iq2_xxs_negative_bytes(sign_bytes[0]), iq2_xxs_negative_bytes(sign_bytes[1]));
    }
  }
};

// The control words of the groups of W / 8 consecutive iq2_xxs blocks (W 8 or 16), lane e group e mod 8 of
// blocks[e / 8]: the odd 32-bit words of a block's qs.
template <int W, size_t... E>
inline sycl::ext::host::vector_of<int32_t, W> iq2_xxs_control_words(const block_iq2_xxs* blocks,
                                                                    std::index_sequence<E...>) {
  static_assert(W == 8 || W == 16, "one or two blocks");
  const auto first = sycl::ext::host::load_vector<int32_t, 16>(blocks[0].qs);
  const auto second = sycl::ext::host::load_vector<int32_t, 16>(blocks[W / 16].qs);
  return __builtin_shufflevector(first, second, (2 * E + 1)...);
}

// iq1_s in the GEMV's int32 lanes, W / 8 consecutive sub-blocks of a block from ib on (W 8 or 16): lane i holds
// the grid fields (value + 1, a byte each) of weights 4(i mod 2) to 4(i mod 2) + 3 of group (i mod 8) / 2 of
// sub-block ib + i / 8 -- the low nibbles of the group's grid entry for even i, its high nibbles for odd i. The
// entries are looked up one by one (scalar loads take less time than the CPU's gathers) and joined in registers.
template <int W, size_t... R>
inline sycl::ext::host::vector_of<int32_t, W / 2> iq1_s_grid_entries(const block_iq1_s& x, int ib,
                                                                    std::index_sequence<R...>) {
  // Entry R: group R mod 4 of sub-block ib + R / 4.
  using entries = sycl::ext::host::vector_of<int32_t, W / 2>;
  return entries{static_cast<int32_t>(x.grid_entry(ib + static_cast<int>(R) / 4, static_cast<int>(R) % 4))...};
}
template <int W, size_t... E>
inline sycl::ext::host::vector_of<int32_t, W> iq1_s_field_lanes(const block_iq1_s& x, int ib,
                                                               std::index_sequence<E...>) {
  static_assert(W == 8 || W == 16, "one or two sub-blocks");
  const auto entries = iq1_s_grid_entries<W>(x, ib, std::make_index_sequence<W / 2>());
  const sycl::ext::host::vector_of<int32_t, W> shifts = {static_cast<int32_t>(4 * (E % 2))...};
  return (__builtin_shufflevector(entries, entries, (E / 2)...) >> shifts) & 0x0F0F0F0F;
}

// q2_k's GEMV lanes each hold one 32-bit word of qs (bytes 4w..4w + 3 of its half: four weights of each
// quarter j, in bit plane j) and the scale byte of each quarter. Quarter j of such a lane: its four codes,
// one a byte, and the scale and min multipliers of its scale byte (I: int32_t, or int32 lanes).
template <class I>
struct q2_k_quarter {
  I codes;  // byte b: the code of byte b of the word in bit plane j
  I scale;
  I min;
  q2_k_quarter(const I& code_word, const I& scale_byte, int j)
      : codes((code_word >> (2 * j)) & 0x03030303), scale(scale_byte & 15), min(scale_byte >> 4) {}
};

// q6_k's GEMV lanes each take positions p to p + 3 of the four quarters of half h: the 32-bit words of ql at
// 64h + p and 64h + 32 + p (`near`, `far`) and of qh at 32h + p (`high`). Their 6-bit codes, assembled a word
// at a time: byte l of codes[q] is the code of position p + l of quarter q with its top bit (32) flipped, so
// that the byte's six bits read as a signed number are the code less 32 (I: int32_t, or int32 lanes).
template <class I>
struct q6_k_quarter_codes {
  I codes[4];

  q6_k_quarter_codes(const I& near, const I& far, const I& high)
      // Quarter 0: the low nibbles of near and bits 0-1 of high; 1: far's low nibbles, bits 2-3; 2: near's high
      // nibbles, bits 4-5; 3: far's high nibbles, bits 6-7.
      : codes{((near & 0x0F0F0F0F) | ((high & 0x03030303) << 4)) ^ 0x20202020,
              ((far & 0x0F0F0F0F) | ((high & 0x0C0C0C0C) << 2)) ^ 0x20202020,
              (((near >> 4) & 0x0F0F0F0F) | (high & 0x30303030)) ^ 0x20202020,
              (((far >> 4) & 0x0F0F0F0F) | ((high >> 2) & 0x30303030)) ^ 0x20202020} {}
  // The codes less 32 of position p + l of quarters 0-3: the six bits of byte l moved to the top and shifted
  // back down with their sign.
  void values(int l, I (&values)[4]) const {
    for (int q = 0; q < 4; ++q) {
      if constexpr (std::is_same_v<I, int32_t>) {
        values[q] = static_cast<int32_t>(static_cast<uint32_t>(codes[q]) << (26 - 8 * l)) >> 26;
      } else {
        using U = sycl::ext::host::vector_of<uint32_t, sycl::ext::host::lane_count_v<I>>;
        values[q] = (I)((U)codes[q] << (26 - 8 * l)) >> 26;
      }
    }
  }
};

}  // namespace formats
