// The shared launch path: submit_kernel and launch_kernel aimed at device 1 while device 0 is current.

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/record_function.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "utils.h"

namespace {

// Kernels go to device 1 while device 0 stays current, so a launch that ignored its device
// argument would show up as device_index 0. The fixture's two hooks append to static lists as a
// launch proceeds, and the tests read those lists back along with the cells their kernels wrote.
// The check_multiple tests at the end do without the fixture and look only at the c10::Error
// raised.
const c10::Device device_one(c10::DeviceType::XPU, 1);

struct Launch {
  sycl::ext::host::launch_info info;
  sycl::event event;  // kept to ask afterwards whether it was waited for
};

// Sees every kernel submission (the runtime's observer) and every kernel record (xpu::profiler_record opens
// a record of user scope under the record name) made during a test.
class LaunchPath : public testing::Test {
 protected:
  void SetUp() override {
    if (sycl::device::get_devices().size() < 2) GTEST_SKIP() << "needs XPU_HOST_DEVICE_COUNT=2";
    // The lists are static and outlive the fixture object googletest makes for each test, so the
    // previous test's entries have to go first.
    launches().clear();
    record_names().clear();
    sycl::ext::host::set_submission_observer(
        [](const sycl::event& event) { launches().push_back({*event.ext_host_launch(), event}); });
    // A thread-local callback sees only records opened on this thread, and the scope filter keeps
    // the records of ATen operators out of the list.
    record_callback_ = at::addThreadLocalCallback(
        at::RecordFunctionCallback(&on_record).scopes({at::RecordScope::USER_SCOPE}));
  }

  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped; the handle is then still 0 and neither
    // hook was installed.
    if (record_callback_ == 0) return;  // skipped
    at::removeCallback(record_callback_);
    // An empty observer replaces the lambda, so kernels of later tests in this binary no longer
    // append to the list.
    sycl::ext::host::set_submission_observer({});
  }

  static std::vector<Launch>& launches() {
    static std::vector<Launch> seen;
    return seen;
  }

  static std::vector<std::string>& record_names() {
    static std::vector<std::string> seen;
    return seen;
  }

 private:
  static std::unique_ptr<at::ObserverContext> on_record(const at::RecordFunction& record) {
    // Runs as a record opens and copies its name into a std::string. No context is returned, since
    // no end callback is registered to receive one.
    record_names().emplace_back(record.name());
    return nullptr;
  }

  at::CallbackHandle record_callback_ = 0;
};

// A command group whose kernel writes `marker` into every element of `cells`.
std::function<void(sycl::handler&)> fill(std::vector<int>& cells, int marker) {
  // The returned command group holds a raw pointer and a count, not the vector: `cells` must
  // outlive the kernel and must not reallocate before it has run.
  int* data = cells.data();
  const size_t count = cells.size();
  return [=](sycl::handler& handler) {
    handler.parallel_for(sycl::range<1>(count), [=](sycl::id<1> index) { data[index[0]] = marker; });
  };
}

// Asks the XPU device guard, to show that a launch on device 1 leaves the current device as it
// was.
int current_xpu_device() {
  return c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getDevice().index();
}

TEST_F(LaunchPath, CurrentQueueIsTheNamedDevicesQueue) {
  EXPECT_EQ(current_queue(device_one).get_device(), sycl::device::get_devices().at(1));
  // Index -1 names no particular device and resolves to the current one, here device 0.
  EXPECT_EQ(current_queue(c10::Device(c10::DeviceType::XPU, -1)).get_device(), sycl::device::get_devices().at(0));
}

TEST_F(LaunchPath, SubmitKernelRunsOnDeviceOneInOrderWithItsOwnLocation) {
  std::vector<int> cells(8, 0);
  submit_kernel(fill(cells, 1), device_one, "first kernel");
  submit_kernel(fill(cells, 2), device_one, "second kernel");

  // The cells are read with no wait, and the events below report none, so this relies on both
  // kernels having run by the time submit_kernel returns.
  EXPECT_EQ(cells, std::vector<int>(8, 2));  // the second kernel ran after the first
  EXPECT_EQ(current_xpu_device(), 0);
  // An ASSERT, because the lines below index launches()[1].
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_LT(launches()[0].info.sequence, launches()[1].info.sequence);
  for (const Launch& launch : launches()) {
    EXPECT_EQ(launch.info.device_index, 1);
    // The location is submit_kernel's own fixed one, the same for both kernels; only the record
    // name tells them apart.
    EXPECT_STREQ(launch.info.location.file_name(), "utils");
    EXPECT_STREQ(launch.info.location.function_name(), "submit_kernel");
    EXPECT_EQ(launch.info.location.line_number(), 12u);
    EXPECT_EQ(launch.info.location.column_number(), 29u);
    EXPECT_FALSE(launch.event.ext_host_waited());
  }
  EXPECT_EQ(record_names(), (std::vector<std::string>{"first kernel", "second kernel"}));
}

TEST_F(LaunchPath, LaunchKernelCarriesTheGivenLocationAndWaitsOnlyWhenAsked) {
  std::vector<int> cells(8, 0);
  const sycl::code_location where("linear_xpu_kernel", "qlinear_xpu_dequantize_kernel_q4_0_1x2", 40, 5);
  launch_kernel(fill(cells, 3), device_one, "dpcpp_kernel", where, /*wait=*/true);
  launch_kernel(fill(cells, 4), device_one, "dpcpp_kernel", where);

  EXPECT_EQ(cells, std::vector<int>(8, 4));
  ASSERT_EQ(launches().size(), 2u);
  EXPECT_LT(launches()[0].info.sequence, launches()[1].info.sequence);
  for (const Launch& launch : launches()) {
    EXPECT_EQ(launch.info.device_index, 1);
    EXPECT_STREQ(launch.info.location.file_name(), "linear_xpu_kernel");
    EXPECT_STREQ(launch.info.location.function_name(), "qlinear_xpu_dequantize_kernel_q4_0_1x2");
    EXPECT_EQ(launch.info.location.line_number(), 40u);
  }
  // Copies of a SYCL event share one state, so the copy stored by the observer shows a wait made
  // through another copy.
  EXPECT_TRUE(launches()[0].event.ext_host_waited());
  EXPECT_FALSE(launches()[1].event.ext_host_waited());
  EXPECT_EQ(record_names(), (std::vector<std::string>{"dpcpp_kernel", "dpcpp_kernel"}));
}

TEST_F(LaunchPath, LaunchWithoutRecordNameIsNotRecorded) {
  std::vector<int> cells(4, 0);
  // A null record name suppresses only the profiler record; the submission still reaches the
  // observer.
  launch_kernel(fill(cells, 5), device_one, nullptr, sycl::code_location("bmm_xpu_kernel", "MatrixMultiplication"));
  EXPECT_EQ(cells, std::vector<int>(4, 5));
  EXPECT_EQ(launches().size(), 1u);
  EXPECT_TRUE(record_names().empty());
}

TEST_F(LaunchPath, CommandGroupThatRaisesLeavesNothingRecorded) {
  const auto raising = [](sycl::handler&) { throw std::runtime_error("command group failed"); };
  EXPECT_THROW(submit_kernel(raising, device_one, "never recorded"), std::runtime_error);
  EXPECT_TRUE(launches().empty());
  // The callback fires when a record opens, so an empty list means that none was opened before the
  // command group threw.
  EXPECT_TRUE(record_names().empty());
}

TEST_F(LaunchPath, DeviceTypeWithoutGuardRaisesBeforeSubmitting) {
  std::vector<int> cells(4, 0);
  try {
    submit_kernel(fill(cells, 6), c10::Device(c10::DeviceType::FPGA, 0), "never recorded");
    FAIL() << "expected c10::Error";
  } catch (const c10::Error& error) {
    EXPECT_EQ(error.msg(), "PyTorch is not linked with support for fpga devices");
  }
  // Untouched cells show that the command group never ran a kernel.
  EXPECT_EQ(cells, std::vector<int>(4, 0));
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(record_names().empty());
}

struct MultipleCase {
  int64_t value;
  int64_t multiple;
  const char* message;  // nullptr: the check passes
};

// Found by googletest through argument-dependent lookup, so a case prints as "4100 % 16" rather
// than as raw bytes.
void PrintTo(const MultipleCase& check, std::ostream* out) { *out << check.value << " % " << check.multiple; }

class CheckMultiple : public testing::TestWithParam<MultipleCase> {};

TEST_P(CheckMultiple, RaisesFromTheKernelsLocation) {
  const MultipleCase& check = GetParam();
  if (check.message == nullptr) {
    EXPECT_NO_THROW(check_multiple(check.value, check.multiple, "qlinear_xpu_kernel_q4_0_2x16"));
    return;
  }
  try {
    check_multiple(check.value, check.multiple, "qlinear_xpu_kernel_q4_0_2x16");
    FAIL() << "expected c10::Error";
  } catch (const c10::Error& error) {
    EXPECT_EQ(error.msg(), check.message);
    // rfind with position 0 can match only at the start, which makes this a prefix test; the rest
    // of the backtrace varies with the call stack.
    EXPECT_EQ(error.backtrace().rfind("Exception raised from qlinear_xpu_kernel_q4_0_2x16 at linear_xpu_kernel:", 0),
              0u)
        << error.backtrace();
  }
}

// 5000000001 does not fit in 32 bits: narrowed, it would be reported as 705032705. In C++ -100 %
// 64 is -36, so the check has to refuse any nonzero remainder, not just positive ones, while 0 and
// -128 pass.
INSTANTIATE_TEST_SUITE_P(Values, CheckMultiple,
                         testing::Values(MultipleCase{4100, 16, "4100 must be a multiple of 16"},
                                         MultipleCase{100, 64, "100 must be a multiple of 64"},
                                         MultipleCase{5000000001, 64, "5000000001 must be a multiple of 64"},
                                         MultipleCase{-100, 64, "-100 must be a multiple of 64"},
                                         MultipleCase{4096, 64, nullptr}, MultipleCase{0, 16, nullptr},
                                         MultipleCase{-128, 64, nullptr}));

TEST(CheckMultipleFile, NamesTheGivenFile) {
  try {
    // The fourth argument replaces the file name that the three-argument calls above report as
    // linear_xpu_kernel.
    check_multiple(65, 64, "dequantize_q4_0_kernel", "dequantize");
    FAIL() << "expected c10::Error";
  } catch (const c10::Error& error) {
    EXPECT_EQ(error.backtrace().rfind("Exception raised from dequantize_q4_0_kernel at dequantize:", 0), 0u);
  }
}

}  // namespace
