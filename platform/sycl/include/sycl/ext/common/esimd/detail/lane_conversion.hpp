// Conversions of whole lane arrays between element types. The 16-bit float conversions use the
// CPU's half-precision conversion instructions where it has them (F16C) and fixed-size loops
// the compiler vectorises otherwise.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/detail/element_type.hpp>

namespace sycl::ext::common::esimd::detail {

// Reads N binary16 values starting at `in` (any alignment) into floats.
template <int N>
inline void half_lanes_to_float(const void* in, float* out) {
  const auto* bytes = static_cast<const unsigned char*>(in);
  int i = 0;
#if defined(__F16C__)
  for (; i + 8 <= N; i += 8)
    _mm256_storeu_ps(out + i,
                     _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i))));
  if constexpr (N % 8 != 0) {
    std::uint16_t tail[8] = {};
    float widened[8];
    std::memcpy(tail, bytes + 2 * i, 2 * (N - i));
    _mm256_storeu_ps(widened, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tail))));
    std::memcpy(out + i, widened, 4 * (N - i));
  }
#else
  for (; i < N; ++i) {
    ::sycl::half lane;
    std::memcpy(&lane, bytes + 2 * i, 2);
    out[i] = float(lane);
  }
#endif
}

// Writes N floats as binary16 values starting at `out`, rounding to nearest even.
template <int N>
inline void float_lanes_to_half(const float* in, void* out) {
  auto* bytes = static_cast<unsigned char*>(out);
  int i = 0;
#if defined(__F16C__)
  constexpr int rounding = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  for (; i + 8 <= N; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 2 * i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), rounding));
  if constexpr (N % 8 != 0) {
    float tail[8] = {};
    std::uint16_t narrowed[8];
    std::memcpy(tail, in + i, 4 * (N - i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(narrowed), _mm256_cvtps_ph(_mm256_loadu_ps(tail), rounding));
    std::memcpy(bytes + 2 * i, narrowed, 2 * (N - i));
  }
#else
  for (; i < N; ++i) {
    const ::sycl::half lane(in[i]);
    std::memcpy(bytes + 2 * i, &lane, 2);
  }
#endif
}

template <int N>
inline void bfloat16_lanes_to_float(const void* in, float* out) {
  std::uint16_t bits[N];
  copy_bytes<sizeof bits>(bits, in);
  std::uint32_t widened[N];
  for (int i = 0; i < N; ++i) widened[i] = std::uint32_t(bits[i]) << 16;
  copy_bytes<sizeof widened>(out, widened);
}

template <int N>
inline void float_lanes_to_bfloat16(const float* in, void* out) {
  std::uint32_t f[N];
  copy_bytes<sizeof f>(f, in);
  std::uint16_t bits[N];
  for (int i = 0; i < N; ++i) {
    const bool nan = (f[i] & 0x7fffffffu) > 0x7f800000u;
    const std::uint32_t rounded = (f[i] + 0x7fffu + ((f[i] >> 16) & 1u)) >> 16;
    bits[i] = std::uint16_t(nan ? ((f[i] >> 16) | 0x40u) : rounded);
  }
  copy_bytes<sizeof bits>(out, bits);
}

template <class T, int N>
inline void lanes_to_float(const T* in, float* out) {
  if constexpr (is_half_v<T>) {
    half_lanes_to_float<N>(in, out);
  } else if constexpr (is_bfloat16_v<T>) {
    bfloat16_lanes_to_float<N>(in, out);
  } else {
    for (int i = 0; i < N; ++i) out[i] = static_cast<float>(in[i]);
  }
}

template <class T, int N>
inline void float_to_lanes(const float* in, T* out) {
  if constexpr (is_half_v<T>) {
    float_lanes_to_half<N>(in, out);
  } else if constexpr (is_bfloat16_v<T>) {
    float_lanes_to_bfloat16<N>(in, out);
  } else {
    for (int i = 0; i < N; ++i) out[i] = static_cast<T>(in[i]);
  }
}

// Lane-wise convert_scalar<To>, with fast paths for every conversion through float that is exact
// or rounds only once.
template <class To, class From, int N>
inline void convert_lanes(const From* in, To* out) {
  if constexpr (std::is_same_v<To, From>) {
    copy_bytes<sizeof(From) * N>(out, in);
  } else if constexpr (is_16bit_float_v<From> && std::is_same_v<To, float>) {
    lanes_to_float<From, N>(in, out);
  } else if constexpr (is_16bit_float_v<To> && std::is_same_v<From, float>) {
    float_to_lanes<To, N>(in, out);
  } else if constexpr (is_16bit_float_v<From>) {
    float widened[N];
    lanes_to_float<From, N>(in, widened);
    if constexpr (is_16bit_float_v<To>)
      float_to_lanes<To, N>(widened, out);
    else
      for (int i = 0; i < N; ++i) out[i] = static_cast<To>(widened[i]);
  } else if constexpr (is_16bit_float_v<To> && std::is_integral_v<From> &&
                       (sizeof(From) <= 2 || (is_half_v<To> && sizeof(From) <= 4))) {
    // Exact in float, or (for half) exact below 65520 where anything larger is infinity anyway.
    float widened[N];
    for (int i = 0; i < N; ++i) widened[i] = static_cast<float>(in[i]);
    float_to_lanes<To, N>(widened, out);
  } else {
    for (int i = 0; i < N; ++i) out[i] = convert_scalar<To>(in[i]);
  }
}

}  // namespace sycl::ext::common::esimd::detail
