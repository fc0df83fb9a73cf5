// Element types of simd vectors: which types are allowed, how two element types combine in an
// operation, and scalar conversions between them.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/common/bfloat16.hpp>
#include <sycl/half.hpp>

namespace sycl::ext::common::esimd::detail {

template <class T>
inline constexpr bool is_half_v = std::is_same_v<T, ::sycl::half>;
template <class T>
inline constexpr bool is_bfloat16_v = std::is_same_v<T, ::sycl::ext::common::bfloat16>;
template <class T>
inline constexpr bool is_16bit_float_v = is_half_v<T> || is_bfloat16_v<T>;

// Lanes hold the arithmetic types (bool excepted) and the two 16-bit floating-point types.
template <class T>
inline constexpr bool is_element_type_v =
    (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || is_16bit_float_v<T>;
template <class T>
inline constexpr bool is_floating_element_v = std::is_floating_point_v<T> || is_16bit_float_v<T>;

template <class T>
inline float float_of_16bit(T value) {
  return float(value);  // exact
}

// Scalar conversion between any two element types, with the lane conversion rules: narrowing to
// a 16-bit float rounds once, to nearest even; 16-bit floats widen exactly; the rest is C++.
template <class To, class From>
inline To convert_scalar(From value) {
  if constexpr (std::is_same_v<To, From>) {
    return value;
  } else if constexpr (is_16bit_float_v<From>) {
    return convert_scalar<To>(float(value));
  } else if constexpr (is_16bit_float_v<To>) {
    if constexpr (std::is_floating_point_v<From>)
      return To(value);  // float and double narrow in one rounding step
    else if constexpr (sizeof(From) <= 4)
      return To(double(value));  // exact in double
    else
      return To(::sycl::detail::integer_to_float_round_to_odd(value));
  } else {
    return static_cast<To>(value);
  }
}

// The type in which a lane operation on two element types is computed: C++'s usual arithmetic
// conversions, with a 16-bit float beating any integer and losing to float and double, and
// half with bfloat16 giving float.
template <class A, class B, class = void>
struct computation_type {
  using type = decltype(std::declval<A>() + std::declval<B>());
};
template <class A, class B>
struct computation_type<A, B, std::enable_if_t<is_16bit_float_v<A> || is_16bit_float_v<B>>> {
  static constexpr bool a_small = is_16bit_float_v<A>;
  static constexpr bool b_small = is_16bit_float_v<B>;
  using type = std::conditional_t<
      a_small && b_small, std::conditional_t<std::is_same_v<A, B>, A, float>,
      std::conditional_t<a_small,
                         std::conditional_t<std::is_floating_point_v<B>, B, A>,
                         std::conditional_t<std::is_floating_point_v<A>, A, B>>>;
};
template <class A, class B>
using computation_type_t = typename computation_type<A, B>::type;

}  // namespace sycl::ext::common::esimd::detail
