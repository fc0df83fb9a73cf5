// The block-format records and the dequantisers' rounding in each element type, against values worked
// out by hand from the formats' definitions.

#include <gtest/gtest.h>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "includes/linear/byte_linear.h"
#include "includes/formats/formats.h"
#include "includes/dequantize/linear_path.h"

namespace {

c10::Half half_from_bits(uint16_t bits) {
  return c10::Half(bits, c10::Half::from_bits());
}

float float_from_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

void put_half(std::vector<uint8_t>& bytes, size_t offset, uint16_t bits) {
  bytes[offset] = static_cast<uint8_t>(bits & 0xFF);
  bytes[offset + 1] = static_cast<uint8_t>(bits >> 8);
}

TEST(QtypeTables, SizesOfEveryCode) {
  const int codes[] = {2, 3, 6, 7, 8, 9, 10, 11, 15, 16, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  const int elements[] = {64, 64, 64, 64, 64, 32, 64, 64, 64, 64, 64, 256, 256, 256, 256, 256, 256, 256, 256, 64};
  const uint64_t bytes[] = {34, 36, 44, 44, 68, 36, 34, 26, 68, 34, 68, 66, 74, 84, 50, 56, 210, 144, 176, 50};
  for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
    EXPECT_EQ(qtype_block_elems[codes[i]], elements[i]) << "qtype " << codes[i];
    EXPECT_EQ(qtype_block_bytes[codes[i]], bytes[i]) << "qtype " << codes[i];
  }
  for (int code : {0, 1, 4, 5, 12, 13, 14, 17, 18, 20}) {
    EXPECT_EQ(qtype_block_elems[code], 0);
    EXPECT_EQ(qtype_block_bytes[code], 0u);
  }
  EXPECT_EQ(qtype_block_elems[30], 0);
  EXPECT_EQ(qtype_block_elems[31], 0);
}

// Two blocks of q4_0 (n = 2, k = 64): codes at bytes 0-63, scales at 64 and 66.
TEST(Q4_0Record, PlanarNibblesAndCentredCodes) {
  std::vector<uint8_t> weight(2 * 34, 0x88);
  weight[0] = 0xF0;   // element 0: code 0, element 32: code 15
  weight[33] = 0x97;  // block 1, element 1: code 7, element 33: code 9
  put_half(weight, 64, 0x3C00);  // 1.0
  put_half(weight, 66, 0xC000);  // -2.0
  double values[64];
  formats::decode_block<formats::q4_0>(weight.data(), 2, 0, values);
  EXPECT_EQ(values[0], -8.0);
  EXPECT_EQ(values[32], 7.0);
  EXPECT_EQ(values[1], 0.0);
  formats::decode_block<formats::q4_0>(weight.data(), 2, 1, values);
  EXPECT_EQ(values[1], 2.0);    // (7 - 8) * -2
  EXPECT_EQ(values[33], -2.0);  // (9 - 8) * -2
  EXPECT_TRUE(std::signbit(values[0]));  // code 8 under a negative scale is -0
}

TEST(Q4_1Record, OffsetAndScalePairs) {
  // n = 2, k = 64: codes of row 0 at 0-31, row 1 at 32-63, (d, m) of row 0 at 64, of row 1 at 68.
  std::vector<uint8_t> weight(72, 0);
  weight[0] = 0x21;
  put_half(weight, 64, 0x3800);  // d = 0.5
  put_half(weight, 66, 0xBC00);  // m = -1
  put_half(weight, 68, 0x4000);  // row 1: d = 2
  put_half(weight, 70, 0x3C00);  //        m = 1
  weight[32] = 0xFF;
  double values[64];
  formats::decode_block<formats::q4_1>(weight.data(), 2, 0, values);
  EXPECT_EQ(values[0], -0.5);  // 1 * 0.5 - 1
  EXPECT_EQ(values[32], 0.0);  // 2 * 0.5 - 1
  EXPECT_EQ(values[1], -1.0);
  formats::decode_block<formats::q4_1>(weight.data(), 2, 1, values);
  EXPECT_EQ(values[0], 31.0);   // 15 * 2 + 1
  EXPECT_EQ(values[32], 31.0);
  EXPECT_EQ(values[5], 1.0);
}

TEST(Q8_0Record, SignedCodesAndFloatScalesAfterTheCodes) {
  std::vector<uint8_t> weight(68, 0);
  weight[0] = 0x80;
  weight[1] = 0x7F;
  weight[2] = 0x03;
  const float scale = float_from_bits(0x3DCCCCCD);  // 0.1f
  std::memcpy(weight.data() + 64, &scale, sizeof(scale));
  double values[64];
  formats::decode_block<formats::q8_0>(weight.data(), 1, 0, values);
  EXPECT_EQ(values[0], -128.0 * scale);
  EXPECT_EQ(values[1], 127.0 * static_cast<double>(scale));
  EXPECT_EQ(values[2], 0.30000000447034836);
  EXPECT_EQ(values[3], 0.0);
}

TEST(Fp4Record, SignedMagnitudesWithoutZero) {
  const double magnitudes[8] = {0.03125, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0};
  for (int code = 0; code < 16; ++code) {
    const double expected = (code & 8 ? -1.0 : 1.0) * magnitudes[code & 7];
    EXPECT_EQ(formats::fp4::code_value(code), expected) << "code " << code;
  }
  std::vector<uint8_t> weight(34, 0);
  weight[4] = 0x8F;
  put_half(weight, 32, 0x4000);  // d = 2
  double values[64];
  formats::decode_block<formats::fp4>(weight.data(), 1, 0, values);
  EXPECT_EQ(values[4], -12.0);
  EXPECT_EQ(values[36], -0.0625);
  EXPECT_EQ(values[0], 0.0625);
}

TEST(Fp8E5m2Record, HalfAStepHighAndNoScale) {
  struct code_case {
    int code;
    double value;
  };
  const code_case cases[] = {{0x3C, 1.125},           {0x38, 0.5625},       {0xBC, -1.125},
                             {0x7B, 61440.0},         {0x00, std::ldexp(1.0, -17)},
                             {0x80, -std::ldexp(1.0, -17)}, {0x01, std::ldexp(3.0, -17)}};
  for (const code_case& c : cases) {
    EXPECT_EQ(formats::fp8_e5m2::value(c.code), c.value) << "code " << c.code;
  }
  for (int code : {0x7C, 0x7F, 0xFC, 0xFF}) EXPECT_TRUE(std::isnan(formats::fp8_e5m2::value(code)));
  EXPECT_EQ(formats::fp8_e5m2::half_bits(0x3C), 0x3C80);
}

// Hands check(code, value) every code byte 0 to 255 with its float from a one-byte reader's lane decode
// (the codes of the weight's first four blocks, W chunks of eight codes at a time, from any chunk of a block).
template <class Codes, class Check>
void for_each_lane_decoded_code(const Codes& codes, const Check& check) {
  using lanes = row_kernels::lanes<float, row_kernels::host::widest_float_lanes>;
  constexpr int W = lanes::width;
  std::vector<uint8_t> weight(4 * 68);
  for (int code = 0; code < 256; ++code) weight[code] = static_cast<uint8_t>(code);
  const byte_linear::reader<Codes> reader{weight.data(), 4 * 64, codes};
  for (int first_chunk = 0; first_chunk < 32; first_chunk += W) {
    lanes value[8];
    reader.decode_lanes(first_chunk / 8, first_chunk % 8, value);
    for (int e = 0; e < W; ++e) {
      for (int j = 0; j < 8; ++j) check(8 * (first_chunk + e) + j, value[j].get(e));
    }
  }
}

// The GEMV's lane decode of fp8_e4m3 gives every code's value, as floats, for the fp16 2.0 the forward passes
// and for a subnormal base whose differences have more bits than a float's top two bytes hold. A code with a
// non-zero exponent field e and mantissa f is (8 + f) · 2^(e - 10); one with a zero exponent field is the
// fp16 difference (2 + f/512) - base.
TEST(Fp8E4m3Record, LaneDecodeOfEveryCodeForEachBase) {
  for (uint16_t base : {uint16_t{0x4000}, uint16_t{0x3C01}}) {
    for_each_lane_decoded_code(byte_linear::fp8_e4m3_codes{base}, [&](int code, float decoded) {
      const int exponent = (code >> 3) & 15, mantissa = code & 7;
      const float magnitude = exponent > 0
                                  ? static_cast<float>(std::ldexp(8.0 + mantissa, exponent - 10))
                                  : static_cast<float>(c10::Half(2.0f + mantissa / 512.0f) - half_from_bits(base));
      const float expected = code & 0x80 ? -magnitude : magnitude;
      EXPECT_EQ(std::memcmp(&decoded, &expected, 4), 0)
          << "base " << base << " code " << code << ": " << decoded << " against " << expected;
    });
  }
}

// The lane decode of both fp8_e5m2 readers gives every code's value, as floats: exponent field e (bits 6-2,
// bias 15) and mantissa field m as an fp16 number whose mantissa is m/4 plus half a step (the linear path) or
// m/4 (the fused projections); e = 31 is NaN, or infinite for the plain value with m = 0.
template <class Codes>
void expect_e5m2_lane_decode(double half_step) {
  for_each_lane_decoded_code(Codes{}, [&](int code, float decoded) {
    const int exponent = (code >> 2) & 31;
    const double fraction = (code & 3) / 4.0 + half_step;
    EXPECT_EQ(std::signbit(decoded), (code & 0x80) != 0) << "code " << code;
    if (exponent == 31) {
      EXPECT_TRUE(fraction == 0 ? std::isinf(decoded) : std::isnan(decoded)) << "code " << code << ": " << decoded;
      return;
    }
    const double magnitude = exponent > 0 ? std::ldexp(1 + fraction, exponent - 15) : std::ldexp(fraction, -14);
    const float expected = static_cast<float>(code & 0x80 ? -magnitude : magnitude);
    EXPECT_EQ(std::memcmp(&decoded, &expected, 4), 0) << "code " << code << ": " << decoded << " against " << expected;
  });
}

TEST(Fp8E5m2Record, LaneDecodeOfEveryCodeInEachReading) {
  expect_e5m2_lane_decode<byte_linear::fp8_e5m2_codes>(1.0 / 8);
  expect_e5m2_lane_decode<byte_linear::fp8_e5m2_scaled_codes>(0.0);
}

// The dequantisers' products in each element type.
TEST(DequantizeRounding, ScaledCodeInEachType) {
  const float tenth = float_from_bits(0x3DCCCCCD);
  EXPECT_EQ(scaled_value<double>(3.0f, tenth), 0.30000000447034836);
  EXPECT_EQ(scaled_value<float>(3.0f, tenth), 0.30000001192092896f);
  EXPECT_EQ(static_cast<float>(scaled_value<c10::Half>(3.0f, tenth)), 0.2998046875f);
  EXPECT_EQ(static_cast<float>(scaled_value<c10::BFloat16>(3.0f, tenth)), 0.30078125f);
  // A scale of 1.0009765625 (fp16 0x3C01) is 1.0 in bfloat16 before the product.
  const float scale = static_cast<float>(half_from_bits(0x3C01));
  EXPECT_EQ(scaled_value<float>(1.0f, scale), 1.0009765625f);
  EXPECT_EQ(static_cast<float>(scaled_value<c10::Half>(1.0f, scale)), 1.0009765625f);
  EXPECT_EQ(static_cast<float>(scaled_value<c10::BFloat16>(1.0f, scale)), 1.0f);
}

TEST(DequantizeRounding, OffsetCodeRoundsProductThenSumInHalf) {
  const c10::Half d = half_from_bits(0x3555);  // 0.333251953125
  const c10::Half m = half_from_bits(0xB800);  // -0.5
  EXPECT_EQ(affine_value<double>(7.0f, d, m), 1.832763671875);
  EXPECT_EQ(affine_value<float>(7.0f, d, m), 1.832763671875f);
  EXPECT_EQ(affine_value<c10::Half>(7.0f, d, m).x, 0x3F54);
  EXPECT_EQ(affine_value<c10::BFloat16>(7.0f, d, m).x, 0x3FEC);
}

TEST(DequantizeRounding, HalfCodesInEachType) {
  EXPECT_EQ(half_in<c10::Half>(formats::fp8_e5m2::code_value(0x3C)).x, 0x3C80);
  EXPECT_EQ(half_in<c10::BFloat16>(formats::fp8_e5m2::code_value(0x3C)).x, 0x3F90);
  EXPECT_EQ(half_in<c10::BFloat16>(formats::fp8_e5m2::code_value(0x7C)).x, 0x7FC0);
  EXPECT_EQ(half_in<double>(formats::fp8_e5m2::code_value(0x7B)), 61440.0);
}

TEST(DequantizeFrame, WorkGroupSizeFromK) {
  struct size_case {
    uint64_t k;
    int values_per_item;
    uint64_t size;
  };
  const size_case cases[] = {{64, 4, 16},   {64, 2, 32},    {64, 1, 64},    {192, 4, 16},  {192, 2, 32},
                             {192, 1, 64},  {4096, 4, 256}, {4096, 2, 256}, {4096, 1, 256}, {1536, 4, 128},
                             {1536, 2, 256}, {11008, 4, 64}, {11008, 2, 128}, {11008, 1, 256}, {4160, 4, 16},
                             {4160, 2, 32}, {4160, 1, 64},  {384, 1, 128}};
  for (const size_case& c : cases) {
    EXPECT_EQ(dequantize_frame::work_group_size(c.k, c.values_per_item), c.size)
        << "k " << c.k << ", " << c.values_per_item << " values per item";
  }
}

}  // namespace
