// sycl::native::rsqrt against 1 / sqrt in double rounded once per step, and aligned_vector's
// loads and stores: whole vectors at aligned addresses, refusals at misaligned ones.
#include <gtest/gtest.h>
#include <sycl/ext/common/aligned_vector.hpp>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using sycl::ext::common::aligned_vector;

// Shared by the float, double and half tests, and chosen values reach the ends of half: 65504 is
// its largest finite value, 1e30 becomes infinity, 1e-8 becomes zero and 6e-8 its smallest
// subnormal, 2^-24.
const double inputs[] = {1.0, 4.0, 2.0, 0.5, 3.0, 1e-8, 1e-5, 7.25, 65504.0, 1e30, 6e-8};

TEST(native_rsqrt, float_is_the_rounded_quotient_of_the_rounded_root) {
  for (double x : inputs) {
    const float value = static_cast<float>(x);
    const float root = static_cast<float>(std::sqrt(double(value)));  // sqrt is correctly rounded
    // The root is rounded to float before the division, so there are two roundings, and equality
    // is exact. Dividing in double and then rounding gives the same float as a float division.
    EXPECT_EQ(sycl::native::rsqrt(value), static_cast<float>(1.0 / double(root))) << x;
  }
  EXPECT_EQ(sycl::native::rsqrt(4.0f), 0.5f);
  EXPECT_TRUE(std::isinf(sycl::native::rsqrt(0.0f)));
  EXPECT_TRUE(std::isnan(sycl::native::rsqrt(-1.0f)));
}

TEST(native_rsqrt, double_stays_in_double) {
  for (double x : inputs) EXPECT_EQ(sycl::native::rsqrt(x), 1.0 / std::sqrt(x)) << x;
  // 1e-300 has no float counterpart: a float evaluation would give infinity.
  EXPECT_NEAR(sycl::native::rsqrt(1e-300), 1e150, 1e135);
}

TEST(native_rsqrt, half_rounds_the_float_result_once) {
  for (double x : inputs) {
    const sycl::half value(static_cast<float>(x));
    const float expected = 1.0f / std::sqrt(float(value));
    // Comparing bits also tells zeros of different sign apart. 1e30 is infinite as a half and
    // expects zero; 1e-8 is zero and expects infinity.
    EXPECT_EQ(sycl::native::rsqrt(value).bits(), sycl::half(expected).bits()) << x;
  }
  // 1 / sqrt(2^-24) = 4096 is exact; 1 / sqrt(3) rounds to 0x389E.
  EXPECT_EQ(float(sycl::native::rsqrt(sycl::half::from_bits(0x0001))), 4096.0f);
  // 0x389E is 0.5 * (1 + 158 / 1024), about 0.57715, the half nearest to 0.57735.
  EXPECT_EQ(sycl::native::rsqrt(sycl::half(3.0f)).bits(), 0x389E);
}

// Loads the second of four vectors and stores it as the third. For N = 4, memory holds 1 to 16,
// loaded holds 5 to 8, and out[8] to out[11] receive them while the rest stays zero, so a store
// that writes too much is noticed.
template <class T, int N>
void expect_round_trip() {
  using vector = aligned_vector<T, N>;
  static_assert(alignof(vector) == sizeof(T) * N && sizeof(vector) == sizeof(T) * N);
  alignas(64) T memory[4 * N];
  for (int i = 0; i < 4 * N; ++i) memory[i] = T(i + 1);
  const vector loaded = vector::load(memory + N);
  for (int i = 0; i < N; ++i) EXPECT_EQ(float(loaded[i]), float(i + 1 + N));
  alignas(64) T out[4 * N] = {};
  loaded.store(out + 2 * N);
  for (int i = 0; i < 4 * N; ++i) EXPECT_EQ(float(out[i]), (i >= 2 * N && i < 3 * N) ? float(i + 1 - N) : 0.0f);
  // With N = 1 the next element is itself an aligned address, so there is no misaligned one to
  // refuse.
  if (N > 1) {
    EXPECT_THROW(vector::load(memory + 1), sycl::exception);
    EXPECT_THROW(loaded.store(out + 1), sycl::exception);
    // A refused store must leave out as the earlier store left it, with no element partly written.
    for (int i = 0; i < 4 * N; ++i) EXPECT_EQ(float(out[i]), (i >= 2 * N && i < 3 * N) ? float(i + 1 - N) : 0.0f);
  }
}

TEST(aligned_vector, loads_and_stores_whole_vectors) {
  expect_round_trip<double, 2>();
  expect_round_trip<double, 1>();
  expect_round_trip<float, 4>();
  expect_round_trip<float, 2>();
  expect_round_trip<sycl::half, 8>();
  expect_round_trip<sycl::half, 4>();
  expect_round_trip<uint16_t, 2>();
}

TEST(aligned_vector, misaligned_access_names_its_width) {
  alignas(16) float memory[8] = {};
  try {
    // Two floats past a 16-byte boundary is 8 bytes off, aligned for a float but not for the
    // vector.
    aligned_vector<float, 4>::load(memory + 2);
    FAIL() << "a load 8 bytes into a 16-byte vector was served";
  } catch (const sycl::exception& error) {
    EXPECT_EQ(error.code(), sycl::make_error_code(sycl::errc::invalid));
    EXPECT_STREQ(error.what(), "vector access of 16 bytes at a misaligned address");
  }
}

TEST(aligned_vector, serves_a_kernel_that_copies_by_vectors) {
  constexpr int items = 64;
  alignas(16) static float source[items * 4];
  // The last four floats lie beyond what the kernel copies: item 63 writes elements 252 to 255.
  // They must keep -1, a value the source never holds, so a missed element shows as well.
  alignas(16) static float target[items * 4 + 4];
  for (int i = 0; i < items * 4; ++i) source[i] = float(i);
  for (float& value : target) value = -1.0f;
  sycl::queue queue(sycl::device::get_devices().at(0));
  const float* in = source;
  float* out = target;
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(items, 16), [=](sycl::nd_item<1> item) {
      const size_t i = item.get_global_id(0);
      // Each item steps by 4 floats, 16 bytes, which keeps both addresses aligned and the items'
      // targets apart.
      aligned_vector<float, 4>::load(in + 4 * i).store(out + 4 * i);
    });
  });
  for (int i = 0; i < items * 4; ++i) EXPECT_EQ(target[i], float(i));
  for (int i = items * 4; i < items * 4 + 4; ++i) EXPECT_EQ(target[i], -1.0f);
}

}  // namespace
