// sycl::half: IEEE binary16 with the bits of c10::Half. Every arithmetic operation is computed
// in float and rounded once to binary16, which is exact for + - * / of binary16 operands.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/detail/narrow_float.hpp>

namespace sycl {

class half {
 public:
  half() = default;
  constexpr half(const half&) = default;
  half& operator=(const half&) = default;

  half(float value) noexcept : bits_(detail::half_bits_from_float(value)) {}
  half(double value) noexcept : bits_(detail::half_bits_from_double(value)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  half(T value) noexcept : half(static_cast<float>(value)) {}

  operator float() const noexcept { return detail::float_from_half_bits(bits_); }

  // Bit access for the layers that move raw binary16 data.
  static constexpr half from_bits(uint16_t bits) noexcept {
    half h{};
    h.bits_ = bits;
    return h;
  }
  constexpr uint16_t bits() const noexcept { return bits_; }

  half operator-() const noexcept { return from_bits(bits_ ^ 0x8000); }
  half operator+() const noexcept { return *this; }

  half& operator++() noexcept { return *this = half(float(*this) + 1.0f); }
  half& operator--() noexcept { return *this = half(float(*this) - 1.0f); }
  half operator++(int) noexcept {
    half old = *this;
    ++*this;
    return old;
  }
  half operator--(int) noexcept {
    half old = *this;
    --*this;
    return old;
  }

#define SYCL_HOST_HALF_OPERATOR(op)                                                           \
  friend half operator op(half a, half b) noexcept { return half(float(a) op float(b)); }     \
  friend float operator op(half a, float b) noexcept { return float(a) op b; }                \
  friend float operator op(float a, half b) noexcept { return a op float(b); }                \
  friend double operator op(half a, double b) noexcept { return double(float(a)) op b; }      \
  friend double operator op(double a, half b) noexcept { return a op double(float(b)); }      \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                        \
  friend half operator op(half a, T b) noexcept { return a op half(b); }                      \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                        \
  friend half operator op(T a, half b) noexcept { return half(a) op b; }                      \
  half& operator op##=(half b) noexcept { return *this = *this op b; }                        \
  template <class T, std::enable_if_t<std::is_arithmetic_v<T>, int> = 0>                      \
  half& operator op##=(T b) noexcept { return *this = half(*this op b); }
  SYCL_HOST_HALF_OPERATOR(+)
  SYCL_HOST_HALF_OPERATOR(-)
  SYCL_HOST_HALF_OPERATOR(*)
  SYCL_HOST_HALF_OPERATOR(/)
#undef SYCL_HOST_HALF_OPERATOR

#define SYCL_HOST_HALF_COMPARISON(op)                                                         \
  friend bool operator op(half a, half b) noexcept { return float(a) op float(b); }           \
  friend bool operator op(half a, float b) noexcept { return float(a) op b; }                 \
  friend bool operator op(float a, half b) noexcept { return a op float(b); }                 \
  friend bool operator op(half a, double b) noexcept { return double(float(a)) op b; }        \
  friend bool operator op(double a, half b) noexcept { return a op double(float(b)); }        \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                        \
  friend bool operator op(half a, T b) noexcept { return float(a) op float(b); }              \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>                        \
  friend bool operator op(T a, half b) noexcept { return float(a) op float(b); }
  SYCL_HOST_HALF_COMPARISON(==)
  SYCL_HOST_HALF_COMPARISON(!=)
  SYCL_HOST_HALF_COMPARISON(<)
  SYCL_HOST_HALF_COMPARISON(<=)
  SYCL_HOST_HALF_COMPARISON(>)
  SYCL_HOST_HALF_COMPARISON(>=)
#undef SYCL_HOST_HALF_COMPARISON

 private:
  uint16_t bits_;
};

static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>,
              "half must have the layout of a binary16 value");

}  // namespace sycl
