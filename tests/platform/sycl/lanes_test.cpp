// The lanes of work-group forms (sycl/ext/host/lanes.hpp): every register width converts and computes
// lane for lane what one value of the type gives (sycl::half and bfloat16, themselves checked against
// the formats' definitions in half_test.cpp), NaN bit patterns included.
#include <gtest/gtest.h>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

namespace host = sycl::ext::host;
using sycl::ext::common::bfloat16;

float float_of_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint32_t bits_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// Floats that test the roundings: ties to even in both formats, the edges of the binary16 range
// (overflow, subnormals, underflow), signed zeros and infinities, quiet and signalling NaNs with
// payloads, then random bit patterns.
std::vector<float> rounding_cases() {
  std::vector<float> values = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 2049.0f, 2051.0f, 65504.0f, 65519.99f,
                               65520.0f, -70000.0f, 6.1035156e-05f, 6.0975552e-05f, 5.9604645e-08f,
                               2.9802322e-08f, 4.4703484e-08f, 1.4901161e-07f, 0.0f, -0.0f,
                               float_of_bits(0x7F800000u), float_of_bits(0xFF800000u), float_of_bits(0x3F808000u),
                               float_of_bits(0x3F818000u), float_of_bits(0x7F7FFFFFu), float_of_bits(0x00000001u),
                               float_of_bits(0x80008000u), float_of_bits(0x7FC00000u), float_of_bits(0xFFC00001u),
                               float_of_bits(0x7F800001u), float_of_bits(0x7FBFFFFFu), float_of_bits(0xFFA5A5A5u)};
  std::mt19937 random(5);
  while (values.size() % 32 != 0 || values.size() < 4096) values.push_back(float_of_bits(uint32_t(random())));
  return values;
}

template <int W>
struct width {
  static constexpr int value = W;
};

template <class Width>
class Lanes : public testing::Test {};
using widths = testing::Types<width<1>, width<4>, width<8>, width<16>, width<32>>;
TYPED_TEST_SUITE(Lanes, widths);

TYPED_TEST(Lanes, HalfBitsWidenAsOneHalfDoes) {
  constexpr int W = TypeParam::value;
  for (uint32_t first = 0; first < 65536; first += W) {
    host::vector_of<uint32_t, W> bits;  // 32-bit lanes: only their low 16 bits count
    for (int e = 0; e < W; ++e) bits[e] = (first + e) | 0xABCD0000u;
    const auto widened = host::floats_of_half_bits(bits);
    for (int e = 0; e < W; ++e) {
      const float single = float(sycl::half::from_bits(uint16_t(first + e)));
      ASSERT_EQ(bits_of(widened[e]), bits_of(single)) << first + e;
    }
  }
}

// Pairs of binary16 and of bfloat16 patterns in 32-bit lanes widen, low and high halves apart, as one value does.
TYPED_TEST(Lanes, HalfBitPairsWidenAsOneValueDoes) {
  constexpr int W = TypeParam::value;
  std::mt19937 random(9);
  for (int round = 0; round < 4096 / W; ++round) {
    host::vector_of<uint32_t, W> pairs;
    for (int e = 0; e < W; ++e) pairs[e] = round == 0 && e == 0 ? 0x7C01FC00u : uint32_t(random());
    host::vector_of<float, W> low, high, bfloat16_low, bfloat16_high;
    host::floats_of_half_bit_pairs(pairs, low, high);
    host::floats_of_bfloat16_bit_pairs(pairs, bfloat16_low, bfloat16_high);
    for (int e = 0; e < W; ++e) {
      ASSERT_EQ(bits_of(low[e]), bits_of(float(sycl::half::from_bits(uint16_t(pairs[e]))))) << pairs[e];
      ASSERT_EQ(bits_of(high[e]), bits_of(float(sycl::half::from_bits(uint16_t(pairs[e] >> 16))))) << pairs[e];
      ASSERT_EQ(bits_of(bfloat16_low[e]), pairs[e] << 16) << pairs[e];
      ASSERT_EQ(bits_of(bfloat16_high[e]), pairs[e] & 0xFFFF0000u) << pairs[e];
    }
  }
}

TYPED_TEST(Lanes, FloatsRoundAsOneValueDoes) {
  constexpr int W = TypeParam::value;
  const std::vector<float> values = rounding_cases();
  for (size_t first = 0; first < values.size(); first += W) {
    const auto floats = host::load_vector<float, W>(&values[first]);
    const auto halves = host::half_bits_of_floats(floats);
    const auto rounded_halves = host::round_to_half(floats);
    const auto quiet = host::round_to_bfloat16<host::bfloat16_nan::quiet>(floats);
    const auto canonical = host::round_to_bfloat16<host::bfloat16_nan::canonical>(floats);
    const auto quiet_bits = host::bfloat16_bits_of(quiet);
    for (int e = 0; e < W; ++e) {
      const float value = values[first + e];
      const sycl::half half(value);
      ASSERT_EQ(halves[e], half.bits()) << value;
      ASSERT_EQ(bits_of(rounded_halves[e]), bits_of(float(half))) << value;
      const uint16_t bfloat16_bits = bfloat16(value).bits();
      ASSERT_EQ(quiet_bits[e], bfloat16_bits) << value;
      ASSERT_EQ(bits_of(quiet[e]), uint32_t(bfloat16_bits) << 16) << value;
      // Every NaN becomes 0x7FC0 in the canonical rounding, whatever its sign and payload.
      const uint32_t expected_canonical = value != value ? 0x7FC00000u : uint32_t(bfloat16_bits) << 16;
      ASSERT_EQ(bits_of(canonical[e]), expected_canonical) << value;
      ASSERT_EQ(bits_of(host::floats_of_bfloat16_bits(quiet_bits)[e]), uint32_t(bfloat16_bits) << 16);
    }
  }
}

// Lane arithmetic of each representation: every sum and product rounded once, as the value type's
// own operation rounds it; loads, stores, get and set move values unchanged. Which of two NaN operands a
// sum or product returns follows the order the compiler gave them, so NaN results count as one value.
// Lanes held as two halves (register_lanes beyond the registers' width) compute the same.
template <class L, class Reference>
void check_arithmetic(const Reference& exact_bits) {
  const auto reference = [&](auto value) {
    return value != value ? ~uint64_t{0} : uint64_t(exact_bits(value));  // NaNs as one value
  };
  constexpr int W = L::width;
  using T = typename L::value_type;
  const std::vector<float> values = rounding_cases();
  for (size_t first = 0; first + 2 * W <= values.size(); first += 2 * W) {
    T a[W], b[W], sum[W], product[W];
    for (int e = 0; e < W; ++e) {
      a[e] = T(values[first + e]);
      b[e] = T(values[first + W + e] * 0.001f);
    }
    (L::load(a) + L::load(b)).store(sum);
    (L::load(a) * L::load(b)).store(product);
    L set = L::zero();
    for (int e = 0; e < W; ++e) set.set(e, b[e]);
    for (int e = 0; e < W; ++e) {
      ASSERT_EQ(reference(a[e] + b[e]), reference(sum[e])) << float(a[e]) << " + " << float(b[e]);
      ASSERT_EQ(reference(a[e] * b[e]), reference(product[e])) << float(a[e]) << " * " << float(b[e]);
      ASSERT_EQ(reference(set.get(e)), reference(b[e]));
    }
  }
}

template <template <class, int> class Lanes, int W>
void check_every_representation() {
  check_arithmetic<Lanes<host::binary16_representation<sycl::half>, W>>([](sycl::half h) { return h.bits(); });
  check_arithmetic<Lanes<host::bfloat16_representation<bfloat16, host::bfloat16_nan::quiet>, W>>(
      [](bfloat16 b) { return b.bits(); });
  check_arithmetic<Lanes<host::exact_representation<float>, W>>([](float f) { return bits_of(f); });
  check_arithmetic<Lanes<host::exact_representation<double>, W>>([](double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
  });
}

TYPED_TEST(Lanes, ArithmeticRoundsAsTheValueType) {
  check_every_representation<host::lanes, TypeParam::value>();
  check_every_representation<host::register_lanes, TypeParam::value>();
}

// Lanes wider than the registers are held as two halves; taken from a vector, rounded from floats,
// broadcast (a negative zero kept) and moved as held values, they hold what lanes of one vector hold.
TYPED_TEST(Lanes, RegisterLanesHoldWhatOneVectorHolds) {
  constexpr int W = TypeParam::value;
  using representation = host::binary16_representation<sycl::half>;
  using whole = host::lanes<representation, W>;
  using held_in_registers = host::register_lanes<representation, W>;
  static_assert(host::is_paired_lanes_v<held_in_registers> == (W > host::widest_float_lanes),
                "lanes are split exactly where they are wider than the registers");
  const std::vector<float> values = rounding_cases();
  for (size_t first = 0; first + W <= values.size(); first += W) {
    const auto floats = host::load_vector<float, W>(&values[first]);
    float expected[W], got[W];
    whole::of_floats(floats).store_held(expected);
    held_in_registers::of_floats(floats).store_held(got);
    ASSERT_EQ(0, std::memcmp(expected, got, sizeof got)) << first;
    held_in_registers from_vector = {host::load_vector<float, W>(expected)};
    held_in_registers::load_held(expected).store_held(got);
    ASSERT_EQ(0, std::memcmp(expected, got, sizeof got)) << first;
    for (int e = 0; e < W; ++e) ASSERT_EQ(bits_of(float(from_vector.get(e))), bits_of(expected[e])) << first + e;
  }
  float zeros[W];
  held_in_registers::broadcast(sycl::half(-0.0f)).store_held(zeros);
  for (int e = 0; e < W; ++e) EXPECT_EQ(bits_of(zeros[e]), 0x80000000u) << e;
}

// A bfloat16 type whose float conversion makes every NaN 0x7FC0, held in lanes that round alike.
struct canonical_bfloat16 {
  uint16_t bits;
  canonical_bfloat16() = default;
  explicit canonical_bfloat16(float value) : bits(value != value ? 0x7FC0 : bfloat16(value).bits()) {}
  explicit operator float() const { return float_of_bits(uint32_t(bits) << 16); }
};

TYPED_TEST(Lanes, CanonicalNaNsInBfloat16Lanes) {
  constexpr int W = TypeParam::value;
  using L = host::lanes<host::bfloat16_representation<canonical_bfloat16, host::bfloat16_nan::canonical>, W>;
  canonical_bfloat16 nans[W], ones[W], out[W];
  for (int e = 0; e < W; ++e) {
    nans[e].bits = uint16_t(e % 2 ? 0xFFA1 : 0x7F81 + e);  // signalling and negative NaNs
    ones[e] = canonical_bfloat16(1.0f);
  }
  (L::load(nans) + L::load(ones)).store(out);
  for (int e = 0; e < W; ++e) EXPECT_EQ(out[e].bits, 0x7FC0) << e;
  (L::load(ones) * L::splat(canonical_bfloat16(3.0f))).store(out);
  for (int e = 0; e < W; ++e) EXPECT_EQ(out[e].bits, 0x4040) << e;
}

TYPED_TEST(Lanes, IntegersLookupsAndBytes) {
  constexpr int W = TypeParam::value;
  using L = host::lanes<host::binary16_representation<sycl::half>, W>;
  const auto indices = host::lane_indices<W>(-3);
  const auto from_integers = L::of_integers(indices);
  const auto from_floats = L::of_floats(host::floats_of(indices) * 1000.3f);
  float table[16];
  for (int i = 0; i < 16; ++i) table[i] = 0.5f * i - 2.0f;
  const auto looked_up = host::lookup16<W>(table, (indices * 7) & 15);
  // Indices with high bits set and negative ones: their low four bits choose.
  const auto by_low_bits = host::lookup16_low_bits<W>(table, indices * 7 + (indices << 8) - 4096);
  // The table's first eight entries, chosen by the indices' low three bits.
  const auto by_low_three_bits = host::lookup8_low_bits<W>(table, indices * 5 + (indices << 8) - 4100);
  uint8_t bytes[8 * W];
  for (int i = 0; i < 8 * W; ++i) bytes[i] = uint8_t(37 * i + 11);
  const host::word_bytes<W> words(bytes);
  host::vector_of<int32_t, W> odd;
  for (int e = 0; e < W; ++e) odd[e] = e % 2;
  const L chosen = host::select(odd, from_integers, L::splat(sycl::half(7.0f)));
  for (int e = 0; e < W; ++e) {
    EXPECT_EQ(float(from_integers.get(e)), float(e - 3));
    EXPECT_EQ(from_floats.get(e).bits(), sycl::half(float(e - 3) * 1000.3f).bits());
    EXPECT_EQ(looked_up[e], table[((e - 3) * 7) & 15]);
    EXPECT_EQ(float(chosen.get(e)), e % 2 ? float(e - 3) : 7.0f);
    EXPECT_EQ(by_low_bits[e], table[((e - 3) * 7) & 15]) << e;
    EXPECT_EQ(by_low_three_bits[e], table[((e - 3) * 5 + (e - 3) * 256 - 4100) & 7]) << e;
    for (int t = 0; t < 8; ++t) {
      EXPECT_EQ(words[t][e], bytes[8 * e + t]) << e << " " << t;
      EXPECT_EQ(words.from(t, 4)[e] & 15, bytes[8 * e + t] >> 4) << e << " " << t;
    }
  }
  // Consecutive bytes from an odd address, the high ones too.
  const auto run = host::integers_of_bytes<uint8_t, W>(bytes + 3);
  for (int e = 0; e < W; ++e) EXPECT_EQ(run[e], bytes[3 + e]) << e;
}

// Lanes chosen by the bits of a word: all ones, or ORed with a value, in the lanes whose bits are set, for words
// with the bits of lanes beyond W set too.
TYPED_TEST(Lanes, LanesChosenByBits) {
  constexpr int W = TypeParam::value;
  using I = host::vector_of<int32_t, W>;
  using U = host::vector_of<uint32_t, W>;
  const I values = host::lane_indices<W>(-5) * 37;
  for (uint32_t bits : {0u, 1u, 0xFFFFFFFFu, 0x80000001u, 0xA5A5A5A5u, 0x5A5A5A5Au, 0x00010002u, 0x12345678u}) {
    const I mask = host::lanes_of_bits<I>(bits);
    const I ored = host::or_where(bits, values, 0x10);
    const U unsigned_ored = host::or_where(bits, (U)values, 0xC0000000u);
    for (int e = 0; e < W; ++e) {
      const bool set = (bits >> e) & 1;
      EXPECT_EQ(mask[e], set ? -1 : 0) << bits << " " << e;
      EXPECT_EQ(ored[e], set ? values[e] | 0x10 : values[e]) << bits << " " << e;
      EXPECT_EQ(unsigned_ored[e], uint32_t(values[e]) | (set ? 0xC0000000u : 0u)) << bits << " " << e;
    }
  }
}

// Words gathered (and 32- and 16-bit words inserted one by one) at unaligned offsets in any order, up to the
// last byte of the memory, and bytes widened to integer lanes.
TYPED_TEST(Lanes, WordsGatherAtAnyOffset) {
  constexpr int W = TypeParam::value;
  uint8_t bytes[4 * W + 3];
  for (int i = 0; i < 4 * W + 3; ++i) bytes[i] = uint8_t(29 * i + 3);
  host::vector_of<int32_t, W> offsets;
  for (int e = 0; e < W; ++e) offsets[e] = (e * 5 + 3) % (4 * W);
  offsets[W - 1] = 4 * W - 1;  // the word that ends at the last byte
  const auto words = host::gather_words<W>(bytes, offsets);
  const auto at = [&](int e) { return bytes + offsets[e]; };
  const auto inserted = host::inserted_words<int32_t, W>(at);
  const auto inserted_halves = host::inserted_words<uint16_t, W>([&](int e) { return at(e) + 2; });
  const auto strided = host::strided_words<W>(bytes + 3, 3);
  // Bytes widened from an odd address, as signed and as unsigned values.
  const auto signed_bytes = host::integers_of_bytes<int8_t, W>(bytes + 1);
  const auto unsigned_bytes = host::integers_of_bytes<uint8_t, W>(bytes + 1);
  for (int e = 0; e < W; ++e) {
    uint32_t expected;
    std::memcpy(&expected, bytes + offsets[e], 4);
    EXPECT_EQ(uint32_t(words[e]), expected) << e;
    EXPECT_EQ(uint32_t(inserted[e]), expected) << e;
    EXPECT_EQ(inserted_halves[e], uint16_t(expected >> 16)) << e;
    std::memcpy(&expected, bytes + 3 + 3 * e, 4);
    EXPECT_EQ(uint32_t(strided[e]), expected) << e;
    EXPECT_EQ(signed_bytes[e], int32_t(int8_t(bytes[1 + e]))) << e;
    EXPECT_EQ(unsigned_bytes[e], int32_t(bytes[1 + e])) << e;
  }
}

// Vectors written past the caches land whole at aligned and unaligned addresses alike, leaving the bytes
// around them, once fenced.
TYPED_TEST(Lanes, StreamedVectorsLandAtAnyAddress) {
  constexpr int W = TypeParam::value;
  alignas(64) float memory[3 * W + 16];
  for (int offset : {0, 1, 4, 8, W}) {
    for (float& value : memory) value = -1.0f;
    host::vector_of<float, W> values;
    for (int e = 0; e < W; ++e) values[e] = float(e + 1) + 0.5f * float(offset);
    host::stream_vector(values, memory + offset);
    host::stream_fence();
    for (int i = 0; i < 3 * W + 16; ++i) {
      const bool inside = i >= offset && i < offset + W;
      EXPECT_EQ(memory[i], inside ? values[i - offset] : -1.0f) << "offset " << offset << ", value " << i;
    }
  }
}

// Bytes of words turned over (byte b·W + e is byte b of word e), byte lookups, binary16 patterns and floats
// (as their top two bytes) of two byte registers, saturating differences, and byte dot products with the bytes
// marked negative subtracted, codes of -128 and small bytes of 127 included.
TYPED_TEST(Lanes, BytesTurnedOverAndSignedDots) {
  constexpr int W = TypeParam::value;
  uint8_t bytes[8 * W + 1];
  for (int i = 0; i < 8 * W + 1; ++i) bytes[i] = uint8_t(53 * i + 7);
  const auto turned = host::transposed_word_bytes<W>(bytes + 1);
  host::vector_of<uint8_t, 4 * W> double_turned[2];
  host::transposed_double_word_bytes<W>(bytes + 1, double_turned);
  uint8_t table[16];
  for (int i = 0; i < 16; ++i) table[i] = uint8_t(200 - 11 * i);
  const auto looked_up = host::lookup16_bytes(table, turned & 15);
  uint8_t wide_table[128];
  for (int i = 0; i < 128; ++i) wide_table[i] = uint8_t(7 + 13 * i);
  const auto wide_looked_up = host::lookup128_bytes(wide_table, turned);  // bytes of 128 and more too
  const auto saturated = host::saturating_difference_bytes(turned, 100);
  host::vector_of<uint16_t, W> halves[4];
  host::half_bits_of_bytes<W>(turned, double_turned[1], halves);
  host::vector_of<float, W> top_floats[4];
  host::floats_of_top_bytes<W>(turned, double_turned[1], top_floats);
  for (int b = 0; b < 4; ++b) {
    for (int e = 0; e < W; ++e) {
      const int i = b * W + e;
      EXPECT_EQ(turned[i], bytes[1 + 4 * e + b]) << b << " " << e;
      EXPECT_EQ(double_turned[0][i], bytes[1 + 8 * e + b]) << b << " " << e;
      EXPECT_EQ(double_turned[1][i], bytes[1 + 8 * e + 4 + b]) << b << " " << e;
      EXPECT_EQ(looked_up[i], table[bytes[1 + 4 * e + b] & 15]) << b << " " << e;
      EXPECT_EQ(wide_looked_up[i], wide_table[bytes[1 + 4 * e + b] & 127]) << b << " " << e;
      EXPECT_EQ(saturated[i], std::max(int(bytes[1 + 4 * e + b]) - 100, 0)) << b << " " << e;
      EXPECT_EQ(halves[b][e], uint16_t(bytes[1 + 4 * e + b] << 8 | bytes[1 + 8 * e + 4 + b])) << b << " " << e;
      uint32_t top_bits;
      std::memcpy(&top_bits, &top_floats[b][e], 4);
      EXPECT_EQ(top_bits, uint32_t(bytes[1 + 4 * e + b]) << 24 | uint32_t(bytes[1 + 8 * e + 4 + b]) << 16)
          << b << " " << e;
    }
  }
  using I = host::vector_of<int32_t, W>;
  I small, negative, codes;
  std::mt19937 random(11);
  for (int e = 0; e < W; ++e) {
    const uint32_t word = uint32_t(random());
    small[e] = int32_t((e % 3 == 0 ? 0x7F7F7F7Fu : word) & 0x7F7F7F7Fu);  // each byte below 128
    codes[e] = int32_t(e % 3 == 0 ? 0x80808080u : uint32_t(random()));
    uint32_t marks = 0;  // each byte 0xFF (negative) or 0
    for (int b = 0; b < 4; ++b) marks |= (random() % 2 ? 0xFFu : 0u) << (8 * b);
    negative[e] = int32_t(e == 0 ? 0xFFFFFFFFu : marks);
  }
  const I dots = host::signed_byte_dot_products(small, negative, codes);
  for (int e = 0; e < W; ++e) {
    int32_t expected = 0;
    for (int b = 0; b < 4; ++b) {
      const int32_t product = int32_t((uint32_t(small[e]) >> (8 * b)) & 0xFF) * int8_t(uint32_t(codes[e]) >> (8 * b));
      expected += ((uint32_t(negative[e]) >> (8 * b)) & 0xFF) ? -product : product;
    }
    EXPECT_EQ(dots[e], expected) << e;
  }
}

// Bits deposited at the set bits of a mask, lowest first, against a bit-by-bit deposit; and each of eight bits
// put in a bit of its own byte.
TEST(LaneBits, DepositedAtTheMasksBits) {
  std::mt19937_64 random(3);
  std::vector<uint64_t> masks = {0, 1, ~uint64_t{0}, uint64_t{1} << 63, 0x0101010101010101ull << 4,
                                 0xF0F0F0F0F0F0F0F0ull};
  for (int i = 0; i < 200; ++i) masks.push_back(random() & random());
  for (uint64_t mask : masks) {
    for (uint64_t value : {uint64_t{0}, ~uint64_t{0}, uint64_t{0xA5}, uint64_t(random()), uint64_t(random())}) {
      uint64_t expected = 0;
      int next = 0;
      for (int b = 0; b < 64; ++b) {
        if ((mask >> b) & 1) expected |= ((value >> next++) & 1) << b;
      }
      ASSERT_EQ(host::deposit_bits(value, mask), expected) << std::hex << value << " " << mask;
    }
  }
  for (unsigned bits = 0; bits < 512; ++bits) {  // bits above the low eight count for nothing
    uint64_t at_bit_4 = 0, at_bit_0 = 0, at_bit_7 = 0;
    for (int e = 0; e < 8; ++e) {
      const uint64_t bit = (bits >> e) & 1;
      at_bit_4 |= bit << (8 * e + 4);
      at_bit_0 |= bit << (8 * e);
      at_bit_7 |= bit << (8 * e + 7);
    }
    ASSERT_EQ(host::bits_to_bytes<4>(bits), at_bit_4) << bits;
    ASSERT_EQ(host::bits_to_bytes<0>(bits), at_bit_0) << bits;
    ASSERT_EQ(host::bits_to_bytes<7>(bits), at_bit_7) << bits;
  }
}

// Runs of binary16 values at odd addresses, of every length up to a few registers.
TEST(LaneRuns, HalvesConvertAtAnyAddressAndLength) {
  std::vector<unsigned char> bytes(2 * 80 + 1);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 151 + 7);
  for (size_t count = 0; count <= 79; ++count) {
    std::vector<float> widened(count + 1, -1.0f);
    host::widen_halves(bytes.data() + 1, widened.data(), count);
    std::vector<unsigned char> narrowed(2 * count + 3, 0xEE);
    host::narrow_to_halves(widened.data(), narrowed.data() + 1, count);
    for (size_t i = 0; i < count; ++i) {
      uint16_t bits;
      std::memcpy(&bits, bytes.data() + 1 + 2 * i, 2);
      ASSERT_EQ(bits_of(widened[i]), bits_of(float(sycl::half::from_bits(bits)))) << count << " " << i;
      uint16_t back;
      std::memcpy(&back, narrowed.data() + 1 + 2 * i, 2);
      ASSERT_EQ(back, sycl::half(widened[i]).bits()) << count << " " << i;
    }
    EXPECT_EQ(bits_of(widened[count]), bits_of(-1.0f)) << "nothing written past the run";
    EXPECT_EQ(narrowed[0], 0xEE);
    EXPECT_EQ(narrowed[2 * count + 1], 0xEE);
  }
}

// The default width is the widest float register of the build's instruction set.
TEST(LaneRuns, DefaultWidthIsTheWidestRegister) {
#if defined(__AVX512F__)
  EXPECT_EQ(host::widest_float_lanes, 16);
#elif defined(__AVX__)
  EXPECT_EQ(host::widest_float_lanes, 8);
#endif
  EXPECT_EQ(host::lanes<host::exact_representation<float>>::width, host::widest_float_lanes);
}

}  // namespace
