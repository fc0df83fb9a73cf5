// Regions and reinterpretations of simd vectors (select, bit_cast_view) as rvalues and lvalues,
// merge, and replicate.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <sycl/ext/common/esimd.hpp>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using sycl::ext::common::esimd::merge;
using sycl::ext::common::esimd::simd;
using sycl::ext::common::esimd::simd_mask;

// Lane i holds i.
template <class T, int N>
simd<T, N> iota() {
  return simd<T, N>(T(0), T(1));
}

template <class View>
auto read(const View& view) {
  return simd<typename View::element_type, View::length>(view);
}

TEST(simd_view, select_reads_a_strided_region) {
  const simd<int, 64> v = iota<int, 64>();
  simd<int, 64> mutable_copy = v;
  const auto strided = read(mutable_copy.select<8, 4>(3));  // lanes 3, 7, ..., 31
  const simd<int, 8> from_const = v.select<8, 4>(3);        // a const vector gives a copy
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(strided[i], 3 + 4 * i);
    EXPECT_EQ(from_const[i], 3 + 4 * i);
  }
  // A region of a region: strides multiply, offsets add.
  const auto nested = read(mutable_copy.select<16, 2>(1).select<4, 3>(2));  // lanes 5, 11, 17, 23
  for (int i = 0; i < 4; ++i) EXPECT_EQ(nested[i], 5 + 6 * i);
  EXPECT_EQ(int(mutable_copy.select<8, 4>(3)[2]), 11);
}

TEST(simd_view, select_writes_only_its_lanes) {
  simd<float, 32> v = iota<float, 32>();
  v.select<8, 2>(1) = simd<float, 8>(-1.0f);      // odd lanes 1..15
  v.select<4, 1>(20) += 100.0f;                     // compound assignment in place
  v.select<4, 1>(28) = v.select<4, 1>(24) * 2.0f;  // arithmetic on views
  v.select<2, 1>(20)[1] = 7.5f;                     // one lane of a region
  for (int i = 0; i < 32; ++i) {
    float expected = float(i);
    if (i < 16 && i % 2 == 1) expected = -1.0f;
    if (i >= 20 && i < 24) expected += 100.0f;
    if (i == 21) expected = 7.5f;
    if (i >= 28) expected = 2.0f * float(i - 4);
    EXPECT_EQ(v[i], expected) << i;
  }
}

TEST(simd_view, overlapping_region_assignment_reads_the_source_first) {
  simd<int, 16> v = iota<int, 16>();
  v.select<8, 1>(2) = v.select<8, 1>(0);  // shifting up by two lanes
  const int expected[16] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(v[i], expected[i]) << i;
}

TEST(simd_view, region_beyond_the_vector_is_refused) {
  simd<int, 16> v = iota<int, 16>();
  EXPECT_THROW((v.select<8, 2>(2)), std::out_of_range);  // would reach lane 16
  EXPECT_NO_THROW((v.select<8, 2>(1)));                  // reaches lane 15
  const simd<int, 16> c = v;
  EXPECT_THROW((c.select<4, 1>(13)), std::out_of_range);
  EXPECT_THROW((v.select<8, 1>(0).select<4, 2>(2)), std::out_of_range);
  EXPECT_THROW((v.replicate_w<2, 4>(13)), std::out_of_range);
}

TEST(simd_view, bit_cast_view_reinterprets_the_same_bytes) {
  // Half values packed in pairs into dwords, the way 16-bit matrix operands are built.
  simd<half, 8> h;
  for (int i = 0; i < 8; ++i) h[i] = half(float(i + 1));
  auto dwords = h.bit_cast_view<std::uint32_t>();
  static_assert(decltype(dwords)::length == 4);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::uint32_t(dwords[i]), std::uint32_t(bits_of(h[2 * i])) | (std::uint32_t(bits_of(h[2 * i + 1])) << 16));

  // Writing through the view changes the vector.
  dwords[3] = 0x3c00bc00u;  // lanes 6 and 7 become -1 and 1
  EXPECT_EQ(float(h[6]), -1.0f);
  EXPECT_EQ(float(h[7]), 1.0f);

  // Byte regions of wider lanes: the high byte of each 16-bit lane.
  simd<std::uint16_t, 8> words(0x0080);
  words.bit_cast_view<std::uint8_t>().select<8, 2>(1) = iota<std::uint8_t, 8>() + 0x30;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(words[i], std::uint16_t(((0x30 + i) << 8) | 0x80)) << i;

  // A region reinterpreted, and a const vector's reinterpretation as a copy.
  simd<float, 8> f(1.0f);
  f.select<4, 1>(4).bit_cast_view<std::uint32_t>() = simd<std::uint32_t, 4>(0x40000000u);
  EXPECT_EQ(f[3], 1.0f);
  EXPECT_EQ(f[4], 2.0f);
  const simd<float, 8> cf = f;
  const simd<std::uint8_t, 32> bytes = cf.bit_cast_view<std::uint8_t>();
  EXPECT_EQ(bytes[3], 0x3f);
  EXPECT_EQ(bytes[19], 0x40);
}

TEST(simd_view, merge_chooses_lanes_by_mask) {
  const simd<int, 12> on = iota<int, 12>();
  const simd<int, 12> off(-1);
  const simd_mask<12> odd = (on & 1) == 1;
  const simd<int, 12> merged = merge(on, off, odd);
  simd<int, 12> kept = off;
  kept.merge(on, odd);  // two-operand form: keeps its own lanes where the mask is clear
  simd<int, 12> three(0);
  three.merge(on * 10, on * 100, odd);
  simd<int, 12> in_region = off;
  in_region.select<6, 2>(0).merge(simd<int, 6>(5), simd_mask<6>(1));  // merge through a view
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(merged[i], i % 2 ? i : -1) << i;
    EXPECT_EQ(kept[i], i % 2 ? i : -1) << i;
    EXPECT_EQ(three[i], i % 2 ? 10 * i : 100 * i) << i;
    EXPECT_EQ(in_region[i], i % 2 ? -1 : 5) << i;
  }
  // A lane mask built from a float comparison selects between two candidate encodings.
  const simd<float, 4> x(-1.5f, 1.0f);  // -1.5, -0.5, 0.5, 1.5
  const simd<float, 4> clipped = merge(simd<float, 4>(0.0f), x, x < 0.0f);
  EXPECT_EQ(clipped[0], 0.0f);
  EXPECT_EQ(clipped[1], 0.0f);
  EXPECT_EQ(clipped[2], 0.5f);
}

TEST(simd_view, replicate_repeats_lanes) {
  const simd<std::uint8_t, 32> bytes = iota<std::uint8_t, 32>();
  const simd<std::uint8_t, 64> twice = bytes.replicate<2>();  // the nibble split of 32 code bytes
  for (int i = 0; i < 64; ++i) EXPECT_EQ(twice[i], i % 32) << i;

  const simd<int, 16> v = iota<int, 16>();
  const simd<int, 6> w = v.replicate_w<3, 2>(4);               // 4 5 4 5 4 5
  const simd<int, 6> vs = v.replicate_vs_w<3, 5, 2>(1);        // 1 2 6 7 11 12
  const simd<int, 6> hs = v.replicate_vs_w_hs<2, 8, 3, 2>(0);  // 0 2 4 8 10 12
  const int expected_w[6] = {4, 5, 4, 5, 4, 5}, expected_vs[6] = {1, 2, 6, 7, 11, 12},
            expected_hs[6] = {0, 2, 4, 8, 10, 12};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w[i], expected_w[i]) << i;
    EXPECT_EQ(vs[i], expected_vs[i]) << i;
    EXPECT_EQ(hs[i], expected_hs[i]) << i;
  }
  simd<int, 16> mutable_v = v;
  const simd<int, 8> of_region = mutable_v.select<4, 2>(8).replicate<2>();  // 8 10 12 14 twice
  for (int i = 0; i < 8; ++i) EXPECT_EQ(of_region[i], 8 + 2 * (i % 4)) << i;
}

// Eight consecutive lanes of each of W columns HS apart (the matrix engine's operand from words of
// columns): lane r * W + w of the result is lane offset + r + w * HS.
template <class T, int W, int HS>
void expect_column_transpose(int offset) {
  constexpr int N = 512;
  const simd<T, N> v = iota<T, N>();
  const simd<T, 8 * W> result = v.template replicate_vs_w_hs<8, 1, W, HS>(offset);
  for (int r = 0; r < 8; ++r)
    for (int w = 0; w < W; ++w) EXPECT_EQ(result[r * W + w], T(offset + r + w * HS)) << r << ", " << w;
}

TEST(simd_view, replicate_transposes_columns_of_words) {
  expect_column_transpose<std::uint32_t, 8, 32>(0);
  expect_column_transpose<std::uint32_t, 16, 32>(24);
  expect_column_transpose<float, 16, 9>(3);
  expect_column_transpose<std::int32_t, 8, 8>(5);
}

}  // namespace
