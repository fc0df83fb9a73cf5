// Bit-exact conversions between float/double and the 16-bit formats (binary16, bfloat16),
// rounding to nearest even, overflowing to infinity, keeping subnormals and NaNs.
#pragma once

#include <cmath>
#include <cstddef>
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

// A GCC vector of Bytes bytes of T.
template <class T, size_t Bytes>
struct vector_of_bytes {
  typedef T type __attribute__((vector_size(Bytes)));
};

// Float lanes of a lane type of 32-bit bit patterns: a GCC vector of uint32_t, or one uint32_t.
template <class Bits>
struct float_lanes_of {
  using floats = typename vector_of_bytes<float, sizeof(Bits)>::type;
  using integers = typename vector_of_bytes<int32_t, sizeof(Bits)>::type;
  static floats of_bits(const Bits& bits) { return (floats)bits; }
  static Bits bits_of(const floats& values) { return (Bits)values; }
  static Bits truncated(const floats& values) { return (Bits)__builtin_convertvector(values, integers); }
  static floats of_integers(const Bits& integers_) { return __builtin_convertvector((integers)integers_, floats); }
};
template <>
struct float_lanes_of<uint32_t> {
  using floats = float;
  static float of_bits(uint32_t bits) { return bit_cast<float>(bits); }
  static uint32_t bits_of(float value) { return bit_cast<uint32_t>(value); }
  static uint32_t truncated(float value) { return static_cast<uint32_t>(static_cast<int32_t>(value)); }
  static float of_integers(uint32_t integers_) { return static_cast<float>(static_cast<int32_t>(integers_)); }
};

// Float bit patterns rounded to binary16 patterns (nearest even; from halfway past the largest finite value on,
// infinity; a NaN made quiet, its sign and the top of its payload kept, as the CPU's conversion instruction makes
// it), for one uint32_t or a GCC vector of them. Every lane forms each case's result and keeps its own: the form
// has no branch and no shift by a lane's own count, which CPUs before AVX2 make one lane at a time.
template <class Bits>
inline Bits half_bits_of_float_bits(const Bits& bits) noexcept {
  using lanes = float_lanes_of<Bits>;
  const Bits magnitude = bits & 0x7FFFFFFFu;
  // Normal results: the exponent rebased from 127 to 15, the 13 bits cut off rounded to nearest even (a carry runs
  // into the exponent).
  const Bits rebased = magnitude - 0x38000000u;
  const Bits normal = (rebased + 0x0FFFu + ((rebased >> 13) & 1u)) >> 13;
  // Results below 2^-14: the magnitude in units of 2^-24 (an exact product, below 1024), its whole units and the
  // part cut off (exact too) rounded to nearest even, whatever the CPU's rounding mode; float subnormals, which a
  // CPU may read as zeros, round to zero either way.
  const auto units = lanes::of_bits(magnitude < 0x38800000u ? magnitude : Bits{}) * 16777216.0f;
  const Bits whole = lanes::truncated(units);
  const auto cut = units - lanes::of_integers(whole);
  const auto up = (cut > 0.5f) | ((cut == 0.5f) & ((whole & 1u) != 0u));
  const Bits subnormal = whole + (up ? Bits{} + 1u : Bits{});
  const Bits nan = ((magnitude >> 13) & 0x03FFu) | 0x7E00u;
  const Bits rounded = magnitude > 0x7F800000u   ? nan
                       : magnitude >= 0x477FF000u ? Bits{} + 0x7C00u
                       : magnitude >= 0x38800000u ? normal
                                                  : subnormal;
  return rounded | ((bits >> 16) & 0x8000u);
}

// Binary16 patterns (in the low 16 bits) widened to float bit patterns, exactly; a NaN made quiet, its payload
// kept, as the CPU's conversion instruction makes it: for one uint32_t or a GCC vector of them, with no branch.
template <class Bits>
inline Bits float_bits_of_half_bits(const Bits& halves) noexcept {
  using lanes = float_lanes_of<Bits>;
  const Bits exponent = halves & 0x7C00u;
  const Bits mantissa = halves & 0x03FFu;
  const Bits normal = ((halves & 0x7FFFu) << 13) + 0x38000000u;
  const Bits special = (mantissa << 13) | (mantissa != 0u ? Bits{} + 0x7FC00000u : Bits{} + 0x7F800000u);
  // Zeros and subnormals, mantissa · 2^-24: the float 2^-14 · (1 + mantissa / 1024) less 2^-14 (exact, and no
  // operand or result subnormal, whatever the CPU does with those), its sign cleared: rounding downward, x - x
  // is -0.
  const Bits subnormal =
      lanes::bits_of(lanes::of_bits((mantissa << 13) | 0x38800000u) - 6.103515625e-05f) & 0x7FFFFFFFu;
  const Bits widened = exponent == 0x7C00u ? special : exponent == 0u ? subnormal : normal;
  return widened | ((halves & 0x8000u) << 16);
}

inline uint16_t half_bits_from_float_portable(float value) noexcept {
  return static_cast<uint16_t>(half_bits_of_float_bits(bit_cast<uint32_t>(value)));
}

inline float float_from_half_bits_portable(uint16_t bits) noexcept {
  return bit_cast<float>(float_bits_of_half_bits(uint32_t{bits}));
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
