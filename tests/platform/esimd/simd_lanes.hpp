// What the lane-operator tests share: the element types and lane counts they run over, deterministic
// inputs, and the check of every lane against a scalar reference rounded once to the lane's type.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "reference.hpp"

namespace esimd_test {

using sycl::ext::common::esimd::simd;

#define LANE_COUNTS(T) lanes<T, 1>, lanes<T, 5>, lanes<T, 16>, lanes<T, 96>, lanes<T, 512>
using all_cases = ::testing::Types<LANE_COUNTS(half), LANE_COUNTS(bfloat16), LANE_COUNTS(float),
                                   LANE_COUNTS(std::int8_t), LANE_COUNTS(std::uint8_t), LANE_COUNTS(std::int16_t),
                                   LANE_COUNTS(std::uint16_t), LANE_COUNTS(std::int32_t), LANE_COUNTS(std::uint32_t)>;
#undef LANE_COUNTS

// The suite of the operators every element type has; its tests live in one file per concern.
template <class Case>
class simd_arithmetic : public ::testing::Test {};

// Values that keep every scalar reference defined: 32-bit signed lanes stay small enough that
// their products do not overflow.
template <class T, int N>
simd<T, N> inputs(unsigned seed) {
  value_source<T> source(seed);
  simd<T, N> values;
  for (int i = 0; i < N; ++i) {
    T value = source.next();
    if constexpr (std::is_same_v<T, std::int32_t>) value = T(value % 40000);
    values[i] = value;
  }
  return values;
}

// The exact result of a floating operation rounded once to C, the type the lane computes in.
template <class C>
long double rounded(long double exact_result) {
  if constexpr (std::is_same_v<C, half>)
    return round_to_half(exact_result);
  else if constexpr (std::is_same_v<C, bfloat16>)
    return round_to_bfloat16(exact_result);
  else
    return static_cast<long double>(static_cast<C>(exact_result));
}

// Every lane of `actual` against op applied to the scalar lanes of a and b.
template <class T, int N, class Result, class Op>
void expect_lanes(const simd<T, N>& a, const simd<T, N>& b, const Result& actual, Op op, const char* name) {
  using C = typename Result::element_type;
  for (int i = 0; i < N; ++i) {
    if constexpr (std::is_integral_v<T>) {
      static_assert(std::is_same_v<C, std::remove_cv_t<decltype(op(a[i], b[i]))>>,
                    "integer lanes compute in the promoted type");
      // Sums, differences and products wrap in the promoted type: formed on its unsigned counterpart, as a signed
      // overflow is undefined (two unsigned shorts' product overflows the int they promote to).
      using U = std::make_unsigned_t<C>;
      constexpr bool wrapping = std::is_same_v<Op, std::plus<>> || std::is_same_v<Op, std::minus<>> ||
                                std::is_same_v<Op, std::multiplies<>>;
      C expected;
      if constexpr (wrapping) {
        expected = C(op(U(C(a[i])), U(C(b[i]))));
      } else {
        expected = op(a[i], b[i]);
      }
      EXPECT_EQ(actual[i], expected) << name << " lane " << i << ": " << +a[i] << ", " << +b[i];
    } else {
      const long double expected = rounded<C>(op(exact(a[i]), exact(b[i])));
      EXPECT_EQ(exact(actual[i]), expected) << name << " lane " << i << ": " << float(a[i]) << ", " << float(b[i]);
    }
  }
}

}  // namespace esimd_test
