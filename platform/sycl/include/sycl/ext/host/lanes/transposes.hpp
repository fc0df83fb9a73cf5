// Words and bytes turned over in registers: rows of words into columns, and the bytes of words side by side
// into runs of one byte of every word.
#pragma once

#include <cstdint>

#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Eight rows of eight 4-byte words turned over in registers: rows[r] becomes word r of every row (lane c: row
// c's), by unpacking pairs of words, then pairs of pairs, then 128-bit halves.
template <class V>
SYCL_HOST_LANES_INLINE void transpose_8x8(V (&rows)[8]) {
  static_assert(sizeof(V) == 32 && sizeof(rows[0][0]) == 4, "vectors of eight 4-byte words");
  using index = vector_of<int32_t, 8>;
  const index low_words{0, 8, 1, 9, 4, 12, 5, 13}, high_words{2, 10, 3, 11, 6, 14, 7, 15};
  const index low_pairs{0, 1, 8, 9, 4, 5, 12, 13}, high_pairs{2, 3, 10, 11, 6, 7, 14, 15};
  const index low_halves{0, 1, 2, 3, 8, 9, 10, 11}, high_halves{4, 5, 6, 7, 12, 13, 14, 15};
  V t[8], u[8];
  for (int c = 0; c < 8; c += 2) {
    t[c] = __builtin_shuffle(rows[c], rows[c + 1], low_words);
    t[c + 1] = __builtin_shuffle(rows[c], rows[c + 1], high_words);
  }
  for (int c = 0; c < 8; c += 4) {
    u[c] = __builtin_shuffle(t[c], t[c + 2], low_pairs);           // words 0 and 4 of rows c .. c + 3
    u[c + 1] = __builtin_shuffle(t[c], t[c + 2], high_pairs);      // words 1 and 5
    u[c + 2] = __builtin_shuffle(t[c + 1], t[c + 3], low_pairs);   // words 2 and 6
    u[c + 3] = __builtin_shuffle(t[c + 1], t[c + 3], high_pairs);  // words 3 and 7
  }
  for (int r = 0; r < 4; ++r) {
    rows[r] = __builtin_shuffle(u[r], u[r + 4], low_halves);       // word r of all eight rows
    rows[r + 4] = __builtin_shuffle(u[r], u[r + 4], high_halves);  // word r + 4
  }
}

// ---- bytes turned over
//
// The bytes of W words side by side, turned so that runs of W bytes hold one byte of every word: byte b·W + e of
// a result is byte b of word e. Work-group forms whose work-items each read a word decode a byte of every
// work-item at once this way, in registers of bytes or of 16-bit halves of them.

// The bytes of W 32-bit words at `in` (any alignment) turned over: byte b·W + e is byte b (0 to 3) of word e.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<uint8_t, 4 * W> transposed_word_bytes(const void* in) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // In each half (words 0-3 and 4-7) byte b of its four words as its 32-bit lane b, then the lanes in order.
    const __m256i words = _mm256_loadu_si256(static_cast<const __m256i*>(in));
    const __m256i by_byte = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                                10, 14, 3, 7, 11, 15));
    return (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(by_byte, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
#endif
  const auto bytes = load_vector<uint8_t, 4 * W>(in);
  vector_of<uint8_t, 4 * W> index;
  for (int b = 0; b < 4; ++b) {
    for (int e = 0; e < W; ++e) index[b * W + e] = static_cast<uint8_t>(4 * e + b);
  }
  return __builtin_shuffle(bytes, index);
}

// The bytes of W 64-bit words at `in` (any alignment) turned over: byte b·W + e of turned[0] is byte b (0 to 3) of
// word e, of turned[1] byte b + 4.
template <int W>
SYCL_HOST_LANES_INLINE void transposed_double_word_bytes(const void* in, vector_of<uint8_t, 4 * W> (&turned)[2]) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // In each half of a register (two words) byte b of both as its 16-bit lane b; the halves of words 0-1 and
    // 4-5, and of 2-3 and 6-7, side by side; their 16-bit lanes interleaved (bytes 0-3 of words 0-3 and 4-7 as
    // 32-bit lanes, and bytes 4-7), then the 32-bit lanes in order.
    const __m256i pair_index = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2,
                                                10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(static_cast<const __m256i*>(in)), pair_index);
    const __m256i second =
        _mm256_shuffle_epi8(_mm256_loadu_si256(static_cast<const __m256i*>(in) + 1), pair_index);
    const __m256i even = _mm256_permute2x128_si256(first, second, 0x20);
    const __m256i odd = _mm256_permute2x128_si256(first, second, 0x31);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    turned[0] = (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(even, odd), order);
    turned[1] = (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(even, odd), order);
    return;
  }
#endif
  const auto first = load_vector<uint8_t, 4 * W>(in);
  const auto second = load_vector<uint8_t, 4 * W>(static_cast<const unsigned char*>(in) + 4 * W);
  for (int half = 0; half < 2; ++half) {
    vector_of<uint8_t, 4 * W> index;
    for (int b = 0; b < 4; ++b) {
      for (int e = 0; e < W; ++e) index[b * W + e] = static_cast<uint8_t>(8 * e + 4 * half + b);
    }
    turned[half] = __builtin_shuffle(first, second, index);
  }
}

// Byte b of the 64-bit words at words[0] to words[7] (any alignment) turned over: bytes[b / 2] holds byte b of
// the eight words in its bytes 8·(b mod 2) to 8·(b mod 2) + 7 (word e in byte 8·(b mod 2) + e). In-lane
// interleaves only: where the CPU rounds to binary16 with the same units as it permutes across lanes, those
// would take turns with the roundings.
SYCL_HOST_LANES_INLINE void word_byte_columns(const uint8_t* const (&words)[8], vector_of<uint8_t, 16> (&bytes)[4]) {
#if defined(__SSE2__)
  __m128i word[8];
  for (int e = 0; e < 8; ++e) word[e] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words[e]));
  // Pairs of words byte by byte, then fours of them 16 bits at a time, then the eights 32 bits at a time.
  const __m128i pair01 = _mm_unpacklo_epi8(word[0], word[1]), pair23 = _mm_unpacklo_epi8(word[2], word[3]);
  const __m128i pair45 = _mm_unpacklo_epi8(word[4], word[5]), pair67 = _mm_unpacklo_epi8(word[6], word[7]);
  const __m128i low0123 = _mm_unpacklo_epi16(pair01, pair23), high0123 = _mm_unpackhi_epi16(pair01, pair23);
  const __m128i low4567 = _mm_unpacklo_epi16(pair45, pair67), high4567 = _mm_unpackhi_epi16(pair45, pair67);
  bytes[0] = (vector_of<uint8_t, 16>)_mm_unpacklo_epi32(low0123, low4567);
  bytes[1] = (vector_of<uint8_t, 16>)_mm_unpackhi_epi32(low0123, low4567);
  bytes[2] = (vector_of<uint8_t, 16>)_mm_unpacklo_epi32(high0123, high4567);
  bytes[3] = (vector_of<uint8_t, 16>)_mm_unpackhi_epi32(high0123, high4567);
#else
  for (int b = 0; b < 8; ++b) {
    for (int e = 0; e < 8; ++e) bytes[b / 2][8 * (b % 2) + e] = words[e][b];
  }
#endif
}

}  // namespace sycl::ext::host
