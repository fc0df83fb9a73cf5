// Math builtins for float, double and half. Half versions compute in float and round once.
#pragma once

#include <cmath>

#include <sycl/detail/narrow_float.hpp>
#include <sycl/half.hpp>

namespace sycl {
namespace detail {

// a × b + c for binary16 operands with one rounding: the product is exact in double, the sum
// is rounded to odd there, which makes the final rounding to binary16 correct.
inline half fused_multiply_add(half a, half b, half c) {
  const double product = double(float(a)) * double(float(b));
  const double addend = double(float(c));
  double sum = product + addend;
  const double rounded_product = sum - addend;
  const double error = (product - rounded_product) + (addend - (sum - rounded_product));
  uint64_t bits = bit_cast<uint64_t>(sum);
  if (error != 0 && std::isfinite(sum) && (bits & 1) == 0) {
    // Move to the odd neighbour on the side of the exact result.
    bits += ((error > 0) == (sum > 0)) ? 1 : -1;
    sum = bit_cast<double>(bits);
  }
  return half(sum);
}

}  // namespace detail

#define SYCL_HOST_UNARY_MATH(name, implementation)                                     \
  inline float name(float x) { return implementation(x); }                             \
  inline double name(double x) { return implementation(x); }                          \
  inline half name(half x) { return half(implementation(float(x))); }

#define SYCL_HOST_BINARY_MATH(name, implementation)                                    \
  inline float name(float x, float y) { return implementation(x, y); }                 \
  inline double name(double x, double y) { return implementation(x, y); }              \
  inline half name(half x, half y) { return half(implementation(float(x), float(y))); }

SYCL_HOST_UNARY_MATH(exp, std::exp)
SYCL_HOST_UNARY_MATH(exp2, std::exp2)
SYCL_HOST_UNARY_MATH(log, std::log)
SYCL_HOST_UNARY_MATH(sin, std::sin)
SYCL_HOST_UNARY_MATH(cos, std::cos)
SYCL_HOST_UNARY_MATH(tanh, std::tanh)
SYCL_HOST_UNARY_MATH(sqrt, std::sqrt)
SYCL_HOST_UNARY_MATH(fabs, std::fabs)
SYCL_HOST_BINARY_MATH(pow, std::pow)
SYCL_HOST_BINARY_MATH(fmax, std::fmax)
SYCL_HOST_BINARY_MATH(fmin, std::fmin)

inline float rsqrt(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline half rsqrt(half x) { return half(1.0f / std::sqrt(float(x))); }

inline float pown(float x, int n) { return static_cast<float>(std::pow(double(x), n)); }
inline double pown(double x, int n) { return std::pow(x, n); }
inline half pown(half x, int n) { return half(std::pow(double(float(x)), n)); }

inline float fma(float a, float b, float c) { return std::fma(a, b, c); }
inline double fma(double a, double b, double c) { return std::fma(a, b, c); }
inline half fma(half a, half b, half c) { return detail::fused_multiply_add(a, b, c); }

// Native versions: on the host these are the precise functions.
namespace native {
SYCL_HOST_UNARY_MATH(exp, std::exp)
SYCL_HOST_UNARY_MATH(log, std::log)
SYCL_HOST_UNARY_MATH(sin, std::sin)
SYCL_HOST_UNARY_MATH(cos, std::cos)

// 1 / sqrt(x): the square root and the quotient each rounded in float (double for double).
inline float rsqrt(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline half rsqrt(half x) { return half(1.0f / std::sqrt(float(x))); }
}  // namespace native

#undef SYCL_HOST_UNARY_MATH
#undef SYCL_HOST_BINARY_MATH

}  // namespace sycl
