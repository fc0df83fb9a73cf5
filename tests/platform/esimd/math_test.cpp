// Lane-wise math of float and half vectors against double-precision references.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <sycl/ext/common/esimd.hpp>

#include "reference.hpp"

namespace {

using namespace esimd_test;
namespace esimd = sycl::ext::common::esimd;
using esimd::simd;

// Runs each vector function on 40 evenly spaced inputs, as float and as half lanes, and compares
// the lanes with a scalar double function. A row of the parameter table carries both vector
// lambdas, the reference, the input range and the tolerance, and one parameterized body does the
// comparing. The separate tests at the end check NaN handling, integer lanes and half rounding on
// hand-picked values.
constexpr int lanes = 40;  // a vector body and a tail

struct math_case {
  const char* name;
  std::function<simd<float, lanes>(const simd<float, lanes>&)> on_float;
  std::function<simd<half, lanes>(const simd<half, lanes>&)> on_half;
  std::function<double(double)> reference;
  double low, high;  // input range
  // Applies to the float lanes only; half lanes are held to their own rounding unit.
  double float_tolerance;  // relative
};

class unary_math : public ::testing::TestWithParam<math_case> {};

TEST_P(unary_math, lanes_match_the_double_reference) {
  const math_case& c = GetParam();
  simd<float, lanes> x;
  simd<half, lanes> h;
  for (int i = 0; i < lanes; ++i) {
    // Both ends are hit: lane 0 gets low and lane 39 high, so -10 to 10 advances by 20/39, about
    // 0.51.
    x[i] = float(c.low + (c.high - c.low) * i / (lanes - 1));
    h[i] = half(x[i]);
  }
  const simd<float, lanes> y = c.on_float(x);
  const simd<half, lanes> hy = c.on_half(h);
  for (int i = 0; i < lanes; ++i) {
    const double expected = c.reference(x[i]);
    // The 1e-30 is far below the float spacing of these results, so a tolerance of 0 still demands
    // equality.
    EXPECT_NEAR(y[i], expected, c.float_tolerance * std::fabs(expected) + 1e-30) << c.name << " of " << x[i];
    // Half lanes: the float result rounded once to half, so within half a half-unit of the
    // exact value (plus the float error).
    const double exact_half = c.reference(float(h[i]));
    // Spacing of half values around the exact result: 1.5 has exponent 0 and gives 2^-10, while
    // results below 2^-14 clamp to the subnormal spacing 2^-24. Zero is replaced by 1e-30, which
    // clamps the same way.
    const double unit = std::ldexp(1.0, std::max(std::ilogb(exact_half == 0 ? 1e-30 : exact_half), -14) - 10);
    EXPECT_NEAR(float(hy[i]), exact_half, 0.5 * unit * (1 + 1e-3)) << c.name << " of half " << float(h[i]);
  }
}

// Expands to two lambdas with a comma between them, filling on_float and on_half of a row; the
// expression must call its argument x.
#define BOTH(expression) \
  [](const simd<float, lanes>& x) { return expression; }, [](const simd<half, lanes>& x) { return expression; }

// The ranges keep half results finite: exp2(15) is 32768 and 1000^1.5 about 31623, both below the
// largest half, 65504.
INSTANTIATE_TEST_SUITE_P(
    functions, unary_math,
    ::testing::Values(
        math_case{"exp2", BOTH(esimd::exp2(x)), [](double v) { return std::exp2(v); }, -20, 15, 2e-7},
        math_case{"exp", BOTH(esimd::exp(x)), [](double v) { return std::exp(v); }, -10, 10, 2e-7},
        math_case{"log", BOTH(esimd::log(x)), [](double v) { return std::log(v); }, 0.01, 1000, 2e-7},
        math_case{"sin", BOTH(esimd::sin(x)), [](double v) { return std::sin(v); }, -6, 6, 1e-6},
        math_case{"cos", BOTH(esimd::cos(x)), [](double v) { return std::cos(v); }, -6, 6, 1e-6},
        math_case{"sqrt", BOTH(esimd::sqrt(x)), [](double v) { return std::sqrt(v); }, 0, 60000, 1e-7},
        math_case{"rsqrt", BOTH(esimd::rsqrt(x)), [](double v) { return 1 / std::sqrt(v); }, 0.001, 60000, 2e-7},
        math_case{"inv", BOTH(esimd::inv(x)), [](double v) { return 1 / v; }, 0.1, 1000, 1e-7},
        math_case{"abs", BOTH(esimd::abs(x)), [](double v) { return std::fabs(v); }, -500, 500, 0},
        math_case{"division", BOTH(x / 3.0f), [](double v) { return v / 3.0; }, -500, 500, 1e-7},
        math_case{"pow", BOTH(esimd::pow(x, 1.5f)), [](double v) { return std::pow(v, 1.5); }, 0, 1000, 2e-7},
        math_case{"max", BOTH(esimd::max(x, 2.0f)), [](double v) { return std::fmax(v, 2.0); }, -10, 10, 0},
        math_case{"min", BOTH(esimd::min(x, 2.0f)), [](double v) { return std::fmin(v, 2.0); }, -10, 10, 0}),
    [](const auto& info) { return std::string(info.param.name); });
#undef BOTH

// Lane 0 compares two numbers, lane 1 has a NaN in a, lane 2 in b and lane 3 in both.
TEST(simd_math, max_and_min_take_the_number_beside_a_nan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  simd<float, 4> a(1.0f), b(2.0f);
  a[1] = nan;
  b[2] = nan;
  a[3] = nan;
  b[3] = nan;
  const simd<float, 4> larger = esimd::max(a, b), smaller = esimd::min(a, b);
  EXPECT_EQ(larger[0], 2.0f);
  EXPECT_EQ(larger[1], 2.0f);
  EXPECT_EQ(larger[2], 1.0f);
  EXPECT_TRUE(std::isnan(larger[3]));
  EXPECT_EQ(smaller[0], 1.0f);
  EXPECT_EQ(smaller[1], 2.0f);
  EXPECT_EQ(smaller[2], 1.0f);
}

TEST(simd_math, integer_abs_max_and_min) {
  const simd<int, 8> v(-4, 1);  // -4 .. 3
  // Capping at 2 and then lifting to -1 turns -4 .. 3 into -1, -1, -1, -1, 0, 1, 2, 2.
  const simd<int, 8> magnitude = esimd::abs(v), clamped = esimd::max(esimd::min(v, 2), -1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(magnitude[i], std::abs(i - 4)) << i;
    EXPECT_EQ(clamped[i], std::max(std::min(i - 4, 2), -1)) << i;
  }
}

TEST(simd_math, half_functions_round_once_from_float) {
  // exp2 of half lanes on the softmax path: results in the subnormal range are kept.
  simd<half, 8> x(half(-20.0f));
  const simd<half, 8> y = esimd::exp2(x);
  EXPECT_EQ(bits_of(y[0]), 0x0010);  // 2^-20 = 16 * 2^-24
  const simd<half, 8> root = esimd::sqrt(simd<half, 8>(half(2.0f)));
  EXPECT_EQ(bits_of(root[3]), binary16_bits(round_to_half(std::sqrt(2.0L))));
}

}  // namespace
