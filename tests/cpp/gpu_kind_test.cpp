// The gpu_kind classifier over the device-name edge cases, and the probe of the current device.

#include <ostream>
#include <string>

#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "includes/frame/gpu_kind.h"

namespace {

struct NameCase {
  const char* name;
  int gpu_kind;
};

void PrintTo(const NameCase& name_case, std::ostream* out) { *out << '"' << name_case.name << '"'; }

class GpuKindFromName : public testing::TestWithParam<NameCase> {};

TEST_P(GpuKindFromName, ClassifiesTheName) {
  EXPECT_EQ(gpu_kind_from_name(GetParam().name), GetParam().gpu_kind) << '"' << GetParam().name << '"';
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, GpuKindFromName,
    testing::Values(NameCase{"Host XPU (Data Center GPU Max class)", 0},
                    NameCase{"Data Center GPU Max beside Arc(TM) A", 0},  // the first test wins
                    NameCase{"Host XPU (Arc(TM) A class)", 1},
                    NameCase{"Arc(TM) A with UHD", 1},
                    NameCase{"Host XPU (Arc(TM) B class)", 4},
                    NameCase{"Host XPU (Arc(TM) class)", 4},
                    NameCase{"Arc(TM) beside Data Center GPU Flex", 4},
                    NameCase{"Host XPU (UHD class)", 5},
                    NameCase{"UHD beside Data Center GPU Flex", 5},
                    NameCase{"Host XPU (Data Center GPU Flex class)", 2},
                    NameCase{"Host XPU (Data Center GPU class)", 3},       // neither Max nor Flex
                    NameCase{"HOST XPU (ARC(TM) A CLASS)", 3},  // needles are case-sensitive
                    NameCase{"host xpu (data center gpu max class)", 3},
                    NameCase{"Host XPU", 3},
                    NameCase{"Host XPU (Data Center GPU Ma class)", 3},  // prefixes of the class words
                    NameCase{"Host XPU (Data Center GPU Fle class)", 3},
                    NameCase{"Host XPU (Arc(TM class)", 3},
                    NameCase{"Arc", 3},                             // a needle longer than the name
                    NameCase{"", 3}));

TEST(DetectGpuKind, ClassifiesTheCurrentDevicesName) {
  // Device 0 is current: nothing in this binary changes the current device.
  const std::string name = sycl::device::get_devices().at(0).get_info<sycl::info::device::name>();
  EXPECT_EQ(detect_gpu_kind(), gpu_kind_from_name(name)) << name;
}

int throw_c10_error() { TORCH_CHECK(false, "no XPU device"); }
int throw_runtime_error() { throw std::runtime_error("queue lookup failed"); }

TEST(LoadTimeQuery, KeepsTheFirstFailureAndReturnsTheFallback) {
  ASSERT_EQ(load_time_failure(), "") << "the device queries made while loading succeed here";
  EXPECT_EQ(run_load_time_query(&detect_gpu_kind, 7), detect_gpu_kind());
  EXPECT_EQ(load_time_failure(), "");

  EXPECT_EQ(run_load_time_query(&throw_c10_error, 7), 7);
  EXPECT_EQ(load_time_failure(), "no XPU device");  // the message alone, without a backtrace
  EXPECT_EQ(run_load_time_query(&throw_runtime_error, 9), 9);
  EXPECT_EQ(load_time_failure(), "no XPU device");
}

}  // namespace
