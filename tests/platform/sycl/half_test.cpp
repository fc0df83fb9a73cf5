// binary16 and bfloat16 against a reference rounding written from the formats' definitions:
// scale to an integer count of the format's spacing, round that with nearbyint (ties to
// even), and rebuild the bits.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Rounds a finite or infinite double to a binary format with `mantissa_bits` stored bits and
// exponents from `min_exponent` (smallest normal) to `max_exponent`; NaN is handled apart.
uint16_t reference_round(double value, int mantissa_bits, int min_exponent, int max_exponent) {
  // Tells apart just the two formats used here, by their stored mantissa bits. Both add up to 15
  // bits below the sign, so the sign lands on bit 15 either way.
  const int exponent_bits = mantissa_bits == 10 ? 5 : 8;
  const uint16_t sign = std::signbit(value) ? uint16_t(1u << (mantissa_bits + exponent_bits)) : 0;
  // All exponent bits set over a zero mantissa: 0x7C00 for binary16, 0x7F80 for bfloat16.
  const uint16_t infinity = uint16_t(((1u << exponent_bits) - 1) << mantissa_bits);
  const double magnitude = std::fabs(value);
  if (std::isinf(magnitude)) return sign | infinity;
  // Zero has to leave here, since ilogb gives no usable exponent for it.
  if (magnitude == 0) return sign;
  int exponent = std::ilogb(magnitude);
  // Values below the smallest normal share its spacing, so clamping the exponent makes subnormals
  // count in the same fixed steps, 2^-24 for binary16.
  if (exponent < min_exponent) exponent = min_exponent;
  const double spacing = std::ldexp(1.0, exponent - mantissa_bits);
  // For 2049 in binary16 the exponent is 11 and the spacing 2, so the count is 1024.5 and rounds
  // to the even 1024. nearbyint follows the thread's rounding mode, so this function must be
  // called in the default mode.
  double count = std::nearbyint(magnitude / spacing);  // exact division by a power of two
  // 65520 counts 2047.5 steps of 32, which rounds to 2048; that becomes 1024 with exponent 16,
  // past the maximum of 15, and so infinity.
  if (count == std::ldexp(1.0, mantissa_bits + 1)) {  // rounded up into the next binade
    count /= 2;
    ++exponent;
  }
  if (exponent > max_exponent) return sign | infinity;
  // A count below 2^mantissa_bits can only come from the clamped exponent, so it is subnormal and
  // stores exponent 0. A subnormal that rounds up to exactly 2^mantissa_bits becomes the smallest
  // normal.
  const bool normal = count >= std::ldexp(1.0, mantissa_bits);
  // Masks off the leading 1 of a normal number, which the format leaves implicit.
  const uint32_t stored = uint32_t(count) & ((1u << mantissa_bits) - 1);
  // The smallest normal exponent is stored as 1. For 2049 this gives 11 + 14 + 1 = 26, and 26 <<
  // 10 is 0x6800.
  const uint32_t biased = normal ? uint32_t(exponent - min_exponent + 1) : 0;
  return uint16_t(sign | (biased << mantissa_bits) | stored);
}

uint16_t reference_half(double value) { return reference_round(value, 10, -14, 15); }
uint16_t reference_bfloat16(double value) { return reference_round(value, 7, -126, 127); }

// Decodes binary16 by hand, independently of the conversions under test. Every finite half fits a
// double exactly, so no rounding happens here.
double reference_half_value(uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const int mantissa = bits & 0x3FF;
  const double sign = (bits & 0x8000) ? -1.0 : 1.0;
  if (exponent == 0x1F)
    return mantissa ? std::numeric_limits<double>::quiet_NaN()
                    : sign * std::numeric_limits<double>::infinity();
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  // Puts the implicit bit back as 1024 and takes off the bias of 15 and the 10 mantissa bits
  // together: 0x3C00 has exponent 15 and gives 1024 * 2^-10 = 1.
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

// Tests compare bit patterns because floating-point equality treats -0 and 0 as equal and NaN as
// unequal to itself.
uint16_t bits_of(sycl::half h) { return h.bits(); }
uint16_t bits_of(sycl::ext::common::bfloat16 b) { return b.bits(); }

float float_of_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

struct conversion_case {
  const char* label;
  // The same expected bits serve the float and the double path, so a value must not land on a
  // different side of a rounding boundary once narrowed to float.
  double value;
  uint16_t half_bits;
};

void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.label; }

// The plain TESTs named HalfConversion form a separate suite, because gtest puts the instantiation
// prefix before this one: Values/HalfConversion.
class HalfConversion : public testing::TestWithParam<conversion_case> {};

TEST_P(HalfConversion, RoundsToNearestEven) {
  const conversion_case& c = GetParam();
  // Holds the reference itself to the table's fixed bits; the random tests further down lean on it
  // for values no table lists.
  EXPECT_EQ(reference_half(c.value), c.half_bits) << "reference";
  EXPECT_EQ(bits_of(sycl::half(float(c.value))), c.half_bits) << "from float";
  EXPECT_EQ(bits_of(sycl::half(c.value)), c.half_bits) << "from double";
  EXPECT_EQ(sycl::detail::half_bits_from_float_portable(float(c.value)), c.half_bits)
      << "portable";
}

// The smallest cases count steps of 2^-24: half a step ties to 0, three quarters rounds to 1, and
// two and a half ties to 2. Labels become test names, so they must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, HalfConversion,
    testing::Values(
        conversion_case{"largest_finite", 65504.0, 0x7BFF},
        conversion_case{"just_below_overflow", 65519.99, 0x7BFF},
        conversion_case{"halfway_to_overflow", 65520.0, 0x7C00},
        conversion_case{"negative_overflow", -70000.0, 0xFC00},
        conversion_case{"tie_2049_to_even", 2049.0, 0x6800},
        conversion_case{"tie_2051_to_even", 2051.0, 0x6802},
        conversion_case{"one_third", 1.0 / 3.0, 0x3555},
        conversion_case{"smallest_normal", 6.103515625e-05, 0x0400},
        conversion_case{"largest_subnormal", 6.097555160522461e-05, 0x03FF},
        conversion_case{"smallest_subnormal", 5.960464477539063e-08, 0x0001},
        conversion_case{"half_of_smallest_subnormal", 2.9802322387695312e-08, 0x0000},
        conversion_case{"above_half_of_smallest", 2.98023223876953125e-08 * 1.5, 0x0001},
        conversion_case{"subnormal_tie_to_even", 5.960464477539063e-08 * 2.5, 0x0002},
        conversion_case{"negative_zero", -0.0, 0x8000},
        conversion_case{"infinity", HUGE_VAL, 0x7C00}),
    [](const testing::TestParamInfo<conversion_case>& info) { return info.param.label; });

TEST(HalfConversion, NaNStaysNaN) {
  // 0x7F800001 has only its lowest payload bit set, which falls outside the 10 bits a half keeps;
  // cutting the payload off would leave a zero mantissa, which means infinity.
  for (uint32_t float_bits : {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu}) {
    const float nan = float_of_bits(float_bits);
    const sycl::half h(nan);
    EXPECT_EQ(bits_of(h) & 0x7C00, 0x7C00) << std::hex << float_bits;
    EXPECT_NE(bits_of(h) & 0x03FF, 0) << std::hex << float_bits;
    EXPECT_EQ(bits_of(h) >> 15, float_bits >> 31);
    EXPECT_TRUE(std::isnan(float(h)));
    // The double path is also held to the quiet bit, 0x0200, on top of the exponent bits.
    EXPECT_EQ(bits_of(sycl::half(double(nan))) & 0x7E00, 0x7E00);
    const uint16_t portable = sycl::detail::half_bits_from_float_portable(nan);
    EXPECT_TRUE(std::isnan(sycl::detail::float_from_half_bits_portable(portable)));
  }
  EXPECT_TRUE(std::isnan(float(sycl::half::from_bits(0x7C01))));
  EXPECT_TRUE(std::isnan(float(sycl::half(0.0f) / sycl::half(0.0f))));
}

// Widening is exact, so no rounding mode the thread has set changes it (rounding downward, a difference of equal
// values is -0: a portable form made of one must not hand that on).
class EveryHalfWidensExactly : public testing::TestWithParam<int> {};

TEST_P(EveryHalfWidensExactly, InTheRoundingMode) {
  const int saved = std::fegetround();
  std::fesetround(GetParam());
  // The counter is wider than 16 bits because a uint16_t would wrap before reaching 65536 and the
  // loop would not end.
  for (uint32_t bits = 0; bits < 65536; ++bits) {
    const double expected = reference_half_value(uint16_t(bits));
    const float widened = float(sycl::half::from_bits(uint16_t(bits)));
    const float portable = sycl::detail::float_from_half_bits_portable(uint16_t(bits));
    if (std::isnan(expected)) {
      ASSERT_TRUE(std::isnan(widened) && std::isnan(portable)) << bits;
      continue;
    }
    ASSERT_EQ(double(widened), expected) << bits;
    ASSERT_EQ(double(portable), expected) << bits;
    // The comparisons above accept 0 for -0, so the sign is checked on its own.
    ASSERT_EQ(std::signbit(widened), bool(bits & 0x8000)) << bits;
    ASSERT_EQ(std::signbit(portable), bool(bits & 0x8000)) << bits;
  }
  // The rounding mode belongs to the thread, and reference_round relies on the default one in
  // other tests.
  std::fesetround(saved);
}

INSTANTIATE_TEST_SUITE_P(HalfConversion, EveryHalfWidensExactly,
                         testing::Values(FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO),
                         [](const testing::TestParamInfo<int>& info) {
                           switch (info.param) {
                             case FE_UPWARD: return std::string("upward");
                             case FE_DOWNWARD: return std::string("downward");
                             case FE_TOWARDZERO: return std::string("toward_zero");
                             default: return std::string("to_nearest");
                           }
                         });

// Floats around every binade of the half range (and beyond), plus random bit patterns.
TEST(HalfConversion, FloatsRoundLikeTheReference) {
  // A fixed seed repeats the same sequence on every run, so a failing value can be reproduced.
  std::mt19937 random(7);
  // An ASSERT returns from the function it stands in, here the lambda, so a mismatch ends that
  // check and the loops carry on.
  auto check = [](float value) {
    const uint16_t expected = reference_half(value);
    ASSERT_EQ(bits_of(sycl::half(value)), expected) << value;
    ASSERT_EQ(sycl::detail::half_bits_from_float_portable(value), expected) << value;
  };
  // From below half the smallest subnormal (2^-25) to beyond the overflow threshold near 2^16, so
  // both ends of the range are crossed.
  for (int exponent = -27; exponent <= 17; ++exponent)
    for (uint32_t step = 0; step < (1u << 13); ++step) {
      // 8192 steps per binade put eight floats in each interval between neighbouring normal
      // halves, the midpoint included: step 4 at exponent 0 is 1 + 1/2048, a tie.
      const float value = std::ldexp(1.0f + step / 8192.0f, exponent);
      check(value);
      check(-value);
    }
  for (int i = 0; i < 2000000; ++i) {
    const float value = float_of_bits(uint32_t(random()));
    // reference_round has no NaN branch, so NaN patterns are left out.
    if (!std::isnan(value)) check(value);
  }
}

// Runs of values convert like one value at a time, whatever the run's length (the widest runs
// take one instruction per 8 or 16 values, the rest one at a time), NaN bit patterns included.
TEST(HalfConversion, RunsConvertLikeSingleValues) {
  std::vector<sycl::half> halves(65536 + 13);
  // The multiplier is odd, so the low 16 bits run through all 65536 patterns once in scattered
  // order before 13 of them repeat. The length is a multiple of neither 8 nor 16, which leaves a
  // tail.
  for (size_t i = 0; i < halves.size(); ++i) halves[i] = sycl::half::from_bits(uint16_t(i * 40503u));
  std::vector<float> widened(halves.size());
  sycl::detail::widen_halves(halves.data(), widened.data(), halves.size());
  for (size_t i = 0; i < halves.size(); ++i) {
    const float single = float(halves[i]);
    // Compares bytes, since a NaN would fail an ordinary equality even when the bits match.
    ASSERT_EQ(std::memcmp(&widened[i], &single, 4), 0) << i;
  }
  std::mt19937 random(11);
  std::vector<float> floats(100003);
  // Clearing bits 27 to 29 leaves biased exponents of 0 to 15 or 128 to 143: values that vanish in
  // binary16, or ones from 2 up to just under 2^17, some of which overflow. No NaN can arise, so
  // two are stored by hand below, along with the tie that rounds to infinity.
  for (float& value : floats) value = float_of_bits(uint32_t(random()) & 0xC7FFFFFFu);  // |value| < 2^17
  floats[0] = float_of_bits(0x7FC00001u);
  floats[1] = float_of_bits(0xFF800001u);
  floats[2] = 65520.0f;
  std::vector<sycl::half> narrowed(floats.size());
  sycl::detail::narrow_to_halves(floats.data(), narrowed.data(), floats.size());
  for (size_t i = 0; i < floats.size(); ++i) ASSERT_EQ(bits_of(narrowed[i]), bits_of(sycl::half(floats[i]))) << i;
}

// Conversions round to nearest even as a device's do, whatever rounding mode the thread has set.
TEST(HalfConversion, IgnoresTheRoundingMode) {
  const float tie = 1.0f + 1.0f / 2048;  // halfway between 1 and the next half
  const float above = 1.0f + 3.0f / 4096;  // three quarters of a step above 1
  const int saved = std::fegetround();
  // Each mode pulls away from the right answer: upward would take the tie to 0x3C01, and downward
  // would take the value above it to 0x3C00.
  std::fesetround(FE_UPWARD);
  const uint16_t tie_bits = bits_of(sycl::half(tie));
  std::fesetround(FE_DOWNWARD);
  const uint16_t above_bits = bits_of(sycl::half(above));
  std::vector<sycl::half> run(16);
  std::vector<float> ties(16, tie);
  sycl::detail::narrow_to_halves(ties.data(), run.data(), run.size());
  // Restored before the expectations, so they run in the caller's mode.
  std::fesetround(saved);
  EXPECT_EQ(tie_bits, 0x3C00);
  EXPECT_EQ(above_bits, 0x3C01);
  for (const sycl::half& h : run) EXPECT_EQ(bits_of(h), 0x3C00);
}

// Each operation on two halves rounds once: the double result of + - * is exact and of / is
// rounded finely enough that rounding it again to binary16 gives the correct result.
TEST(HalfArithmetic, EachOperationRoundsOnce) {
  EXPECT_EQ(bits_of(sycl::half(2048.0f) + sycl::half(1.0f)), 0x6800);  // 2049 ties to 2048
  EXPECT_EQ(bits_of(sycl::half(2048.0f) + sycl::half(3.0f)), 0x6802);  // 2051 ties to 2052
  // 65504 is the largest finite half and the spacing there is 32: adding 16 reaches the midpoint
  // and overflows, while adding 8 falls back to 65504.
  EXPECT_EQ(bits_of(sycl::half(65504.0f) + sycl::half(16.0f)), 0x7C00);
  EXPECT_EQ(bits_of(sycl::half(65504.0f) + sycl::half(8.0f)), 0x7BFF);
  // Half a subnormal step ties to 0, and one and a half steps tie to 2.
  EXPECT_EQ(bits_of(sycl::half::from_bits(0x0001) * sycl::half(0.5f)), 0x0000);
  EXPECT_EQ(bits_of(sycl::half::from_bits(0x0003) * sycl::half(0.5f)), 0x0002);
  sycl::half accumulated(0.0f);
  // The sum sticks at 2048, because 2049 ties back to it every time. An accumulator kept in a
  // wider type would reach 4096.
  for (int i = 0; i < 4096; ++i) accumulated += sycl::half(1.0f);
  EXPECT_EQ(float(accumulated), 2048.0f);  // every step rounds to binary16

  std::mt19937 random(11);
  for (int i = 0; i < 400000; ++i) {
    const sycl::half a = sycl::half::from_bits(uint16_t(random()));
    const sycl::half b = sycl::half::from_bits(uint16_t(random()));
    const double x = reference_half_value(bits_of(a)), y = reference_half_value(bits_of(b));
    // Drops NaN operands only. Infinities and zeros stay, so inf - inf, 0 * inf and 0 / 0 can
    // still give a NaN, which is handled in the loop below.
    if (std::isnan(x) || std::isnan(y)) continue;
    const struct {
      double exact;
      sycl::half computed;
    } results[] = {{x + y, a + b}, {x - y, a - b}, {x * y, a * b}, {x / y, a / b}};
    for (const auto& r : results) {
      if (std::isnan(r.exact)) {
        ASSERT_TRUE(std::isnan(float(r.computed)));
        continue;
      }
      // Comparing bits also checks the sign of a zero result.
      ASSERT_EQ(bits_of(r.computed), reference_half(r.exact))
          << x << " and " << y << " gave " << float(r.computed);
    }
  }
}

TEST(HalfArithmetic, MixedOperandsFollowTheWiderType) {
  const sycl::half h(1.5f);
  // An integer operand keeps the result in half, while float and double operands widen it.
  static_assert(std::is_same_v<decltype(h + h), sycl::half>);
  static_assert(std::is_same_v<decltype(h * 2), sycl::half>);
  static_assert(std::is_same_v<decltype(h + 1.0f), float>);
  static_assert(std::is_same_v<decltype(2.0 * h), double>);
  // The sum keeps float precision; rounded to half it would not equal the float expression.
  EXPECT_EQ(h + 1.0f / 3.0f, 1.5f + 1.0f / 3.0f);
  EXPECT_EQ(bits_of(-h), 0xBE00);
  EXPECT_TRUE(h > 1 && h == 1.5 && h != sycl::half(1.0f));
}

TEST(HalfMath, FusedMultiplyAddRoundsOnce) {
  std::mt19937 random(5);
  for (int i = 0; i < 300000; ++i) {
    // Clearing the sign bit keeps a non-negative; b still gives products of both signs.
    const sycl::half a = sycl::half::from_bits(uint16_t(random() & 0x7FFF));
    const sycl::half b = sycl::half::from_bits(uint16_t(random()));
    const sycl::half c = sycl::half::from_bits(uint16_t(random()));
    const double x = reference_half_value(bits_of(a)), y = reference_half_value(bits_of(b)),
                 z = reference_half_value(bits_of(c));
    if (std::isnan(x) || std::isnan(y) || std::isnan(z) || std::isinf(x) || std::isinf(y) ||
        std::isinf(z))
      continue;
    // x·y + z in long double (64-bit significand) is exact unless the terms are far apart,
    // where either term alone decides the binary16 result.
    const long double exact = (long double)x * y + z;
    ASSERT_EQ(bits_of(sycl::fma(a, b, c)), reference_half(double(exact)))
        << x << " * " << y << " + " << z;
  }
  // (1 + 2^-10) × 1.5 lies exactly halfway between 1537/1024 and 1538/1024; a tiny negative
  // addend puts the exact result below the midpoint. Rounding the product first would not.
  const sycl::half below_tie = sycl::fma(sycl::half(1025.0f / 1024.0f), sycl::half(1.5f),
                                         -sycl::half::from_bits(0x0001));
  // Rounding the product first would pick the even 1538, and taking away 2^-24 would then be lost
  // in the second rounding, giving 1538/1024.
  EXPECT_EQ(float(below_tie), 1537.0f / 1024.0f);
}

struct bfloat16_case {
  const char* label;
  // Stored as float bits so that a case can sit exactly on a tie or one unit above it, as
  // 0x3F808000 and 0x3F808001 do.
  uint32_t float_bits;
  uint16_t bfloat16_bits;
};

void PrintTo(const bfloat16_case& c, std::ostream* os) { *os << c.label; }

class Bfloat16Conversion : public testing::TestWithParam<bfloat16_case> {};

TEST_P(Bfloat16Conversion, RoundsToNearestEven) {
  const bfloat16_case& c = GetParam();
  const float value = float_of_bits(c.float_bits);
  EXPECT_EQ(bits_of(sycl::ext::common::bfloat16(value)), c.bfloat16_bits);
  // Widening a float to double is exact, so both constructors must give the same bits.
  EXPECT_EQ(bits_of(sycl::ext::common::bfloat16(double(value))), c.bfloat16_bits);
  EXPECT_EQ(reference_bfloat16(value), c.bfloat16_bits);
}

// A bfloat16 is the upper half of a float, rounded by the lower half, where 0x8000 is the tie:
// 0x3F808000 stays at the even 0x3F80 and 0x3F818000 goes up to the even 0x3F82. In 0x7F7FFFFF the
// carry runs into the exponent and gives infinity.
INSTANTIATE_TEST_SUITE_P(
    Values, Bfloat16Conversion,
    testing::Values(bfloat16_case{"one", 0x3F800000, 0x3F80},
                    bfloat16_case{"tie_down_to_even", 0x3F808000, 0x3F80},
                    bfloat16_case{"tie_up_to_even", 0x3F818000, 0x3F82},
                    bfloat16_case{"above_tie", 0x3F808001, 0x3F81},
                    bfloat16_case{"largest_finite_rounds_to_infinity", 0x7F7FFFFF, 0x7F80},
                    bfloat16_case{"largest_finite_kept", 0x7F7F0000, 0x7F7F},
                    bfloat16_case{"subnormal", 0x00012345, 0x0001},
                    bfloat16_case{"negative", 0xC0490FDB, 0xC049},
                    bfloat16_case{"infinity", 0xFF800000, 0xFF80}),
    [](const testing::TestParamInfo<bfloat16_case>& info) { return info.param.label; });

TEST(Bfloat16Conversion, NaNStaysQuietNaN) {
  // Keeping just the upper half of 0x7F800001 would give infinity, and rounding 0x7FFFFFFF up
  // would carry into the sign and give -0, so NaN needs its own handling.
  for (uint32_t float_bits : {0x7FC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu}) {
    const sycl::ext::common::bfloat16 b(float_of_bits(float_bits));
    EXPECT_TRUE(std::isnan(float(b))) << std::hex << float_bits;
    EXPECT_EQ(bits_of(b) & 0x7FC0, 0x7FC0) << std::hex << float_bits;  // quiet
    EXPECT_EQ(bits_of(b) >> 15, float_bits >> 31);
  }
}

TEST(Bfloat16Conversion, RandomFloatsRoundLikeTheReference) {
  std::mt19937 random(3);
  for (int i = 0; i < 2000000; ++i) {
    const float value = float_of_bits(uint32_t(random()));
    if (std::isnan(value)) continue;
    ASSERT_EQ(bits_of(sycl::ext::common::bfloat16(value)), reference_bfloat16(value)) << value;
  }
}

TEST(HalfMath, BuiltinsRoundTheirFloatResult) {
  const sycl::half x(0.75f);
  // The expected bits come from the float result rounded once to half, so the builtin has to match
  // the host's float function to within that rounding.
  EXPECT_EQ(bits_of(sycl::exp(x)), reference_half(std::exp(0.75f)));
  EXPECT_EQ(bits_of(sycl::native::exp(x)), reference_half(std::exp(0.75f)));
  EXPECT_EQ(bits_of(sycl::rsqrt(x)), reference_half(1.0f / std::sqrt(0.75f)));
  // A NaN operand counts as missing, so fmax returns the other one.
  EXPECT_EQ(bits_of(sycl::fmax(x, sycl::half(std::nanf("")))), bits_of(x));
  EXPECT_EQ(sycl::pown(2.0f, 10), 1024.0f);
  EXPECT_EQ(sycl::rsqrt(4.0), 0.5);
  // 0.1f lies slightly above 0.1, so the fused result is a small positive number; rounding the
  // product first would give exactly 1 and then 0.
  EXPECT_EQ(sycl::fma(0.1f, 10.0f, -1.0f), std::fma(0.1f, 10.0f, -1.0f));
}

}  // namespace
