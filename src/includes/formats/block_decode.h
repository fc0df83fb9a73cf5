#pragma once

// Explicit-SIMD expansions of one 64-element block of a packed weight into its 64 fp16 values, element e
// in lane e: the one decode of each format that the whole-weight dequantisers and the batch kernels share,
// so that both produce the same fp16 weight for every element. Every scaled value is one fp16 product
// (q4_1 then adds its minimum in fp16). Below them, the same decodes for the host work-group forms of both,
// in host lane vectors.

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"

namespace block_decode {

namespace esimd = sycl::ext::common::esimd;

// 4-bit codes: byte i of a block holds element i in its low nibble and element i + 32 in its high one.
inline esimd::simd<uint8_t, 64> nibbles(const esimd::simd<uint8_t, 32>& bytes) {
  esimd::simd<uint8_t, 64> codes;
  codes.select<32, 1>(0) = formats::nibble_codes::first_codes(bytes);
  codes.select<32, 1>(32) = formats::nibble_codes::second_codes(bytes);
  return codes;
}

// q4_0: d ⊗ (q − 8).
inline esimd::simd<sycl::half, 64> q4_0(const esimd::simd<uint8_t, 32>& bytes, sycl::half d) {
  const esimd::simd<int32_t, 64> centred = formats::q4_0::integer_value(esimd::simd<int32_t, 64>(nibbles(bytes)));
  return esimd::simd<sycl::half, 64>(centred) * d;
}

// q4_1: (q ⊗ d) ⊕ m.
inline esimd::simd<sycl::half, 64> q4_1(const esimd::simd<uint8_t, 32>& bytes, sycl::half d, sycl::half m) {
  const esimd::simd<sycl::half, 64> products = esimd::simd<sycl::half, 64>(nibbles(bytes)) * d;
  return products + m;
}

// fp4: each code's fp16 bits from the record, then d ⊗ value.
inline esimd::simd<sycl::half, 64> fp4(const esimd::simd<uint8_t, 32>& bytes, sycl::half d) {
  // The codes in 32-bit lanes, the type the lane arithmetic runs in.
  esimd::simd<int32_t, 64> codes;
  codes.select<32, 1>(0) = formats::fp4::first_codes(bytes);
  codes.select<32, 1>(32) = formats::fp4::second_codes(bytes);
  const esimd::simd<uint16_t, 64> bits = formats::fp4::half_bits(codes);
  const esimd::simd<sycl::half, 64> values = bits.bit_cast_view<sycl::half>();
  return values * d;
}

// fp6: a block is 8 words of 4-bit parts and 4 words of 2-bit parts (sign and top magnitude bit); code c
// (sign s, top bit b, nibble) is the fp16 number with bits s·2^15 + b·2^12 + nibble·2^8 + 0x80 (no code is
// zero, codes with g < 4 are fp16 subnormals). The record's passes assemble the codes four to a 32-bit
// operation and give their fp16 bits two to a word, then d ⊗ value.
inline esimd::simd<sycl::half, 64> fp6(const esimd::simd<uint32_t, 8>& lo4_words,
                                       const esimd::simd<uint32_t, 4>& hi2_words, sycl::half d) {
  using formats::fp6;
  // Lane t of each vector works on quarter t, elements 16t to 16t + 15: the block's 2-bit word t and its
  // 4-bit words 2t and 2t + 1.
  const esimd::simd<uint32_t, 4> first_nibbles = lo4_words.select<4, 2>(0);
  const esimd::simd<uint32_t, 4> second_nibbles = lo4_words.select<4, 2>(1);
  // Word w of `bits` holds fp16 lanes 2w (bits 15-0) and 2w + 1 (bits 31-16): pass p of quarter t fills words
  // 8t + 2p and 8t + 2p + 1.
  esimd::simd<uint32_t, 32> bits;
  for (int pass = 0; pass < 4; ++pass) {
    esimd::simd<uint32_t, 4> first, second;
    fp6::half_bit_pairs(fp6::pass_code_bytes(hi2_words, first_nibbles, second_nibbles, pass), first, second);
    bits.select<4, 8>(2 * pass) = first;
    bits.select<4, 8>(2 * pass + 1) = second;
  }
  const esimd::simd<sycl::half, 64> values = bits.bit_cast_view<sycl::half>();
  return values * d;
}

// q8_0: the float32 scale rounded to fp16 first, then d ⊗ q (q exact in fp16).
inline esimd::simd<sycl::half, 64> q8_0(const esimd::simd<int8_t, 64>& codes, float scale) {
  const sycl::half d(scale);
  return esimd::simd<sycl::half, 64>(codes) * d;
}

// fp8_e5m2: code u is the fp16 number with bits (u << 8) | 0x80 (half a step high: no code is zero); no
// scale. N codes at a time.
template <int N>
inline esimd::simd<sycl::half, N> fp8_e5m2(const esimd::simd<uint8_t, N>& codes) {
  const esimd::simd<uint16_t, N> bits = formats::fp8_e5m2::half_bits(esimd::simd<uint16_t, N>(codes));
  return bits.template bit_cast_view<sycl::half>();
}

// ---- host lane forms -------------------------------------------------------------------------------------
//
// The same 64 values of a block for the work-group forms, in four lane vectors of fp16 values held as floats
// (exact), vector q holding elements 16q to 16q + 15: each value formed by the fp16 operations of the decode
// above (a code's exact value, then the scale's product, one rounding each, in float), straight from the code
// bytes through the format record's lane forms.
namespace lanes {

namespace host = sycl::ext::host;

#define BLOCK_DECODE_LANES inline __attribute__((always_inline))
constexpr int width = 16;
using half_lanes = host::register_lanes<host::binary16_representation<sycl::half>, width>;

// The fp16 value stored at `address` (any alignment).
BLOCK_DECODE_LANES sycl::half half_at(const void* address) {
  uint16_t bits;
  std::memcpy(&bits, address, sizeof bits);
  return sycl::half::from_bits(bits);
}

// The first and second codes of the bytes at `codes`, one a lane, looked up in `table`; lanes held in two
// registers a half at a time, each half from its own bytes.
template <class Record, class L>
BLOCK_DECODE_LANES void nibble_pair(const uint8_t* codes, const float (&table)[16], L& first, L& second) {
  if constexpr (host::is_paired_lanes_v<L>) {
    nibble_pair<Record>(codes, table, first.low, second.low);
    nibble_pair<Record>(codes + L::width / 2, table, first.high, second.high);
  } else {
    const auto bytes = host::integers_of_bytes<uint8_t, L::width>(codes);
    // The lookup reads the low four bits of each lane: the first code as it stands.
    first = {host::lookup16_low_bits<L::width>(table, bytes)};
    second = {host::lookup16_low_bits<L::width>(table, Record::second_codes(bytes))};
  }
}

// Float lanes held in the registers of fp16 lanes of the same width: the floats of an operation before its
// rounding.
template <int W>
using float_lanes_of = host::register_lanes<host::exact_representation<float>, W>;
using float_lanes = float_lanes_of<width>;

// Lanes of either kind rounded to fp16 (of_floats of every register), and as fp16 patterns.
template <class L>
BLOCK_DECODE_LANES auto rounded(const L& floats) {
  if constexpr (host::is_paired_lanes_v<L>) {
    using half = decltype(rounded(floats.low));
    return host::paired_lanes<typename half::representation, L::width>{rounded(floats.low), rounded(floats.high)};
  } else {
    return host::register_lanes<host::binary16_representation<sycl::half>, L::width>::of_floats(floats.v);
  }
}
template <class L>
BLOCK_DECODE_LANES host::vector_of<uint16_t, L::width> half_patterns(const L& floats) {
  if constexpr (host::is_paired_lanes_v<L>) {
    return host::joined(half_patterns(floats.low), half_patterns(floats.high));
  } else {
    return host::half_bits_of_floats(floats.v);
  }
}

// Whether lanes L are held in two registers (paired lanes whose halves fit one register each).
template <class L>
constexpr bool in_two_registers() {
  if constexpr (host::is_paired_lanes_v<L>) {
    return !host::is_paired_lanes_v<typename L::half>;
  } else {
    return false;
  }
}

// The elements of a planar 4-bit block (element e from the first code of byte e, element e + 32 from its
// second) looked up in the block's values of its sixteen codes, given as `unrounded`, the floats of their last
// operation before its rounding to fp16 (the table's values are those floats rounded): bytes 0 to 15 give
// vectors 0 and 2, bytes 16 to 31 vectors 1 and 3.
// Where the lanes are two registers of eight and the CPU's lookup of sixteen floats is more than one instruction
// (lane permutes, which take turns with the roundings' conversions on some CPUs), the table's fp16 patterns (the
// floats rounded straight to them) are looked up as two byte planes by in-lane byte lookups, eight codes a
// lookup.
template <class Record, class L>
BLOCK_DECODE_LANES void nibble_lookup(const uint8_t* codes, const float_lanes_of<L::width>& unrounded, L values[4]) {
  if constexpr (in_two_registers<L>() && !host::one_instruction_lookup16<8>) {
    alignas(32) uint8_t planes[32];
    host::half_pattern_planes(half_patterns(unrounded), planes);
    for (int h = 0; h < 2; ++h) {
      const auto bytes = host::load_vector<uint8_t, 16>(codes + 16 * h);
      for (int c = 0; c < 2; ++c) {
        const auto index = bytes >> (c == 0 ? Record::first_code_shift : Record::second_code_shift);
        L& value = values[h + 2 * c];
        value.low = {host::looked_up_half_patterns(planes, index, 0)};
        value.high = {host::looked_up_half_patterns(planes, index, 1)};
      }
    }
  } else {
    alignas(64) float table[16];
    rounded(unrounded).store_held(table);
    for (int h = 0; h < 2; ++h) nibble_pair<Record>(codes + 16 * h, table, values[h], values[2 + h]);
  }
}

// The record's exact code values, code c in lane c.
template <class Record>
BLOCK_DECODE_LANES half_lanes code_value_lanes() {
  return half_lanes::load_held(formats::code_values<Record>.values);
}

// q4_0 and fp4: d ⊗ code value, from the block's 32 code bytes. The product is formed once for each of the
// sixteen codes, the same operation on the same operands as for each element, and the elements look it up.
// (No code value is a NaN, so the product is the lanes' product whatever d is.)
template <class Record>
BLOCK_DECODE_LANES void scaled_nibbles(const uint8_t* codes, sycl::half d, half_lanes values[4]) {
  nibble_lookup<Record>(codes,
                        float_lanes::load_held(formats::code_values<Record>.values) *
                            float_lanes::broadcast(static_cast<float>(d)),
                        values);
}

// The floats of a ⊕ b before its rounding, as the lanes' sum forms them (a's NaN where both are NaNs).
template <class L>
BLOCK_DECODE_LANES float_lanes_of<L::width> unrounded_sum(const L& a, const L& b) {
  if constexpr (host::is_paired_lanes_v<L>) {
    return {unrounded_sum(a.low, b.low), unrounded_sum(a.high, b.high)};
  } else {
    return {host::first_nan_sum(a.v, b.v)};
  }
}

// q4_1: (q ⊗ d) ⊕ m, formed once for each of the sixteen codes as scaled_nibbles forms its products.
BLOCK_DECODE_LANES void q4_1(const uint8_t* codes, sycl::half d, sycl::half m, half_lanes values[4]) {
  const half_lanes scaled = code_value_lanes<formats::q4_1>() * half_lanes::broadcast(d);
  nibble_lookup<formats::q4_1>(codes, unrounded_sum(scaled, half_lanes::broadcast(m)), values);
}

// f(part, first) for each register of `lanes`: the lanes themselves where they fit one, else each half in turn
// (`first`, the part's first lane, as a compile-time constant), so that a decode forms every register from its
// own bytes.
template <int FIRST = 0, class L, class F>
BLOCK_DECODE_LANES void for_each_register(L& lanes, const F& f) {
  if constexpr (host::is_paired_lanes_v<std::remove_const_t<L>>) {
    for_each_register<FIRST>(lanes.low, f);
    for_each_register<FIRST + L::width / 2>(lanes.high, f);
  } else {
    f(lanes, std::integral_constant<int, FIRST>{});
  }
}

// q8_0: the float32 scale rounded to fp16 first, then d ⊗ q, from the block's 64 code bytes.
BLOCK_DECODE_LANES void q8_0(const uint8_t* codes, float scale, half_lanes values[4]) {
  const sycl::half d(scale);
  for (int q = 0; q < 4; ++q) {
    for_each_register(values[q], [&](auto& part, auto first) {
      using part_lanes = std::decay_t<decltype(part)>;
      part = part_lanes{host::floats_of(host::integers_of_bytes<int8_t, part_lanes::width>(codes + 16 * q + first))} *
             part_lanes::broadcast(d);
    });
  }
}

// fp8_e5m2: the fp16 bits of the W codes at `codes`, one a lane (the codes widened to 16-bit lanes, the fp16
// bits' width).
template <int W>
BLOCK_DECODE_LANES host::vector_of<uint16_t, W> fp8_e5m2_bits(const uint8_t* codes) {
  return formats::fp8_e5m2::half_bits(
      __builtin_convertvector(host::load_vector<uint8_t, W>(codes), host::vector_of<uint16_t, W>));
}

// fp8_e5m2: each code's fp16 bits, from the block's 64 code bytes.
BLOCK_DECODE_LANES void fp8_e5m2(const uint8_t* codes, half_lanes values[4]) {
  for (int q = 0; q < 4; ++q) {
    for_each_register(values[q], [&](auto& part, auto first) {
      constexpr int lanes = std::decay_t<decltype(part)>::width;
      part = {host::floats_of_half_bits(fp8_e5m2_bits<lanes>(codes + 16 * q + first))};
    });
  }
}

// fp6, from the block's 8 words of 4-bit parts and 4 words of 2-bit parts. Vector t holds quarter t, elements
// 16t + i: lane i takes pass i / 4 of the record's code assembly over 2-bit word t and 4-bit word 2t + i / 8,
// and its byte lane_of[i mod 4] of the code bytes, then d ⊗ value. fp6_values gives W lanes of vector t from
// lane FIRST on as fp16 values held as floats (words: 4-bit words 2t and 2t + 1).
template <int W, int FIRST>
BLOCK_DECODE_LANES host::vector_of<float, W> fp6_values(const uint32_t* words, uint32_t pair_word) {
  using formats::fp6;
  using lane_words = host::vector_of<uint32_t, W>;
  lane_words nibbles;
  if constexpr (W == 16) {
    // Words 2t and 2t + 1 each in eight lanes, joined in registers.
    using half_words = host::vector_of<uint32_t, 8>;
    nibbles = __builtin_shufflevector(half_words{} + words[0], half_words{} + words[1], 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                      10, 11, 12, 13, 14, 15);
  } else {
    static_assert(8 % W == 0, "a register's lanes within one 4-bit word");
    nibbles = lane_words{} + words[FIRST / 8];
  }
  lane_words passes, byte_shifts;
  for (int i = 0; i < W; ++i) {
    const int lane = FIRST + i;
    passes[i] = lane / 4;
    byte_shifts[i] = 8 * fp6::lane_of[lane % 4];
  }
  // Each lane's nibbles are already its pass's 4-bit word.
  const lane_words codes = fp6::pass_code_bytes(lane_words{} + pair_word, nibbles, nibbles, passes);
  return host::floats_of_half_bits(fp6::half_bits_of_code_bytes((codes >> byte_shifts) & 0xFFu));
}
BLOCK_DECODE_LANES void fp6(const uint32_t* lo4, const uint32_t* hi2, sycl::half d, half_lanes values[4]) {
  for (int t = 0; t < 4; ++t) {
    for_each_register(values[t], [&](auto& part, auto first) {
      using part_lanes = std::decay_t<decltype(part)>;
      part = part_lanes{fp6_values<part_lanes::width, first()>(lo4 + 2 * t, hi2[t])} * part_lanes::broadcast(d);
    });
  }
}

#undef BLOCK_DECODE_LANES

}  // namespace lanes

}  // namespace block_decode
