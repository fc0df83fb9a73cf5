// Bit-exact conversions between float/double and the 16-bit formats (binary16, bfloat16),
// rounding to nearest even, overflowing to infinity, keeping subnormals and NaNs.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace sycl {
namespace detail {

template <class To, class From>
inline To bit_cast(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From), "bit_cast needs equal sizes");
  To to;
  std::memcpy(&to, &from, sizeof(To));
  return to;
}

// An integer narrowed to float with round-to-odd: truncated to float's 24 significant bits, the
// lowest of them set when anything was cut off. Narrowing that float once more, to a format of
// at most 22 significant bits, then rounds exactly as narrowing the integer directly would.
template <class I>
inline float integer_to_float_round_to_odd(I value) {
  using Unsigned = std::make_unsigned_t<I>;
  const bool negative = std::is_signed_v<I> && value < 0;
  Unsigned magnitude = negative ? Unsigned(Unsigned(0) - Unsigned(value)) : Unsigned(value);
  int shift = 0;
  while (magnitude >= (Unsigned(1) << 24)) {
    magnitude = Unsigned((magnitude >> 1) | (magnitude & 1u));  // discarded bits stay sticky
    ++shift;
  }
  const float result = std::ldexp(float(magnitude), shift);  // exact
  return negative ? -result : result;
}

// Rounds `value` to a binary format of 1 sign, `ExponentBits` exponent and `MantissaBits`
// stored mantissa bits, in one rounding step from the exact double.
template <int ExponentBits, int MantissaBits>
inline uint16_t narrow_from_double(double value) noexcept {
  constexpr int bias = (1 << (ExponentBits - 1)) - 1;
  constexpr int min_exponent = 1 - bias;  // exponent of the smallest normal number
  constexpr uint32_t infinity = ((1u << ExponentBits) - 1) << MantissaBits;
  const uint64_t bits = bit_cast<uint64_t>(value);
  const uint16_t sign = static_cast<uint16_t>((bits >> 63) << (ExponentBits + MantissaBits));
  const int double_exponent = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t double_mantissa = bits & ((uint64_t(1) << 52) - 1);
  if (double_exponent == 0x7FF) {
    if (double_mantissa == 0) return sign | infinity;
    // NaN: keep the top payload bits and make it quiet.
    return static_cast<uint16_t>(sign | infinity | (1u << (MantissaBits - 1)) |
                                 (double_mantissa >> (52 - MantissaBits)));
  }
  if (double_exponent == 0) return sign;  // double subnormals are far below the smallest subnormal
  const int exponent = double_exponent - 1023;
  const uint64_t significand = double_mantissa | (uint64_t(1) << 52);
  // Count quanta of the target's spacing at this magnitude; subnormals share the spacing at
  // the smallest exponent.
  const int target_exponent = exponent < min_exponent ? min_exponent : exponent;
  const int shift = 52 - MantissaBits + (target_exponent - exponent);
  uint64_t quanta;
  if (shift >= 64) {
    quanta = 0;
  } else {
    quanta = significand >> shift;
    const uint64_t remainder = significand & ((uint64_t(1) << shift) - 1);
    const uint64_t halfway = uint64_t(1) << (shift - 1);
    if (remainder > halfway || (remainder == halfway && (quanta & 1))) ++quanta;
  }
  // A carry out of the mantissa moves into the exponent field by itself.
  const uint64_t result =
      (static_cast<uint64_t>(target_exponent - min_exponent) << MantissaBits) + quanta;
  if (result >= infinity) return sign | infinity;
  return static_cast<uint16_t>(sign | result);
}

inline uint16_t half_bits_from_double(double value) noexcept {
  return narrow_from_double<5, 10>(value);
}

inline uint16_t half_bits_from_float_portable(float value) noexcept {
  return half_bits_from_double(value);  // float to double is exact
}

inline float float_from_half_bits_portable(uint16_t bits) noexcept {
  const uint32_t sign = static_cast<uint32_t>(bits & 0x8000) << 16;
  const uint32_t exponent = (bits >> 10) & 0x1F;
  const uint32_t mantissa = bits & 0x3FF;
  // Infinity, or a NaN with its payload, made quiet as the conversion instruction makes it.
  if (exponent == 0x1F) {
    return bit_cast<float>(sign | 0x7F800000u | (mantissa << 13) | (mantissa != 0 ? 0x00400000u : 0u));
  }
  if (exponent == 0) {
    // Zero or subnormal: mantissa × 2^-24, exact in float.
    const float magnitude = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
    return sign ? -magnitude : magnitude;
  }
  return bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

inline uint16_t half_bits_from_float(float value) noexcept {
#if defined(__F16C__)
  return static_cast<uint16_t>(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  return half_bits_from_float_portable(value);
#endif
}

inline float float_from_half_bits(uint16_t bits) noexcept {
#if defined(__F16C__)
  return _cvtsh_ss(bits);
#else
  return float_from_half_bits_portable(bits);
#endif
}

inline uint16_t bfloat16_bits_from_float(float value) noexcept {
  const uint32_t bits = bit_cast<uint32_t>(value);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((bits >> 16) | 0x0040);
  const uint32_t rounding = 0x7FFFu + ((bits >> 16) & 1);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

inline uint16_t bfloat16_bits_from_double(double value) noexcept {
  return narrow_from_double<8, 7>(value);
}

inline float float_from_bfloat16_bits(uint16_t bits) noexcept {
  return bit_cast<float>(static_cast<uint32_t>(bits) << 16);
}

}  // namespace detail
}  // namespace sycl
