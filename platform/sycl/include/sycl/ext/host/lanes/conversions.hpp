// The conversions that the host forms and the explicit-SIMD vectors share: binary16 and bfloat16 bit patterns
// to and from float lanes, integer lanes to float, bytes widened to integer lanes, and runs of binary16 values
// to and from floats. They use the CPU's half-precision instructions where it has them (F16C, AVX-512; the
// 16-lane forms take an all-lanes mask, as the unmasked ones read an undefined register), else the portable
// roundings in integer lanes, which give the instructions' bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/detail/narrow_float.hpp>
#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Integer lanes as float lanes (exact for integers below 2^24 in magnitude).
template <class I>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<I>> floats_of(const I& integers) {
  return __builtin_convertvector(integers, vector_of<float, lane_count_v<I>>);
}

// Whether the CPU converts 16 lanes (AVX-512F) and 4 or 8 lanes (F16C) between binary16 and float in one
// instruction; the 16-lane forms take an all-lanes mask.
#if defined(__AVX512F__)
inline constexpr bool has_16_lane_conversions = true;
#else
inline constexpr bool has_16_lane_conversions = false;
#endif
#if defined(__F16C__)
inline constexpr bool has_8_lane_conversions = true;
inline constexpr int nearest_even = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
#else
inline constexpr bool has_8_lane_conversions = false;
#endif

// The float values of binary16 bit patterns, one in the low 16 bits of each integer lane.
template <class Bits>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<Bits>> floats_of_half_bits(const Bits& bits) {
  constexpr int W = lane_count_v<Bits>;
  using Halves = vector_of<uint16_t, W>;
  Halves halves;
  if constexpr (std::is_same_v<lane_type_t<Bits>, uint16_t>) {
    halves = bits;
  } else {
    halves = __builtin_convertvector(bits, Halves);  // the low 16 bits of each lane
  }
  using Floats = vector_of<float, W>;
  if constexpr (W == 16 && has_16_lane_conversions) {
#if defined(__AVX512F__)
    return (Floats)_mm512_maskz_cvtph_ps(all_16_lanes, (__m256i)halves);
#endif
  } else if constexpr (W == 8 && has_8_lane_conversions) {
#if defined(__F16C__)
    return (Floats)_mm256_cvtph_ps((__m128i)halves);
#endif
  } else if constexpr (W == 4 && has_8_lane_conversions) {
#if defined(__F16C__)
    __m128i low = _mm_setzero_si128();
    std::memcpy(&low, &halves, sizeof halves);
    return (Floats)_mm_cvtph_ps(low);
#endif
  } else if constexpr ((W > 8 && has_8_lane_conversions) ||
                       (4 * W > widest_integer_register_bytes && W % 2 == 0)) {
    // Halves in registers of their own: the integer form's lanes then fit the CPU's integer registers.
    return joined(floats_of_half_bits(half_of(halves, 0)), floats_of_half_bits(half_of(halves, 1)));
  } else {
    using Wide = vector_of<uint32_t, W>;
    return (Floats)::sycl::detail::float_bits_of_half_bits(__builtin_convertvector(halves, Wide));
  }
}

// The float values of the binary16 patterns in the low and the high 16 bits of 32-bit lanes: lane e of `low` from
// bits 15-0 of lane e, of `high` from bits 31-16. Each half narrowed by the CPU's narrowing of 32-bit lanes where it
// has one (AVX-512; the 16-lane forms take an all-lanes mask), else, with AVX2 and eight lanes, both by one pack
// (the low and the high patterns side by side in each 128-bit half, then the quarters put in order).
template <class Words>
SYCL_HOST_LANES_INLINE void floats_of_half_bit_pairs(const Words& words, vector_of<float, lane_count_v<Words>>& low,
                                                     vector_of<float, lane_count_v<Words>>& high) {
  constexpr int W = lane_count_v<Words>;
  static_assert(sizeof(lane_type_t<Words>) == 4, "32-bit lanes");
  using Unsigned = vector_of<uint32_t, W>;
  const Unsigned high_halves = (Unsigned)words >> 16;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m256i low_patterns = _mm512_maskz_cvtepi32_epi16(all_16_lanes, (__m512i)words);
    const __m256i high_patterns = _mm512_maskz_cvtepi32_epi16(all_16_lanes, (__m512i)high_halves);
    low = (vector_of<float, W>)_mm512_maskz_cvtph_ps(all_16_lanes, low_patterns);
    high = (vector_of<float, W>)_mm512_maskz_cvtph_ps(all_16_lanes, high_patterns);
    return;
  }
#endif
#if defined(__AVX512VL__)
  if constexpr (W == 8) {
    low = (vector_of<float, W>)_mm256_cvtph_ps(_mm256_cvtepi32_epi16((__m256i)words));
    high = (vector_of<float, W>)_mm256_cvtph_ps(_mm256_cvtepi32_epi16((__m256i)high_halves));
    return;
  }
#elif defined(__AVX2__) && defined(__F16C__)
  if constexpr (W == 8) {
    const __m256i halves = _mm256_permute4x64_epi64(
        _mm256_packus_epi32((__m256i)((Unsigned)words & 0xFFFFu), (__m256i)high_halves), 0xD8);
    low = (vector_of<float, W>)_mm256_cvtph_ps(_mm256_castsi256_si128(halves));
    high = (vector_of<float, W>)_mm256_cvtph_ps(_mm256_extracti128_si256(halves, 1));
    return;
  }
#endif
  low = floats_of_half_bits((Unsigned)words);
  high = floats_of_half_bits(high_halves);
}

// Float lanes rounded to binary16 (nearest even, NaNs kept quiet), as bit patterns.
template <class Floats>
SYCL_HOST_LANES_INLINE vector_of<uint16_t, lane_count_v<Floats>> half_bits_of_floats(const Floats& values) {
  constexpr int W = lane_count_v<Floats>;
  using Halves = vector_of<uint16_t, W>;
  if constexpr (W == 16 && has_16_lane_conversions) {
#if defined(__AVX512F__)
    return (Halves)_mm512_maskz_cvtps_ph(all_16_lanes, (__m512)values, nearest_even);
#endif
  } else if constexpr (W == 8 && has_8_lane_conversions) {
#if defined(__F16C__)
    return (Halves)_mm256_cvtps_ph((__m256)values, nearest_even);
#endif
  } else if constexpr (W == 4 && has_8_lane_conversions) {
#if defined(__F16C__)
    const __m128i narrowed = _mm_cvtps_ph((__m128)values, nearest_even);
    Halves halves;
    std::memcpy(&halves, &narrowed, sizeof halves);
    return halves;
#endif
  } else if constexpr ((W > 8 && has_8_lane_conversions) ||
                       (4 * W > widest_integer_register_bytes && W % 2 == 0)) {
    return joined(half_bits_of_floats(half_of(values, 0)), half_bits_of_floats(half_of(values, 1)));
  } else {
    using Wide = vector_of<uint32_t, W>;
    return __builtin_convertvector(::sycl::detail::half_bits_of_float_bits((Wide)values), Halves);
  }
}

// W binary16 values at `in` (any alignment) as floats, and float lanes written as binary16 values.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> load_halves(const void* in) {
  return floats_of_half_bits(load_vector<uint16_t, W>(in));
}
template <class Floats>
SYCL_HOST_LANES_INLINE void store_halves(const Floats& values, void* out) {
  store_vector(half_bits_of_floats(values), out);
}

// The float values of bfloat16 bit patterns (the low 16 bits of each integer lane), and the bit
// patterns of floats that are bfloat16 values.
template <class Bits>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<Bits>> floats_of_bfloat16_bits(const Bits& bits) {
  using Wide = vector_of<uint32_t, lane_count_v<Bits>>;
  return (vector_of<float, lane_count_v<Bits>>)((__builtin_convertvector(bits, Wide) & 0xFFFFu) << 16);
}
template <class Floats>
SYCL_HOST_LANES_INLINE vector_of<uint16_t, lane_count_v<Floats>> bfloat16_bits_of(const Floats& values) {
  using Bits = vector_of<uint32_t, lane_count_v<Floats>>;
  return __builtin_convertvector((Bits)values >> 16, vector_of<uint16_t, lane_count_v<Floats>>);
}

// The same of bfloat16 patterns: each moved to the top of its lane.
template <class Words>
SYCL_HOST_LANES_INLINE void floats_of_bfloat16_bit_pairs(const Words& words,
                                                         vector_of<float, lane_count_v<Words>>& low,
                                                         vector_of<float, lane_count_v<Words>>& high) {
  static_assert(sizeof(lane_type_t<Words>) == 4, "32-bit lanes");
  using Unsigned = vector_of<uint32_t, lane_count_v<Words>>;
  using Floats = vector_of<float, lane_count_v<Words>>;
  low = (Floats)((Unsigned)words << 16);
  high = (Floats)((Unsigned)words & 0xFFFF0000u);
}

// Runs of `count` binary16 values at `in` (any alignment) widened to floats, and floats rounded to
// binary16 values at `out`: the widest registers first, then narrower ones, then value by value.
inline void widen_halves(const void* in, float* out, size_t count) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(in);
  size_t i = 0;
  for (; i + widest_float_lanes <= count; i += widest_float_lanes) {
    store_vector(load_halves<widest_float_lanes>(bytes + 2 * i), out + i);
  }
  if constexpr (widest_float_lanes > 8) {
    for (; i + 8 <= count; i += 8) store_vector(load_halves<8>(bytes + 2 * i), out + i);
  }
  // The rest value by value, stepping pointers (an index scaled by 2 makes GCC warn of an overflow it
  // cannot rule out).
  const unsigned char* half = bytes + 2 * i;
  for (float* value = out + i; value != out + count; ++value, half += 2) {
    uint16_t bits;
    std::memcpy(&bits, half, 2);
    *value = ::sycl::detail::float_from_half_bits(bits);
  }
}

inline void narrow_to_halves(const float* in, void* out, size_t count) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t i = 0;
  for (; i + widest_float_lanes <= count; i += widest_float_lanes) {
    store_halves(load_vector<float, widest_float_lanes>(in + i), bytes + 2 * i);
  }
  if constexpr (widest_float_lanes > 8) {
    for (; i + 8 <= count; i += 8) store_halves(load_vector<float, 8>(in + i), bytes + 2 * i);
  }
  unsigned char* half = bytes + 2 * i;
  for (const float* value = in + i; value != in + count; ++value, half += 2) {
    const uint16_t bits = ::sycl::detail::half_bits_from_float(*value);
    std::memcpy(half, &bits, 2);
  }
}

// W bytes at `in` (any alignment), signed (int8_t) or unsigned (uint8_t), widened to int32 lanes by the CPU's
// sign- or zero-extensions where it has them (the vector conversion would move them one at a time; the
// 16-lane forms take an all-lanes mask).
template <class Byte, int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> integers_of_bytes(const void* in) {
  constexpr bool is_signed = std::is_same_v<Byte, int8_t>;
  static_assert(is_signed || std::is_same_v<Byte, uint8_t>, "bytes");
  using Integers = vector_of<int32_t, W>;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(in));
    return (Integers)(is_signed ? _mm512_maskz_cvtepi8_epi32(all_16_lanes, bytes)
                                : _mm512_maskz_cvtepu8_epi32(all_16_lanes, bytes));
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    const __m128i bytes = _mm_loadl_epi64(static_cast<const __m128i*>(in));
    return (Integers)(is_signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
  }
#endif
  if constexpr (W > widest_float_lanes && W % 2 == 0) {
    return joined(integers_of_bytes<Byte, W / 2>(in),
                  integers_of_bytes<Byte, W / 2>(static_cast<const unsigned char*>(in) + W / 2));
  } else {
    return __builtin_convertvector(load_vector<Byte, W>(in), Integers);
  }
}

}  // namespace sycl::ext::host
