// 32- and 16-bit words loaded from addresses of their own into the lanes of a vector: inserted one by one, at
// a stride, or gathered at byte offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

#if defined(__SSE4_1__)
template <class Word, class Get, size_t... E>
SYCL_HOST_LANES_INLINE __m128i inserted_quarter(const Get& word, std::index_sequence<E...>) {
  __m128i words = _mm_setzero_si128();
  if constexpr (sizeof(Word) == 4) {
    ((words = _mm_insert_epi32(words, word(E), E)), ...);
  } else {
    ((words = _mm_insert_epi16(words, word(E), E)), ...);
  }
  return words;
}
#endif

// The 32-bit (Word int32_t) or 16-bit (uint16_t) words at address(e) (any alignment), each loaded alone and
// inserted into the register, a 128-bit quarter at a time: the compiler builds a vector of loaded words
// through memory, whose wide load then waits for the narrow stores.
template <class Word, int W, class Address>
SYCL_HOST_LANES_INLINE vector_of<Word, W> inserted_words(const Address& address) {
  static_assert(std::is_same_v<Word, int32_t> || std::is_same_v<Word, uint16_t>, "32- or 16-bit words");
  const auto word = [&](int e) {
    Word value;
    std::memcpy(&value, address(e), sizeof value);
    return value;
  };
#if defined(__SSE4_1__)
  constexpr int quarter = 16 / sizeof(Word);
  if constexpr (W == quarter) {
    return (vector_of<Word, W>)inserted_quarter<Word>(word, std::make_index_sequence<W>());
  } else if constexpr (W % (2 * quarter) == 0) {
    return joined(inserted_words<Word, W / 2>(address),
                  inserted_words<Word, W / 2>([&](int e) { return address(e + W / 2); }));
  }
#endif
  vector_of<Word, W> words;
  for (int e = 0; e < W; ++e) words[e] = word(e);
  return words;
}

// The 32-bit words at first + stride·e, as inserted_words loads them.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> strided_words(const void* first, size_t stride) {
  return inserted_words<int32_t, W>([&](int e) { return static_cast<const unsigned char*>(first) + e * stride; });
}

// The 32-bit words at base + byte_offsets[e] (any alignment, each word inside the caller's memory), as the
// CPU's gathers load them.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> gather_words(const void* base, const vector_of<int32_t, W>& byte_offsets) {
  using Words = vector_of<int32_t, W>;
  // The masked forms, with every lane taken: the unmasked ones read an undefined register.
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    return (Words)_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), all_16_lanes, (__m512i)byte_offsets, base, 1);
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    return (Words)_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), static_cast<const int*>(base),
                                              (__m256i)byte_offsets, _mm256_set1_epi32(-1), 1);
  }
#endif
  Words words;
  for (int e = 0; e < W; ++e) std::memcpy(&words[e], static_cast<const unsigned char*>(base) + byte_offsets[e], 4);
  return words;
}

}  // namespace sycl::ext::host
