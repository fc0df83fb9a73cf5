// The whole-weight dequantisation entries and launchers on XPU tensors, against scalar references written
// from the formats' definitions: every value is the fp16 result of the format's formula (fp32 outputs hold
// it widened), the launch covers nb / SBS single-thread work-groups, nothing outside the output is written,
// and the entries refuse what would make a kernel read or write out of bounds.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "includes/dequantize/whole_weight.h"
#include "includes/frame/entries.h"
#include "includes/formats/fp6.h"

namespace {

const c10::Device xpu(c10::DeviceType::XPU, 0);

uint16_t half_bits(float value) { return c10::Half(value).x; }
float half_value(uint16_t bits) { return static_cast<float>(c10::Half(bits, c10::Half::from_bits())); }

uint16_t read_u16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
float read_f32(const uint8_t* bytes) {
  float value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// ---- scalar references: the fp16 bits of element e of a weight of nb blocks ----------------------------

int nibble_code(const uint8_t* weight, uint64_t e) {
  const uint8_t byte = weight[32 * (e / 64) + e % 32];
  return e % 64 < 32 ? byte & 0x0F : byte >> 4;
}

uint16_t q4_0_reference(const uint8_t* weight, uint64_t nb, uint64_t e) {
  const float d = half_value(read_u16(weight + 32 * nb + 2 * (e / 64)));
  return half_bits(static_cast<float>(nibble_code(weight, e) - 8) * d);  // exact in float, one rounding
}

uint16_t q4_1_reference(const uint8_t* weight, uint64_t nb, uint64_t e) {
  const uint8_t* pair = weight + 32 * nb + 4 * (e / 64);
  const float product = half_value(half_bits(static_cast<float>(nibble_code(weight, e)) * half_value(read_u16(pair))));
  return half_bits(static_cast<float>(static_cast<double>(product) + half_value(read_u16(pair + 2))));
}

uint16_t q8_0_reference(const uint8_t* weight, uint64_t nb, uint64_t e) {
  const float d = half_value(half_bits(read_f32(weight + 64 * nb + 4 * (e / 64))));
  return half_bits(static_cast<float>(static_cast<int8_t>(weight[e])) * d);
}

uint16_t fp8_e5m2_reference(const uint8_t* weight, uint64_t, uint64_t e) {
  return static_cast<uint16_t>(weight[e] << 8 | 0x80);
}

uint16_t fp4_reference(const uint8_t* weight, uint64_t nb, uint64_t e) {
  static const float magnitudes[8] = {0.03125f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  const int code = nibble_code(weight, e);
  const float value = (code & 8) ? -magnitudes[code & 7] : magnitudes[code & 7];
  return half_bits(value * half_value(read_u16(weight + 32 * nb + 2 * (e / 64))));
}

uint16_t fp6_reference(const uint8_t* weight, uint64_t nb, uint64_t e) {
  static const int lane_of[4] = {1, 3, 0, 2};
  const uint64_t block = e / 64;
  const int element = static_cast<int>(e % 64);
  const int lane = lane_of[element % 4];
  const uint8_t nibble_byte = weight[32 * block + 4 * (element / 8) + lane];
  const int nibble = (element & 4) ? nibble_byte & 0x0F : nibble_byte >> 4;
  const uint8_t pair_byte = weight[32 * nb + 16 * block + 4 * (element / 16) + lane];
  const int p = (element / 4) % 4;
  const int sign = (pair_byte >> (7 - 2 * p)) & 1;
  const int exponent_bit = (pair_byte >> (6 - 2 * p)) & 1;
  const uint16_t bits = static_cast<uint16_t>(sign << 15 | exponent_bit << 12 | nibble << 8 | 0x80);
  return half_bits(half_value(bits) * half_value(read_u16(weight + 48 * nb + 2 * block)));
}

// ---- the formats under test -------------------------------------------------------------------------------

// Random finite fp16 scale bits of magnitude below 4, zero and subnormals included.
uint16_t random_half_scale(std::mt19937& random) {
  const uint32_t bits = random();
  return static_cast<uint16_t>((bits & 0x8000) | (bits % 17) << 10 | (bits >> 16 & 0x3FF));
}

struct format_case {
  const char* name;
  at::Tensor (*entry)(const at::Tensor&, const at::Tensor&);
  uint64_t blocks_per_item;
  uint64_t bytes_per_block;
  uint16_t (*reference)(const uint8_t*, uint64_t, uint64_t);
  // Overwrites the scale region of random bytes with scales whose products stay finite.
  void (*sensible_scales)(std::vector<uint8_t>& weight, uint64_t nb, std::mt19937& random);
};

void half_scales(std::vector<uint8_t>& weight, uint64_t first_byte, uint64_t count, std::mt19937& random) {
  for (uint64_t i = 0; i < count; ++i) {
    const uint16_t bits = random_half_scale(random);
    weight[first_byte + 2 * i] = static_cast<uint8_t>(bits);
    weight[first_byte + 2 * i + 1] = static_cast<uint8_t>(bits >> 8);
  }
}

const format_case formats_under_test[] = {
    {"q4_0", &dequantize_q4_0, 8, 34, &q4_0_reference,
     [](std::vector<uint8_t>& w, uint64_t nb, std::mt19937& r) { half_scales(w, 32 * nb, nb, r); }},
    {"q4_1", &dequantize_q4_1, 8, 36, &q4_1_reference,
     [](std::vector<uint8_t>& w, uint64_t nb, std::mt19937& r) { half_scales(w, 32 * nb, 2 * nb, r); }},
    {"q8_0", &dequantize_q8_0, 4, 68, &q8_0_reference,
     [](std::vector<uint8_t>& w, uint64_t nb, std::mt19937& r) {
       // Magnitudes from 2^-28 to 2: fp16 zeros, subnormals and normals after narrowing.
       for (uint64_t b = 0; b < nb; ++b) {
         const float scale = std::ldexp(1.0f + static_cast<float>(r() % 1024) / 1024.0f, -28 + static_cast<int>(r() % 29));
         const float signed_scale = (r() & 1) ? -scale : scale;
         std::memcpy(&w[64 * nb + 4 * b], &signed_scale, 4);
       }
     }},
    // Every code byte, NaN codes included; the block region holds random bytes that must not matter.
    {"fp8_e5m2", &dequantize_fp8_e5m2, 4, 68, &fp8_e5m2_reference,
     [](std::vector<uint8_t>&, uint64_t, std::mt19937&) {}},
    {"fp4", &dequantize_fp4, 8, 34, &fp4_reference,
     [](std::vector<uint8_t>& w, uint64_t nb, std::mt19937& r) { half_scales(w, 32 * nb, nb, r); }},
    {"fp6", &dequantize_fp6, 8, 50, &fp6_reference,
     [](std::vector<uint8_t>& w, uint64_t nb, std::mt19937& r) { half_scales(w, 48 * nb, nb, r); }},
};

const format_case& format_named(const std::string& name) {
  for (const format_case& format : formats_under_test) {
    if (name == format.name) return format;
  }
  throw std::invalid_argument(name);
}

at::Tensor to_xpu(const std::vector<uint8_t>& bytes) {
  at::Tensor host = at::empty({static_cast<int64_t>(bytes.size())}, at::kByte);
  std::memcpy(host.data_ptr<uint8_t>(), bytes.data(), bytes.size());
  return host.to(xpu);
}

at::TensorOptions xpu_floats() { return at::TensorOptions().dtype(at::kFloat).device(xpu); }
at::Tensor xpu_bytes(int64_t count) { return at::zeros({count}, at::TensorOptions().dtype(at::kByte).device(xpu)); }

std::vector<uint8_t> random_weight(const format_case& format, uint64_t nb, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> weight(nb * format.bytes_per_block);
  for (uint8_t& byte : weight) byte = static_cast<uint8_t>(random());
  format.sensible_scales(weight, nb, random);
  return weight;
}

// An [n, k] output inside a larger buffer: `guard` elements before and after it hold a sentinel, so that a
// write outside the output shows.
struct guarded_output {
  static constexpr int64_t guard = 64;
  at::Tensor storage;
  at::Tensor out;

  guarded_output(int64_t n, int64_t k, at::ScalarType type) {
    storage = at::empty({n * k + 2 * guard}, at::TensorOptions().dtype(type).device(xpu));
    storage.view(at::kByte).fill_(0xA5);
    out = storage.narrow(0, guard, n * k).view({n, k});
  }
  bool guards_intact() const {
    const at::Tensor bytes = storage.cpu().view(at::kByte);
    const int64_t guard_bytes = guard * storage.element_size();
    const at::Tensor before = bytes.narrow(0, 0, guard_bytes);
    const at::Tensor after = bytes.narrow(0, bytes.numel() - guard_bytes, guard_bytes);
    return before.eq(0xA5).all().item<bool>() && after.eq(0xA5).all().item<bool>();
  }
  bool untouched() const { return storage.cpu().view(at::kByte).eq(0xA5).all().item<bool>(); }
};

// Every element of `out` (float or half) against the reference's fp16 bits; fp32 holds them widened, and
// a NaN pattern widens to some NaN.
void expect_matches_reference(const format_case& format, const std::vector<uint8_t>& weight, uint64_t nb,
                              const at::Tensor& out) {
  const at::Tensor host = out.cpu().contiguous();
  const uint64_t elements = static_cast<uint64_t>(host.numel());
  uint64_t mismatches = 0;
  for (uint64_t e = 0; e < elements; ++e) {
    const uint16_t expected = format.reference(weight.data(), nb, e);
    bool equal;
    if (host.scalar_type() == at::kHalf) {
      equal = host.data_ptr<c10::Half>()[e].x == expected;
    } else {
      const float value = host.data_ptr<float>()[e];
      const float widened = half_value(expected);
      equal = std::isnan(widened) ? std::isnan(value) : std::memcmp(&value, &widened, 4) == 0;
    }
    if (!equal && ++mismatches <= 5) {
      ADD_FAILURE() << format.name << " element " << e << ": expected fp16 bits 0x" << std::hex << expected;
    }
  }
  EXPECT_EQ(mismatches, 0u) << format.name;
}

// Records the kernel launches made during a test.
class DequantizeKernels : public testing::Test {
 protected:
  void SetUp() override {
    launches().clear();
    sycl::ext::host::set_submission_observer([](const sycl::event& event) {
      if (event.ext_host_launch() != nullptr) launches().push_back(*event.ext_host_launch());
    });
  }
  void TearDown() override { sycl::ext::host::set_submission_observer({}); }

  static std::vector<sycl::ext::host::launch_info>& launches() {
    static std::vector<sycl::ext::host::launch_info> seen;
    return seen;
  }
  static std::vector<sycl::ext::host::launch_info> whole_weight_launches() {
    std::vector<sycl::ext::host::launch_info> found;
    for (const auto& launch : launches()) {
      if (std::string(launch.location.file_name()) == "dequantize") found.push_back(launch);
    }
    return found;
  }
};

// ---- values and launch geometry over a table of sizes ------------------------------------------------

struct size_case {
  const char* format;
  int64_t n;
  int64_t k;
  at::ScalarType type;
};

void PrintTo(const size_case& size, std::ostream* stream) {
  *stream << size.format << " " << size.n << " x " << size.k << " " << size.type;
}

std::string size_case_name(const testing::TestParamInfo<size_case>& info) {
  return std::string(info.param.format) + "_" + std::to_string(info.param.n) + "x" + std::to_string(info.param.k) +
         (info.param.type == at::kHalf ? "_half" : "_float");
}

class DequantizeSizes : public DequantizeKernels, public testing::WithParamInterface<size_case> {};

TEST_P(DequantizeSizes, MatchesReferenceAndWritesOnlyTheOutput) {
  const format_case& format = format_named(GetParam().format);
  const int64_t n = GetParam().n;
  const int64_t k = GetParam().k;
  const uint64_t nb = static_cast<uint64_t>(n * k / 64);
  const std::vector<uint8_t> weight = random_weight(format, nb, static_cast<uint32_t>(n + k));
  guarded_output output(n, k, GetParam().type);

  const at::Tensor result = format.entry(to_xpu(weight), output.out);
  current_queue(xpu).wait();

  EXPECT_TRUE(result.is_same(output.out));
  expect_matches_reference(format, weight, nb, output.out);
  EXPECT_TRUE(output.guards_intact());
  const auto found = whole_weight_launches();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(std::string(found[0].location.function_name()), std::string("dequantize_") + format.name + "_kernel");
  EXPECT_EQ(found[0].dimensions, 1);
  EXPECT_EQ(found[0].global_range[0], nb / format.blocks_per_item);
  EXPECT_EQ(found[0].local_range[0], 1u);
  EXPECT_TRUE(found[0].esimd);
  EXPECT_EQ(found[0].local_memory_bytes, 0u);
}

std::vector<size_case> size_cases() {
  std::vector<size_case> cases;
  for (const format_case& format : formats_under_test) {
    const int64_t step = static_cast<int64_t>(format.blocks_per_item);
    for (at::ScalarType type : {at::kFloat, at::kHalf}) {
      cases.push_back({format.name, step, 64, type});             // one work-item, the smallest block count
      cases.push_back({format.name, 3, 64 * step, type});         // one work-item a row
      cases.push_back({format.name, 5 * step, 192, type});        // work-items across row ends
      cases.push_back({format.name, 4096, 11008, type});          // a large weight
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, DequantizeSizes, testing::ValuesIn(size_cases()), size_case_name);

// ---- values the formats' definitions fix ---------------------------------------------------------------

// One block of `format` in a weight of the format's step (the other blocks zero): `code_bytes` written at
// the start of block 0, `plane_bytes` at the start of its fp6 2-bit plane, and block 0's scale; each
// expected element is checked in both output types.
struct value_case {
  const char* format;
  std::vector<std::pair<int, uint8_t>> code_bytes;
  std::vector<std::pair<int, uint8_t>> plane_bytes;
  float scale;            // fp16 scale (q8_0: float32)
  float offset;           // q4_1's m
  std::vector<std::pair<int, float>> expected;
};

const value_case value_cases[] = {
    // q4_0: nibble 8 is zero, nibble 0 is -8d, nibble 15 is 7d; byte 0x3F gives 7d low and -5d high.
    {"q4_0", {{0, 0x08}, {1, 0xF0}, {2, 0x3F}}, {}, 0.5f, 0, {{0, 0.0f}, {1, -4.0f}, {33, 3.5f}, {2, 3.5f}, {34, -2.5f}}},
    // q4_0: d = 8188 gives -65504 for code 0, the most negative finite fp16 value.
    {"q4_0", {{0, 0x00}}, {}, 8188.0f, 0, {{0, -65504.0f}}},
    // q4_1: d = 0.5, m = -4 gives -4, 0 and 3.5 for codes 0, 8 and 15; byte j holds j low and j + 32 high.
    {"q4_1", {{0, 0x80}, {1, 0xAB}, {2, 0x0F}}, {}, 0.5f, -4.0f, {{0, -4.0f}, {32, 0.0f}, {2, 3.5f}, {1, 1.5f}, {33, 1.0f}}},
    // q8_0: codes -128, 127 and 0 with scale 1; with scale 512, code 127 gives 65024.
    {"q8_0", {{0, 0x80}, {1, 0x7F}, {2, 0x00}}, {}, 1.0f, 0, {{0, -128.0f}, {1, 127.0f}, {2, 0.0f}}},
    {"q8_0", {{0, 0x7F}}, {}, 512.0f, 0, {{0, 65024.0f}}},
    // q8_0: a scale of 2^-25 narrows to an fp16 zero.
    {"q8_0", {{0, 0x7F}, {1, 0x01}}, {}, 0x1p-25f, 0, {{0, 0.0f}, {1, 0.0f}}},
    // fp8_e5m2: half a step high, no scale: 0x00 is 2^-17, 0x3C is 1.125, 0x7B is 61440, 0xBC is -1.125.
    {"fp8_e5m2", {{0, 0x00}, {1, 0x80}, {2, 0x3C}, {3, 0x7B}, {4, 0xBC}, {5, 0x01}, {6, 0x38}, {7, 0xFB}}, {}, 0, 0,
     {{0, 0x1p-17f}, {1, -0x1p-17f}, {2, 1.125f}, {3, 61440.0f}, {4, -1.125f}, {5, 2.288818359375e-05f},
      {6, 0.5625f}, {7, -61440.0f}}},
    // fp4: byte 0x7F gives -6d low and 6d high, 0x10 gives 0.03125d and 0.5d; 0x00 and 0x88 are +-0.03125d.
    {"fp4", {{0, 0x7F}, {1, 0x10}, {2, 0x00}, {3, 0x88}}, {}, 1.0f, 0,
     {{0, -6.0f}, {32, 6.0f}, {1, 0.03125f}, {33, 0.5f}, {2, 0.03125f}, {34, 0.03125f}, {3, -0.03125f}, {35, -0.03125f}}},
    // fp6, d = 1024: all-zero codes give 2^-17 * d; the element-order example of the format.
    {"fp6", {{1, 0xAB}, {5, 0x3C}}, {{1, 0xE4}}, 1024.0f, 0,
     {{0, -3.25f}, {4, -0.234375f}, {8, 0.9375f}, {12, 0.28125f}, {1, 0.0078125f}, {63, 0.0078125f}}},
    // fp6: a zero scale gives zero everywhere.
    {"fp6", {{0, 0xFF}}, {{0, 0xFF}}, 0.0f, 0, {{2, 0.0f}, {6, 0.0f}, {7, 0.0f}}},
};

std::vector<uint8_t> weight_of(const value_case& value) {
  const format_case& format = format_named(value.format);
  const uint64_t nb = format.blocks_per_item;
  std::vector<uint8_t> weight(nb * format.bytes_per_block, 0);
  for (const auto& [offset, byte] : value.code_bytes) weight[offset] = byte;
  for (const auto& [offset, byte] : value.plane_bytes) weight[32 * nb + offset] = byte;
  const std::string name = value.format;
  const uint64_t scale_offset = name == "q8_0" ? 64 * nb : name == "fp6" ? 48 * nb : 32 * nb;
  if (name == "q8_0") {
    std::memcpy(&weight[scale_offset], &value.scale, 4);
  } else if (name != "fp8_e5m2") {
    const uint16_t scale = half_bits(value.scale);
    std::memcpy(&weight[scale_offset], &scale, 2);
    if (name == "q4_1") {
      const uint16_t offset = half_bits(value.offset);
      std::memcpy(&weight[scale_offset + 2], &offset, 2);
    }
  }
  return weight;
}

TEST_F(DequantizeKernels, ValuesTheFormatsFix) {
  for (const value_case& value : value_cases) {
    const format_case& format = format_named(value.format);
    const int64_t n = static_cast<int64_t>(format.blocks_per_item);
    const at::Tensor weight = to_xpu(weight_of(value));
    for (at::ScalarType type : {at::kFloat, at::kHalf}) {
      const at::Tensor out = at::empty({n, 64}, at::TensorOptions().dtype(type).device(xpu));
      format.entry(weight, out);
      const at::Tensor host = out.cpu().to(at::kFloat);
      for (const auto& [element, expected] : value.expected) {
        EXPECT_EQ(host.view(-1)[element].item<float>(), expected) << value.format << " element " << element;
      }
    }
  }
}

TEST_F(DequantizeKernels, Fp8E5m2NanCodesKeepTheirPatterns) {
  std::vector<uint8_t> weight(4 * 64, 0);
  const uint8_t codes[] = {0x7C, 0x7D, 0x7E, 0x7F, 0xFC, 0xFD, 0xFE, 0xFF};
  for (int i = 0; i < 8; ++i) weight[i] = codes[i];
  const at::Tensor packed = to_xpu(weight);  // the codes alone: the block region is never read
  const at::Tensor half_out = at::empty({4, 64}, at::TensorOptions().dtype(at::kHalf).device(xpu));
  const at::Tensor float_out = at::empty({4, 64}, at::TensorOptions().dtype(at::kFloat).device(xpu));
  dequantize_fp8_e5m2(packed, half_out);
  dequantize_fp8_e5m2(packed, float_out);
  const at::Tensor halves = half_out.cpu().view(-1);
  const at::Tensor floats = float_out.cpu().view(-1);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(halves.data_ptr<c10::Half>()[i].x, codes[i] << 8 | 0x80);
    EXPECT_TRUE(std::isnan(floats.data_ptr<float>()[i]));
  }
}

TEST(Fp6Record, CodesFollowTheElementTable) {
  // Element e's code from the rule of the format against the record's scalar decode.
  std::mt19937 random(5);
  std::vector<uint8_t> weight(50);
  for (uint8_t& byte : weight) byte = static_cast<uint8_t>(random());
  weight[48] = 0x00;
  weight[49] = 0x3C;  // d = 1
  for (int e = 0; e < 64; ++e) {
    const int code = formats::fp6::code(weight.data(), weight.data() + 32, e);
    EXPECT_EQ(formats::fp6::half_bits(code), fp6_reference(weight.data(), 1, static_cast<uint64_t>(e))) << e;
    EXPECT_EQ(formats::fp6::value(code, formats::fp6::scale(weight.data() + 48, 0)),
              half_value(fp6_reference(weight.data(), 1, static_cast<uint64_t>(e))));
  }
}

// ---- refusals --------------------------------------------------------------------------------------------

TEST_F(DequantizeKernels, BlockCountOffTheStep) {
  // nb = 12: refused where a work-item takes 8 blocks, three work-items where it takes 4.
  for (const format_case& format : formats_under_test) {
    for (at::ScalarType type : {at::kFloat, at::kHalf}) {
      launches().clear();
      guarded_output output(12, 64, type);
      const at::Tensor weight = to_xpu(random_weight(format, 12, 1));
      if (format.blocks_per_item == 8) {
        try {
          format.entry(weight, output.out);
          ADD_FAILURE() << format.name << ": nb = 12 accepted";
        } catch (const c10::Error& error) {
          EXPECT_EQ(error.msg(), "12 must be a multiple of 8") << format.name;
          EXPECT_NE(std::string(error.what()).find("dequantize_" + std::string(format.name) + "_kernel"),
                    std::string::npos);
        }
        EXPECT_TRUE(whole_weight_launches().empty());
        EXPECT_TRUE(output.untouched());
      } else {
        format.entry(weight, output.out);
        current_queue(xpu).wait();
        ASSERT_EQ(whole_weight_launches().size(), 1u);
        EXPECT_EQ(whole_weight_launches()[0].global_range[0], 3u);
        EXPECT_TRUE(output.guards_intact());
      }
    }
  }
}

TEST_F(DequantizeKernels, LaunchersRefuseBlockCountsOffTheStep) {
  const at::Tensor weight = at::zeros({1024}, at::TensorOptions().dtype(at::kByte).device(xpu));
  const at::Tensor out = at::empty({1024}, at::TensorOptions().dtype(at::kFloat).device(xpu));
  const uint8_t* bytes = weight.data_ptr<uint8_t>();
  const auto* words = reinterpret_cast<const uint32_t*>(bytes);
  void* data = out.data_ptr();
  EXPECT_THROW((dequantize_q4_0_kernel<float, 8>(bytes, bytes, data, 7, xpu)), c10::Error);
  EXPECT_THROW((dequantize_q4_1_kernel<sycl::half, 8>(bytes, bytes, data, 9, xpu)), c10::Error);
  EXPECT_THROW((dequantize_q8_0_kernel<float, 4>(bytes, bytes, data, 6, xpu)), c10::Error);
  EXPECT_THROW((dequantize_fp8_e5m2_kernel<sycl::half, 4>(bytes, bytes, data, 2, xpu)), c10::Error);
  EXPECT_THROW((dequantize_fp4_kernel<float, 8>(bytes, bytes, data, 4, xpu)), c10::Error);
  EXPECT_THROW((dequantize_fp6_kernel<sycl::half, 8>(words, words, bytes, data, 12, xpu)), c10::Error);
  EXPECT_TRUE(launches().empty());
}

TEST_F(DequantizeKernels, RangesBeyondSigned32BitIdsAreRefusedBeforeRunning) {
  // 2^31 work-items: the runtime's range check refuses the launch, so no byte behind the pointers is touched.
  const at::Tensor weight = xpu_bytes(64);
  const at::Tensor out = at::empty({64}, at::TensorOptions().dtype(at::kFloat).device(xpu));
  const uint8_t* bytes = weight.data_ptr<uint8_t>();
  try {
    dequantize_q4_0_kernel<float, 8>(bytes, bytes, out.data_ptr(), uint64_t{8} << 31, xpu);
    ADD_FAILURE() << "2^31 work-items accepted";
  } catch (const sycl::exception& error) {
    EXPECT_EQ(error.code(), sycl::make_error_code(sycl::errc::nd_range));
  }
  EXPECT_TRUE(whole_weight_launches().empty());
}

TEST_F(DequantizeKernels, EmptyOutputsLaunchNoWorkItems) {
  for (const format_case& format : formats_under_test) {
    launches().clear();
    const at::Tensor out = at::empty({0, 64}, at::TensorOptions().dtype(at::kHalf).device(xpu));
    EXPECT_TRUE(format.entry(xpu_bytes(0), out).is_same(out));
    ASSERT_EQ(whole_weight_launches().size(), 1u);
    EXPECT_EQ(whole_weight_launches()[0].global_range[0], 0u);
  }
}

TEST_F(DequantizeKernels, OtherOutputTypesAreRefused) {
  for (const format_case& format : formats_under_test) {
    for (at::ScalarType type : {at::kBFloat16, at::kDouble}) {
      guarded_output output(8, 64, type);
      const at::Tensor weight = to_xpu(random_weight(format, 8, 2));
      try {
        format.entry(weight, output.out);
        ADD_FAILURE() << format.name << " accepted " << type;
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "unsupported dtype, only fp32 and fp16 are supported");
      }
      EXPECT_TRUE(output.untouched());
    }
  }
  EXPECT_TRUE(whole_weight_launches().empty());
}

// Inputs that would make a kernel read or write outside the tensors, or leave `out` partly unwritten.
struct refusal_case {
  const char* what;
  const char* message;
  // Builds the weight and the output for a format with a step of `step` blocks of `bytes` bytes each.
  std::pair<at::Tensor, at::Tensor> (*make)(uint64_t step, uint64_t bytes);
};


const refusal_case refusal_cases[] = {
    {"a weight one byte short", "is too small",
     [](uint64_t step, uint64_t bytes) {
       return std::make_pair(xpu_bytes(static_cast<int64_t>(step * bytes) - 1),
                             at::empty({static_cast<int64_t>(step), 64}, xpu_floats()));
     }},
    {"an output of three dimensions", "two-dimensional",
     [](uint64_t step, uint64_t bytes) {
       return std::make_pair(xpu_bytes(static_cast<int64_t>(2 * step * bytes)),
                             at::empty({static_cast<int64_t>(step), 64, 2}, xpu_floats()));
     }},
    {"a transposed output", "out must be contiguous",
     [](uint64_t step, uint64_t bytes) {
       return std::make_pair(xpu_bytes(static_cast<int64_t>(step * bytes)),
                             at::empty({64, static_cast<int64_t>(step)}, xpu_floats()).t());
     }},
    {"an output of part of a block", "whole blocks",
     [](uint64_t step, uint64_t bytes) {
       return std::make_pair(xpu_bytes(static_cast<int64_t>(2 * step * bytes)),
                             at::empty({static_cast<int64_t>(step) + 1, 64 + 8}, xpu_floats()));
     }},
    {"a strided weight", "weight must be contiguous",
     [](uint64_t step, uint64_t bytes) {
       return std::make_pair(xpu_bytes(static_cast<int64_t>(2 * step * bytes)).slice(0, 0, c10::nullopt, 2),
                             at::empty({static_cast<int64_t>(step), 64}, xpu_floats()));
     }},
    {"an output off a 16-byte boundary", "out must start on a 16-byte boundary",
     [](uint64_t step, uint64_t bytes) {
       const at::Tensor storage = at::empty({static_cast<int64_t>(step) * 64 + 4}, xpu_floats());
       return std::make_pair(xpu_bytes(static_cast<int64_t>(step * bytes)),
                             storage.narrow(0, 1, static_cast<int64_t>(step) * 64).view({static_cast<int64_t>(step), 64}));
     }},
};

TEST_F(DequantizeKernels, EntriesRefuseOutOfBoundsInputs) {
  for (const format_case& format : formats_under_test) {
    // fp8_e5m2 reads the 64 code bytes of a block only.
    const uint64_t bytes = std::string(format.name) == "fp8_e5m2" ? 64 : format.bytes_per_block;
    for (const refusal_case& refusal : refusal_cases) {
      const auto [weight, out] = refusal.make(format.blocks_per_item, bytes);
      try {
        format.entry(weight, out);
        ADD_FAILURE() << format.name << " accepted " << refusal.what;
      } catch (const c10::Error& error) {
        EXPECT_NE(error.msg().find(refusal.message), std::string::npos)
            << format.name << ", " << refusal.what << ": " << error.msg();
        EXPECT_NE(error.msg().find(std::string("dequantize_") + format.name), std::string::npos) << error.msg();
      }
    }
  }
  EXPECT_TRUE(whole_weight_launches().empty());
}

// A weight that is a contiguous view 1, 2, 4 or 8 bytes into a larger buffer is read from an aligned copy: the
// output holds the reference values and the buffer keeps its bytes.
TEST_F(DequantizeKernels, WeightsOffA16ByteBoundaryAreReadFromACopy) {
  for (const format_case& format : formats_under_test) {
    const uint64_t nb = 2 * format.blocks_per_item;
    const std::vector<uint8_t> weight = random_weight(format, nb, 11);
    for (int64_t offset : {1, 2, 4, 8}) {
      std::vector<uint8_t> padded(offset, 0x5A);
      padded.insert(padded.end(), weight.begin(), weight.end());
      const at::Tensor buffer = to_xpu(padded);
      const at::Tensor before = buffer.cpu();
      for (at::ScalarType type : {at::kFloat, at::kHalf}) {
        guarded_output output(static_cast<int64_t>(nb), 64, type);
        format.entry(buffer.narrow(0, offset, static_cast<int64_t>(weight.size())), output.out);
        expect_matches_reference(format, weight, nb, output.out);
        EXPECT_TRUE(output.guards_intact()) << format.name << " at offset " << offset;
      }
      EXPECT_TRUE(at::equal(buffer.cpu(), before)) << format.name << " at offset " << offset;
    }
  }
}

TEST_F(DequantizeKernels, TensorsOnDifferentDevicesAreRefused) {
  if (sycl::device::get_devices().size() < 2) GTEST_SKIP() << "needs XPU_HOST_DEVICE_COUNT=2";
  const at::Tensor weight = xpu_bytes(8 * 34);
  const at::Tensor out = at::empty({8, 64}, at::TensorOptions().dtype(at::kFloat).device(c10::Device(c10::DeviceType::XPU, 1)));
  EXPECT_THROW(dequantize_q4_0(weight, out), c10::Error);
  EXPECT_TRUE(whole_weight_launches().empty());
}

TEST_F(DequantizeKernels, Fp8E5m2NeedsOnlyTheCodeBytes) {
  const format_case& format = format_named("fp8_e5m2");
  std::vector<uint8_t> weight = random_weight(format, 8, 3);
  weight.resize(8 * 64);
  guarded_output output(8, 64, at::kHalf);
  dequantize_fp8_e5m2(to_xpu(weight), output.out);
  current_queue(xpu).wait();
  expect_matches_reference(format, weight, 8, output.out);
  EXPECT_TRUE(output.guards_intact());
}

}  // namespace
