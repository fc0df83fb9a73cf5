// The fp8 cache code's one-value form against the code's worked examples, and its HD-lane form (what the
// kernels run) against the one-value form for every byte and every fp16 pattern, in both roles.

#include <cstdint>

#include <gtest/gtest.h>
#include <sycl/ext/common/esimd.hpp>

#include "includes/formats/fp8_cache_code.h"

namespace {

namespace esimd = sycl::ext::common::esimd;
using fp8_cache_code::key_offset;
using fp8_cache_code::value_offset;

TEST(Fp8CacheCode, ExamplesOfOneValue) {
  // Key 1.0 (0x3c00) is 0x48 and decodes to 1.0625 (0x3c40); value 1.0 is 0x60; key -2.5 (0xc100) is 0xd2.
  EXPECT_EQ(fp8_cache_code::encode_bits<key_offset>(uint16_t{0x3c00}), 0x48);
  EXPECT_EQ(fp8_cache_code::encode_bits<value_offset>(uint16_t{0x3c00}), 0x60);
  EXPECT_EQ(fp8_cache_code::encode_bits<key_offset>(uint16_t{0xc100}), 0xd2);
  EXPECT_EQ(fp8_cache_code::decode_bits<key_offset>(uint8_t{0x48}), 0x3c40);
  EXPECT_EQ(fp8_cache_code::decode_bits<value_offset>(uint8_t{0x38}), 0x2840);
  // The ends of each role, and -0.0, +infinity and a negative NaN.
  EXPECT_EQ(fp8_cache_code::decode_bits<key_offset>(uint8_t{0x00}), 0x1840);
  EXPECT_EQ(fp8_cache_code::decode_bits<key_offset>(uint8_t{0xff}), 0xd7c0);
  EXPECT_EQ(fp8_cache_code::decode_bits<value_offset>(uint8_t{0x7f}), 0x4bc0);
  EXPECT_EQ(fp8_cache_code::decode_bits<value_offset>(uint8_t{0x80}), 0x8c40);
  EXPECT_EQ(fp8_cache_code::encode_bits<key_offset>(uint16_t{0x8000}), 0x80);
  EXPECT_EQ(fp8_cache_code::encode_bits<value_offset>(uint16_t{0x7c00}), 0x7f);
  EXPECT_EQ(fp8_cache_code::encode_bits<key_offset>(uint16_t{0xfe00}), 0xff);
}

template <int D>
void expect_lanes_as_one_value() {
  for (int first = 0; first < 256; first += 64) {
    esimd::simd<uint8_t, 64> codes(static_cast<uint8_t>(first), uint8_t{1});
    const esimd::simd<uint16_t, 64> bits = fp8_cache_code::decode_bits<D>(codes);
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(bits[i], fp8_cache_code::decode_bits<D>(static_cast<uint8_t>(first + i))) << D << " " << first + i;
    }
  }
  for (int first = 0; first < 65536; first += 96) {
    esimd::simd<uint16_t, 96> patterns(static_cast<uint16_t>(first), uint16_t{1});  // wraps past 0xffff
    const esimd::simd<uint8_t, 96> codes = fp8_cache_code::encode_bits<D>(patterns);
    for (int i = 0; i < 96; ++i) {
      ASSERT_EQ(codes[i], fp8_cache_code::encode_bits<D>(static_cast<uint16_t>(first + i))) << D << " " << first + i;
    }
  }
}

TEST(Fp8CacheCode, LanesAgreeWithOneValue) {
  expect_lanes_as_one_value<key_offset>();
  expect_lanes_as_one_value<value_offset>();
}

}  // namespace
