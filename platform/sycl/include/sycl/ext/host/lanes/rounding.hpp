// Float lanes rounded to binary16 and bfloat16 (NaNs as each rule says), and float sums and products that
// keep the first operand's NaN where both are NaN, as the CPU's scalar operations do.
#pragma once

#include <cstdint>
#include <type_traits>

#include <sycl/ext/host/lanes/conversions.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// Float lanes rounded to binary16 values, held as floats.
template <class Floats>
SYCL_HOST_LANES_INLINE Floats round_to_half(const Floats& values) {
  return floats_of_half_bits(half_bits_of_floats(values));
}

// What rounding to bfloat16 makes of a NaN: the NaN made quiet, its sign and the top of its payload
// kept, or every NaN the positive quiet NaN 0x7FC0.
enum class bfloat16_nan { quiet, canonical };

// Float lanes rounded to bfloat16 (nearest even), held as floats (the low 16 bits zero).
template <bfloat16_nan Nan, class Floats>
SYCL_HOST_LANES_INLINE Floats round_to_bfloat16(const Floats& values) {
  using Bits = vector_of<uint32_t, lane_count_v<Floats>>;
  const Bits bits = (Bits)values;
  const Bits rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  Bits nan;
  if constexpr (Nan == bfloat16_nan::quiet) {
    nan = (bits & 0xFFFF0000u) | 0x00400000u;
  } else {
    nan = Bits{} + 0x7FC00000u;
  }
  // A NaN is the lane unequal to itself: one float comparison, where the unsigned comparison of the magnitude's
  // bits takes two instructions and a mask without AVX-512.
  return (Floats)(values != values ? nan : rounded);
}

// a + b and a · b of float lanes with a as the instruction's first operand, so that where both are NaN the
// result is a's NaN (made quiet), as this CPU's operations keep it; the compiler may order the operands of a
// vector addition or product either way.
#if defined(__AVX512F__)
inline constexpr int widest_register_bytes = 64;
#else
inline constexpr int widest_register_bytes = 32;
#endif
template <class V>
inline constexpr bool in_one_register = sizeof(V) == 16 || sizeof(V) == 32 || sizeof(V) == widest_register_bytes;

// Registers of 16 bytes take the SSE instruction, whose destination is its first operand (its second from a
// register: the SSE form faults on a memory operand not aligned to 16 bytes, and a loaded vector's memory may be
// any caller's); wider vectors without a register of their width take their halves; narrower ones keep the first
// NaN (made quiet, as a + a makes it) where both are NaN.
template <class V>
SYCL_HOST_LANES_INLINE V first_nan_sum(const V& a, const V& b) {
  static_assert(std::is_same_v<lane_type_t<V>, float>, "float lanes");
#if defined(__AVX__)
  if constexpr (in_one_register<V>) {
    V sum;
    asm("vaddps %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
    return sum;
  }
#else
  if constexpr (sizeof(V) == 16) {
    V sum = a;
    asm("addps %1, %0" : "+x"(sum) : "x"(b));
    return sum;
  }
#endif
  if constexpr (sizeof(V) > 16 && lane_count_v<V> % 2 == 0) {
    return joined(first_nan_sum(half_of(a, 0), half_of(b, 0)), first_nan_sum(half_of(a, 1), half_of(b, 1)));
  } else {
    return (a != a) & (b != b) ? a + a : a + b;
  }
}
template <class V>
SYCL_HOST_LANES_INLINE V first_nan_product(const V& a, const V& b) {
  static_assert(std::is_same_v<lane_type_t<V>, float>, "float lanes");
#if defined(__AVX__)
  if constexpr (in_one_register<V>) {
    V product;
    asm("vmulps %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
    return product;
  }
#else
  if constexpr (sizeof(V) == 16) {
    V product = a;
    asm("mulps %1, %0" : "+x"(product) : "x"(b));
    return product;
  }
#endif
  if constexpr (sizeof(V) > 16 && lane_count_v<V> % 2 == 0) {
    return joined(first_nan_product(half_of(a, 0), half_of(b, 0)),
                  first_nan_product(half_of(a, 1), half_of(b, 1)));
  } else {
    return (a != a) & (b != b) ? a * a : a * b;
  }
}

// The same of two floats.
SYCL_HOST_LANES_INLINE float first_nan_sum(float a, float b) {
#if defined(__AVX__)
  float sum;
  asm("vaddss %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
  return sum;
#else
  asm("addss %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}
SYCL_HOST_LANES_INLINE float first_nan_product(float a, float b) {
#if defined(__AVX__)
  float product;
  asm("vmulss %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
  return product;
#else
  asm("mulss %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}

}  // namespace sycl::ext::host
