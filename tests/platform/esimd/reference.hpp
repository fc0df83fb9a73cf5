// Scalar references for the explicit-SIMD tests, written from the number formats' definitions:
// rounding of an exact value to binary16 or bfloat16, and a deterministic value source.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>

#include <sycl/ext/common/bfloat16.hpp>
#include <sycl/half.hpp>

namespace esimd_test {

using half = sycl::half;
using bfloat16 = sycl::ext::common::bfloat16;

// One case of a typed suite: an element type and a lane count.
template <class T, int N>
struct lanes {
  using element = T;
  static constexpr int count = N;
};

// A binary format with `precision` significant bits (hidden bit included), smallest normal
// exponent `min_exponent` and largest finite value `largest`.
struct binary_format {
  int precision;
  int min_exponent;
  long double largest;
};
inline constexpr binary_format binary16_format{11, -14, 65504.0L};
inline constexpr binary_format bfloat16_format{8, -126, 0x1.fep127L};

// `value` rounded to the format, to nearest with ties to even; beyond the largest finite value
// by half a unit or more it becomes infinity. NaN stays NaN.
inline long double round_to_format(long double value, binary_format format) {
  if (std::isnan(value) || std::isinf(value) || value == 0) return value;
  const long double magnitude = std::fabs(value);
  int exponent = std::ilogb(magnitude);
  if (exponent < format.min_exponent) exponent = format.min_exponent;
  const long double quantum = std::ldexp(1.0L, exponent - (format.precision - 1));
  const long double scaled = magnitude / quantum;  // exact: a power-of-two divisor
  long double units = std::floor(scaled);
  const long double fraction = scaled - units;
  if (fraction > 0.5L || (fraction == 0.5L && std::fmod(units, 2.0L) == 1.0L)) units += 1;
  long double rounded = units * quantum;
  const long double overflow = format.largest + std::ldexp(1.0L, std::ilogb(format.largest) - format.precision);
  if (magnitude >= overflow) rounded = std::numeric_limits<long double>::infinity();
  return std::signbit(value) ? -rounded : rounded;
}

inline long double round_to_half(long double value) { return round_to_format(value, binary16_format); }
inline long double round_to_bfloat16(long double value) { return round_to_format(value, bfloat16_format); }

// Bits of a binary16 value, from its definition.
inline std::uint16_t binary16_bits(long double value) {
  if (std::isnan(value)) return 0x7e00;
  const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  const long double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return sign | 0x7c00;
  if (magnitude < 0x1p-14L) return sign | std::uint16_t(magnitude * 0x1p24L);
  const int exponent = std::ilogb(magnitude);
  const auto mantissa = std::uint16_t((magnitude / std::ldexp(1.0L, exponent) - 1) * 1024);
  return sign | std::uint16_t((exponent + 15) << 10) | mantissa;
}

template <class T>
inline std::uint16_t bits_of(T value) {
  std::uint16_t bits;
  std::memcpy(&bits, &value, 2);
  return bits;
}

template <class T>
inline constexpr bool is_16bit_float = std::is_same_v<T, half> || std::is_same_v<T, bfloat16>;

// Exact value of a lane as long double.
template <class T>
inline long double exact(T value) {
  if constexpr (is_16bit_float<T>)
    return static_cast<long double>(float(value));
  else
    return static_cast<long double>(value);
}

// Deterministic values of every element type: integers across their whole range, floats of
// moderate magnitude (so that sums and products stay finite in half), both signs.
template <class T>
class value_source {
 public:
  explicit value_source(unsigned seed) : engine_(seed) {}

  T next() {
    if constexpr (std::is_integral_v<T>) {
      std::uniform_int_distribution<long long> pick(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      return T(pick(engine_));
    } else {
      std::uniform_real_distribution<double> pick(-100.0, 100.0);
      const double value = pick(engine_);
      if constexpr (std::is_same_v<T, half>)
        return T(float(round_to_half(value)));
      else if constexpr (std::is_same_v<T, bfloat16>)
        return T(float(round_to_bfloat16(value)));
      else
        return T(value);
    }
  }

 private:
  std::mt19937 engine_;
};

}  // namespace esimd_test
