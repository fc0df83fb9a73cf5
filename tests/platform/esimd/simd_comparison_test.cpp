// Lane-wise comparisons of simd<T, N>: one mask lane per element, for every element type and a spread of
// lane counts; NaN lanes compare unordered.
#include <gtest/gtest.h>

#include <limits>
#include <sycl/ext/common/esimd.hpp>

#include "simd_lanes.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::simd_mask;

TYPED_TEST_SUITE(simd_arithmetic, all_cases);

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

}  // namespace
