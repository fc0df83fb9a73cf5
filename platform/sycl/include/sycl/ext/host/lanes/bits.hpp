// Lanes chosen by the bits of a word, and bits deposited at the places of a mask's bits.
#pragma once

#include <cstdint>

#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// ---- lanes chosen by the bits of a word
//
// Bit e of a word stands for lane e, as the CPU's mask registers (AVX-512) hold a choice of lanes; where the CPU
// has none, the bits become lanes of all ones or zeros, as comparisons give them.

// Lane e all ones where bit e of `bits` is set, else 0 (32-bit lanes, at most 32 of them).
template <class I>
SYCL_HOST_LANES_INLINE I lanes_of_bits(uint32_t bits) {
  static_assert(sizeof(lane_type_t<I>) == 4 && lane_count_v<I> <= 32, "at most 32 lanes of 32 bits");
  using Unsigned = vector_of<uint32_t, lane_count_v<I>>;
  const Unsigned lane_bits = (Unsigned{} + bits) >> (Unsigned)lane_indices<lane_count_v<I>>(0);
  return (I)(Unsigned{} - (lane_bits & 1u));
}

// Whether or_where of I is one instruction of the CPU (an OR under a mask register).
template <class I>
inline constexpr bool one_instruction_or_where =
#if defined(__AVX512F__)
    sizeof(I) == 64 ||
#endif
#if defined(__AVX512VL__)
    sizeof(I) == 32 || sizeof(I) == 16 ||
#endif
    false;

// Lane e of `lanes` ORed with `value` where bit e of `bits` is set, as it is elsewhere (32-bit integer lanes).
template <class I>
SYCL_HOST_LANES_INLINE I or_where(uint32_t bits, const I& lanes, lane_type_t<I> value) {
  static_assert(sizeof(lane_type_t<I>) == 4, "32-bit lanes");
#if defined(__AVX512F__)
  if constexpr (sizeof(I) == 64) {
    const __m512i v = (__m512i)lanes;
    return (I)_mm512_mask_or_epi32(v, static_cast<__mmask16>(bits), v, _mm512_set1_epi32(static_cast<int>(value)));
  }
#endif
#if defined(__AVX512VL__)
  if constexpr (sizeof(I) == 32) {
    const __m256i v = (__m256i)lanes;
    return (I)_mm256_mask_or_epi32(v, static_cast<__mmask8>(bits), v, _mm256_set1_epi32(static_cast<int>(value)));
  }
  if constexpr (sizeof(I) == 16) {
    const __m128i v = (__m128i)lanes;
    return (I)_mm_mask_or_epi32(v, static_cast<__mmask8>(bits), v, _mm_set1_epi32(static_cast<int>(value)));
  }
#endif
  return lanes | (lanes_of_bits<I>(bits) & value);
}

// ---- bits deposited

// The low bits of `value`, lowest first, at the places of the bits set in `mask`, every other bit 0: one
// instruction where the CPU has it (BMI2), else a step for each bit of the mask.
SYCL_HOST_LANES_INLINE uint64_t deposit_bits(uint64_t value, uint64_t mask) {
#if defined(__BMI2__)
  return _pdep_u64(value, mask);
#else
  uint64_t deposited = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (value & bit) deposited |= mask & (~mask + 1);
  }
  return deposited;
#endif
}

// Whether the deposit is one fast instruction: BMI2 has it, but the first two generations of AMD's Zen cores
// run it in microcode, hundreds of cycles a deposit.
#if defined(__BMI2__) && !defined(__tune_znver1__) && !defined(__tune_znver2__)
#define SYCL_HOST_LANES_FAST_DEPOSIT 1
#else
#define SYCL_HOST_LANES_FAST_DEPOSIT 0
#endif

// Bit e of `bits` (e from 0 to 7) as bit BIT of byte e of a word, every other bit 0: the deposit where the CPU
// has it fast, else the eight bits copied to every byte by one multiply, byte e keeping its bit e, which adding
// 0x7F carries into bit 7.
template <int BIT>
SYCL_HOST_LANES_INLINE uint64_t bits_to_bytes(unsigned bits) {
  static_assert(BIT >= 0 && BIT < 8, "a bit of a byte");
#if SYCL_HOST_LANES_FAST_DEPOSIT
  return deposit_bits(bits, 0x0101010101010101ull << BIT);
#else
  const uint64_t kept = ((bits & 0xFFu) * 0x0101010101010101ull) & 0x8040201008040201ull;
  return ((kept + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull) >> (7 - BIT);
#endif
}

}  // namespace sycl::ext::host
