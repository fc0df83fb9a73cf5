// Lane-wise operators of simd<T, N> against scalar references, for every element type and a
// spread of lane counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <functional>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::simd;
using sycl::ext::common::esimd::simd_mask;

template <class T, int N>
struct lanes {
  using element = T;
  static constexpr int count = N;
};

#define LANE_COUNTS(T) lanes<T, 1>, lanes<T, 5>, lanes<T, 16>, lanes<T, 96>, lanes<T, 512>
using all_cases = ::testing::Types<LANE_COUNTS(half), LANE_COUNTS(bfloat16), LANE_COUNTS(float),
                                   LANE_COUNTS(std::int8_t), LANE_COUNTS(std::uint8_t), LANE_COUNTS(std::int16_t),
                                   LANE_COUNTS(std::uint16_t), LANE_COUNTS(std::int32_t), LANE_COUNTS(std::uint32_t)>;
#undef LANE_COUNTS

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
      const auto expected = op(a[i], b[i]);
      static_assert(std::is_same_v<C, std::remove_cv_t<decltype(expected)>>, "integer lanes compute in the promoted type");
      EXPECT_EQ(actual[i], expected) << name << " lane " << i << ": " << +a[i] << ", " << +b[i];
    } else {
      const long double expected = rounded<C>(op(exact(a[i]), exact(b[i])));
      EXPECT_EQ(exact(actual[i]), expected) << name << " lane " << i << ": " << float(a[i]) << ", " << float(b[i]);
    }
  }
}

template <class Case>
class simd_arithmetic : public ::testing::Test {};
TYPED_TEST_SUITE(simd_arithmetic, all_cases);

TYPED_TEST(simd_arithmetic, arithmetic_operators_round_each_lane_once_in_the_element_type) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = inputs<T, N>(1);
  simd<T, N> b = inputs<T, N>(2);
  expect_lanes(a, b, a + b, std::plus<>{}, "+");
  expect_lanes(a, b, a - b, std::minus<>{}, "-");
  expect_lanes(a, b, a * b, std::multiplies<>{}, "*");
  for (int i = 0; i < N; ++i) {
    if (exact(b[i]) == 0) b[i] = T(1);
    if constexpr (std::is_same_v<T, std::int32_t>)
      if (a[i] == INT32_MIN && b[i] == -1) b[i] = T(1);
  }
  expect_lanes(a, b, a / b, std::divides<>{}, "/");
}

TYPED_TEST(simd_arithmetic, comparisons_give_one_mask_lane_per_element) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = inputs<T, N>(3);
  simd<T, N> b = inputs<T, N>(4);
  b[0] = a[0];  // one equal lane
  const simd_mask<N> less = a < b, less_equal = a <= b, equal = a == b, not_equal = a != b;
  const simd_mask<N> greater = a > b, greater_equal = a >= b;
  for (int i = 0; i < N; ++i) {
    const long double x = exact(a[i]), y = exact(b[i]);
    EXPECT_EQ(less[i], x < y) << i;
    EXPECT_EQ(less_equal[i], x <= y) << i;
    EXPECT_EQ(equal[i], x == y) << i;
    EXPECT_EQ(not_equal[i], x != y) << i;
    EXPECT_EQ(greater[i], x > y) << i;
    EXPECT_EQ(greater_equal[i], x >= y) << i;
  }
  EXPECT_TRUE(equal.any());
  EXPECT_TRUE((less | greater_equal).all());
  EXPECT_FALSE((less & greater).any());
}

// Comparisons with NaN lanes: only != holds, in float and 16-bit lanes alike (full registers and
// a tail).
template <class T>
void expect_nan_comparisons() {
  constexpr int N = 37;
  simd<T, N> a(T(1.0f)), b(T(2.0f));
  for (int i = 0; i < N; i += 3) a[i] = T(std::numeric_limits<float>::quiet_NaN());
  const simd_mask<N> less = a < b, greater_equal = a >= b, equal = a == a, not_equal = a != a;
  for (int i = 0; i < N; ++i) {
    const bool nan = i % 3 == 0;
    EXPECT_EQ(less[i], !nan) << i;
    EXPECT_EQ(greater_equal[i], 0) << i;
    EXPECT_EQ(equal[i], !nan) << i;
    EXPECT_EQ(not_equal[i], nan) << i;
  }
}

TEST(simd_comparison, nan_lanes_are_unordered) {
  expect_nan_comparisons<float>();
  expect_nan_comparisons<half>();
  expect_nan_comparisons<bfloat16>();
}

TYPED_TEST(simd_arithmetic, scalar_operands_broadcast_to_every_lane) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = inputs<T, N>(5);
  const T scalar = inputs<T, 1>(6)[0];
  expect_lanes(a, simd<T, N>(scalar), a * scalar, std::multiplies<>{}, "vector * scalar");
  expect_lanes(simd<T, N>(scalar), a, scalar - a, std::minus<>{}, "scalar - vector");
}

TYPED_TEST(simd_arithmetic, compound_assignment_converts_back_to_the_element_type) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = inputs<T, N>(7), b = inputs<T, N>(8);
  simd<T, N> sum = a;
  sum += b;
  const simd<T, N> expected = simd<T, N>(a + b);
  for (int i = 0; i < N; ++i) EXPECT_EQ(exact(sum[i]), exact(expected[i])) << i;
  if constexpr (std::is_integral_v<T>) {
    for (int i = 0; i < N; ++i) EXPECT_EQ(sum[i], T(a[i] + b[i])) << "wraps like a C++ conversion, lane " << i;
  }
}

// Operands read in place (contiguous views) or converted first (strided views, other element
// types) give the lanes of the same operation on plain vectors.
template <class Case>
class simd_floating_operands : public ::testing::Test {};
#define LANE_COUNTS(T) lanes<T, 3>, lanes<T, 16>, lanes<T, 40>, lanes<T, 256>
using floating_cases = ::testing::Types<LANE_COUNTS(half), LANE_COUNTS(bfloat16), LANE_COUNTS(float)>;
#undef LANE_COUNTS
TYPED_TEST_SUITE(simd_floating_operands, floating_cases);

TYPED_TEST(simd_floating_operands, views_and_other_element_types_as_operands) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  simd<T, 2 * N + 1> wide = inputs<T, 2 * N + 1>(11);
  const simd<T, N> low = wide.template select<N, 1>(1), high = wide.template select<N, 1>(N + 1);
  const simd<T, N> even = wide.template select<N, 2>(0);
  expect_lanes(low, high, wide.template select<N, 1>(1) + wide.template select<N, 1>(N + 1), std::plus<>{},
               "contiguous views");
  expect_lanes(even, high, wide.template select<N, 2>(0) * wide.template select<N, 1>(N + 1),
               std::multiplies<>{}, "strided and contiguous views");
  expect_lanes(low, even, low - wide.template select<N, 2>(0), std::minus<>{}, "vector and strided view");
  // Small integers convert exactly; 16-bit float operands of a float operation widen exactly.
  simd<std::uint8_t, N> bytes;
  for (int i = 0; i < N; ++i) bytes[i] = std::uint8_t(37 * i + 5);
  expect_lanes(low, simd<T, N>(bytes), low * bytes, std::multiplies<>{}, "vector and integer vector");
  if constexpr (!std::is_same_v<T, float>) {
    const simd<float, N> widened = high;
    expect_lanes(simd<float, N>(low), widened, low / widened, std::divides<>{}, "16-bit and float vector");
  }
}

TYPED_TEST(simd_floating_operands, scalar_operands_keep_their_sign_and_nan) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> ones(T(1.0f));
  const simd<T, N> negative_zero = ones * T(-0.0f);
  const simd<T, N> nan = T(std::numeric_limits<float>::quiet_NaN()) + ones;
  for (int i = 0; i < N; ++i) {
    EXPECT_TRUE(std::signbit(float(negative_zero[i])) && float(negative_zero[i]) == 0.0f) << i;
    EXPECT_TRUE(std::isnan(float(nan[i]))) << i;
  }
  if constexpr (std::is_same_v<T, float>) {
    // A quiet NaN operand passes its payload and sign to every lane.
    const std::uint32_t payload = 0xffc12345u;
    float scalar;
    std::memcpy(&scalar, &payload, sizeof scalar);
    const simd<float, N> carried = ones * scalar;
    for (int i = 0; i < N; ++i) {
      std::uint32_t bits;
      const float lane = carried[i];
      std::memcpy(&bits, &lane, sizeof bits);
      EXPECT_EQ(bits, payload) << i;
    }
  }
}

// Integer-only operators, per integer element type.
template <class Case>
class simd_integer : public ::testing::Test {};
#define LANE_COUNTS(T) lanes<T, 3>, lanes<T, 64>, lanes<T, 320>
using integer_cases = ::testing::Types<LANE_COUNTS(std::int8_t), LANE_COUNTS(std::uint8_t), LANE_COUNTS(std::int16_t),
                                       LANE_COUNTS(std::uint16_t), LANE_COUNTS(std::int32_t), LANE_COUNTS(std::uint32_t)>;
#undef LANE_COUNTS
TYPED_TEST_SUITE(simd_integer, integer_cases);

TYPED_TEST(simd_integer, bitwise_operators_shifts_and_remainder_follow_promoted_integers) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = inputs<T, N>(9);
  simd<T, N> b = inputs<T, N>(10);
  expect_lanes(a, b, a & b, std::bit_and<>{}, "&");
  expect_lanes(a, b, a | b, std::bit_or<>{}, "|");
  expect_lanes(a, b, a ^ b, std::bit_xor<>{}, "^");
  for (int i = 0; i < N; ++i)
    if (b[i] == 0 || (std::is_signed_v<T> && a[i] == std::numeric_limits<T>::min() && b[i] == T(-1))) b[i] = T(3);
  expect_lanes(a, b, a % b, std::modulus<>{}, "%");

  using Promoted = decltype(+T());
  const auto right = a >> 3;
  static_assert(std::is_same_v<typename decltype(right)::element_type, Promoted>);
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(right[i], Promoted(a[i]) >> 3) << i;  // arithmetic for signed, logical otherwise
    if constexpr (std::is_unsigned_v<Promoted>) {
      EXPECT_EQ((a << 5)[i], Promoted(a[i]) << 5) << i;
    }
    EXPECT_EQ((~a)[i], Promoted(~Promoted(a[i]))) << i;
  }
}

TEST(simd_integer_lanes, narrow_lane_arithmetic_wraps_when_stored_back) {
  // The nibble arithmetic of packed weight codes: bytes masked, shifted and offset in 8 bits.
  simd<std::uint8_t, 8> codes(0x0f, 0x21);  // 0x0f, 0x30, 0x51, ...
  simd<std::uint8_t, 8> high = codes >> 4;
  simd<std::uint8_t, 8> low = codes & 0x0f;
  low += 0xf8;  // subtracts 8 modulo 256
  const std::uint8_t expected_high[8] = {0x0, 0x3, 0x5, 0x7, 0x9, 0xb, 0xd, 0xf};
  const std::int8_t expected_low[8] = {7, -8, -7, -6, -5, -4, -3, -2};
  const simd<std::int8_t, 8> low_signed = low;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(high[i], expected_high[i]) << i;
    EXPECT_EQ(low_signed[i], expected_low[i]) << i;
  }
  const simd<int, 8> negated = -simd<std::uint8_t, 8>(3);
  EXPECT_EQ(negated[0], -3);
}

TEST(simd_float16_lanes, every_operation_rounds_to_sixteen_bits) {
  // (1 + 2^-10)^2 = 1 + 2^-9 + 2^-20 rounds to 1 + 2^-9 in binary16, so the difference is zero;
  // a fused or wider computation would keep 2^-20.
  const simd<half, 16> x(half(1.0f + 0x1p-10f));
  const simd<half, 16> y(half(1.0f + 0x1p-9f));
  const simd<half, 16> difference = x * x - y;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits_of(difference[i]), 0x0000) << i;

  // bfloat16: (1 + 2^-7)^2 = 1 + 2^-6 + 2^-14 rounds to 1 + 2^-6.
  const simd<bfloat16, 8> bx(bfloat16(1.0f + 0x1p-7f));
  const simd<bfloat16, 8> by(bfloat16(1.0f + 0x1p-6f));
  const simd<bfloat16, 8> bdifference = bx * bx - by;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(float(bdifference[i]), 0.0f) << i;

  // A float operand makes the lane compute in float: nothing is rounded to 16 bits.
  const simd<float, 16> wide = x * (1.0f + 0x1p-10f);
  EXPECT_EQ(wide[0], (1.0f + 0x1p-10f) * (1.0f + 0x1p-10f));
}

TEST(simd_float16_lanes, results_keep_binary16_edges) {
  const simd<half, 8> largest(half(65504.0f));
  const simd<half, 8> overflow = largest + half(16.0f);  // 65520: ties away from 65504 to infinity
  const simd<half, 8> stays = largest + half(8.0f);      // 65512 rounds back to 65504
  const simd<half, 8> tiny = simd<half, 8>(half(0x1p-14f)) * half(0.25f);  // 2^-16, subnormal
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bits_of(overflow[i]), 0x7c00) << i;
    EXPECT_EQ(bits_of(stays[i]), 0x7bff) << i;
    EXPECT_EQ(bits_of(tiny[i]), 0x0100) << i;
    EXPECT_EQ(bits_of((-tiny)[i]), 0x8100) << i;
  }
}

}  // namespace
