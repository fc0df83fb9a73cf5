#pragma once

// Explicit-SIMD expansions of one 64-element block of a packed weight into its 64 fp16 values, element e
// in lane e: the one decode of each format that the whole-weight dequantisers and the batch kernels share,
// so that both produce the same fp16 weight for every element. Every scaled value is one fp16 product
// (q4_1 then adds its minimum in fp16).

#include <cstdint>

#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/formats.h"
#include "includes/formats_fp6.h"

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
// zero, codes with g < 4 are fp16 subnormals). The codes are assembled four to a 32-bit operation in the
// element order of the format (bytes 1, 3, 0, 2 of each group of four), then d ⊗ value.
inline esimd::simd<sycl::half, 64> fp6(const esimd::simd<uint32_t, 8>& lo4_words,
                                       const esimd::simd<uint32_t, 4>& hi2_words, sycl::half d) {
  // Lane t of each vector works on elements 16t to 16t + 15: the block's 2-bit word t (sign and
  // exponent bit pairs) and its 4-bit words 2t and 2t + 1 (the nibbles).
  esimd::simd<uint32_t, 4> pairs = hi2_words;
  esimd::simd<uint32_t, 4> first_nibbles = lo4_words.select<4, 2>(0);
  esimd::simd<uint32_t, 4> second_nibbles = lo4_words.select<4, 2>(1);
  // Word w of `bits` holds fp16 lanes 2w (bits 15-0) and 2w + 1 (bits 31-16).
  esimd::simd<uint32_t, 32> bits;
  for (int pass = 0; pass < 2; ++pass) {
    // Each byte of x and y becomes one element's code byte: sign in bit 7, exponent bit in bit 4, nibble
    // in bits 3-0. Pass 0 takes bit pairs 7-6 and 3-2 and the high nibbles, pass 1 (after the shifts
    // below) bit pairs 5-4 and 1-0 and the low nibbles.
    const esimd::simd<uint32_t, 4> lower_pairs = pairs << 4;
    const esimd::simd<uint32_t, 4> x = formats::fp6::code_bytes(pairs, first_nibbles);
    const esimd::simd<uint32_t, 4> y = formats::fp6::code_bytes(lower_pairs, second_nibbles);
    // Bytes 1 and 3 of a word are the high bytes of its two lanes: the lane order (1, 3, 0, 2).
    bits.select<4, 8>(2 * pass) = x & 0x9F009F00u;
    bits.select<4, 8>(2 * pass + 1) = (x << 8) & 0x9F009F00u;
    bits.select<4, 8>(2 * pass + 4) = y & 0x9F009F00u;
    bits.select<4, 8>(2 * pass + 5) = (y << 8) & 0x9F009F00u;
    pairs <<= 2;
    first_nibbles <<= 4;
    second_nibbles <<= 4;
  }
  bits |= 0x00800080u;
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

}  // namespace block_decode
