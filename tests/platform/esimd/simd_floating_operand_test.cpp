// Floating lanes: views and other element types as operands, scalar operands' sign and NaN, and the 16-bit
// types rounding every operation and keeping binary16's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "simd_lanes.hpp"

namespace {

using namespace esimd_test;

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
