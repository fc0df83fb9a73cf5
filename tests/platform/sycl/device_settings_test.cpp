// Device settings come from the environment when the runtime starts: each case runs this
// binary as a child with --print-device-settings under its own environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

// The child's "key=value" lines, after checking that it exited normally.
std::map<std::string, std::string> run_child(const std::vector<std::string>& settings) {
  const child_process_output child = ::run_child("--print-device-settings", settings);
  EXPECT_EQ(child.status, 0) << child.text;
  return key_values(child.text);
}

struct settings_case {
  const char* label;
  std::vector<std::string> environment;
  std::map<std::string, std::string> expected;
};

void PrintTo(const settings_case& c, std::ostream* os) { *os << c.label; }

class DeviceSettings : public testing::TestWithParam<settings_case> {};

TEST_P(DeviceSettings, ReadFromEnvironmentOnce) {
  const std::map<std::string, std::string> values = run_child(GetParam().environment);
  for (const auto& [key, expected] : GetParam().expected) {
    ASSERT_TRUE(values.count(key)) << key;
    EXPECT_EQ(values.at(key), expected) << key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Environments, DeviceSettings,
    testing::Values(
        settings_case{"defaults",
                      {},
                      {{"count", "1"},
                       {"name", "Host XPU (Data Center GPU Max class)"},
                       {"name_after_change", "Host XPU (Data Center GPU Max class)"},
                       {"max_work_group_size", "1024"}}},
        settings_case{"arc",
                      {"XPU_HOST_DEVICE_NAME=Host XPU (Arc(TM) A class)",
                       "XPU_HOST_MAX_WORK_GROUP_SIZE=512", "XPU_HOST_DEVICE_COUNT=2"},
                      {{"count", "2"},
                       {"name", "Host XPU (Arc(TM) A class)"},
                       {"name_after_change", "Host XPU (Arc(TM) A class)"},
                       {"max_work_group_size", "512"}}},
        settings_case{"no_device", {"XPU_HOST_DEVICE_COUNT=0"}, {{"count", "0"}}},
        settings_case{"one_thread", {"XPU_HOST_THREADS=1"}, {{"threads_used", "1"}}}),
    [](const testing::TestParamInfo<settings_case>& info) { return info.param.label; });

TEST(DeviceSettings, ThreadCountBoundsTheWorkersOfALaunch) {
  const std::map<std::string, std::string> values = run_child({"XPU_HOST_THREADS=3"});
  ASSERT_TRUE(values.count("threads_used"));
  const int used = std::stoi(values.at("threads_used"));
  EXPECT_GE(used, 1);
  EXPECT_LE(used, 3);
}

}  // namespace
