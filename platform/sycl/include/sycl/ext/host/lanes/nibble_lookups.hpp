// Nibbles looked up a register at a time: the sixteen 4-bit codes of each of W 64-bit words as floats of a
// table of sixteen.
#pragma once

#include <cstdint>
#include <cstring>

#include <sycl/ext/host/lanes/byte_planes.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// A table of sixteen floats as its byte planes (plane b: byte b of every entry, twice, for the two 128-bit
// halves of a register), for looked_up_nibbles.
struct nibble_lookup_planes {
  alignas(32) uint8_t planes[4][32];
  // Whether every entry's low two bytes are zero (values of bfloat16, and small integers and halves of them):
  // the top two planes then make the floats.
  bool top_halves_only = true;
  explicit nibble_lookup_planes(const float (&table)[16]) {
    for (int i = 0; i < 16; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &table[i], sizeof bits);
      for (int b = 0; b < 4; ++b) planes[b][i] = planes[b][16 + i] = static_cast<uint8_t>(bits >> (8 * b));
      if ((bits & 0xFFFFu) != 0) top_halves_only = false;
    }
  }
};

// The sixteen 4-bit codes of each of W 64-bit words at `words` looked up in `table` (`planes` its byte planes):
// lane e of values[2t] is table[the four bits of byte t of word e from bit first_shift on], of values[2t + 1]
// from bit second_shift on (shifts 0 and 4); TOP_HALVES where the entries' low halves are zero
// (planes.top_halves_only), so that two planes make them. With AVX2 and eight lanes, 32 codes a register: the
// words' bytes turned over so that each 128-bit half holds byte t of four words at 4t to 4t + 3, each byte plane
// looked up by one byte shuffle and the planes interleaved back into floats, whose lanes are then the words in
// order -- the table's own floats, in byte shuffles and interleaves rather than lane permutes (which some CPUs run
// at under one a cycle).
template <int W, bool TOP_HALVES = false>
SYCL_HOST_LANES_INLINE void looked_up_nibbles(const void* words, const nibble_lookup_planes& planes,
                                              const float (&table)[16], int first_shift, int second_shift,
                                              vector_of<float, W> (&values)[16]) {
#if defined(__AVX2__) && !defined(__AVX512VL__)
  if constexpr (W == 8) {
    const __m256i* in = static_cast<const __m256i*>(words);
    const __m256i low_then_high = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    // Words 0-3 and 4-7: bytes 0-3 of each, then bytes 4-7.
    const __m256i first = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(in), low_then_high);
    const __m256i second = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(in + 1), low_then_high);
    // In each half dword i is word i's (or 4 + i's) four bytes; turned over, byte 4b + i is its byte b.
    const __m256i turn = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                          5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i bytes[2] = {_mm256_shuffle_epi8(_mm256_permute2x128_si256(first, second, 0x20), turn),
                              _mm256_shuffle_epi8(_mm256_permute2x128_si256(first, second, 0x31), turn)};
    const __m256i plane[4] = {_mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[0])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[1])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[2])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[3]))};
    const __m256i nibble_mask = _mm256_set1_epi8(0x0F);
    for (int h = 0; h < 2; ++h) {
      for (int c = 0; c < 2; ++c) {
        const int shift = c == 0 ? first_shift : second_shift;
        const __m256i index =
            _mm256_and_si256(shift == 0 ? bytes[h] : _mm256_srli_epi16(bytes[h], shift), nibble_mask);
        __m256i byte[4];
        for (int b = TOP_HALVES ? 2 : 0; b < 4; ++b) byte[b] = _mm256_shuffle_epi8(plane[b], index);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i low_pairs = TOP_HALVES ? zero : _mm256_unpacklo_epi8(byte[0], byte[1]);
        const __m256i high_pairs = TOP_HALVES ? zero : _mm256_unpackhi_epi8(byte[0], byte[1]);
        const __m256i low_tops = _mm256_unpacklo_epi8(byte[2], byte[3]);
        const __m256i high_tops = _mm256_unpackhi_epi8(byte[2], byte[3]);
        // Floats of the entries at 4b to 4b + 3 of each half: byte t = 4h + b of words 0-3 and 4-7.
        const __m256i floats[4] = {_mm256_unpacklo_epi16(low_pairs, low_tops),
                                   _mm256_unpackhi_epi16(low_pairs, low_tops),
                                   _mm256_unpacklo_epi16(high_pairs, high_tops),
                                   _mm256_unpackhi_epi16(high_pairs, high_tops)};
        for (int b = 0; b < 4; ++b) values[2 * (4 * h + b) + c] = (vector_of<float, 8>)floats[b];
      }
    }
    return;
  }
#endif
  (void)planes;
  const word_bytes<W> bytes(words);
  for (int t = 0; t < 8; ++t) {
    values[2 * t] = bytes.lookup16(table, t, first_shift);
    values[2 * t + 1] = bytes.lookup16(table, t, second_shift);
  }
}

}  // namespace sycl::ext::host
