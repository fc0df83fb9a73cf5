// Lane-wise arithmetic operators of simd<T, N> against scalar references, for every element type and a
// spread of lane counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "simd_lanes.hpp"

namespace {

using namespace esimd_test;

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

}  // namespace
