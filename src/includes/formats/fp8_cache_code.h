#pragma once

// The one-byte code of the fp8 key/value cache. A byte is a sign (bit 7) and a magnitude code c = 8e + m
// (bits 0-6): bits 7-14 of an fp16 pattern less the role's exponent offset D (48 for keys, 24 for values).
// It decodes to the fp16 number s << 15 | (c + D) << 7 | 0x40, the middle of the fp16 magnitudes that encode
// to c; no byte decodes to zero, infinity or NaN. Encoding rounds to fp16, clamps the magnitude to the
// decoded magnitudes of codes 0 and 127 and drops its low seven bits.
//
// Each rule is written once, for one value or for a simd vector of them (the HD-lane form the kernels use).

#include <cstdint>
#include <type_traits>

#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

namespace fp8_cache_code {

namespace esimd = sycl::ext::common::esimd;

// Exponent offsets of the two roles.
inline constexpr int key_offset = 48;
inline constexpr int value_offset = 24;

// fp16 patterns of the smallest and largest magnitude of a role (codes 0 and 127), its clamping bounds:
// keys 0x1840 (0.0020751953125) and 0x57c0 (124.0), values 0x0c40 and 0x4bc0 (15.5).
template <int D>
inline constexpr uint16_t smallest_bits = static_cast<uint16_t>((0 + D) << 7 | 0x40);
template <int D>
inline constexpr uint16_t largest_bits = static_cast<uint16_t>((127 + D) << 7 | 0x40);

namespace detail {

// A value of element type E shaped as X: E for a scalar X, simd<E, N> for X = simd<T, N>.
template <class E, class X>
struct shaped_as {
  using type = E;
};
template <class E, class T, int N>
struct shaped_as<E, esimd::simd<T, N>> {
  using type = esimd::simd<E, N>;
};
template <class E, class X>
using shaped = typename shaped_as<E, X>::type;

template <class E, class X>
inline shaped<E, X> as(const X& value) {
  return shaped<E, X>(value);
}

template <class X, class B>
inline X at_most(const X& value, B bound) {
  if constexpr (std::is_arithmetic_v<X>) {
    return value < bound ? value : X(bound);
  } else {
    return esimd::min(value, bound);
  }
}

template <class X, class B>
inline X at_least(const X& value, B bound) {
  if constexpr (std::is_arithmetic_v<X>) {
    return value > bound ? value : X(bound);
  } else {
    return esimd::max(value, bound);
  }
}

}  // namespace detail

// fp16 bits of a code byte (or of a row of them) in the role with offset D: (c & 0x7f) + D in bits 7-14 (at
// most 175, so no carry reaches the sign), 0x40 in bit 6 and the sign c & 0x80 in bit 15, formed lane-wise in
// 32-bit words as (s & 0x17f) << 7 plus (D << 7 | 0x40), s the code read as a signed byte: the mask keeps the
// magnitude bits and, of the copies of the sign that widening s leaves above bit 6, bit 8, which the shift
// moves to bit 15.
template <int D, class Words>
inline Words bits_of_signed_codes(const Words& words) {
  return ((words & 0x17f) << 7) + (D << 7 | 0x40);
}
template <int D, class Codes>
inline detail::shaped<uint16_t, Codes> decode_bits(const Codes& codes) {
  const detail::shaped<int32_t, Codes> words(detail::as<int8_t>(codes));
  return detail::as<uint16_t>(bits_of_signed_codes<D>(words));
}

// The decoded row as fp16 values.
template <int D, int N>
inline esimd::simd<sycl::half, N> decode(const esimd::simd<uint8_t, N>& codes) {
  return decode_bits<D>(codes).template bit_cast_view<sycl::half>();
}

// The code byte (or row of bytes) of fp16 patterns in the role with offset D: the sign bit, then the
// magnitude clamped to the role's bounds and its bits 7-14 less D. The clamp compares bit patterns, which
// order as the magnitudes do and put a NaN above infinity: the fp16 minimum and maximum that return the
// non-NaN operand give the same, so NaN and infinity take code 127, zero and tiny magnitudes code 0.
template <int D, class Bits>
inline detail::shaped<uint8_t, Bits> encode_bits(const Bits& bits) {
  using words = detail::shaped<uint16_t, Bits>;
  const words magnitude = detail::at_least(detail::at_most(detail::as<uint16_t>(bits & 0x7fff), largest_bits<D>),
                                           smallest_bits<D>);
  const words code = detail::as<uint16_t>((magnitude >> 7) - D);
  return detail::as<uint8_t>(code | ((bits & 0x8000) >> 8));
}

// The code row of N elements of T: float rounds to fp16 (to nearest even; beyond the fp16 range to
// infinity; NaN keeps its sign), fp16 is taken as it is.
template <int D, class T, int N>
inline esimd::simd<uint8_t, N> encode(const esimd::simd<T, N>& values) {
  const esimd::simd<sycl::half, N> halves(values);
  return encode_bits<D>(halves.template bit_cast_view<uint16_t>());
}

}  // namespace fp8_cache_code
