// The RWKV launchers hand the runtime ranges whose work-item count can pass 2^31 even though every size fits:
// the runtime refuses them at submission, before any work-item reads the (here absent) memory behind the
// pointers, and nothing is launched.

#include <cstdint>
#include <functional>
#include <string>

#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "includes/attention/rwkv.h"

namespace {

const c10::Device xpu(c10::DeviceType::XPU, 0);
// Compared as a whole string, so any change in the runtime's wording fails the tests.
const std::string range_message =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to disable range check.";

// The label is also used as the test's name, so it must be unique and hold only letters, digits
// and underscores. The std::function lets launchers with different template arguments and
// parameter lists share one table.
struct RangeCase {
  const char* label;
  std::function<void()> launch;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the object's raw bytes.
void PrintTo(const RangeCase& range_case, std::ostream* out) { *out << range_case.label; }

class RwkvLaunchRange : public testing::TestWithParam<RangeCase> {
 protected:
  void SetUp() override {
    launches_ = 0;
    // The observer holds this fixture's address, so it must not outlive the fixture; TearDown
    // replaces it with an empty one.
    sycl::ext::host::set_submission_observer([this](const sycl::event&) { ++launches_; });
  }
  void TearDown() override { sycl::ext::host::set_submission_observer({}); }

  int launches_ = 0;
};

TEST_P(RwkvLaunchRange, WorkItemCountOf2To31IsRefused) {
  try {
    GetParam().launch();
    FAIL() << "expected sycl::exception";
  } catch (const sycl::exception& error) {
    EXPECT_EQ(error.code(), sycl::make_error_code(sycl::errc::nd_range));
    EXPECT_EQ(error.what(), range_message);
  }
  // Checked after the handler, so it covers the refused launch: an exception alone would not show
  // that nothing had been submitted before it.
  EXPECT_EQ(launches_, 0);
}

// B·C = 65536 · 32768, B·H·64 = 1 · 2^25 · 64, B·T·C = 2 · 2^15 · 2^15: each 2^31.
INSTANTIATE_TEST_SUITE_P(
    Launchers, RwkvLaunchRange,
    testing::Values(
        RangeCase{"v4_float",
                  [] {
                    rwkv_linear_attention_kernel_v4<float, 32, 16>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr, 65536, 1, 32768, xpu);
                  }},
        RangeCase{"v4_half",
                  [] {
                    // The middle size is 0 here and 1 in the case above; it is not a factor of
                    // B·C, so the range is 2^31 in both.
                    rwkv_v4_launcher_for_dtype(c10::ScalarType::Half)(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                      nullptr, nullptr, nullptr, 65536, 0, 32768, xpu);
                  }},
        RangeCase{"v5",
                  [] {
                    // The factor 64 comes from the first template argument, so the sizes passed
                    // multiply to only 2^25.
                    rwkv_linear_attention_kernel_v5<64, 32, 16>(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                nullptr, nullptr, 1, uint64_t{1} << 25, 1, 0, 0, 0,
                                                                xpu);
                  }},
        RangeCase{"time_shift_float",
                  [] {
                    // The size before B, T and C is 1 here and 4 in the half case, and takes no
                    // part in the product.
                    rwkv_time_shift_kernel<float, 64, 32>(nullptr, nullptr, nullptr, nullptr, 1, 2, 32768, 32768,
                                                          xpu);
                  }},
        RangeCase{"time_shift_half",
                  [] {
                    rwkv_time_shift_launcher_for_dtype(c10::ScalarType::Half)(nullptr, nullptr, nullptr, nullptr, 4,
                                                                             2, 32768, 32768, xpu);
                  }}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.label; });

// A device type without a device-guard implementation fails the queue lookup, after the channel test.
TEST(RwkvLaunchers, DeviceTypeWithoutGuardIsRefusedBeforeAnyLaunch) {
  const c10::Device fpga(c10::DeviceType::FPGA, 0);
  // The lambdas capture the device by reference, which is sound because they run before this
  // test's scope ends. Their sizes are tiny, so the range limit cannot be what stops them.
  const std::function<void()> launches[] = {
      [&] {
        rwkv_linear_attention_kernel_v4<float, 32, 16>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr, nullptr, 1, 1, 32, fpga);
      },
      [&] {
        rwkv_linear_attention_kernel_v5<64, 32, 16>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    1, 1, 1, 0, 0, 0, fpga);
      },
      [&] { rwkv_time_shift_kernel<sycl::half, 64, 32>(nullptr, nullptr, nullptr, nullptr, 1, 1, 1, 64, fpga); },
  };
  for (const std::function<void()>& launch : launches) {
    try {
      launch();
      // Unlike FAIL, this does not return, so the remaining launchers are still tried.
      ADD_FAILURE() << "expected c10::Error";
    } catch (const c10::Error& error) {
      // msg() gives the message alone, whereas what() may add context and a backtrace.
      EXPECT_EQ(error.msg(), "PyTorch is not linked with support for fpga devices");
    }
  }
}

// The lookup itself must throw, before there is a launcher to call. c10::Error does not derive
// from std::runtime_error, so it would not satisfy these checks.
TEST(RwkvLaunchers, OtherElementTypesHaveNoLauncher) {
  for (const c10::ScalarType type : {c10::ScalarType::BFloat16, c10::ScalarType::Double, c10::ScalarType::Int}) {
    EXPECT_THROW(rwkv_v4_launcher_for_dtype(type), std::runtime_error);
    EXPECT_THROW(rwkv_time_shift_launcher_for_dtype(type), std::runtime_error);
  }
}

}  // namespace
