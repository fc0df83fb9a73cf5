// Values from planes of bytes: binary16 patterns and floats from registers of their high and low bytes, the
// bytes of 32-bit lanes one at a time, saturating byte differences, and the bytes of 64-bit words as lanes of
// integers (word_bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/host/lanes/conversions.hpp>
#include <sycl/ext/host/lanes/lookups.hpp>
#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Sixteen binary16 patterns as two byte planes, the low bytes (planes[0] to planes[15]) then the high ones; and
// the floats of the entries that the low four bits of bytes 8·half to 8·half + 7 of `index` choose (lane e:
// byte 8·half + e's), one byte lookup a plane.
SYCL_HOST_LANES_INLINE void half_pattern_planes(const vector_of<uint16_t, 16>& patterns, uint8_t (&planes)[32]) {
  using bytes = vector_of<uint8_t, 32>;
  const bytes split = __builtin_shufflevector((bytes)patterns, (bytes)patterns, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                              22, 24, 26, 28, 30, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                              29, 31);
  std::memcpy(planes, &split, sizeof planes);
}
SYCL_HOST_LANES_INLINE vector_of<float, 8> looked_up_half_patterns(const uint8_t (&planes)[32],
                                                                   const vector_of<uint8_t, 16>& index, int half) {
#if defined(__SSSE3__)
  const __m128i entries = (__m128i)(index & 15);
  const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes)), entries);
  const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 16)), entries);
  const __m128i patterns = half == 0 ? _mm_unpacklo_epi8(low, high) : _mm_unpackhi_epi8(low, high);
  return floats_of_half_bits((vector_of<uint16_t, 8>)patterns);
#else
  vector_of<uint16_t, 8> patterns;
  for (int e = 0; e < 8; ++e) {
    const int entry = index[8 * half + e] & 15;
    patterns[e] = static_cast<uint16_t>(planes[entry] | (planes[16 + entry] << 8));
  }
  return floats_of_half_bits(patterns);
#endif
}

// The byte shuffle's selection of byte B of every 32-bit lane (0x80: a zero).
template <int B>
struct word_byte_selection {
  alignas(64) uint8_t bytes[64];
  constexpr word_byte_selection() : bytes{} {
    for (int p = 0; p < 64; ++p) bytes[p] = p % 4 == 0 ? static_cast<uint8_t>(p % 16 + B) : 0x80;
  }
};
template <int B>
inline constexpr word_byte_selection<B> word_byte_selected{};

// Byte B (0 to 3) of each 32-bit lane, zero-extended, in one operation: the lowest by a mask and the highest by
// a shift (which more of the CPU's units run than its byte shuffles), the middle two by a byte shuffle where
// the CPU has them (a shift and a mask otherwise; the generic two-operand shuffle with zeros leaves GCC an OR
// with a zero register).
template <int B, class Words>
SYCL_HOST_LANES_INLINE Words word_byte(const Words& words) {
  static_assert(sizeof(lane_type_t<Words>) == 4 && B >= 0 && B < 4, "bytes of 32-bit lanes");
  using unsigned_words = vector_of<uint32_t, lane_count_v<Words>>;
  if constexpr (B == 0) return (Words)((unsigned_words)words & 0xFFu);
  if constexpr (B == 3) return (Words)((unsigned_words)words >> 24);
#if defined(__AVX512BW__)
  if constexpr (sizeof(Words) == 64) {
    return (Words)_mm512_shuffle_epi8((__m512i)words, _mm512_load_si512(word_byte_selected<B>.bytes));
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Words) == 32) {
    return (Words)_mm256_shuffle_epi8((__m256i)words,
                                      _mm256_load_si256(reinterpret_cast<const __m256i*>(word_byte_selected<B>.bytes)));
  }
#endif
  return (Words)(((unsigned_words)words >> (8 * B)) & 0xFFu);
}

// Each unsigned byte less `amount`, 0 where that would be negative: one instruction where the CPU has it.
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes saturating_difference_bytes(const Bytes& bytes, uint8_t amount) {
  static_assert(std::is_same_v<lane_type_t<Bytes>, uint8_t>, "unsigned bytes");
#if defined(__AVX512BW__)
  if constexpr (sizeof(Bytes) == 64) {
    return (Bytes)_mm512_subs_epu8((__m512i)bytes, _mm512_set1_epi8(static_cast<char>(amount)));
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Bytes) == 32) {
    return (Bytes)_mm256_subs_epu8((__m256i)bytes, _mm256_set1_epi8(static_cast<char>(amount)));
  }
#endif
#if defined(__SSE2__)
  if constexpr (sizeof(Bytes) == 16) {
    return (Bytes)_mm_subs_epu8((__m128i)bytes, _mm_set1_epi8(static_cast<char>(amount)));
  } else if constexpr (sizeof(Bytes) > 16) {
    return joined(saturating_difference_bytes(half_of(bytes, 0), amount),
                  saturating_difference_bytes(half_of(bytes, 1), amount));
  }
#endif
  return bytes > amount ? bytes - amount : Bytes{};
}

// Binary16 bit patterns of bytes turned over (byte b·W + e): halves[b] lane e is high[b·W + e] << 8 | low[b·W + e],
// for b = 0 to 3 -- one interleave of two registers of bytes where the CPU has it.
template <int W>
SYCL_HOST_LANES_INLINE void half_bits_of_bytes(const vector_of<uint8_t, 4 * W>& high,
                                               const vector_of<uint8_t, 4 * W>& low,
                                               vector_of<uint16_t, W> (&halves)[4]) {
#if defined(__AVX512BW__)
  if constexpr (W == 16) {
    // Each 128-bit quarter b interleaved: its first 8 patterns in `even`'s quarter b, its last 8 in `odd`'s.
    const __m512i even = _mm512_unpacklo_epi8((__m512i)low, (__m512i)high);
    const __m512i odd = _mm512_unpackhi_epi8((__m512i)low, (__m512i)high);
    using patterns = vector_of<uint16_t, 32>;
    const auto first = (patterns)_mm512_permutex2var_epi64(even, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), odd);
    const auto second = (patterns)_mm512_permutex2var_epi64(even, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), odd);
    halves[0] = half_of(first, 0);
    halves[1] = half_of(first, 1);
    halves[2] = half_of(second, 0);
    halves[3] = half_of(second, 1);
    return;
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // The interleave of each 128-bit half: runs 0 and 2 from the low 8 bytes of the halves, 1 and 3 from the high 8.
    const __m256i even = _mm256_unpacklo_epi8((__m256i)low, (__m256i)high);
    const __m256i odd = _mm256_unpackhi_epi8((__m256i)low, (__m256i)high);
    halves[0] = (vector_of<uint16_t, 8>)_mm256_castsi256_si128(even);
    halves[1] = (vector_of<uint16_t, 8>)_mm256_castsi256_si128(odd);
    halves[2] = (vector_of<uint16_t, 8>)_mm256_extracti128_si256(even, 1);
    halves[3] = (vector_of<uint16_t, 8>)_mm256_extracti128_si256(odd, 1);
    return;
  }
#endif
#if defined(__SSE2__)
  if constexpr (W == 4) {
    // The interleave of the two registers: patterns 0-7 in `even`, 8-15 in `odd`, four a run.
    const __m128i even = _mm_unpacklo_epi8((__m128i)low, (__m128i)high);
    const __m128i odd = _mm_unpackhi_epi8((__m128i)low, (__m128i)high);
    using Words = vector_of<uint64_t, 2>;
    halves[0] = (vector_of<uint16_t, 4>)((Words)even)[0];
    halves[1] = (vector_of<uint16_t, 4>)((Words)even)[1];
    halves[2] = (vector_of<uint16_t, 4>)((Words)odd)[0];
    halves[3] = (vector_of<uint16_t, 4>)((Words)odd)[1];
    return;
  }
#endif
  using Halves = vector_of<uint16_t, W>;
  for (int b = 0; b < 4; ++b) {
    const auto high_bytes = load_vector<uint8_t, W>(reinterpret_cast<const uint8_t*>(&high) + b * W);
    const auto low_bytes = load_vector<uint8_t, W>(reinterpret_cast<const uint8_t*>(&low) + b * W);
    halves[b] = (Halves)(__builtin_convertvector(high_bytes, Halves) << 8) | __builtin_convertvector(low_bytes, Halves);
  }
}

// Floats whose top two bytes are given and whose low two bytes are zero, from bytes turned over (byte b·W + e):
// lane e of floats[b] has the bits high[b·W + e] << 24 | low[b·W + e] << 16, for b = 0 to 3 -- one byte permute
// of the two registers a result where the CPU has it.
template <int W>
SYCL_HOST_LANES_INLINE void floats_of_top_bytes(const vector_of<uint8_t, 4 * W>& high,
                                                const vector_of<uint8_t, 4 * W>& low,
                                                vector_of<float, W> (&floats)[4]) {
#if defined(__AVX512VBMI__)
  if constexpr (W == 16) {
    // Byte 4e + 2 of result b is low's byte 16b + e, byte 4e + 3 high's (the second register's, 64 on); bytes
    // 4e and 4e + 1 are cleared by the mask.
    for (int b = 0; b < 4; ++b) {
      alignas(64) uint8_t index[64];
      for (int e = 0; e < 16; ++e) {
        index[4 * e] = index[4 * e + 1] = 0;
        index[4 * e + 2] = static_cast<uint8_t>(16 * b + e);
        index[4 * e + 3] = static_cast<uint8_t>(64 + 16 * b + e);
      }
      floats[b] = (vector_of<float, W>)_mm512_maskz_permutex2var_epi8(
          0xCCCCCCCCCCCCCCCCull, (__m512i)low, _mm512_load_si512(index), (__m512i)high);
    }
    return;
  }
#endif
  using words = vector_of<uint32_t, W>;
  for (int b = 0; b < 4; ++b) {
    const auto high_bytes = load_vector<uint8_t, W>(reinterpret_cast<const uint8_t*>(&high) + b * W);
    const auto low_bytes = load_vector<uint8_t, W>(reinterpret_cast<const uint8_t*>(&low) + b * W);
    const words bits = __builtin_convertvector(high_bytes, words) << 24 | __builtin_convertvector(low_bytes, words) << 16;
    floats[b] = (vector_of<float, W>)bits;
  }
}

// The bytes of W 64-bit words (8·W bytes from `address` on): lane e of (*this)[t] is byte t (0 to 7) of
// word e, from 0 to 255 (of signed_byte(t), the same byte from -128 to 127); from(t, bits) is word e's bits
// from bit 8·t + bits on, shifted down (the bits above the byte arbitrary: for lookups of their low bits).
template <int W = widest_float_lanes>
class word_bytes {
 public:
  using words = vector_of<uint64_t, W>;
  using integers = vector_of<int32_t, W>;

  explicit word_bytes(const void* address) : word_bytes(load_vector<uint64_t, W>(address)) {}
  explicit word_bytes(const words& w)
      : halves_{__builtin_convertvector(w, integers), __builtin_convertvector(w >> 32, integers)} {}
  // The words' low and high 32 bits, each lane e word e's.
  word_bytes(const integers& low, const integers& high) : halves_{low, high} {}
  integers operator[](int t) const { return (halves_[t / 4] >> (8 * (t % 4))) & 0xFF; }
  // Byte t of each word as a signed byte.
  integers signed_byte(int t) const {
    return (integers)((vector_of<uint32_t, W>)halves_[t / 4] << (24 - 8 * (t % 4))) >> 24;
  }
  integers from(int t, int bits) const { return halves_[t / 4] >> (8 * (t % 4) + bits); }
  // The four bits of each word from bit 8·t + bits on (bits at most 4) as 0 to 15, or less 8 (centred: bit 3
  // flipped, then the four bits' sign extension): moved to the top of the lane and shifted down, no mask.
  integers nibble(int t, int bits) const {
    return (integers)((vector_of<uint32_t, W>)halves_[t / 4] << (28 - 8 * (t % 4) - bits) >> 28);
  }
  integers centred_nibble(int t, int bits) const {
    return (integers)((vector_of<uint32_t, W>)(halves_[t / 4] ^ (integers{} + int32_t(0x88888888)))
                      << (28 - 8 * (t % 4) - bits)) >>
           28;
  }
  // table[those four bits]: where the lookup reads only an index's low three bits, their bit 3 moved to the
  // sign bit for the blend rather than tested.
  vector_of<float, W> lookup16(const float (&table)[16], int t, int bits) const {
#if defined(__AVX2__) && !defined(__AVX512VL__)
    if constexpr (W == 8) {
      const int code_bit_3 = 8 * (t % 4) + bits + 3;
      return lookup16_by_split_code(table, from(t, bits), with_sign_bit_from(halves_[t / 4], code_bit_3));
    }
#endif
    return lookup16_low_bits<W>(table, from(t, bits));
  }

 private:
  integers halves_[2];
};

}  // namespace sycl::ext::host
