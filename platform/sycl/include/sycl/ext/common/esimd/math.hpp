// Lane-wise math on float and 16-bit float vectors (and abs, max, min on integers). A 16-bit
// float lane is computed in float and rounded once to its type. The functions take vectors and
// views; pow, max and min also take a scalar for either operand.
#pragma once

#include <cmath>
#include <type_traits>

#if defined(__SSE__)
#include <immintrin.h>
#endif

#include <sycl/ext/common/esimd/operators.hpp>

namespace sycl::ext::common::esimd {
namespace detail {

template <class V>
using math_result_t = simd<element_of_t<V>, length_of<V>()>;

// Applies `function` to every lane of a floating vector, through float for 16-bit lanes.
template <class V, class Function>
inline auto floating_lanes(const V& value, Function function) {
  using T = element_of_t<V>;
  constexpr int N = length_of<V>();
  static_assert(is_floating_element_v<T>, "math functions take floating lanes");
  using Lane = std::conditional_t<is_16bit_float_v<T>, float, T>;
  const lane_source<T, Lane, N, V> x(value);
  simd<T, N> result{uninitialized_lanes{}};
  if constexpr (is_16bit_float_v<T>) {
    float z[N];
    for (int i = 0; i < N; ++i) z[i] = function(x[i]);
    float_to_lanes<T, N>(z, simd_access::lanes(result));
  } else {
    T* z = simd_access::lanes(result);
    for (int i = 0; i < N; ++i) z[i] = function(x[i]);
  }
  return result;
}

// Square roots through the vector instruction: std::sqrt keeps errno semantics and stays scalar.
template <int N>
inline void sqrt_lanes(const float* in, float* out) {
  int i = 0;
#if defined(__SSE__)
  for (; i + 4 <= N; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
#endif
  for (; i < N; ++i) out[i] = std::sqrt(in[i]);
}

template <class V>
inline auto square_root(const V& value) {
  using T = element_of_t<V>;
  constexpr int N = length_of<V>();
  static_assert(is_floating_element_v<T>, "math functions take floating lanes");
  if constexpr (std::is_same_v<T, double>) {
    return floating_lanes(value, [](double x) { return std::sqrt(x); });
  } else {
    const lane_source<T, float, N, V> x(value);
    float in[N], out[N];
    for (int i = 0; i < N; ++i) in[i] = x[i];
    sqrt_lanes<N>(in, out);
    simd<T, N> result{uninitialized_lanes{}};
    float_to_lanes<T, N>(out, simd_access::lanes(result));
    return result;
  }
}

template <class A, class B>
inline constexpr bool is_math_pair_v = is_simd_operation_v<A, B>;

}  // namespace detail

#define SYCL_ESIMD_UNARY_MATH(name, expression)                                     \
  template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>            \
  detail::math_result_t<V> name(const V& value) {                                    \
    return detail::floating_lanes(value, [](auto x) { return expression; });         \
  }
SYCL_ESIMD_UNARY_MATH(exp2, std::exp2(x))
SYCL_ESIMD_UNARY_MATH(exp, std::exp(x))
SYCL_ESIMD_UNARY_MATH(log, std::log(x))
SYCL_ESIMD_UNARY_MATH(log2, std::log2(x))
SYCL_ESIMD_UNARY_MATH(sin, std::sin(x))
SYCL_ESIMD_UNARY_MATH(cos, std::cos(x))
SYCL_ESIMD_UNARY_MATH(inv, decltype(x)(1) / x)
#undef SYCL_ESIMD_UNARY_MATH

template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>
detail::math_result_t<V> sqrt(const V& value) {
  return detail::square_root(value);
}

// 1 / sqrt(x), both steps rounded in float (double for double lanes).
template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>
detail::math_result_t<V> rsqrt(const V& value) {
  using T = detail::element_of_t<V>;
  using Wide = std::conditional_t<std::is_same_v<T, double>, double, float>;
  const simd<Wide, detail::length_of<V>()> root = detail::square_root(simd<Wide, detail::length_of<V>()>(value));
  return Wide(1) / root;
}

template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>
detail::math_result_t<V> abs(const V& value) {
  using T = detail::element_of_t<V>;
  if constexpr (std::is_integral_v<T>) {
    return detail::arithmetic<T>(value, T(0), [](T x, T) { return x < 0 ? T(-x) : x; });
  } else {
    return detail::floating_lanes(value, [](auto x) { return std::fabs(x); });
  }
}

template <class A, class B, class = std::enable_if_t<detail::is_math_pair_v<A, B>>>
auto pow(const A& base, const B& exponent) {
  using C = detail::arithmetic_type_t<A, B>;
  static_assert(detail::is_floating_element_v<C>, "pow takes floating lanes");
  return detail::arithmetic<C>(base, exponent, [](auto x, auto y) { return std::pow(x, y); });
}

// max and min of floating lanes return the other operand where one is NaN.
template <class A, class B, class = std::enable_if_t<detail::is_math_pair_v<A, B>>>
auto max(const A& a, const B& b) {
  using C = detail::arithmetic_type_t<A, B>;
  return detail::arithmetic<C>(a, b, [](auto x, auto y) {
    const auto larger = x > y ? x : y;
    return y != y ? x : larger;
  });
}

template <class A, class B, class = std::enable_if_t<detail::is_math_pair_v<A, B>>>
auto min(const A& a, const B& b) {
  using C = detail::arithmetic_type_t<A, B>;
  return detail::arithmetic<C>(a, b, [](auto x, auto y) {
    const auto smaller = x < y ? x : y;
    return y != y ? x : smaller;
  });
}

}  // namespace sycl::ext::common::esimd
