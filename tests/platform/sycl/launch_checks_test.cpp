// The refusals a launch meets: the range validator's integer limits, the device's work-group,
// sub-group and local-memory limits, and the one-action rule, with their error codes and texts.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <array>
#include <string>

namespace {

// The largest id count that fits a signed 32-bit int. The limit cases put this value, which must
// pass, beside two_31, one more, which must be refused.
constexpr size_t int_max = 2147483647;  // 2^31 - 1
constexpr size_t two_31 = 2147483648;   // 2^31
// Compared character for character with what(), so a change of wording in the validator has to be
// made here as well.
constexpr const char* range_message =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
    "disable range check.";
constexpr const char* offset_message =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
    "disable offset check.";

using extents = std::array<size_t, 3>;

// One row of the validator's table. The three arrays always have three entries, whatever the
// dimensions; unused ones are filled with 1 for ranges and 0 for offsets unless the row tests that
// they are ignored.
struct range_case {
  // Also becomes the test's name through the lambda at the end of the instantiation, so it must be
  // unique within the table and hold only letters, digits and underscores.
  const char* label;
  int dimensions;
  extents global, local, offset;
  const char* refusal;  // nullptr: accepted
};

// GoogleTest finds this by argument-dependent lookup and prints the label in failure messages in
// place of the struct's raw bytes.
void PrintTo(const range_case& c, std::ostream* os) { *os << c.label; }

class RangeLimits : public testing::TestWithParam<range_case> {};

// Calls the validator directly, without a queue or device, so a failure here points at the integer
// limits and not at the submission path.
TEST_P(RangeLimits, ValidatorRefusesIdsBeyondInt) {
  const range_case& c = GetParam();
  if (c.refusal == nullptr) {
    EXPECT_NO_THROW(sycl::ext::host::check_range_limits(c.dimensions, c.global, c.local, c.offset));
    return;
  }
  try {
    sycl::ext::host::check_range_limits(c.dimensions, c.global, c.local, c.offset);
    // FAIL records the failure and returns from the test body, so a launch accepted by mistake
    // does not reach the checks in the handler.
    FAIL() << "accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::nd_range);
    // The text tells apart what the code cannot: range and offset refusals both carry
    // errc::nd_range.
    EXPECT_STREQ(e.what(), c.refusal);
  }
}

// Products are tested as well as single extents: 65536 * 32767 = 2147418112 passes, while 65536 *
// 32768 = 2^31 is one too many. In three dimensions 2 * 32768 * 32768 reaches the same 2^31. An
// offset is also added to its global extent: (int_max - 5) + 5 is exactly int_max and passes, with
// 6 the sum is 2^31 and the range message is expected. The offset message is expected where the
// offset alone is beyond the limit, although the sum is too.
INSTANTIATE_TEST_SUITE_P(
    Extents, RangeLimits,
    testing::Values(
        range_case{"global_1d_at_limit", 1, {int_max, 1, 1}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"global_1d_above", 1, {two_31, 1, 1}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_2d_second_at_limit", 2, {1, int_max, 1}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"global_2d_second_above", 2, {1, two_31, 1}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_2d_product_below", 2, {65536, 32767, 1}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"global_2d_product_above", 2, {65536, 32768, 1}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_3d_third_at_limit", 3, {1, 1, int_max}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"global_3d_third_above", 3, {1, 1, two_31}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_3d_first_two_above", 3, {2, 1073741824, 1}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_3d_all_three_at_limit", 3, {1, int_max, 1}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"global_3d_all_three_above", 3, {2, 32768, 32768}, {1, 1, 1}, {0, 0, 0}, range_message},
        range_case{"global_3d_all_three_below", 3, {2, 32768, 32767}, {1, 1, 1}, {0, 0, 0}, nullptr},
        // A dimension beyond the launch's dimensions is not looked at.
        range_case{"unused_dimension_ignored", 1, {16, two_31, 1}, {1, 1, 1}, {0, 0, 0}, nullptr},
        range_case{"local_1d_above", 1, {64, 1, 1}, {two_31, 1, 1}, {0, 0, 0}, range_message},
        range_case{"local_3d_product_above", 3, {1, 1, 1}, {2, 32768, 32768}, {0, 0, 0}, range_message},
        range_case{"local_3d_at_limit", 3, {1, 1, 1}, {1, 1, int_max}, {0, 0, 0}, nullptr},
        range_case{"offset_above", 1, {1, 1, 1}, {1, 1, 1}, {two_31, 0, 0}, offset_message},
        range_case{"offset_plus_global_at_limit", 1, {int_max - 5, 1, 1}, {1, 1, 1}, {5, 0, 0}, nullptr},
        range_case{"offset_plus_global_above", 1, {int_max - 5, 1, 1}, {1, 1, 1}, {6, 0, 0}, range_message},
        range_case{"zero_range", 3, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, nullptr}),
    [](const testing::TestParamInfo<range_case>& info) { return info.param.label; });

// One row of the device-limit table. A sub_group_size of 0 asks for no particular size, and the
// rows that test something else leave it so.
struct support_case {
  const char* label;
  int dimensions;
  extents global, local;
  uint32_t sub_group_size;
  bool esimd;
  size_t local_memory_bytes;
  sycl::errc refusal;  // errc::success: accepted
};

void PrintTo(const support_case& c, std::ostream* os) { *os << c.label; }

class LaunchSupport : public testing::TestWithParam<support_case> {
 protected:
  // Copies the row's inputs into the descriptor the checker takes. Fields not set here keep what
  // launch_info's own initialisation gives them.
  static sycl::ext::host::launch_info launch_of(const support_case& c) {
    sycl::ext::host::launch_info info;
    info.dimensions = c.dimensions;
    info.global_range = c.global;
    info.local_range = c.local;
    info.required_sub_group_size = c.sub_group_size;
    info.esimd = c.esimd;
    info.local_memory_bytes = c.local_memory_bytes;
    return info;
  }
};

TEST_P(LaunchSupport, DeviceLimits) {
  const support_case& c = GetParam();
  // at(0) throws when the list is empty, so a machine without devices fails the test instead of
  // reading past the end.
  const sycl::device device = sycl::device::get_devices().at(0);
  try {
    sycl::ext::host::check_launch_supported(launch_of(c), device);
    // Both outcomes share one body: reaching this line is right only for a row that expects
    // success, and a thrown exception must carry the row's code. A row expecting success that
    // throws fails below, with the exception's text.
    EXPECT_EQ(c.refusal, sycl::errc::success) << "accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), c.refusal) << e.what();
  }
}

// Remainders and products decide the nd_range rows: 100 leaves 36 over groups of 64 and 24 leaves
// 8 over groups of 16, while a global range of 0 leaves nothing and passes. A group of 1 * 2 * 512
// = 1024 items is accepted and 1025 refused. Local memory is accepted at 65536 bytes and refused
// at 65537. For ESIMD, even a sub-group size of 16, fine for other kernels, is refused.
INSTANTIATE_TEST_SUITE_P(
    Limits, LaunchSupport,
    testing::Values(
        support_case{"uniform", 1, {256, 1, 1}, {64, 1, 1}, 0, false, 0, sycl::errc::success},
        support_case{"zero_global_range", 1, {0, 1, 1}, {64, 1, 1}, 0, false, 0, sycl::errc::success},
        support_case{"non_uniform", 1, {100, 1, 1}, {64, 1, 1}, 0, false, 0, sycl::errc::nd_range},
        support_case{"non_uniform_third", 3, {1, 1, 24}, {1, 1, 16}, 0, false, 0, sycl::errc::nd_range},
        support_case{"local_zero", 1, {64, 1, 1}, {0, 1, 1}, 0, false, 0, sycl::errc::nd_range},
        support_case{"local_zero_second", 2, {64, 64, 1}, {1, 0, 1}, 0, false, 0, sycl::errc::nd_range},
        support_case{"local_at_maximum", 3, {1, 2, 512}, {1, 2, 512}, 0, false, 0, sycl::errc::success},
        support_case{"local_above_maximum", 3, {1, 1, 1025}, {1, 1, 1025}, 0, false, 0, sycl::errc::nd_range},
        support_case{"local_product_above_maximum", 2, {64, 64}, {32, 64}, 0, false, 0, sycl::errc::nd_range},
        support_case{"sub_group_8", 1, {64, 1, 1}, {64, 1, 1}, 8, false, 0, sycl::errc::success},
        support_case{"sub_group_16", 1, {64, 1, 1}, {64, 1, 1}, 16, false, 0, sycl::errc::success},
        support_case{"sub_group_32", 1, {64, 1, 1}, {64, 1, 1}, 32, false, 0, sycl::errc::success},
        support_case{"sub_group_4", 1, {64, 1, 1}, {64, 1, 1}, 4, false, 0, sycl::errc::kernel_not_supported},
        support_case{"sub_group_64", 1, {64, 1, 1}, {64, 1, 1}, 64, false, 0, sycl::errc::kernel_not_supported},
        support_case{"esimd_sub_group_16", 1, {64, 1, 1}, {16, 1, 1}, 16, true, 0, sycl::errc::kernel_not_supported},
        support_case{"esimd", 1, {64, 1, 1}, {16, 1, 1}, 0, true, 0, sycl::errc::success},
        support_case{"local_memory_at_limit", 1, {64, 1, 1}, {64, 1, 1}, 0, false, 65536, sycl::errc::success},
        support_case{"local_memory_above", 1, {64, 1, 1}, {64, 1, 1}, 0, false, 65537, sycl::errc::memory_allocation}),
    [](const testing::TestParamInfo<support_case>& info) { return info.param.label; });

// Through a queue: a refused launch throws from submit and runs no work-item.
class RefusedSubmission : public testing::Test {
 protected:
  // Turns a submission's outcome into one code to compare: success if submit returns, otherwise
  // the exception's code cast back from its integer value. Exceptions of other types pass through
  // and fail the test.
  template <class CommandGroup>
  sycl::errc refusal_of(CommandGroup command_group) {
    try {
      queue.submit(command_group);
    } catch (const sycl::exception& e) {
      return static_cast<sycl::errc>(e.code().value());
    }
    return sycl::errc::success;
  }

  sycl::queue queue{sycl::device::get_devices().at(0)};
  // GoogleTest builds a new fixture for each test, so the count starts from 0 every time.
  int work_items_run = 0;
};

TEST_F(RefusedSubmission, EachRefusalRunsNothing) {
  using namespace sycl::ext::common::experimental;
  // The kernels capture this pointer by value and so reach the fixture's counter without capturing
  // the fixture itself.
  int* counter = &work_items_run;
  // The generic parameter lets one kernel serve both launch forms, which pass an item or an
  // nd_item.
  auto count = [counter](auto) { ++*counter; };
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // 2^31 is a multiple of 64, so uneven groups cannot be the reason for this refusal.
              cgh.parallel_for(sycl::nd_range<1>(two_31, 64), count);
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // Each extent is small; their product, 2^31, is what exceeds the limit.
              cgh.parallel_for(sycl::range<3>(2, 32768, 32768), count);
            }),
            sycl::errc::nd_range);
  // No work-item at all, yet the first two extents multiply beyond the limit.
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              cgh.parallel_for(sycl::range<3>(65536, 65536, 0), count);
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              cgh.parallel_for(sycl::nd_range<1>(100, 64), count);
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // A zero local size is an error, unlike a zero global range, which succeeds and runs
              // nothing.
              cgh.parallel_for(sycl::nd_range<1>(64, 0), count);
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // One whole group that divides the range evenly, so its size alone is at fault.
              cgh.parallel_for(sycl::nd_range<1>(2048, 2048), count);
            }),
            sycl::errc::nd_range);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              cgh.parallel_for(sycl::nd_range<1>(64, 64), properties{sub_group_size<4>}, count);
            }),
            sycl::errc::kernel_not_supported);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              cgh.parallel_for(sycl::nd_range<1>(64, 64), properties{sub_group_size<64>}, count);
            }),
            sycl::errc::kernel_not_supported);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // Either accessor would fit by itself: 8192 * 4 = 32768 bytes and 64 * 129 * 4 =
              // 33024 bytes. Together they need 65792, 256 above the limit, so the refusal depends
              // on adding them up. The kernel does not capture them; declaring them with the
              // handler is enough to count.
              sycl::local_accessor<float, 1> first(sycl::range<1>(8192), cgh);
              sycl::local_accessor<float, 2> second(sycl::range<2>(64, 129), cgh);
              cgh.parallel_for(sycl::nd_range<1>(64, 64), count);
            }),
            sycl::errc::memory_allocation);
  // One counter spans all the launches above, so a single work-item run by any of them shows here.
  EXPECT_EQ(work_items_run, 0);
}

TEST_F(RefusedSubmission, SecondActionKeepsTheFirst) {
  int* counter = &work_items_run;
  std::string message;
  sycl::event event = queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(64, 64), [counter](sycl::nd_item<1>) { ++*counter; });
    try {
      // Adding 1000 per item makes a wrong run recognisable: both kernels would give 64 + 8 * 1000
      // = 8064, the second alone 8000.
      cgh.parallel_for(sycl::range<1>(8), [counter](sycl::item<1>) { *counter += 1000; });
    } catch (const sycl::exception& e) {
      EXPECT_EQ(e.code(), sycl::errc::runtime);
      // Caught inside the command group, so submit carries on with the first kernel. The text is
      // copied out because the exception ends with this handler; if nothing was thrown, the string
      // stays empty and the comparison below fails.
      message = e.what();
    }
  });
  EXPECT_EQ(message,
            "Attempt to set multiple actions for the command group. Command group must consist "
            "of a single kernel or explicit memory operation.");
  EXPECT_EQ(work_items_run, 64);
  // Fatal on null, since the next line dereferences the pointer.
  ASSERT_NE(event.ext_host_launch(), nullptr);
  // 64 is the first kernel's range; the second's would be 8.
  EXPECT_EQ(event.ext_host_launch()->global_range[0], 64u);
}

TEST_F(RefusedSubmission, ZeroRangesRunNothingAndSucceed) {
  int* counter = &work_items_run;
  auto count = [counter](auto) { ++*counter; };
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // The local range is valid and divides the global one, leaving the zero extent as
              // the only special thing about this launch.
              cgh.parallel_for(sycl::nd_range<3>({0, 4, 16}, {1, 4, 16}), count);
            }),
            sycl::errc::success);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) {
              // The zero stands in the middle, and the extents beside it multiply to no more than
              // 32, so no integer limit is met on the way.
              cgh.parallel_for(sycl::range<3>(4, 0, 8), count);
            }),
            sycl::errc::success);
  EXPECT_EQ(refusal_of([&](sycl::handler& cgh) { cgh.parallel_for(sycl::range<1>(0), count); }),
            sycl::errc::success);
  EXPECT_EQ(work_items_run, 0);
}

}  // namespace
