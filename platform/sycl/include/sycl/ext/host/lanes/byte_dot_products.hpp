// Dot products of the four bytes of 32-bit lanes, unsigned by signed, by the CPU's byte multiply-adds where
// it has them.
#pragma once

#include <type_traits>

#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Per 32-bit lane, the sum of the products of its four unsigned bytes in `small` (each below 128) with its four
// signed bytes in `codes`: exact, by the CPU's byte multiply-adds where it has them.
template <class I>
SYCL_HOST_LANES_INLINE I byte_dot_products(const I& small, const I& codes) {
  static_assert(std::is_same_v<lane_type_t<I>, int32_t>, "int32 lanes");
#if defined(__AVX512BW__)
  if constexpr (lane_count_v<I> == 16) {
    return (I)_mm512_madd_epi16(_mm512_maddubs_epi16((__m512i)small, (__m512i)codes), _mm512_set1_epi16(1));
  }
#endif
#if defined(__AVX2__)
  if constexpr (lane_count_v<I> == 8) {
    return (I)_mm256_madd_epi16(_mm256_maddubs_epi16((__m256i)small, (__m256i)codes), _mm256_set1_epi16(1));
  }
#endif
  I sum = small & 0;
  for (int b = 0; b < 4; ++b) sum = sum + ((small >> (8 * b)) & 0xFF) * ((codes << (24 - 8 * b)) >> 24);
  return sum;
}

// byte_dot_products(small & ~negative, codes) − byte_dot_products(small & negative, codes): per 32-bit lane the
// products of `small` with `codes`, those of the bytes where `negative` is 0xFF subtracted. Where the CPU has
// byte multiply-adds, each pair's sum less twice its negative part in int16 lanes, wrapping: the true pair
// result is at most 2·127·128 in magnitude, so it comes out exactly.
template <class I>
SYCL_HOST_LANES_INLINE I signed_byte_dot_products(const I& small, const I& negative, const I& codes) {
  static_assert(std::is_same_v<lane_type_t<I>, int32_t>, "int32 lanes");
#if defined(__AVX512BW__)
  if constexpr (lane_count_v<I> == 16) {
    const __m512i all = _mm512_maddubs_epi16((__m512i)small, (__m512i)codes);
    const __m512i part = _mm512_maddubs_epi16((__m512i)(small & negative), (__m512i)codes);
    return (I)_mm512_madd_epi16(_mm512_sub_epi16(_mm512_sub_epi16(all, part), part), _mm512_set1_epi16(1));
  }
#endif
#if defined(__AVX2__)
  if constexpr (lane_count_v<I> == 8) {
    const __m256i all = _mm256_maddubs_epi16((__m256i)small, (__m256i)codes);
    const __m256i part = _mm256_maddubs_epi16((__m256i)(small & negative), (__m256i)codes);
    return (I)_mm256_madd_epi16(_mm256_sub_epi16(_mm256_sub_epi16(all, part), part), _mm256_set1_epi16(1));
  }
#endif
  return byte_dot_products(small & ~negative, codes) - byte_dot_products(small & negative, codes);
}

}  // namespace sycl::ext::host
