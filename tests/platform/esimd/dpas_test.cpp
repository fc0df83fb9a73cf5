// The matrix engine's dpas against a naive matrix product, for repeat counts 1 to 8,
// execution sizes 8 and 16, half and bfloat16 operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <random>
#include <sycl/ext/common/esimd.hpp>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::simd;
namespace xmx = sycl::ext::common::esimd::xmx;

template <class T, int R, int E>
struct dpas_case {
  using operand = T;
  static constexpr int repeat = R;
  static constexpr int execution_size = E;
};

#define REPEATS(T, E) \
  dpas_case<T, 1, E>, dpas_case<T, 2, E>, dpas_case<T, 3, E>, dpas_case<T, 4, E>, dpas_case<T, 5, E>, \
      dpas_case<T, 6, E>, dpas_case<T, 7, E>, dpas_case<T, 8, E>
using dpas_cases = ::testing::Types<REPEATS(half, 16), REPEATS(half, 8), REPEATS(bfloat16, 16), REPEATS(bfloat16, 8)>;
#undef REPEATS

// Row-major matrices of doubles, and their packing into the operand layouts.
template <class T, int R, int E>
struct operands {
  double a[R][16];
  double b[16][E];
  double c[R][E];

  simd<T, R * 16> a_rows() const {
    simd<T, R * 16> packed;
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 16; ++k) packed[16 * r + k] = T(float(a[r][k]));
    return packed;
  }
  // Dword p * E + j holds (2p, j) in its low half and (2p + 1, j) in its high half.
  simd<std::uint32_t, 8 * E> b_vnni() const {
    simd<std::uint32_t, 8 * E> packed;
    for (int p = 0; p < 8; ++p)
      for (int j = 0; j < E; ++j)
        packed[p * E + j] = std::uint32_t(bits_of(T(float(b[2 * p][j])))) |
                            (std::uint32_t(bits_of(T(float(b[2 * p + 1][j])))) << 16);
    return packed;
  }
  simd<float, R * E> c_rows() const {
    simd<float, R * E> packed;
    for (int r = 0; r < R; ++r)
      for (int j = 0; j < E; ++j) packed[r * E + j] = float(c[r][j]);
    return packed;
  }
  double product(int r, int j, bool accumulate) const {
    double sum = accumulate ? c[r][j] : 0.0;
    for (int k = 0; k < 16; ++k) sum += a[r][k] * b[k][j];
    return sum;
  }
};

// Values on a grid of quarter units from -8 to 8, so every product and every sum of 16 of them is
// exact in float whatever the order of addition.
template <class T, int R, int E>
operands<T, R, E> grid_operands(unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> quarter(-32, 32);
  operands<T, R, E> m;
  for (auto& row : m.a)
    for (double& v : row) v = quarter(engine) / 4.0;
  for (auto& row : m.b)
    for (double& v : row) v = quarter(engine) / 4.0;
  for (auto& row : m.c)
    for (double& v : row) v = quarter(engine) * 8.0;
  return m;
}

template <class Case>
class dpas_product : public ::testing::Test {};
TYPED_TEST_SUITE(dpas_product, dpas_cases);

TYPED_TEST(dpas_product, matches_the_naive_matrix_product) {
  using T = typename TypeParam::operand;
  constexpr int R = TypeParam::repeat, E = TypeParam::execution_size;
  const auto m = grid_operands<T, R, E>(R * 100 + E);
  const simd<T, 16 * E> b = m.b_vnni().template bit_cast_view<T>();
  const simd<float, R * E> result = xmx::dpas<8, R, float, float, T, T>(m.c_rows(), b, m.a_rows());
  const simd<float, R * E> without_accumulator = xmx::dpas<8, R, float, T, T>(b, m.a_rows());
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < E; ++j) {
      EXPECT_EQ(result[r * E + j], m.product(r, j, true)) << "row " << r << " column " << j;
      EXPECT_EQ(without_accumulator[r * E + j], m.product(r, j, false)) << "row " << r << " column " << j;
    }
}

TYPED_TEST(dpas_product, raw_dword_operands_with_stated_precision) {
  using T = typename TypeParam::operand;
  constexpr int R = TypeParam::repeat, E = TypeParam::execution_size;
  constexpr auto precision = std::is_same_v<T, half> ? xmx::dpas_argument_type::fp16 : xmx::dpas_argument_type::bf16;
  const auto m = grid_operands<T, R, E>(R * 7 + E);
  const simd<std::uint32_t, 8 * R> a_dwords = m.a_rows().template bit_cast_view<std::uint32_t>();
  const simd<float, R * E> result =
      xmx::dpas<8, R, float, float, std::uint32_t, std::uint32_t, precision, precision>(m.c_rows(), m.b_vnni(), a_dwords);
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < E; ++j) EXPECT_EQ(result[r * E + j], m.product(r, j, true)) << r << ", " << j;
}

TYPED_TEST(dpas_product, products_are_exact_and_summed_in_float) {
  // Operands with full 16-bit precision: their products need up to 22 bits, which a float keeps
  // and a 16-bit product would lose. Sums in float stay within a few float units of the exact sum.
  using T = typename TypeParam::operand;
  constexpr int R = TypeParam::repeat, E = TypeParam::execution_size;
  std::mt19937 engine(R + E);
  std::uniform_real_distribution<double> pick(0.5, 1.0);
  operands<T, R, E> m;
  auto representable = [](double v) { return double(float(T(float(v)))); };
  for (auto& row : m.a)
    for (double& v : row) v = representable(pick(engine));
  for (auto& row : m.b)
    for (double& v : row) v = representable(pick(engine));
  for (auto& row : m.c)
    for (double& v : row) v = 0.0;
  const simd<float, R * E> result =
      xmx::dpas<8, R, float, float, T, T>(m.c_rows(), simd<T, 16 * E>(m.b_vnni().template bit_cast_view<T>()), m.a_rows());
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < E; ++j) {
      const double exact_sum = m.product(r, j, false);  // at most 16, so a float unit is below 2^-19
      EXPECT_NEAR(result[r * E + j], exact_sum, 16 * std::ldexp(1.0, -20)) << r << ", " << j;
    }
}

TYPED_TEST(dpas_product, bit_equal_to_float_sums_in_increasing_k) {
  // Random bit patterns of the operand type (NaN and infinity excluded, subnormals and the largest
  // magnitudes kept, so sums overflow and products underflow), against a float loop that adds each
  // product to the running sum in increasing K.
  using T = typename TypeParam::operand;
  constexpr int R = TypeParam::repeat, E = TypeParam::execution_size;
  constexpr bool is_half = std::is_same_v<T, half>;
  std::mt19937 engine(R * 31 + E);
  auto random_value = [&] {
    for (;;) {
      const T value = T::from_bits(std::uint16_t(engine()));
      if (std::isfinite(float(value))) return value;
    }
  };
  simd<T, R * 16> a;
  simd<std::uint32_t, 8 * E> b;
  simd<float, R * E> c;
  for (int i = 0; i < R * 16; ++i) a[i] = random_value();
  for (int i = 0; i < 8 * E; ++i) b[i] = std::uint32_t(random_value().bits()) | std::uint32_t(random_value().bits()) << 16;
  for (int i = 0; i < R * E; ++i) c[i] = float(random_value()) * (is_half ? 1.0f : 1e-30f);
  constexpr auto precision = is_half ? xmx::dpas_argument_type::fp16 : xmx::dpas_argument_type::bf16;
  const simd<float, R * E> result =
      xmx::dpas<8, R, float, float, std::uint32_t, T, precision, precision>(c, b, a);
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < E; ++j) {
      float sum = c[r * E + j];
      for (int k = 0; k < 16; ++k) {
        const std::uint32_t pair = b[(k / 2) * E + j];
        const T b_value = T::from_bits(std::uint16_t(k % 2 ? pair >> 16 : pair));
        const float product = float(a[16 * r + k]) * float(b_value);
        sum = sum + product;
      }
      const float got = result[r * E + j];
      std::uint32_t got_bits, sum_bits;
      std::memcpy(&got_bits, &got, 4);
      std::memcpy(&sum_bits, &sum, 4);
      if (std::isnan(sum))
        EXPECT_TRUE(std::isnan(got)) << r << ", " << j;
      else
        EXPECT_EQ(got_bits, sum_bits) << r << ", " << j << ": " << got << " vs " << sum;
    }
}

TEST(dpas_chain, four_steps_cover_a_64_value_block) {
  // A block of 64 K-values is four dpas steps of 16, the accumulator carried through.
  constexpr int R = 8, E = 16;
  std::mt19937 engine(5);
  std::uniform_int_distribution<int> small(-8, 7);
  double x[R][64], w[64][E];
  for (auto& row : x)
    for (double& v : row) v = small(engine);
  for (auto& row : w)
    for (double& v : row) v = small(engine);
  simd<float, R * E> accumulator = 0.0f;
  for (int chunk = 0; chunk < 4; ++chunk) {
    simd<half, R * 16> a;
    simd<half, 16 * E> b;
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < 16; ++k) a[16 * r + k] = half(float(x[r][16 * chunk + k]));
    for (int p = 0; p < 8; ++p)
      for (int j = 0; j < E; ++j) {
        b[2 * (p * E + j)] = half(float(w[16 * chunk + 2 * p][j]));
        b[2 * (p * E + j) + 1] = half(float(w[16 * chunk + 2 * p + 1][j]));
      }
    accumulator = xmx::dpas<8, R, float, float, half, half>(accumulator, b, a);
  }
  for (int r = 0; r < R; ++r)
    for (int j = 0; j < E; ++j) {
      double expected = 0;
      for (int k = 0; k < 64; ++k) expected += x[r][k] * w[k][j];
      EXPECT_EQ(accumulator[r * E + j], expected) << r << ", " << j;
    }
}

}  // namespace
