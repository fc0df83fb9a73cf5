// Lane conversions between element types: exact widening, one rounding to nearest even when
// narrowing to a 16-bit float, C++ conversions otherwise; binary16 and bfloat16 edge values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sycl/ext/common/esimd.hpp>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::convert;
using sycl::ext::common::esimd::simd;

// Copying the bytes keeps the exact encoding, which the NaN payloads below depend on. A cast would
// convert the number instead, turning 0x7f800001 into a float near 2139095041.
float float_from_bits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

// Converts every test value in lanes of several widths, so that both the vector body and the
// tail of a conversion loop are exercised.
template <class To, class From, int N>
simd<To, N> converted(const From (&values)[N]) {
  // N is deduced from the array, so the caller's array length decides how many lanes are
  // converted.
  simd<From, N> source;
  for (int i = 0; i < N; ++i) source[i] = values[i];
  return convert<To>(source);
}

// Shared by the binary16 and the bfloat16 suites. `bits` is the expected 16-bit pattern in
// whichever format the suite converts to, and `name` becomes the test's name suffix, so it must be
// unique within a suite and a valid identifier part.
struct binary16_case {
  const char* name;
  float value;
  std::uint16_t bits;
};

class float_to_half : public ::testing::TestWithParam<binary16_case> {};

TEST_P(float_to_half, rounds_to_nearest_even_with_overflow_and_subnormals) {
  const binary16_case c = GetParam();
  float values[13];
  // All lanes hold the same input, so a lane that differs from the others points at the code path
  // that handled it.
  for (float& v : values) v = c.value;
  const simd<half, 13> narrow = converted<half>(values);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(bits_of(narrow[i]), c.bits) << c.name << " lane " << i;
  // The same floats go to bfloat16, and the last lane is compared with the scalar reference.
  // Inputs that overflow binary16 stay finite here: 65520 is 255.9375 units of 256, which rounds
  // to 256 units, or 65536.
  const simd<bfloat16, 13> through_double = converted<bfloat16>(values);  // also a vector path
  EXPECT_EQ(float(through_double[12]), float(round_to_bfloat16(c.value))) << c.name;
}

// The patterns follow from the spacing of binary16. Near 65504 it is 32, so 65520 is the midpoint
// to 65536 and goes to infinity. Just above 1 it is 2^-10: 1 + 2^-11 is 1024.5 units and goes to
// the even 1024 (0x3c00), while 1 + 3 * 2^-11 is 1025.5 units and goes to 1026 (0x3c02).
// Subnormals are multiples of 2^-24, so 3 * 2^-25 is 1.5 units and becomes 2.
INSTANTIATE_TEST_SUITE_P(
    edges, float_to_half,
    ::testing::Values(binary16_case{"largest", 65504.0f, 0x7bff}, binary16_case{"just_below_tie", 65519.99f, 0x7bff},
                      binary16_case{"tie_to_infinity", 65520.0f, 0x7c00},
                      binary16_case{"negative_overflow", -70000.0f, 0xfc00},
                      binary16_case{"smallest_normal", 0x1p-14f, 0x0400},
                      binary16_case{"largest_subnormal", 0x3ffp-24f, 0x03ff},
                      binary16_case{"smallest_subnormal", 0x1p-24f, 0x0001},
                      binary16_case{"half_of_smallest_ties_to_zero", 0x1p-25f, 0x0000},
                      binary16_case{"three_halves_of_smallest_ties_up", 0x3p-25f, 0x0002},
                      binary16_case{"above_half_of_smallest", 0x1.000002p-25f, 0x0001},
                      binary16_case{"negative_zero", -0.0f, 0x8000},
                      binary16_case{"tie_to_even_down", 1.0f + 0x1p-11f, 0x3c00},
                      binary16_case{"tie_to_even_up", 1.0f + 0x3p-11f, 0x3c02},
                      binary16_case{"infinity", std::numeric_limits<float>::infinity(), 0x7c00}),
    [](const auto& info) { return std::string(info.param.name); });

// Every lane of vectors of several lengths (whole registers of each width and a partial one).
template <int N>
void expect_bfloat16_bits(const binary16_case& c) {
  float values[N];
  for (float& v : values) v = c.value;
  const simd<bfloat16, N> narrow = converted<bfloat16>(values);
  // Comparing bits rather than values also checks the sign of zero, since -0.0f == 0.0f would hold
  // either way.
  for (int i = 0; i < N; ++i) EXPECT_EQ(bits_of(narrow[i]), c.bits) << c.name << " lane " << i << " of " << N;
}

class float_to_bfloat16 : public ::testing::TestWithParam<binary16_case> {};

TEST_P(float_to_bfloat16, rounds_to_nearest_even_with_overflow_and_subnormals) {
  expect_bfloat16_bits<4>(GetParam());
  expect_bfloat16_bits<8>(GetParam());
  expect_bfloat16_bits<16>(GetParam());
  expect_bfloat16_bits<21>(GetParam());
}

// A bfloat16 has the layout of a float's upper 16 bits, so the lower half of the float decides the
// rounding, with 0x8000 as the tie. 0x7f7f7fff lies just below the tie and stays 0x7f7f.
// 0x7f7fffff rounds up, and the carry runs into the exponent to give 0x7f80, infinity. 0x00008000
// ties to the even 0, and 0x00018000 ties between 1 and 2 and goes to 2.
INSTANTIATE_TEST_SUITE_P(
    edges, float_to_bfloat16,
    ::testing::Values(binary16_case{"tie_to_even_down", 1.0f + 0x1p-8f, 0x3f80},
                      binary16_case{"tie_to_even_up", 1.0f + 0x3p-8f, 0x3f82},
                      binary16_case{"above_tie", 1.0f + 0x1p-8f + 0x1p-23f, 0x3f81},
                      binary16_case{"below_tie", 1.0f + 0x1p-8f - 0x1p-23f, 0x3f80},
                      binary16_case{"negative_tie_to_even_up", -(1.0f + 0x3p-8f), 0xbf82},
                      binary16_case{"largest_below_overflow", float_from_bits(0x7f7f7fffu), 0x7f7f},
                      binary16_case{"largest_float_overflows", float_from_bits(0x7f7fffffu), 0x7f80},
                      binary16_case{"subnormal_tie_to_zero", float_from_bits(0x00008000u), 0x0000},
                      binary16_case{"subnormal_tie_up", float_from_bits(0x00018000u), 0x0002},
                      binary16_case{"negative_zero", -0.0f, 0x8000},
                      binary16_case{"negative_infinity", -std::numeric_limits<float>::infinity(), 0xff80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(simd_conversion, nan_stays_nan_in_sixteen_bit_lanes) {
  // A signalling NaN whose payload lies only in the low mantissa bits: plain truncation to 16
  // bits would turn it into an infinity.
  const float nans[9] = {std::numeric_limits<float>::quiet_NaN(), float_from_bits(0x7f800001u),
                         float_from_bits(0xff800001u), float_from_bits(0x7fc00000u),
                         float_from_bits(0x7f800fffu), std::numeric_limits<float>::quiet_NaN(),
                         float_from_bits(0x7fffffffu), float_from_bits(0xffc00001u),
                         float_from_bits(0x7f801000u)};
  const simd<half, 9> h = converted<half>(nans);
  // Rounding has to leave NaNs out: adding half a unit, 0x8000, to 0x7fffffff would carry into the
  // sign bit and leave 0x8000, a negative zero.
  const simd<bfloat16, 9> b = converted<bfloat16>(nans);
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(std::isnan(float(h[i]))) << "half lane " << i;
    EXPECT_TRUE(std::isnan(float(b[i]))) << "bfloat16 lane " << i;
    // Lanes 2 and 7 are the inputs with the sign bit set, 0xff800001 and 0xffc00001. Changing the
    // array means updating these indices.
    EXPECT_EQ(bits_of(b[i]) & 0x8000, (i == 2 || i == 7) ? 0x8000 : 0) << "sign of lane " << i;
  }
  const simd<float, 9> widened = convert<float>(b);
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(std::isnan(widened[i])) << i;
}

TEST(simd_conversion, sixteen_bit_floats_widen_exactly) {
  // Every binary16 and every bfloat16 pattern.
  simd<std::uint16_t, 512> patterns;
  // The counter is wider than the patterns because a 16-bit one would wrap to 0 before reaching
  // 65536 and the loop would not end. The 128 batches of 512 cover each pattern once.
  for (std::uint32_t start = 0; start < 65536; start += 512) {
    for (int i = 0; i < 512; ++i) patterns[i] = std::uint16_t(start + i);
    // The same 16 bits are read once as binary16 and once as bfloat16.
    simd<half, 512> h = patterns.bit_cast_view<half>();
    simd<bfloat16, 512> b = patterns.bit_cast_view<bfloat16>();
    const simd<float, 512> from_half = h, from_bfloat16 = b;
    for (int i = 0; i < 512; ++i) {
      const std::uint16_t bits = std::uint16_t(start + i);
      const int exponent = (bits >> 10) & 0x1f, mantissa = bits & 0x3ff;
      // Decodes binary16 by its fields. Exponent 0 means mantissa * 2^-24, and the normal case
      // restores the hidden bit as 1024: 0x7bff has exponent 30 and mantissa 1023, so it is 2047 *
      // 2^5 = 65504.
      long double expected = exponent == 0    ? std::ldexp((long double)mantissa, -24)
                             : exponent == 31 ? (mantissa ? NAN : INFINITY)
                                              : std::ldexp(1024.0L + mantissa, exponent - 25);
      if (bits & 0x8000) expected = -expected;
      // NaN compares unequal to itself, so these patterns are checked through their bits.
      if (std::isnan(expected)) {
        // A NaN keeps its sign and payload and comes out quiet, signalling ones included.
        const float scalar = float(half::from_bits(bits)), lane = from_half[i];
        std::uint32_t scalar_bits, lane_bits;
        std::memcpy(&scalar_bits, &scalar, 4);
        std::memcpy(&lane_bits, &lane, 4);
        // The sign moves from bit 15 to bit 31 and the 10-bit mantissa to the top of the 23-bit
        // one, while 0x7fc00000 supplies the exponent and the quiet bit. For example, 0x7c01
        // becomes 0x7fc02000.
        const std::uint32_t quiet =
            (std::uint32_t(bits & 0x8000) << 16) | 0x7fc00000u | (std::uint32_t(mantissa) << 13);
        EXPECT_EQ(lane_bits, quiet) << bits;
        EXPECT_EQ(scalar_bits, quiet) << bits;
      } else
        EXPECT_EQ((long double)from_half[i], expected) << bits;
      const float bfloat16_value = from_bfloat16[i];
      std::uint32_t widened;
      std::memcpy(&widened, &bfloat16_value, 4);
      // Widening bfloat16 only appends 16 zero bits, so one comparison serves zeros, infinities
      // and NaNs. Unlike the binary16 case, a signalling pattern is expected unchanged: 0x7f81
      // gives 0x7f810000.
      EXPECT_EQ(widened, std::uint32_t(bits) << 16) << bits;
    }
  }
}

// Conversions whose exact source values need one careful rounding: through float they would
// round twice.
TEST(simd_conversion, integers_and_doubles_round_once_to_sixteen_bits) {
  // At 2^24 bfloat16 steps by 2^17, so the first value is one above a midpoint and must round up;
  // float cannot hold that last 1 and would leave a tie. 65519 and 65520 lie on either side of
  // binary16's overflow threshold.
  const std::int32_t wide_integers[5] = {(1 << 24) + (1 << 16) + 1, -((1 << 24) + (1 << 16) + 1), 65519, 65520,
                                         -2147483647 - 1};
  const simd<bfloat16, 5> b = converted<bfloat16>(wide_integers);
  const simd<half, 5> h = converted<half>(wide_integers);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((long double)float(b[i]), round_to_bfloat16(wide_integers[i])) << i;
    EXPECT_EQ(bits_of(h[i]), binary16_bits(round_to_half(wide_integers[i]))) << i;
  }
  EXPECT_EQ(float(b[0]), float((1 << 24) + (1 << 17)));  // not the tie-to-even 2^24

  // The first value is one above the midpoint between 2^40 and 2^40 + 2^33, so it rounds up. The
  // second, 2^64 - 1, rounds up to 2^64.
  const std::uint64_t huge[2] = {(std::uint64_t(1) << 40) + (std::uint64_t(1) << 32) + 1, ~std::uint64_t(0)};
  const simd<bfloat16, 2> bh = converted<bfloat16>(huge);
  EXPECT_EQ((long double)float(bh[0]), round_to_bfloat16((long double)huge[0]));
  EXPECT_EQ((long double)float(bh[1]), round_to_bfloat16((long double)huge[1]));
  // 64-bit integers just off bfloat16 midpoints, which a double would round onto them: the lane and the
  // scalar conversion both round once.
  const std::int64_t near_midpoints[4] = {0x20200000000001, 0x205FFFFFFFFFFF, -0x20200000000001, 0x20A00000000001};
  // At 2^53 bfloat16 steps by 2^46. 0x205FFFFFFFFFFF is just under 129.5 steps and rounds to 129,
  // but a double would first make it exactly 129.5, which ties to 130.
  const simd<bfloat16, 4> bm = converted<bfloat16>(near_midpoints);
  for (int i = 0; i < 4; ++i) {
    const long double expected = round_to_bfloat16((long double)near_midpoints[i]);
    EXPECT_EQ((long double)float(bm[i]), expected) << i;
    EXPECT_EQ((long double)float(bfloat16(near_midpoints[i])), expected) << i;
    // The unsigned magnitude tests the scalar conversion from std::uint64_t as well as the signed
    // one.
    const std::uint64_t magnitude = std::uint64_t(near_midpoints[i] < 0 ? -near_midpoints[i] : near_midpoints[i]);
    EXPECT_EQ((long double)float(bfloat16(magnitude)), round_to_bfloat16((long double)magnitude)) << i;
  }

  // Each value sits just off a midpoint by less than a float can show. 65519.999999 must become
  // 65504, yet as a float it would be 65520 and overflow to infinity.
  const double doubles[3] = {1.0 + 0x1p-11 + 0x1p-40, 65519.999999, -(1.0 + 0x1p-8 + 0x1p-50)};
  const simd<half, 3> hd = converted<half>(doubles);
  const simd<bfloat16, 3> bd = converted<bfloat16>(doubles);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((long double)float(hd[i]), round_to_half(doubles[i])) << i;
    EXPECT_EQ((long double)float(bd[i]), round_to_bfloat16(doubles[i])) << i;
  }
}

// Every pair of element types, lane by lane against the scalar definition of the conversion.
template <class To, class From>
void expect_conversion_of(const char* name) {
  constexpr int N = 37;
  // The fixed seed gives each target type the same inputs for a given source type, so failures
  // repeat and can be compared across targets.
  value_source<From> source(11);
  From values[N];
  for (From& v : values) v = source.next();
  const simd<To, N> result = converted<To>(values);
  for (int i = 0; i < N; ++i) {
    const long double exact_value = exact(values[i]);
    if constexpr (std::is_same_v<To, half>) {
      EXPECT_EQ(exact(result[i]), round_to_half(exact_value)) << name << " lane " << i;
    } else if constexpr (std::is_same_v<To, bfloat16>) {
      EXPECT_EQ(exact(result[i]), round_to_bfloat16(exact_value)) << name << " lane " << i;
    } else if constexpr (std::is_integral_v<To> && !std::is_integral_v<From>) {
      // Towards zero, for values the target can hold.
      const long double truncated = std::trunc(exact_value);
      // C++ leaves a float-to-integer conversion undefined when the truncated value does not fit,
      // so those lanes are skipped: -42.7 is checked for std::int8_t but not for std::uint8_t.
      // Values between -1 and 0 truncate to zero and are checked for unsigned targets too.
      if (truncated >= std::numeric_limits<To>::min() && truncated <= std::numeric_limits<To>::max()) {
        EXPECT_EQ((long double)result[i], truncated) << name << " lane " << i;
      }
    } else {
      // Reached for float targets and for integer to integer, where static_cast sets the result:
      // 300 as std::uint8_t is 44.
      EXPECT_EQ(result[i], static_cast<To>(values[i])) << name << " lane " << i;
    }
  }
}

// Runs one source type against nine targets, its own type included. The label names only the
// source.
template <class From>
void expect_conversions_from(const char* name) {
  expect_conversion_of<half, From>(name);
  expect_conversion_of<bfloat16, From>(name);
  expect_conversion_of<float, From>(name);
  expect_conversion_of<std::int8_t, From>(name);
  expect_conversion_of<std::uint8_t, From>(name);
  expect_conversion_of<std::int16_t, From>(name);
  expect_conversion_of<std::uint16_t, From>(name);
  expect_conversion_of<std::int32_t, From>(name);
  expect_conversion_of<std::uint32_t, From>(name);
}

TEST(simd_conversion, every_pair_of_element_types_converts_lane_by_lane) {
  expect_conversions_from<half>("from half");
  expect_conversions_from<bfloat16>("from bfloat16");
  expect_conversions_from<float>("from float");
  expect_conversions_from<std::int8_t>("from int8");
  expect_conversions_from<std::uint8_t>("from uint8");
  expect_conversions_from<std::int16_t>("from int16");
  expect_conversions_from<std::uint16_t>("from uint16");
  expect_conversions_from<std::int32_t>("from int32");
  expect_conversions_from<std::uint32_t>("from uint32");
}

}  // namespace
