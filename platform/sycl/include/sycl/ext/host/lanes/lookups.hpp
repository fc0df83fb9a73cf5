// Table lookups by lanes of indices: sixteen or eight floats by 32-bit indices (their low bits, where the CPU's
// lookups read only those), and sixteen or 128 bytes by byte indices.
#pragma once

#include <cstdint>

#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Each lane shifted left so that its bit `bit` is the sign bit (for blends, which read only that bit).
template <class I>
SYCL_HOST_LANES_INLINE I with_sign_bit_from(const I& lanes, int bit) {
  using Unsigned = vector_of<uint32_t, lane_count_v<I>>;
  return (I)((Unsigned)lanes << (31 - bit));
}

#if defined(__AVX2__)
// table[code] for 8 four-bit codes given twice: `low` with the code's low three bits as its own (the 8-lane
// lookup reads only those), `top` with its bit 3 as its sign bit (which the blend reads); the other bits of
// either any value. Two lookups and a blend, no mask.
SYCL_HOST_LANES_INLINE vector_of<float, 8> lookup16_by_split_code(const float (&table)[16],
                                                                  const vector_of<int32_t, 8>& low,
                                                                  const vector_of<int32_t, 8>& top) {
  const __m256 first = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), (__m256i)low);
  const __m256 second = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), (__m256i)low);
  return (vector_of<float, 8>)_mm256_blendv_ps(first, second, _mm256_castsi256_ps((__m256i)top));
}
#endif

// table[index] for W indices from 0 to 15.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup16(const float (&table)[16], const vector_of<int32_t, W>& index) {
#if defined(__AVX2__) && !defined(__AVX512VL__)
  if constexpr (W == 8) return lookup16_by_split_code(table, index, with_sign_bit_from(index, 3));
#endif
  if constexpr (W == 16) {
    return __builtin_shuffle(load_vector<float, 16>(table), index);
  } else if constexpr (W == 8) {
    return __builtin_shuffle(load_vector<float, 8>(table), load_vector<float, 8>(table + 8), index);
  } else {
    vector_of<float, W> values;
    for (int e = 0; e < W; ++e) values[e] = table[index[e]];
    return values;
  }
}

// Whether lookup16_low_bits of W lanes is one instruction of the CPU (else two lookups and a blend, which
// cost more than a few integer operations where the values follow from the index).
template <int W>
inline constexpr bool one_instruction_lookup16 =
#if defined(__AVX512F__)
    W == 16 ||
#endif
#if defined(__AVX512VL__)
    W == 8 ||
#endif
    false;

// table[index mod 16] for W indices of any value: the low four bits of each index choose (no mask where the
// CPU's lookup reads only those bits, as its 16-lane and AVX-512 8-lane lookups do).
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup16_low_bits(const float (&table)[16],
                                                            const vector_of<int32_t, W>& index) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    return (vector_of<float, W>)_mm512_maskz_permutexvar_ps(all_16_lanes, (__m512i)index, _mm512_loadu_ps(table));
  }
#endif
#if defined(__AVX512VL__)
  if constexpr (W == 8) {
    return (vector_of<float, W>)_mm256_permutex2var_ps(_mm256_loadu_ps(table), (__m256i)index,
                                                       _mm256_loadu_ps(table + 8));
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) return lookup16_by_split_code(table, index, with_sign_bit_from(index, 3));
#endif
  return lookup16<W>(table, index & 15);
}

// table[index mod 8] for W indices of any value (the table's first eight entries are read): one lookup
// instruction where the CPU has one of eight or of sixteen float lanes.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup8_low_bits(const float (&table)[16],
                                                           const vector_of<int32_t, W>& index) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    return (vector_of<float, W>)_mm256_permutevar8x32_ps(_mm256_loadu_ps(table), (__m256i)index);
  }
#endif
  if constexpr (one_instruction_lookup16<W>) {
    alignas(64) float doubled[16];
    for (int i = 0; i < 16; ++i) doubled[i] = table[i % 8];
    return lookup16_low_bits<W>(doubled, index);
  } else {
    return lookup16<W>(table, index & 7);
  }
}

// table[index] for each byte of `index` (each from 0 to 15), by the CPU's byte lookups where it has them.
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes lookup16_bytes(const uint8_t (&table)[16], const Bytes& index) {
#if defined(__AVX512BW__)
  if constexpr (sizeof(Bytes) == 64) {
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    const __m512i entries =
        _mm512_maskz_broadcast_i32x4(all_16_lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return (Bytes)_mm512_shuffle_epi8(entries, (__m512i)index);
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Bytes) == 32) {
    const __m256i entries = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return (Bytes)_mm256_shuffle_epi8(entries, (__m256i)index);
  }
#endif
#if defined(__SSSE3__)
  if constexpr (sizeof(Bytes) == 16) {
    return (Bytes)_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)), (__m128i)index);
  } else if constexpr (sizeof(Bytes) > 16) {
    return joined(lookup16_bytes(table, half_of(index, 0)), lookup16_bytes(table, half_of(index, 1)));
  }
#endif
  if constexpr (sizeof(Bytes) >= 16) {
    // Without a byte lookup: each entry selected where the index equals it, sixteen compares in registers
    // in place of a store, sixteen scalar loads and a reload.
    const Bytes nibbles = index & 15;
    Bytes looked_up{};
    for (int i = 0; i < 16; ++i) looked_up |= (Bytes)(nibbles == static_cast<uint8_t>(i)) & table[i];
    return looked_up;
  } else {
    Bytes looked_up;
    for (int i = 0; i < lane_count_v<Bytes>; ++i) looked_up[i] = table[index[i] & 15];
    return looked_up;
  }
}

// Whether lookup128_bytes of Bytes is one instruction of the CPU (a lookup in two registers of 64 bytes).
template <class Bytes>
inline constexpr bool one_instruction_lookup128_bytes =
#if defined(__AVX512VBMI__)
    sizeof(Bytes) == 64 ||
#endif
    false;

// table[index mod 128] for each byte of `index` (bit 7 of each index ignored).
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes lookup128_bytes(const uint8_t (&table)[128], const Bytes& index) {
#if defined(__AVX512VBMI__)
  if constexpr (sizeof(Bytes) == 64) {
    const __m512i first = _mm512_loadu_si512(table), second = _mm512_loadu_si512(table + 64);
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    return (Bytes)_mm512_maskz_permutex2var_epi8(~__mmask64{0}, first, (__m512i)index, second);
  }
#endif
  Bytes looked_up;
  for (int i = 0; i < lane_count_v<Bytes>; ++i) looked_up[i] = table[index[i] & 127];
  return looked_up;
}

}  // namespace sycl::ext::host
