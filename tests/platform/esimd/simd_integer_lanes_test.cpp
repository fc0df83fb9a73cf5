// Integer lanes as the operators compute them a register at a time: shifts by every count (taken
// modulo the lane width), wrapping arithmetic, conversions between every pair of integer types,
// strided and reinterpreted operands, comparisons and merge. Lane counts are chosen to take whole
// registers, registers and a tail, and the lane-by-lane form of short vectors. References work on
// 128-bit integers from the definitions (two's complement, values modulo 2^width).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <sycl/ext/common/esimd.hpp>
#include <type_traits>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::merge;
using sycl::ext::common::esimd::simd;
using sycl::ext::common::esimd::simd_mask;

using wide = __int128;

// `value` modulo 2^bits of T, as T (the low bits, read signed for a signed T).
template <class T>
T wrapped(wide value) {
  constexpr int bits = 8 * sizeof(T);
  const wide modulus = wide(1) << bits;
  wide low = value % modulus;
  if (low < 0) low += modulus;
  if (std::is_signed_v<T> && low >= modulus / 2) low -= modulus;
  return T(low);
}

// Integers across T's whole range with the edges in the first lanes.
template <class T, int N>
simd<T, N> integers(unsigned seed) {
  std::mt19937_64 engine(seed);
  simd<T, N> values;
  const T edges[] = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(-1), T(1)};
  for (int i = 0; i < N; ++i) values[i] = i < 5 ? edges[i] : T(engine());
  return values;
}

// The product of two lanes modulo 2^width.
template <class T>
T product_wrapped(T a, T b) {
  using U = std::make_unsigned_t<T>;
  const unsigned __int128 product = (unsigned __int128)U(a) * U(b);
  return wrapped<T>(wide(product & std::numeric_limits<U>::max()));
}

// ---- shifts -------------------------------------------------------------------------------------

// x · 2^(count mod width) and floor(x / 2^(count mod width)) in the promoted type C of the left
// operand; a count is read in C too, so -1 is width - 1.
template <class C>
int effective_count(wide count) {
  constexpr int width = 8 * sizeof(C);
  return int(wide(std::make_unsigned_t<C>(wrapped<C>(count))) % width);
}
template <class C>
C shifted_left(wide x, wide count) {
  return wrapped<C>(x * (wide(1) << effective_count<C>(count)));
}
template <class C>
C shifted_right(wide x, wide count) {
  const wide divisor = wide(1) << effective_count<C>(count);
  const wide value = wide(wrapped<C>(x));
  return C(value >= 0 ? value / divisor : -((-value + divisor - 1) / divisor));
}

template <class Case>
class simd_shift : public ::testing::Test {};
#define LANE_COUNTS(T) lanes<T, 3>, lanes<T, 16>, lanes<T, 37>
using shift_cases =
    ::testing::Types<LANE_COUNTS(std::int8_t), LANE_COUNTS(std::uint8_t), LANE_COUNTS(std::int16_t),
                     LANE_COUNTS(std::uint16_t), LANE_COUNTS(std::int32_t), LANE_COUNTS(std::uint32_t),
                     lanes<std::int64_t, 1>, lanes<std::int64_t, 2>, lanes<std::int64_t, 37>, lanes<std::uint64_t, 1>,
                     lanes<std::uint64_t, 8>, lanes<std::uint64_t, 37>>;
#undef LANE_COUNTS
TYPED_TEST_SUITE(simd_shift, shift_cases);

TYPED_TEST(simd_shift, counts_at_and_beyond_the_lane_width_wrap_around_it) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  using C = decltype(T() << 0);
  constexpr int width = 8 * sizeof(C);
  const simd<T, N> x = integers<T, N>(1);
  for (const int count : {0, 1, 7, width - 1, width, width + 1, 2 * width - 1, -1, -width}) {
    const simd<C, N> left = x << count, right = x >> count;
    for (int i = 0; i < N; ++i) {
      EXPECT_EQ(left[i], shifted_left<C>(x[i], count)) << "lane " << i << ": " << +x[i] << " << " << count;
      EXPECT_EQ(right[i], shifted_right<C>(x[i], count)) << "lane " << i << ": " << +x[i] << " >> " << count;
    }
  }
  // A count per lane, the counts of another type (read in C).
  simd<std::int64_t, N> counts;
  for (int i = 0; i < N; ++i) counts[i] = std::int64_t(i * 13) - 3 * width;
  const simd<C, N> left = x << counts, right = x >> counts;
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(left[i], shifted_left<C>(x[i], counts[i])) << "lane " << i << " by " << counts[i];
    EXPECT_EQ(right[i], shifted_right<C>(x[i], counts[i])) << "lane " << i << " by " << counts[i];
  }
}

TEST(simd_shift_lanes, signed_lanes_shift_right_arithmetically_unsigned_logically) {
  const simd<std::int8_t, 32> bytes(std::int8_t(-128));
  const simd<std::uint8_t, 32> unsigned_bytes(std::uint8_t(200));
  const simd<std::int32_t, 32> words(std::int32_t(-12));
  const simd<std::uint32_t, 32> unsigned_words(0xfffffff4u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ((bytes >> 1)[i], -64);  // promoted to int: the sign is kept
    EXPECT_EQ((unsigned_bytes >> 1)[i], 100);
    EXPECT_EQ((words >> 2)[i], -3);
    EXPECT_EQ((unsigned_words >> 2)[i], 0x3ffffffdu);
    EXPECT_EQ((words << 29)[i], std::numeric_limits<std::int32_t>::min());  // -12 · 2^29 modulo 2^32
    EXPECT_EQ((bytes << 24)[i], std::numeric_limits<std::int32_t>::min());
  }
}

// ---- wrapping arithmetic ------------------------------------------------------------------------

template <class Case>
class simd_wrapping : public ::testing::Test {};
using wrapping_cases = ::testing::Types<lanes<std::int32_t, 3>, lanes<std::int32_t, 37>, lanes<std::uint32_t, 37>,
                                        lanes<std::int64_t, 1>, lanes<std::int64_t, 37>, lanes<std::uint64_t, 37>>;
TYPED_TEST_SUITE(simd_wrapping, wrapping_cases);

TYPED_TEST(simd_wrapping, sums_differences_and_products_wrap_modulo_the_lane_width) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = integers<T, N>(2), b = integers<T, N>(3);
  const simd<T, N> sum = a + b, difference = a - b, product = a * b, negated = -a, inverted = ~a;
  const simd<T, N> mixed = a + std::int8_t(-7);  // a narrower signed scalar, read in T
  for (int i = 0; i < N; ++i) {
    const wide x = a[i], y = b[i];
    EXPECT_EQ(sum[i], wrapped<T>(x + y)) << i;
    EXPECT_EQ(difference[i], wrapped<T>(x - y)) << i;
    EXPECT_EQ(product[i], product_wrapped<T>(a[i], b[i])) << i;
    EXPECT_EQ(negated[i], wrapped<T>(-x)) << i;
    EXPECT_EQ(inverted[i], wrapped<T>(-x - 1)) << i;
    EXPECT_EQ(mixed[i], wrapped<T>(x - 7)) << i;
  }
}

// ---- conversions --------------------------------------------------------------------------------

// Every pair of integer types at several lane counts: widening extends by the source's sign,
// narrowing keeps the low bits.
template <class To, class From, int N>
void expect_integer_conversion() {
  const simd<From, N> source = integers<From, N>(4);
  const simd<To, N> result = source;
  for (int i = 0; i < N; ++i) {
    ASSERT_EQ(result[i], wrapped<To>(source[i]))
        << sizeof(From) << "-byte " << (std::is_signed_v<From> ? "signed" : "unsigned") << " to " << sizeof(To)
        << "-byte " << (std::is_signed_v<To> ? "signed" : "unsigned") << ", " << N << " lanes, lane " << i;
  }
}

template <class To, class From>
void expect_conversions_at_lane_counts() {
  expect_integer_conversion<To, From, 1>();
  expect_integer_conversion<To, From, 3>();
  expect_integer_conversion<To, From, 8>();
  expect_integer_conversion<To, From, 16>();
  expect_integer_conversion<To, From, 37>();
  expect_integer_conversion<To, From, 128>();
}

template <class From>
void expect_conversions_from() {
  expect_conversions_at_lane_counts<std::int8_t, From>();
  expect_conversions_at_lane_counts<std::uint8_t, From>();
  expect_conversions_at_lane_counts<std::int16_t, From>();
  expect_conversions_at_lane_counts<std::uint16_t, From>();
  expect_conversions_at_lane_counts<std::int32_t, From>();
  expect_conversions_at_lane_counts<std::uint32_t, From>();
  expect_conversions_at_lane_counts<std::int64_t, From>();
  expect_conversions_at_lane_counts<std::uint64_t, From>();
}

TEST(simd_integer_conversion, widening_extends_by_the_source_sign_and_narrowing_wraps) {
  expect_conversions_from<std::int8_t>();
  expect_conversions_from<std::uint8_t>();
  expect_conversions_from<std::int16_t>();
  expect_conversions_from<std::uint16_t>();
  expect_conversions_from<std::int32_t>();
  expect_conversions_from<std::uint32_t>();
  expect_conversions_from<std::int64_t>();
  expect_conversions_from<std::uint64_t>();
}

TEST(simd_integer_conversion, results_stored_into_narrow_lanes_wrap) {
  const simd<std::uint8_t, 40> codes(std::uint8_t(250), std::uint8_t(1));  // 250 ... 255, 0, 1, ...
  simd<std::uint8_t, 40> sums = codes + 10;                                // int lanes stored back
  simd<std::int16_t, 40> scaled = simd<std::int32_t, 40>(codes) * 300;
  for (int i = 0; i < 40; ++i) {
    const int code = (250 + i) % 256;
    EXPECT_EQ(sums[i], (code + 10) % 256) << i;
    EXPECT_EQ(scaled[i], wrapped<std::int16_t>(wide(code) * 300)) << i;
  }
}

// ---- strided and reinterpreted operands ---------------------------------------------------------

TEST(simd_integer_operands, strided_views_read_and_write_their_own_lanes) {
  simd<std::uint8_t, 96> bytes;
  for (int i = 0; i < 96; ++i) bytes[i] = std::uint8_t(i * 37 + 5);
  const simd<std::uint8_t, 96> original = bytes;
  // Every fourth byte from lane 1 shifted, pairs of neighbours combined, a view of a view.
  const simd<int, 24> quarter = bytes.select<24, 4>(1) >> 2;
  const simd<int, 48> pairs = bytes.select<48, 2>(0) ^ bytes.select<48, 2>(1);
  const simd<int, 16> nested = bytes.select<32, 3>(0).select<16, 2>(1) + bytes.select<16, 1>(80);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(quarter[i], original[1 + 4 * i] >> 2) << i;
  for (int i = 0; i < 48; ++i) EXPECT_EQ(pairs[i], original[2 * i] ^ original[2 * i + 1]) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(nested[i], original[3 + 6 * i] + original[80 + i]) << i;

  // Writes through a strided view leave the other lanes alone; results wrap into the bytes.
  bytes.select<32, 3>(2) |= 0x80;
  bytes.select<16, 2>(0) = bytes.select<16, 2>(1) << 3;
  for (int i = 0; i < 96; ++i) {
    int expected = original[i];
    if (i % 3 == 2) expected |= 0x80;
    if (i < 32 && i % 2 == 0) expected = ((original[i + 1] | ((i + 1) % 3 == 2 ? 0x80 : 0)) << 3) & 0xff;
    EXPECT_EQ(bytes[i], expected) << i;
  }
}

TEST(simd_integer_operands, reinterpreted_views_mix_lane_types) {
  simd<std::uint32_t, 16> words;
  for (int i = 0; i < 16; ++i) words[i] = 0x01020304u * std::uint32_t(i + 1) + 0x80u;
  const simd<std::uint32_t, 16> original = words;
  // The high byte of every 16-bit half, through two reinterpretations and a strided view.
  const simd<std::uint32_t, 32> high_bytes =
      words.bit_cast_view<std::uint16_t>().bit_cast_view<std::uint8_t>().select<32, 2>(1) + 0u;
  // 16-bit lanes against a 32-bit vector: computed in 32 bits.
  const simd<std::uint32_t, 16> low_halves = words.bit_cast_view<std::uint16_t>().select<16, 2>(0) & original;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(high_bytes[i], (original[i / 2] >> (16 * (i % 2) + 8)) & 0xff) << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(low_halves[i], original[i] & original[i] & 0xffffu) << i;
  words.bit_cast_view<std::uint16_t>().select<16, 2>(1) = words.bit_cast_view<std::uint16_t>().select<16, 2>(0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(words[i], (original[i] & 0xffffu) * 0x10001u) << i;
}

TEST(simd_integer_operands, vectors_assigned_to_contiguous_views_convert_into_their_lanes) {
  simd<std::uint8_t, 64> bytes(std::uint8_t(0), std::uint8_t(1));
  simd<std::int32_t, 40> wide(-20, 13);
  bytes.select<40, 1>(12) = wide + 1;  // a temporary of int lanes, wrapping into the bytes
  const simd<std::int32_t, 40> kept = wide;
  bytes.select<40, 1>(20).bit_cast_view<std::int8_t>() = kept;  // a named vector, the same way
  simd<half, 24> halves(half(0.0f));
  halves.select<16, 1>(4) = simd<std::uint16_t, 16>(std::uint16_t(65000), std::uint16_t(7));  // to half, rounded
  for (int i = 0; i < 64; ++i) {
    int expected = i;
    if (i >= 12 && i < 52) expected = wrapped<std::uint8_t>(-20 + 13 * (i - 12) + 1);
    if (i >= 20 && i < 60) expected = wrapped<std::uint8_t>(-20 + 13 * (i - 20));
    EXPECT_EQ(bytes[i], expected) << i;
  }
  for (int i = 0; i < 24; ++i) {
    const long double expected = i < 4 || i >= 20 ? 0.0L : round_to_half((65000 + 7 * (i - 4)) % 65536);
    EXPECT_EQ(exact(halves[i]), expected) << i;
  }
}

TEST(simd_integer_operands, a_vector_assigned_to_a_view_of_itself_is_read_first) {
  // The upper half of the words takes the low 16 bits of all 16 words, the lanes it overwrites among them.
  simd<std::uint32_t, 16> words;
  for (int i = 0; i < 16; ++i) words[i] = 0xabc00000u + 0x00010001u * std::uint32_t(i + 1);
  const simd<std::uint32_t, 16> original = words;
  words.bit_cast_view<std::uint16_t>().select<16, 1>(16) = words;
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t expected =
        i < 8 ? original[i] : (original[2 * (i - 8)] & 0xffffu) | (original[2 * (i - 8) + 1] & 0xffffu) << 16;
    EXPECT_EQ(words[i], expected) << i;
  }
}

// ---- comparisons and merge ----------------------------------------------------------------------

template <class Case>
class simd_integer_comparison : public ::testing::Test {};
using comparison_cases = ::testing::Types<lanes<std::int8_t, 37>, lanes<std::int32_t, 3>, lanes<std::int32_t, 37>,
                                          lanes<std::uint32_t, 37>, lanes<std::int64_t, 37>, lanes<std::uint64_t, 2>>;
TYPED_TEST_SUITE(simd_integer_comparison, comparison_cases);

TYPED_TEST(simd_integer_comparison, lanes_compare_in_the_computation_type) {
  using T = typename TypeParam::element;
  constexpr int N = TypeParam::count;
  const simd<T, N> a = integers<T, N>(5);
  simd<T, N> b = integers<T, N>(6);
  b[N - 1] = a[N - 1];
  const simd_mask<N> less = a < b, equal = a == b, at_least = a >= b;
  // Against an unsigned 32-bit vector, signed 32-bit lanes compare as unsigned (C++'s rule).
  const simd<std::uint32_t, N> ones(1u);
  const simd_mask<N> below_one = a < ones;
  using C = decltype(T() + 1u);
  for (int i = 0; i < N; ++i) {
    EXPECT_EQ(less[i], wide(a[i]) < wide(b[i])) << i;
    EXPECT_EQ(equal[i], a[i] == b[i]) << i;
    EXPECT_EQ(at_least[i], wide(a[i]) >= wide(b[i])) << i;
    EXPECT_EQ(below_one[i], wide(wrapped<C>(a[i])) < 1) << i;
  }
}

template <class T, int N>
void expect_merge() {
  simd<T, N> on, off;
  simd<int, N> lane_numbers(0, 1);
  for (int i = 0; i < N; ++i) {
    on[i] = T(static_cast<float>(i + 1));
    off[i] = T(static_cast<float>(-i - 2));
  }
  const simd_mask<N> every_third = (lane_numbers % 3) == 0;
  const simd<T, N> merged = merge(on, off, every_third);
  simd<T, N> in_place = off;
  in_place.merge(on, every_third);
  for (int i = 0; i < N; ++i) {
    const T expected = i % 3 == 0 ? on[i] : off[i];
    EXPECT_EQ(exact(merged[i]), exact(expected)) << sizeof(T) << "-byte lanes, " << N << " lanes, lane " << i;
    EXPECT_EQ(exact(in_place[i]), exact(expected)) << i;
  }
}

TEST(simd_merge, lanes_of_every_size_take_on_where_the_mask_is_set) {
  expect_merge<std::int8_t, 3>();
  expect_merge<std::int8_t, 37>();
  expect_merge<half, 37>();
  expect_merge<std::int32_t, 16>();
  expect_merge<float, 37>();
  expect_merge<double, 1>();
  expect_merge<double, 37>();
}

}  // namespace
