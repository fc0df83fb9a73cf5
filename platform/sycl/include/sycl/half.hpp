// sycl::half: IEEE binary16 with the bits of c10::Half. Every arithmetic operation is computed
// in float and rounded once to binary16, which is exact for + - * / of binary16 operands.
//
// Where the processor converts binary16 itself (F16C), a half lives in a floating-point register
// as the compiler's 16-bit float type: an operation widens its operands, computes in float and
// rounds back without passing through an integer register. Conversions always round to nearest
// even, whatever the floating-point environment's rounding mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/detail/narrow_float.hpp>
#include <sycl/ext/host/lanes.hpp>

#if defined(__F16C__) && defined(__FLT16_MAX__)
#define SYCL_HOST_HALF_IN_FLOAT_REGISTERS 1
#include <immintrin.h>
#endif

namespace sycl {
namespace detail {

#if SYCL_HOST_HALF_IN_FLOAT_REGISTERS
using half_storage = _Float16;
typedef _Float16 half_storage_x8 __attribute__((vector_size(16)));

inline half_storage half_storage_from_float(float value) noexcept {
  const __m128i rounded =
      _mm_cvtps_ph(_mm_set_ss(value), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return ((half_storage_x8)rounded)[0];  // a vector cast: the bits stay in the register
}
inline float float_from_half_storage(half_storage value) noexcept {
  const half_storage_x8 lanes = {value};
  return _mm_cvtss_f32(_mm_cvtph_ps((__m128i)lanes));
}
constexpr half_storage half_storage_from_bits(uint16_t bits) noexcept {
  return __builtin_bit_cast(half_storage, bits);
}
constexpr uint16_t bits_from_half_storage(half_storage value) noexcept {
  return __builtin_bit_cast(uint16_t, value);
}
#else
using half_storage = uint16_t;

inline half_storage half_storage_from_float(float value) noexcept {
  return half_bits_from_float(value);
}
inline float float_from_half_storage(half_storage value) noexcept {
  return float_from_half_bits(value);
}
constexpr half_storage half_storage_from_bits(uint16_t bits) noexcept { return bits; }
constexpr uint16_t bits_from_half_storage(half_storage value) noexcept { return value; }
#endif

}  // namespace detail

class half {
 public:
  half() = default;
  constexpr half(const half&) = default;
  half& operator=(const half&) = default;

  half(float value) noexcept : value_(detail::half_storage_from_float(value)) {}
  half(double value) noexcept
      : value_(detail::half_storage_from_bits(detail::half_bits_from_double(value))) {}
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
  half(T value) noexcept : half(static_cast<float>(value)) {}

  operator float() const noexcept { return detail::float_from_half_storage(value_); }

  // Bit access for the layers that move raw binary16 data.
  static constexpr half from_bits(uint16_t bits) noexcept {
    half h{};
    h.value_ = detail::half_storage_from_bits(bits);
    return h;
  }
  constexpr uint16_t bits() const noexcept { return detail::bits_from_half_storage(value_); }

  half operator-() const noexcept { return from_bits(bits() ^ 0x8000); }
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

#define SYCL_HOST_HALF_OPERATOR(op, half_op)                                                  \
  friend half operator op(half a, half b) noexcept { return half(half_op); }                  \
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
  // A sum or product of two NaNs is the first one's, as the lane forms keep it, whichever order the compiler
  // gives the operands of the float operation.
  SYCL_HOST_HALF_OPERATOR(+, ext::host::first_nan_sum(float(a), float(b)))
  SYCL_HOST_HALF_OPERATOR(-, float(a) - float(b))
  SYCL_HOST_HALF_OPERATOR(*, ext::host::first_nan_product(float(a), float(b)))
  SYCL_HOST_HALF_OPERATOR(/, float(a) / float(b))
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
  detail::half_storage value_;
};

static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>,
              "half must have the layout of a binary16 value");

namespace detail {

// Conversions of runs of binary16 values (those of sycl/ext/host/lanes.hpp), each value exactly as
// half's own conversions give it.
inline void widen_halves(const half* in, float* out, size_t count) noexcept {
  ext::host::widen_halves(in, out, count);
}
inline void narrow_to_halves(const float* in, half* out, size_t count) noexcept {
  ext::host::narrow_to_halves(in, out, count);
}

}  // namespace detail
}  // namespace sycl
