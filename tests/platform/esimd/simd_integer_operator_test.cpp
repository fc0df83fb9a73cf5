// Integer-only lane operators (bitwise, shifts, remainder) per integer element type, and narrow lanes
// wrapping when stored back.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "simd_lanes.hpp"

namespace {

using namespace esimd_test;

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

}  // namespace
