// Conversions of whole lane arrays between element types, and of register-sized chunks of lanes
// to and from float registers (the arithmetic of the operators works chunk by chunk). The 16-bit
// float conversions use the CPU's half-precision conversion instructions where it has them (F16C,
// AVX-512) and fixed-size loops the compiler vectorises otherwise.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/detail/element_type.hpp>

namespace sycl::ext::common::esimd::detail {

#if defined(__AVX512F__)
// The 16-lane conversions take an all-lanes mask: the unmasked forms read an undefined source
// register that GCC warns about.
inline constexpr __mmask16 all_16_lanes = 0xFFFF;
#endif

// Reads N binary16 values starting at `in` (any alignment) into floats.
template <int N>
inline void half_lanes_to_float(const void* in, float* out) {
  const auto* bytes = static_cast<const unsigned char*>(in);
  int i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= N; i += 16)
    _mm512_storeu_ps(out + i, _mm512_maskz_cvtph_ps(all_16_lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 2 * i))));
#endif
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
#if defined(__AVX512F__)
  for (; i + 16 <= N; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + 2 * i),
                        _mm512_maskz_cvtps_ph(all_16_lanes, _mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#endif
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

// Registers of W float lanes, W = 4, 8 or 16 (GCC vector types: lane-wise + - * / in one
// instruction each).
template <int W>
struct float_register;
template <>
struct float_register<4> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct float_register<8> {
  typedef float type __attribute__((vector_size(32)));
};
template <>
struct float_register<16> {
  typedef float type __attribute__((vector_size(64)));
};
template <int W>
using float_register_t = typename float_register<W>::type;

// The widest float register of the CPU, and the chunk width for vectors of N lanes: the widest
// register, a narrower one for short vectors.
#if defined(__AVX512F__)
inline constexpr int widest_float_register = 16;
#elif defined(__AVX__)
inline constexpr int widest_float_register = 8;
#else
inline constexpr int widest_float_register = 4;
#endif
template <int N>
constexpr int chunk_width() {
  return N >= 16 && widest_float_register >= 16 ? 16 : N >= 8 && widest_float_register >= 8 ? 8 : 4;
}

// Element types whose lanes the chunked arithmetic loads and stores: float and the 16-bit floats.
template <class T>
inline constexpr bool is_chunked_element_v = std::is_same_v<T, float> || is_16bit_float_v<T>;

// W lanes of T at `in` (any alignment) as a float register, exactly.
template <class T, int W>
inline float_register_t<W> load_float_chunk(const T* in) {
  float_register_t<W> chunk;
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(&chunk, in, sizeof chunk);
    return chunk;
  }
#if defined(__AVX512F__)
  if constexpr (is_half_v<T> && W == 16) {
    return (float_register_t<16>)_mm512_maskz_cvtph_ps(all_16_lanes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  }
#endif
#if defined(__F16C__)
  if constexpr (is_half_v<T> && W == 8) {
    return (float_register_t<8>)_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
  }
  if constexpr (is_half_v<T> && W == 4) {
    return (float_register_t<4>)_mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
  }
#endif
  if constexpr (!std::is_same_v<T, float>) {
    float lanes[W];
    lanes_to_float<T, W>(in, lanes);
    std::memcpy(&chunk, lanes, sizeof chunk);
    return chunk;
  }
}

// Writes the W lanes of `chunk` as T at `out`, each rounded once (to nearest even).
template <class T, int W>
inline void store_float_chunk(const float_register_t<W>& chunk, T* out) {
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(out, &chunk, sizeof chunk);
    return;
  }
#if defined(__AVX512F__)
  if constexpr (is_half_v<T> && W == 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm512_maskz_cvtps_ph(all_16_lanes, (__m512)chunk, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return;
  }
#endif
#if defined(__F16C__)
  if constexpr (is_half_v<T> && W == 8) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm256_cvtps_ph((__m256)chunk, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return;
  }
  if constexpr (is_half_v<T> && W == 4) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_cvtps_ph((__m128)chunk, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    return;
  }
#endif
  if constexpr (!std::is_same_v<T, float>) {
    float lanes[W];
    std::memcpy(lanes, &chunk, sizeof chunk);
    float_to_lanes<T, W>(lanes, out);
  }
}

// The same for the first `count` (< W) lanes: the missing lanes read as zero, and only `count`
// lanes are written.
template <class T, int W>
inline float_register_t<W> load_float_chunk_part(const T* in, int count) {
  T lanes[W] = {};
  std::memcpy(lanes, in, sizeof(T) * count);
  return load_float_chunk<T, W>(lanes);
}
template <class T, int W>
inline void store_float_chunk_part(const float_register_t<W>& chunk, T* out, int count) {
  T lanes[W];
  store_float_chunk<T, W>(chunk, lanes);
  std::memcpy(out, lanes, sizeof(T) * count);
}

}  // namespace sycl::ext::common::esimd::detail
