// Every build of a table of lane forms that this CPU runs gives, for every form, the baseline build's bytes: over
// inputs of random bits, of floats and binary16 values at the edges of their roundings (NaNs, infinities,
// subnormals, ties), and of small integers and bytes. A build whose instructions the CPU lacks is skipped.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sycl/detail/narrow_float.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lane_form_builds.hpp"  // lane_form_builds: {name, library, features}, the baseline first
#include "lane_forms.hpp"

// A build in the test's name and messages: its name.
void PrintTo(const lane_form_build& build, std::ostream* out) { *out << build.name; }

namespace {

// Whether the CPU has each feature of a comma-separated list (as __builtin_cpu_supports names them).
bool cpu_supports(const std::string& features) {
  __builtin_cpu_init();
  size_t start = 0;
  while (start < features.size()) {
    const size_t end = std::min(features.find(',', start), features.size());
    const std::string feature = features.substr(start, end - start);
    start = end + 1;
#define LANE_FORM_FEATURE(name) \
  if (feature == name) {        \
    if (!__builtin_cpu_supports(name)) return false; \
    continue;                   \
  }
    LANE_FORM_FEATURE("x86-64-v2")
    LANE_FORM_FEATURE("x86-64-v3")
    LANE_FORM_FEATURE("x86-64-v4")
    LANE_FORM_FEATURE("avx")
    LANE_FORM_FEATURE("f16c")
    LANE_FORM_FEATURE("avx512vbmi")
    LANE_FORM_FEATURE("avx512vbmi2")
#undef LANE_FORM_FEATURE
    ADD_FAILURE() << "no test of the CPU feature " << feature;
    return false;
  }
  return true;
}

// A build's table, by form name.
std::map<std::string, lane_forms::form> load_table(const lane_form_build& build) {
  void* library = dlopen(build.library, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    ADD_FAILURE() << build.name << ": " << dlerror();
    return {};
  }
  const auto table = reinterpret_cast<lane_forms::table_function>(dlsym(library, lane_forms::table_symbol));
  if (table == nullptr) {
    ADD_FAILURE() << build.name << " exports no " << lane_forms::table_symbol;
    return {};
  }
  int count = 0;
  const lane_forms::form* forms = table(&count);
  std::map<std::string, lane_forms::form> by_name;
  for (int i = 0; i < count; ++i) by_name[forms[i].name] = forms[i];
  return by_name;
}

uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Floats at the edges of the binary16 and bfloat16 roundings and ranges, and binary16 values likewise.
const uint32_t special_floats[] = {
    0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x7FBFFFFFu,
    0xFFA5A5A5u, 0x00000001u, 0x80008000u, 0x7F7FFFFFu, 0x477FE000u, 0x477FEFFFu, 0x477FF000u, 0xC77FF000u,
    0x38800000u, 0x387FC000u, 0x33800000u, 0x33000000u, 0x33000001u, 0x33C00000u, 0x34200000u, 0x3F808000u,
    0x3F818000u, 0x3F800000u, 0xBF800000u, 0x45001000u, 0x45003000u, 0x3F7FFFFFu, 0x7F7F8000u, 0x7F7F7FFFu};
const uint16_t special_halves[] = {0x0000, 0x8000, 0x7C00, 0xFC00, 0x7C01, 0x7E00, 0xFE01, 0x7DFF, 0x0001,
                                   0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C00, 0xBC00, 0x3555, 0x0200, 0x8001};

// The input bytes of trial `trial` of a form: five kinds of content in turn.
std::vector<unsigned char> trial_input(int bytes, int trial, std::mt19937& random) {
  std::vector<unsigned char> input(size_t(bytes) + 4);
  auto word = [&](size_t i, uint32_t value) { std::memcpy(&input[i], &value, 4); };
  auto half_word = [&](size_t i, uint16_t value) { std::memcpy(&input[i], &value, 2); };
  switch (trial % 5) {
    case 0:  // random bits
      for (auto& byte : input) byte = static_cast<unsigned char>(random());
      break;
    case 1:  // floats at the roundings' edges among random ones
      for (size_t i = 0; i + 4 <= input.size(); i += 4) {
        word(i, random() % 2 ? special_floats[random() % std::size(special_floats)] : uint32_t(random()));
      }
      break;
    case 2:  // binary16 values at the edges among random ones
      for (size_t i = 0; i + 2 <= input.size(); i += 2) {
        half_word(i, random() % 2 ? special_halves[random() % std::size(special_halves)] : uint16_t(random()));
      }
      break;
    case 3:  // floats within a few steps of a binary16 value or of a halfway point between two
      for (size_t i = 0; i + 4 <= input.size(); i += 4) {
        const uint16_t half = static_cast<uint16_t>(random());
        const uint32_t widened = float_bits(sycl::detail::float_from_half_bits_portable(half));
        const int32_t step = int32_t(random() % 9) - 4 + (random() % 2 ? 0x1000 : 0);
        word(i, uint32_t(int64_t(widened) + step));
      }
      break;
    default:  // small integers and the edges of bytes
      for (auto& byte : input) {
        const uint8_t edges[] = {0, 1, 7, 8, 15, 16, 127, 128, 129, 255};
        byte = random() % 2 ? static_cast<unsigned char>(random() % 16) : edges[random() % std::size(edges)];
      }
  }
  input.resize(size_t(bytes));
  return input;
}

std::string hex(const unsigned char* bytes, size_t count) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
    if (i % 4 == 3) text += ' ';
  }
  return text;
}

constexpr int trials = 2000;

class LaneForms : public testing::TestWithParam<lane_form_build> {};

TEST_P(LaneForms, GiveTheBaselineBuildsBits) {
  const lane_form_build& build = GetParam();
  if (!cpu_supports(build.features)) GTEST_SKIP() << "this CPU lacks " << build.features;
  const auto baseline = load_table(lane_form_builds[0]);
  const auto forms = load_table(build);
  ASSERT_FALSE(baseline.empty());
  ASSERT_EQ(forms.size(), baseline.size()) << "the builds' tables differ";
  for (const auto& [name, reference] : baseline) {
    const auto found = forms.find(name);
    ASSERT_NE(found, forms.end()) << name;
    const lane_forms::form& form = found->second;
    ASSERT_EQ(form.input_bytes, reference.input_bytes) << name;
    ASSERT_EQ(form.output_bytes, reference.output_bytes) << name;
    std::mt19937 random(12345);
    std::vector<unsigned char> expected(size_t(form.output_bytes)), got(size_t(form.output_bytes));
    for (int trial = 0; trial < trials; ++trial) {
      const std::vector<unsigned char> input = trial_input(form.input_bytes, trial, random);
      reference.run(input.data(), expected.data());
      form.run(input.data(), got.data());
      if (got == expected) continue;
      size_t at = 0;
      while (got[at] == expected[at]) ++at;
      const size_t from = at - at % 16, count = std::min<size_t>(32, got.size() - from);
      ADD_FAILURE() << name << ", trial " << trial << ": output byte " << at << " differs\n  input    "
                    << hex(input.data(), std::min<size_t>(input.size(), 64)) << "\n  baseline " << hex(&expected[from], count)
                    << " (from byte " << from << ")\n  " << build.name << " " << hex(&got[from], count);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, LaneForms, testing::ValuesIn(lane_form_builds + 1, std::end(lane_form_builds)),
                         [](const testing::TestParamInfo<lane_form_build>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
