// Scalar operands of the lane operators, broadcast to every lane, and compound assignment, which converts the
// result back to the element type; for every element type and a spread of lane counts.
#include <gtest/gtest.h>

#include <functional>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "simd_lanes.hpp"

namespace {

using namespace esimd_test;

TYPED_TEST_SUITE(simd_arithmetic, all_cases);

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

}  // namespace
