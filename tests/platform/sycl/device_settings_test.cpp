// Device settings come from the environment when the runtime starts: each case runs this
// binary as a child with --print-device-settings under its own environment.
#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace {

// Runs the child under `settings`; expects it to exit with `expected_status` and returns its
// "key=value" lines, and its other lines under "output".
std::map<std::string, std::string> run_child(const std::vector<std::string>& settings,
                                             int expected_status = 0) {
  // The leading `::` picks the three-parameter helper from child_process.hpp. Without it, lookup
  // stops at this function, whose parameters do not fit the flag. Standard error is not collected,
  // so the checked lines must arrive on standard output.
  const child_process_output child = ::run_child("--print-device-settings", settings);
  // A child that was killed by a signal or could not be spawned has status -1, so it fails here
  // too, with its text shown. The check is an EXPECT because gtest's ASSERT macros return void and
  // cannot be used in a function that returns a map.
  EXPECT_EQ(child.status, expected_status) << child.text;
  return key_values(child.text);
}

// One environment and the values it should lead to. Only the keys in `expected` are compared, so a
// case lists just what its settings affect and other lines of the child pass unnoticed.
struct settings_case {
  const char* label;
  std::vector<std::string> environment;
  std::map<std::string, std::string> expected;
};

// gtest finds this by argument-dependent lookup and prints the label in place of the raw bytes of
// the struct.
void PrintTo(const settings_case& c, std::ostream* os) { *os << c.label; }

class DeviceSettings : public testing::TestWithParam<settings_case> {};

TEST_P(DeviceSettings, ReadFromEnvironmentOnce) {
  const std::map<std::string, std::string> values = run_child(GetParam().environment);
  for (const auto& [key, expected] : GetParam().expected) {
    // The key is asserted first because `at` would throw on a missing one. "output" is present in
    // every result, as key_values creates it empty, so expecting "" there means that the child
    // printed nothing besides its "key=value" lines.
    ASSERT_TRUE(values.count(key)) << key;
    EXPECT_EQ(values.at(key), expected) << key;
  }
}

// The range_1025 values follow from rounding up to a multiple of 32: 1025 lies just above 32 * 32
// = 1024, so it becomes 33 * 32 = 1056. With rounding off it stays 1025, and the trace prints
// nothing even though it is switched on.
INSTANTIATE_TEST_SUITE_P(
    Environments, DeviceSettings,
    testing::Values(
        settings_case{"defaults",
                      {},
                      {{"count", "1"},
                       {"name", "Host XPU (Data Center GPU Max class)"},
                       {"name_after_change", "Host XPU (Data Center GPU Max class)"},
                       {"max_work_group_size", "1024"},
                       {"range_1025", "1056"},
                       {"output", ""}}},
        settings_case{"arc",
                      {"XPU_HOST_DEVICE_NAME=Host XPU (Arc(TM) A class)",
                       "XPU_HOST_MAX_WORK_GROUP_SIZE=512", "XPU_HOST_DEVICE_COUNT=2"},
                      {{"count", "2"},
                       {"name", "Host XPU (Arc(TM) A class)"},
                       {"name_after_change", "Host XPU (Arc(TM) A class)"},
                       {"max_work_group_size", "512"}}},
        settings_case{"no_device", {"XPU_HOST_DEVICE_COUNT=0"}, {{"count", "0"}}},
        settings_case{"one_thread", {"XPU_HOST_THREADS=1"}, {{"threads_used", "1"}}},
        settings_case{"range_rounding_trace",
                      {"XPU_HOST_RANGE_ROUNDING_TRACE=1"},
                      {{"range_1025", "1056"},
                       {"output", "parallel_for range adjusted from 1025 to 1056\n"}}},
        settings_case{"range_rounding_off",
                      {"XPU_HOST_RANGE_ROUNDING=0", "XPU_HOST_RANGE_ROUNDING_TRACE=1"},
                      {{"range_1025", "1025"}, {"output", ""}}},
        settings_case{"range_rounding_on", {"XPU_HOST_RANGE_ROUNDING=1"}, {{"range_1025", "1056"}}}),
    [](const testing::TestParamInfo<settings_case>& info) { return info.param.label; });

// Every numeric setting must be a whole number in range when it is set: the runtime refuses to start
// otherwise, naming the variable and what it accepts.
class RefusedSettings : public testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(RefusedSettings, StopTheRuntimeFromStarting) {
  const auto& [setting, message] = GetParam();
  // A refused start is expected to end with exit status 3 and an "error=..." line. Lines are split
  // at their first equals sign, so the message is everything after "error=", including any spaces
  // inside the quoted value.
  const std::map<std::string, std::string> values = run_child({setting}, 3);
  ASSERT_TRUE(values.count("error")) << setting;
  EXPECT_EQ(values.at("error"), message);
}

// The values cover text, a sign, a space before or after the digits, and numbers just outside a
// limit, such as 15 for a minimum of 16 or 65 for a maximum of 64. 18446744073709551617 is 2^64 +
// 1: a parser that wrapped at 64 bits would read it as 1 and accept it.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedSettings,
    testing::Values(
        std::pair{"XPU_HOST_THREADS=many", "XPU_HOST_THREADS must be a whole number from 1 to 1024, got \"many\""},
        std::pair{"XPU_HOST_THREADS=0", "XPU_HOST_THREADS must be a whole number from 1 to 1024, got \"0\""},
        std::pair{"XPU_HOST_THREADS=+8", "XPU_HOST_THREADS must be a whole number from 1 to 1024, got \"+8\""},
        std::pair{"XPU_HOST_THREADS=18446744073709551617",
                  "XPU_HOST_THREADS must be a whole number from 1 to 1024, got \"18446744073709551617\""},
        std::pair{"XPU_HOST_STACK_KB=15", "XPU_HOST_STACK_KB must be a whole number from 16 to 1048576, got \"15\""},
        std::pair{"XPU_HOST_STACK_KB= 64", "XPU_HOST_STACK_KB must be a whole number from 16 to 1048576, got \" 64\""},
        std::pair{"XPU_HOST_DEVICE_COUNT=65", "XPU_HOST_DEVICE_COUNT must be a whole number from 0 to 64, got \"65\""},
        std::pair{"XPU_HOST_DEVICE_COUNT=-1", "XPU_HOST_DEVICE_COUNT must be a whole number from 0 to 64, got \"-1\""},
        std::pair{"XPU_HOST_MAX_WORK_GROUP_SIZE=0",
                  "XPU_HOST_MAX_WORK_GROUP_SIZE must be a whole number from 1 to 4096, got \"0\""},
        std::pair{"XPU_HOST_MAX_WORK_GROUP_SIZE=512 ",
                  "XPU_HOST_MAX_WORK_GROUP_SIZE must be a whole number from 1 to 4096, got \"512 \""},
        // Set but empty is a value too, not the default.
        std::pair{"XPU_HOST_THREADS=", "XPU_HOST_THREADS must be a whole number from 1 to 1024, got \"\""},
        std::pair{"XPU_HOST_STACK_KB=", "XPU_HOST_STACK_KB must be a whole number from 16 to 1048576, got \"\""},
        std::pair{"XPU_HOST_DEVICE_COUNT=", "XPU_HOST_DEVICE_COUNT must be a whole number from 0 to 64, got \"\""},
        std::pair{"XPU_HOST_MAX_WORK_GROUP_SIZE=",
                  "XPU_HOST_MAX_WORK_GROUP_SIZE must be a whole number from 1 to 4096, got \"\""}));

// Without XPU_HOST_THREADS the team has as many threads as the cores the process may run on (two here).
TEST(DeviceSettings, DefaultThreadCountIsTheCoresOfTheAffinity) {
  // The test narrows its own affinity, which the spawned child inherits. `mask` keeps the original
  // set so that it can be put back afterwards.
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  cpu_set_t two_cores;
  CPU_ZERO(&two_cores);
  // Takes the first two cores the process may use, which need not be 0 and 1: from a mask of {4,
  // 5, 6} it picks {4, 5}. If just one core is allowed, the new set holds that one.
  for (int cpu = 0, chosen = 0; cpu < CPU_SETSIZE && chosen < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &two_cores);
      ++chosen;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two_cores), &two_cores), 0);
  const std::map<std::string, std::string> values = run_child({});
  // The affinity is restored before the child's values are checked, so a failed check on them does
  // not leave later tests in this process confined to two cores.
  ASSERT_EQ(sched_setaffinity(0, sizeof(mask), &mask), 0);
  ASSERT_TRUE(values.count("threads_used"));
  // An upper bound and not an equality, since the original mask may have held a single core.
  EXPECT_LE(std::stoi(values.at("threads_used")), 2);
}

// The setting is an upper limit on the workers seen, so from 1 to 3 is accepted here. The
// one_thread case above can ask for an exact value because both bounds meet at 1.
TEST(DeviceSettings, ThreadCountBoundsTheWorkersOfALaunch) {
  const std::map<std::string, std::string> values = run_child({"XPU_HOST_THREADS=3"});
  ASSERT_TRUE(values.count("threads_used"));
  const int used = std::stoi(values.at("threads_used"));
  EXPECT_GE(used, 1);
  EXPECT_LE(used, 3);
}

}  // namespace
