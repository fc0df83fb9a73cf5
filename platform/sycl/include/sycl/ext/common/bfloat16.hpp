// bfloat16: the top half of a float. Conversion from float rounds to nearest even and keeps
// NaNs quiet; arithmetic is computed in float and rounded once.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/detail/narrow_float.hpp>

namespace sycl {
namespace ext {
namespace common {

// Holds a number as 16 raw bits: constructors round into them, and the conversion to float widens
// them back for arithmetic and comparison. Operators between two bfloat16 values, or one and an
// integer, round their result to bfloat16, while those mixed with float or double return the wider
// type unrounded.
class bfloat16 {
 public:
  // Defaulted, so a plain local variable starts with indeterminate bits; bfloat16{} gives zero
  // bits.
  bfloat16() = default;
  constexpr bfloat16(const bfloat16&) = default;
  bfloat16& operator=(const bfloat16&) = default;

  bfloat16(float value) noexcept : bits_(detail::bfloat16_bits_from_float(value)) {}
  // Narrowing through float first would round twice: 1 + 2^-8 + 2^-30 would become the tie 1 +
  // 2^-8 and then 1, while the nearest value is 1 + 2^-7.
  bfloat16(double value) noexcept : bits_(detail::bfloat16_bits_from_double(value)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  bfloat16(T value) noexcept : bfloat16(of_integer(value)) {}

  operator float() const noexcept { return detail::float_from_bfloat16_bits(bits_); }

  static constexpr bfloat16 from_bits(uint16_t bits) noexcept {
    bfloat16 b{};
    b.bits_ = bits;
    return b;
  }
  constexpr uint16_t bits() const noexcept { return bits_; }

  // Integers of up to 32 bits are exact in double; wider ones narrow through a round-to-odd float, so that
  // they too are rounded once.
  template <class T>
  static bfloat16 of_integer(T value) noexcept {
    if constexpr (sizeof(T) <= 4) {
      return bfloat16(static_cast<double>(value));
    } else {
      // Round-to-odd keeps a trace of the lost low bits: 2^40 + 2^32 + 1 becomes 2^40 + 2^32 +
      // 2^17 in float, still above the tie, and so rounds up to 2^40 + 2^33.
      return bfloat16(detail::integer_to_float_round_to_odd(value));
    }
  }

  // Flips only the sign bit, with no rounding: 1.0 (0x3F80) becomes 0xBF80, and zero becomes
  // negative zero.
  bfloat16 operator-() const noexcept { return from_bits(bits_ ^ 0x8000); }
  bfloat16 operator+() const noexcept { return *this; }

// The mixed overloads are exact matches; without them the implicit conversions to and from float
// would make such expressions ambiguous. Compound assignment with a float or double computes in
// that type and rounds once when storing.
#define SYCL_HOST_BFLOAT16_OPERATOR(op)                                                      \
  friend bfloat16 operator op(bfloat16 a, bfloat16 b) noexcept {                             \
    return bfloat16(float(a) op float(b));                                                   \
  }                                                                                          \
  friend float operator op(bfloat16 a, float b) noexcept { return float(a) op b; }           \
  friend float operator op(float a, bfloat16 b) noexcept { return a op float(b); }           \
  friend double operator op(bfloat16 a, double b) noexcept { return double(float(a)) op b; } \
  friend double operator op(double a, bfloat16 b) noexcept { return a op double(float(b)); } \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                       \
  friend bfloat16 operator op(bfloat16 a, T b) noexcept { return a op bfloat16(b); }         \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                       \
  friend bfloat16 operator op(T a, bfloat16 b) noexcept { return bfloat16(a) op b; }         \
  bfloat16& operator op##=(bfloat16 b) noexcept { return *this = *this op b; }               \
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>                     \
  bfloat16& operator op##=(T b) noexcept { return *this = bfloat16(*this op b); }
  SYCL_HOST_BFLOAT16_OPERATOR(+)
  SYCL_HOST_BFLOAT16_OPERATOR(-)
  SYCL_HOST_BFLOAT16_OPERATOR(*)
  SYCL_HOST_BFLOAT16_OPERATOR(/)
#undef SYCL_HOST_BFLOAT16_OPERATOR

#define SYCL_HOST_BFLOAT16_COMPARISON(op)                                                    \
  friend bool operator op(bfloat16 a, bfloat16 b) noexcept { return float(a) op float(b); }  \
  friend bool operator op(bfloat16 a, float b) noexcept { return float(a) op b; }            \
  friend bool operator op(float a, bfloat16 b) noexcept { return a op float(b); }
  SYCL_HOST_BFLOAT16_COMPARISON(==)
  SYCL_HOST_BFLOAT16_COMPARISON(!=)
  SYCL_HOST_BFLOAT16_COMPARISON(<)
  SYCL_HOST_BFLOAT16_COMPARISON(<=)
  SYCL_HOST_BFLOAT16_COMPARISON(>)
  SYCL_HOST_BFLOAT16_COMPARISON(>=)
#undef SYCL_HOST_BFLOAT16_COMPARISON

 private:
  uint16_t bits_;
};

// Code that copies or reinterprets arrays of these values as 16-bit words depends on this layout.
static_assert(sizeof(bfloat16) == 2 && std::is_trivially_copyable_v<bfloat16>,
              "bfloat16 must have the layout of a 16-bit value");

}  // namespace common

}  // namespace ext
}  // namespace sycl
