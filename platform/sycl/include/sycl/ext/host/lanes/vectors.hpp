// The vectors that lanes are held in: GCC vectors of W lanes of a type, the width of the CPU's widest float
// register (the default width of lanes), halves and joins of vectors in registers, tests of comparison results
// and work-item indices. Every lane header builds on this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// The CPU's instructions, each used where the build's instruction set has it.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#define SYCL_HOST_LANES_INLINE inline __attribute__((always_inline))

namespace sycl::ext::host {

// The lanes of the CPU's widest float register: the default width of lanes.
#if defined(__AVX512F__)
inline constexpr int widest_float_lanes = 16;
#elif defined(__AVX__)
inline constexpr int widest_float_lanes = 8;
#else
inline constexpr int widest_float_lanes = 4;
#endif

// The CPU's widest register of integer lanes in bytes (AVX has 32-byte float registers but integer arithmetic
// of 16 bytes only): wider integer vectors are split into registers of this width.
#if defined(__AVX512F__)
inline constexpr int widest_integer_register_bytes = 64;
#elif defined(__AVX2__)
inline constexpr int widest_integer_register_bytes = 32;
#else
inline constexpr int widest_integer_register_bytes = 16;
#endif

// Every lane of a 16-lane mask register: the masked forms of the CPU's AVX-512 instructions with it, where the
// unmasked ones would read an undefined register.
#if defined(__AVX512F__)
inline constexpr __mmask16 all_16_lanes = 0xFFFF;
#endif

// W lanes of T in one GCC vector (W a power of two): lane-wise arithmetic, comparisons and shifts in
// one operation each, registers wider than the CPU's as a few of its registers.
template <class T, int W>
struct vector_type {
  typedef T type __attribute__((vector_size(sizeof(T) * W)));
};
template <class T, int W>
using vector_of = typename vector_type<T, W>::type;

// The lane count and lane type of a vector.
template <class V>
inline constexpr int lane_count_v = int(sizeof(V) / sizeof(std::declval<V>()[0]));
template <class V>
using lane_type_t = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<V>()[0])>>;

// The lanes of two vectors of W/2 lanes, a's first, joined in registers (two stores and a wide load of the
// join through memory would wait for the stores).
template <class V, size_t... E>
SYCL_HOST_LANES_INLINE auto concatenation(const V& a, const V& b, std::index_sequence<E...>) {
  return __builtin_shufflevector(a, b, E...);
}
template <class V>
SYCL_HOST_LANES_INLINE auto joined(const V& a, const V& b) {
  return concatenation(a, b, std::make_index_sequence<2 * lane_count_v<V>>());
}
// The first (part 0) or last (part 1) half of a vector's lanes.
template <class V>
SYCL_HOST_LANES_INLINE auto half_of(const V& v, int part) {
  vector_of<lane_type_t<V>, lane_count_v<V> / 2> half;
  std::memcpy(&half, reinterpret_cast<const unsigned char*>(&v) + part * sizeof half, sizeof half);
  return half;
}

// Whether any lane of a comparison's result (each lane 0 or all ones) is set: one test of the whole register
// where the CPU has it, so that a rare lane costs its caller a branch, not a scan of the lanes.
template <class Mask>
SYCL_HOST_LANES_INLINE bool any_lane(const Mask& mask) {
#if defined(__AVX512F__)
  if constexpr (sizeof(Mask) == 64) return _mm512_test_epi64_mask((__m512i)mask, (__m512i)mask) != 0;
#endif
#if defined(__AVX__)
  if constexpr (sizeof(Mask) == 32) return !_mm256_testz_si256((__m256i)mask, (__m256i)mask);
#endif
  if constexpr (sizeof(Mask) > 32 && lane_count_v<Mask> % 2 == 0) {
    return any_lane(half_of(mask, 0)) || any_lane(half_of(mask, 1));
  } else {
    lane_type_t<Mask> any = 0;
    for (int e = 0; e < lane_count_v<Mask>; ++e) any |= mask[e];
    return any != 0;
  }
}

// f(e) for each lane e set in a comparison's result, after one whole-register test: for lanes that need a
// rare value formed again one by one.
template <class Mask, class F>
SYCL_HOST_LANES_INLINE void for_each_set_lane(const Mask& mask, F&& f) {
  if (!any_lane(mask)) return;
  for (int e = 0; e < lane_count_v<Mask>; ++e) {
    if (mask[e]) f(e);
  }
}

// Work-item indices first, first + 1, ..., first + W - 1.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> lane_indices(int32_t first) {
  vector_of<int32_t, W> indices;
  for (int e = 0; e < W; ++e) indices[e] = e;
  return indices + first;
}

}  // namespace sycl::ext::host
