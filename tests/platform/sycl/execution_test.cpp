// Kernel execution: ids over one to three dimensions, local memory with barriers, failures
// inside work-items, plain ranges, and what each submission records.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// `at(0)` throws std::out_of_range when there is no device, so a test fails instead of using an
// invalid one. The tests read their results right after `submit` without a wait, and so rely on
// the kernel having finished when `submit` returns.
sycl::queue make_queue() { return sycl::queue(sycl::device::get_devices().at(0)); }

using extents = std::array<size_t, 3>;

// Extents beyond `dimensions` are filled with 1 and not read by check_ids. Each global extent must
// be a multiple of its local extent, as an nd_range requires.
struct shape_case {
  const char* label;
  int dimensions;
  extents global, local;
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.label; }

class WorkItemIds : public testing::TestWithParam<shape_case> {};

// Every work-item writes its ids at its global linear position; the reference derives them
// from the position by row-major decomposition.
template <int D>
void check_ids(const shape_case& c) {
  sycl::range<D> global, local;
  for (int i = 0; i < D; ++i) {
    global[i] = c.global[i];
    local[i] = c.local[i];
  }
  const size_t total = global.size();
  // The slots start as zeros. The first three numbers hold the local, work-group and sub-group
  // linear ids, and the fourth becomes 1 when the work-item has run.
  std::vector<std::array<size_t, 4>> seen(total);
  auto* out = seen.data();
  make_queue().submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<D>(global, local), [=](sycl::nd_item<D> item) {
      size_t linear = 0;
      // Folds the ids with the last dimension varying fastest. For the global range {6, 8, 32}, id
      // (1, 2, 3) gives 1, then 1 * 8 + 2 = 10, then 10 * 32 + 3 = 323.
      for (int i = 0; i < D; ++i) linear = linear * item.get_global_range(i) + item.get_global_id(i);
      EXPECT_EQ(linear, item.get_global_linear_id());
      for (int i = 0; i < D; ++i) {
        EXPECT_EQ(item.get_global_id(i),
                  item.get_group(i) * item.get_local_range(i) + item.get_local_id(i));
        EXPECT_EQ(item.get_group_range(i), item.get_global_range(i) / item.get_local_range(i));
      }
      // Each work-item writes a slot of its own, so the shared vector needs no lock or atomic.
      out[linear] = {item.get_local_linear_id(), item.get_group_linear_id(),
                     item.get_sub_group().get_group_linear_id(), 1};
    });
  });
  for (size_t linear = 0; linear < total; ++linear) {
    size_t rest = linear;
    size_t global_id[3] = {0, 0, 0};
    // Undoes the folding from the last dimension backwards: 323 % 32 = 3 leaves 10, 10 % 8 = 2
    // leaves 1, and 1 % 6 = 1, which gives (1, 2, 3) again.
    for (int i = D - 1; i >= 0; --i) {
      global_id[i] = rest % global[i];
      rest /= global[i];
    }
    // Splits each global id into its place in the group (remainder) and the group's index
    // (quotient), then folds both. With the local range {2, 4, 16}, id (1, 2, 3) lies in group 0
    // at local position (1 * 4 + 2) * 16 + 3 = 99.
    size_t local_linear = 0, group_linear = 0;
    for (int i = 0; i < D; ++i) {
      local_linear = local_linear * local[i] + global_id[i] % local[i];
      group_linear = group_linear * (global[i] / local[i]) + global_id[i] / local[i];
    }
    // Checked before the ids, because the zeros of an untouched slot are also the right ids for
    // work-item 0.
    ASSERT_EQ(seen[linear][3], 1u) << "work-item " << linear << " did not run";
    EXPECT_EQ(seen[linear][0], local_linear);
    EXPECT_EQ(seen[linear][1], group_linear);
    // No sub-group size is requested, and 16 consecutive local positions are expected to share a
    // sub-group: position 99 belongs to sub-group 6. The local sizes of the shapes below are
    // multiples of 16, so their sub-groups are full.
    EXPECT_EQ(seen[linear][2], local_linear / 16);
  }
}

TEST_P(WorkItemIds, MatchRowMajorDecomposition) {
  // The number of dimensions is a template argument of check_ids, so the runtime value has to
  // select one of three instantiations. Any other value would run no check.
  const shape_case& c = GetParam();
  if (c.dimensions == 1) check_ids<1>(c);
  if (c.dimensions == 2) check_ids<2>(c);
  if (c.dimensions == 3) check_ids<3>(c);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WorkItemIds,
    testing::Values(shape_case{"one_dimension", 1, {4096, 1, 1}, {256, 1, 1}},
                    shape_case{"two_dimensions", 2, {48, 64, 1}, {4, 16, 1}},
                    shape_case{"three_dimensions", 3, {6, 8, 32}, {2, 4, 16}},
                    shape_case{"attention_shape", 3, {2, 3, 48}, {1, 1, 16}}),
    [](const testing::TestParamInfo<shape_case>& info) { return info.param.label; });

// `work_group_size` must be a power of two, because the reduction pairs lanes by halving and would
// miss some of them otherwise. A size of 1 is valid and needs no halving.
struct reduction_case {
  const char* label;
  size_t groups;
  size_t work_group_size;
  size_t rows_per_group;
};

void PrintTo(const reduction_case& c, std::ostream* os) { *os << c.label; }

class TreeReduction : public testing::TestWithParam<reduction_case> {};

// The GEMV shape: each work-group reduces `rows_per_group` rows in local memory, halving the
// active work-items with a barrier per level. Integer-valued floats make every order exact.
TEST_P(TreeReduction, SumsEveryRow) {
  const reduction_case& c = GetParam();
  // Every work-item gets eight values of each row: a group of 64 handles rows of 512.
  const size_t row_length = c.work_group_size * 8;
  const size_t rows = c.groups * c.rows_per_group;
  std::vector<float> matrix(rows * row_length);
  // The entries are whole numbers from -6 to 6. The longest row has 1024 * 8 = 8192 of them, so no
  // partial sum exceeds 49152 in magnitude, far below the 2^24 up to which a float holds every
  // integer.
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = float((i * 7) % 13) - 6.0f;
  std::vector<float> sums(rows, -1.0f);
  const float* in = matrix.data();
  float* out = sums.data();
  const size_t work_group_size = c.work_group_size, rows_per_group = c.rows_per_group;
  make_queue().submit([&](sycl::handler& cgh) {
    // One cell per row and work-item, so the first pass writes without conflicts.
    sycl::local_accessor<float, 2> partial(sycl::range<2>(rows_per_group, work_group_size), cgh);
    cgh.parallel_for(sycl::nd_range<1>(c.groups * work_group_size, work_group_size),
                     [=](sycl::nd_item<1> item) {
                       const size_t lane = item.get_local_id(0);
                       for (size_t r = 0; r < rows_per_group; ++r) {
                         const size_t row = item.get_group(0) * rows_per_group + r;
                         float sum = 0;
                         // Work-items take interleaved columns: with 64 of them, lane 3 adds
                         // columns 3, 67, 131 and so on.
                         for (size_t k = lane; k < row_length; k += work_group_size)
                           sum += in[row * row_length + k];
                         partial[r][lane] = sum;
                       }
                       // For 64 work-items `active` runs 32, 16, 8, 4, 2, 1. Lanes that have
                       // become idle stay in the loop, since every work-item of the group has to
                       // reach each barrier. For one work-item it starts at 0, so the loop is
                       // skipped and the first sum is the result.
                       for (size_t active = work_group_size / 2; active > 0; active /= 2) {
                         // The barrier must come before the additions: it makes sure that the
                         // partner lane has finished its write from the previous step. Within a
                         // level, cells below `active` are written and cells from `active` upwards
                         // are only read, so the lanes do not disturb each other.
                         item.barrier(sycl::access::fence_space::local_space);
                         if (lane < active)
                           for (size_t r = 0; r < rows_per_group; ++r)
                             partial[r][lane] += partial[r][lane + active];
                       }
                       // No further barrier is needed, because lane 0 did the last addition
                       // itself.
                       if (lane == 0)
                         for (size_t r = 0; r < rows_per_group; ++r)
                           out[item.get_group(0) * rows_per_group + r] = partial[r][0];
                     });
  });
  for (size_t row = 0; row < rows; ++row) {
    double expected = 0;
    for (size_t k = 0; k < row_length; ++k) expected += matrix[row * row_length + k];
    // Exact equality is intended: both the float and the double sums are free of rounding.
    ASSERT_EQ(sums[row], expected) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, TreeReduction,
                         testing::Values(reduction_case{"gemv_64x2", 300, 64, 2},
                                         reduction_case{"single_item", 50, 1, 1},
                                         reduction_case{"wide_1024", 8, 1024, 1}),
                         [](const testing::TestParamInfo<reduction_case>& info) {
                           return info.param.label;
                         });

// Work-groups that run at the same time on different workers keep separate local memory.
TEST(LocalMemory, BelongsToOneWorkGroup) {
  // Starting at -1 lets a group that did not report be told apart from one that found 0
  // mismatches.
  constexpr size_t groups = 512, size = 32;
  std::vector<int> mismatches(groups, -1);
  int* out = mismatches.data();
  make_queue().submit([&](sycl::handler& cgh) {
    sycl::local_accessor<int, 1> owner(sycl::range<1>(size), cgh);
    cgh.parallel_for(sycl::nd_range<1>(groups * size, size), [=](sycl::nd_item<1> item) {
      const int group = static_cast<int>(item.get_group(0));
      // Every work-item marks its cell with its group number. If two groups running at once shared
      // the memory, a cell could hold the other group's number.
      owner[item.get_local_id(0)] = group;
      // All 32 marks must be written before any is read, or a work-item could count a cell that
      // its owner has not filled yet.
      item.barrier();
      int wrong = 0;
      for (size_t i = 0; i < size; ++i) wrong += owner[i] != group;
      item.barrier();
      // Work-item 0 has looked at all 32 cells, so its count alone speaks for the group.
      if (item.get_local_id(0) == 0) out[group] = wrong;
    });
  });
  for (size_t g = 0; g < groups; ++g) EXPECT_EQ(mismatches[g], 0) << "group " << g;
}

// Large local arrays live on the fiber stacks of work-items that wait at barriers.
TEST(FiberStacks, HoldLargeLocalArrays) {
  constexpr size_t groups = 64, size = 64, values = 8192;  // 32 KiB per work-item
  std::vector<float> out(groups * size);
  float* result = out.data();
  make_queue().submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(groups * size, size), [=](sycl::nd_item<1> item) {
      // `volatile` forces the writes and reads to take place, so the compiler cannot drop the
      // array or keep its values in registers across the barrier.
      volatile float local_values[values];
      for (size_t i = 0; i < values; ++i) local_values[i] = float(item.get_global_id(0) + i);
      // The array is still needed after this point, so each of the 64 work-items of a group holds
      // its own 32 KiB while it waits, 2 MiB together. Overlapping stacks would show up as wrong
      // sums.
      item.barrier();
      float sum = 0;
      // Samples eight elements spread over the array, one in every 1024. The values are small
      // whole numbers, so the float sum is exact and the reference loop can be compared with
      // equality.
      for (size_t i = 0; i < values; i += 1024) sum += local_values[i];
      result[item.get_global_id(0)] = sum;
    });
  });
  for (size_t id = 0; id < out.size(); ++id) {
    float expected = 0;
    for (size_t i = 0; i < values; i += 1024) expected += float(id + i);
    ASSERT_EQ(out[id], expected);
  }
}

struct failure_case {
  const char* label;
  size_t failing_local_id;  // the work-item that throws
  bool after_barrier;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.label; }

class WorkItemException : public testing::TestWithParam<failure_case> {};

// A work-item's exception fails the launch and comes out of submit; work-items suspended at
// a barrier are unwound (their destructors run); the runtime keeps working.
TEST_P(WorkItemException, FailsTheLaunchAndLeavesTheRuntimeUsable) {
  const failure_case& c = GetParam();
  sycl::queue queue = make_queue();
  // Static storage lets both the local struct and the kernel use the counter without a capture,
  // which a local class could not do with an automatic variable. It also outlives one case, so
  // each case has to bring it back to 0 for the next.
  static std::atomic<int> alive{0};
  struct guard {
    guard() { ++alive; }
    ~guard() { --alive; }
  };
  const size_t failing_group = 37, failing_item = c.failing_local_id;
  const bool after_barrier = c.after_barrier;
  try {
    queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(128 * 64, 64), [=](sycl::nd_item<1> item) {
        // Constructed before any barrier or throw, so each work-item that has started counts as
        // alive until its stack is unwound.
        guard held;
        const bool fails =
            item.get_group(0) == failing_group && item.get_local_id(0) == failing_item;
        // With `after_barrier` set, the whole group meets here first and the failing work-item
        // throws once it has been resumed. Otherwise it throws while others of its group may
        // already be suspended at the barrier below.
        if (after_barrier) item.barrier();
        if (fails) throw std::runtime_error("work-item failed");
        item.barrier();
      });
    });
    // Reached only if `submit` returned normally, which would mean that the exception was lost.
    FAIL() << "the launch succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "work-item failed");
  }
  // A count above 0 would mean that some suspended work-item was abandoned without running its
  // destructors.
  EXPECT_EQ(alive.load(), 0);

  // The same queue then runs a kernel with barriers. Each work-item sets its own entry to 1, so a
  // total of 1024 shows that they all got past the barrier.
  std::vector<int> out(1024, 0);
  int* result = out.data();
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(1024, 64), [=](sycl::nd_item<1> item) {
      item.barrier();
      result[item.get_global_id(0)] = 1;
    });
  });
  EXPECT_EQ(std::accumulate(out.begin(), out.end(), 0), 1024);
}

INSTANTIATE_TEST_SUITE_P(Places, WorkItemException,
                         testing::Values(failure_case{"first_item_before_barrier", 0, false},
                                         failure_case{"later_item_before_barrier", 9, false},
                                         failure_case{"first_item_after_barrier", 0, true},
                                         failure_case{"last_item_after_barrier", 63, true}),
                         [](const testing::TestParamInfo<failure_case>& info) {
                           return info.param.label;
                         });

// A barrier needs the whole group, a sub-group function only the members of its sub-group. The
// skipping work-item must therefore belong to a sub-group with other members, as local id 3 does.
struct divergence_case {
  const char* label;
  size_t skipping_local_id;  // the work-item that skips the barrier
  bool sub_group_function;
};

void PrintTo(const divergence_case& c, std::ostream* os) { *os << c.label; }

class DivergentBarrier : public testing::TestWithParam<divergence_case> {};

TEST_P(DivergentBarrier, IsReportedNotHung) {
  const divergence_case& c = GetParam();
  sycl::queue queue = make_queue();
  const size_t skipping = c.skipping_local_id;
  const bool sub_group_function = c.sub_group_function;
  try {
    queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(16 * 64, 64), [=](sycl::nd_item<1> item) {
        // Returning early leaves the other work-items waiting for one that will not arrive. The
        // runtime has to notice this and end the launch with an error.
        if (item.get_local_id(0) == skipping) return;
        if (sub_group_function)
          (void)sycl::shift_group_left(item.get_sub_group(), 1);
        else
          item.barrier();
      });
    });
    FAIL() << "the launch succeeded";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::runtime);
    // Only part of the message is matched, so the rest of its wording may change without breaking
    // the test.
    EXPECT_NE(std::string(e.what()).find("reached by only some work-items"), std::string::npos)
        << e.what();
  }
  // Checks that the queue still works after the error. The kernel has a single work-item, so a
  // plain int is enough, and it goes through a pointer because `[=]` would capture a copy of
  // `ran`.
  int ran = 0;
  int* counter = &ran;
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(1, 1), [=](sycl::nd_item<1> item) {
      item.barrier();
      ++*counter;
    });
  });
  EXPECT_EQ(ran, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, DivergentBarrier,
                         testing::Values(divergence_case{"first_item_skips", 0, false},
                                         divergence_case{"middle_item_skips", 21, false},
                                         divergence_case{"last_item_skips", 63, false},
                                         divergence_case{"sub_group_member_skips", 3, true}),
                         [](const testing::TestParamInfo<divergence_case>& info) {
                           return info.param.label;
                         });

// `first_extent` is what the kernel asks for and must still see. `launched_first_extent` is what
// the launch record should show.
struct range_case {
  const char* label;
  size_t first_extent;
  size_t launched_first_extent;
};

void PrintTo(const range_case& c, std::ostream* os) { *os << c.label; }

class PlainRange : public testing::TestWithParam<range_case> {};

// A plain range runs each index once; a large first extent that is not a multiple of 16 is
// launched rounded up to a multiple of 32, and the extra work-items do nothing.
TEST_P(PlainRange, RunsEachIndexOnce) {
  const range_case& c = GetParam();
  const size_t b = c.first_extent, m = 3, n = 5;
  std::vector<int> hits(b * m * n, 0);
  int* out = hits.data();
  sycl::event event = make_queue().submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::range<3>(b, m, n), [=](sycl::item<3> item) {
      // The item reports the requested extent, not the rounded one: 1025 even when 1056 is
      // launched.
      EXPECT_EQ(item.get_range(0), b);
      // `hits` has room for the requested indices only, so a kernel call for one of the extra
      // work-items would write past its end.
      ++out[(item[0] * m + item[1]) * n + item[2]];
      EXPECT_EQ(item.get_linear_id(), (item[0] * m + item[1]) * n + item[2]);
    });
  });
  // Counting the entries equal to 1 catches both a skipped index, left at 0, and a repeated one,
  // left at 2 or more.
  EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), long(hits.size()));
  ASSERT_NE(event.ext_host_launch(), nullptr);
  // Only the first extent may grow; the other two stay 3 and 5.
  EXPECT_EQ(event.ext_host_launch()->global_range, (extents{c.launched_first_extent, m, n}));
}

// 1000 is not a multiple of 16 but too small to be rounded. 1040 is 65 * 16, so it stays as it is
// although it is no multiple of 32. 1025 is both large and uneven and becomes 1056.
INSTANTIATE_TEST_SUITE_P(Rounding, PlainRange,
                         testing::Values(range_case{"small", 1000, 1000},
                                         range_case{"multiple_of_16", 1040, 1040},
                                         range_case{"multiple_of_32", 2048, 2048},
                                         range_case{"rounded", 1025, 1056}),
                         [](const testing::TestParamInfo<range_case>& info) {
                           return info.param.label;
                         });

TEST(PlainRange, KernelMayTakeAnId) {
  std::vector<size_t> out(5000);
  size_t* result = out.data();
  make_queue().submit([&](sycl::handler& cgh) {
    // The one-dimensional id converts to size_t, so it serves as both the subscript and the stored
    // value.
    cgh.parallel_for(sycl::range<1>(out.size()), [=](sycl::id<1> index) { result[index] = index; });
  });
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i);
}

// A kernel whose work-groups sum 64 values through local memory with barriers; returns
// whether every group's sum is right.
bool run_barrier_kernel(sycl::queue& queue, size_t groups) {
  // The result is a return value and not a gtest assertion, so that threads can count failures and
  // a forked child can turn it into its exit status.
  std::vector<int> sums(groups, 0);
  int* out = sums.data();
  queue.submit([&](sycl::handler& cgh) {
    sycl::local_accessor<int, 1> values(sycl::range<1>(64), cgh);
    cgh.parallel_for(sycl::nd_range<1>(groups * 64, 64), [=](sycl::nd_item<1> item) {
      const size_t lane = item.get_local_id(0);
      values[lane] = int(item.get_global_id(0));
      // The same halving as in TreeReduction, with six levels from 32 down to 1. The barrier at
      // each level again precedes the read of the partner's value.
      for (size_t active = 32; active > 0; active /= 2) {
        item.barrier();
        if (lane < active) values[lane] += values[lane + active];
      }
      if (lane == 0) out[item.get_group(0)] = values[0];
    });
  });
  // Group g adds the ids from 64g to 64g + 63, which is 64 * 64 * g plus 0 + 1 + ... + 63 = 63 *
  // 32 = 2016. Group 1 should get 4096 + 2016 = 6112.
  for (size_t g = 0; g < groups; ++g)
    if (sums[g] != int(64 * 64 * g + 63 * 32)) return false;
  return true;
}

// Submissions from several host threads at once each run to completion with their own
// results.
TEST(Submission, FromSeveralThreadsAtOnce) {
  // Atomic because the four threads may report failures at the same moment.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&failures] {
      sycl::queue queue = make_queue();
      // The group count grows from 16 to 55, so launches of different sizes overlap. Each call has
      // its own result vector, and a mix-up between launches would give a wrong sum.
      for (int i = 0; i < 40; ++i)
        if (!run_barrier_kernel(queue, 16 + i)) ++failures;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A child forked after the pool has started has none of its workers; it still runs kernels.
TEST(Submission, InAForkedChild) {
  sycl::queue queue = make_queue();
  // This launch has to come before the fork: it makes sure that the pool is already running in the
  // parent, which is the situation under test.
  ASSERT_TRUE(run_barrier_kernel(queue, 64));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // `_exit` ends the child at once, without the parent's exit handlers or a second flush of copied
  // output buffers, and keeps it from going on with the remaining tests.
  if (child == 0) _exit(run_barrier_kernel(queue, 64) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// What a submission records: the caller's position, ranges, properties, local memory, a
// rising sequence number; the observer sees each kernel submission on the submitting thread.
TEST(LaunchRecord, DescribesEachSubmission) {
  using namespace sycl::ext::common::experimental;
  std::vector<sycl::event> observed;
  std::vector<std::thread::id> observing_threads;
  // The observer writes to local vectors through references, so it must be removed before this
  // function returns.
  sycl::ext::host::set_submission_observer([&](const sycl::event& e) {
    observed.push_back(e);
    observing_threads.push_back(std::this_thread::get_id());
  });
  sycl::queue queue = make_queue();
  // The record should name the line of the `submit` call, so that call has to stay directly below
  // this one.
  const unsigned long line = __LINE__ + 1;
  sycl::event first = queue.submit([&](sycl::handler& cgh) {
    // 100 floats of 4 bytes account for the 400 bytes of local memory expected in the record.
    sycl::local_accessor<float, 1> scratch(sycl::range<1>(100), cgh);
    cgh.parallel_for(sycl::nd_range<2>({4, 64}, {1, 32}), properties{sub_group_size<8>},
                     [=](sycl::nd_item<2> item) {
                       scratch[item.get_local_id(1)] = 1.0f;
                       EXPECT_EQ(item.get_sub_group().get_max_local_range()[0], 8u);
                     });
  });
  // An explicit code_location replaces the caller's position that would otherwise be recorded.
  sycl::event second = queue.submit(
      [&](sycl::handler& cgh) { cgh.parallel_for(sycl::range<1>(10), [](sycl::item<1>) {}); },
      sycl::code_location("unit", "launcher", 12, 29));
  // A command group without a kernel produces no launch record and is not passed to the observer,
  // which is why two events are expected and not three.
  sycl::event no_kernel = queue.submit([](sycl::handler&) {});
  // Removed before the first ASSERT, which could otherwise leave the test early with an observer
  // that refers to destroyed vectors.
  sycl::ext::host::set_submission_observer(nullptr);

  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observing_threads[0], std::this_thread::get_id());
  const sycl::ext::host::launch_info& a = *first.ext_host_launch();
  EXPECT_EQ(std::string(a.location.file_name()), __FILE__);
  EXPECT_EQ(a.location.line_number(), line);
  EXPECT_NE(std::string(a.location.function_name()).find("TestBody"), std::string::npos);
  EXPECT_EQ(a.dimensions, 2);
  // The kernel has two dimensions; the unused third extent is recorded as 1 in both ranges.
  EXPECT_EQ(a.global_range, (extents{4, 64, 1}));
  EXPECT_EQ(a.local_range, (extents{1, 32, 1}));
  EXPECT_EQ(a.required_sub_group_size, 8u);
  EXPECT_EQ(a.local_memory_bytes, 400u);
  EXPECT_FALSE(a.esimd);
  EXPECT_GE(a.duration_seconds, 0.0);
  const sycl::ext::host::launch_info& b = *second.ext_host_launch();
  EXPECT_STREQ(b.location.file_name(), "unit");
  EXPECT_STREQ(b.location.function_name(), "launcher");
  EXPECT_EQ(b.location.line_number(), 12u);
  EXPECT_EQ(b.location.column_number(), 29u);
  // Nothing is submitted between the two kernels, so their numbers are adjacent.
  EXPECT_EQ(b.sequence, a.sequence + 1);
  EXPECT_EQ(observed[1].ext_host_launch()->sequence, b.sequence);
  EXPECT_EQ(no_kernel.ext_host_launch(), nullptr);

  // Waiting on a copy is seen through every copy.
  EXPECT_FALSE(observed[0].ext_host_waited());
  // The observer stored its own copy of the event during `submit`. Waiting on yet another copy
  // must mark that one and `first`, while the unrelated `second` stays unmarked.
  sycl::event copy = first;
  copy.wait();
  EXPECT_TRUE(first.ext_host_waited());
  EXPECT_TRUE(observed[0].ext_host_waited());
  EXPECT_FALSE(second.ext_host_waited());
}

// ESIMD kernels: sub-group size 1, the work-group's shared local memory through the hooks,
// and slm_init limits.
TEST(EsimdHooks, ShareLocalMemoryAcrossTheWorkGroup) {
  using sycl::ext::common::esimd::esimd_kernel;
  using sycl::ext::common::experimental::properties;
  constexpr size_t groups = 32, size = 8;
  std::vector<int> out(groups * size);
  int* result = out.data();
  sycl::event event = make_queue().submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(groups * size, size), properties{esimd_kernel},
                     [=](sycl::nd_item<1> item) {
                       // Reserves 8 * 4 = 32 bytes for the group before the pointer is fetched.
                       // The launch record is expected to show the same size.
                       sycl::ext::host::reserve_slm(size * sizeof(int));
                       int* slm = reinterpret_cast<int*>(sycl::ext::host::work_group_slm());
                       const size_t lane = item.get_local_id(0);
                       slm[lane] = int(item.get_global_id(0));
                       // The next line reads the neighbour's slot, so all the writes of the group
                       // must be finished first.
                       sycl::ext::host::work_group_barrier();
                       // Lanes read in a ring: lane 7 of group 1 takes slot 0, which holds global
                       // id 8. Memory private to each work-item would not contain the neighbour's
                       // value.
                       result[item.get_global_id(0)] = slm[(lane + 1) % size];
                       EXPECT_EQ(item.get_sub_group().get_max_local_range()[0], 1u);
                     });
  });
  for (size_t g = 0; g < groups; ++g)
    for (size_t lane = 0; lane < size; ++lane)
      ASSERT_EQ(out[g * size + lane], int(g * size + (lane + 1) % size));
  EXPECT_TRUE(event.ext_host_launch()->esimd);
  EXPECT_EQ(event.ext_host_launch()->local_memory_bytes, size * sizeof(int));

  try {
    make_queue().submit([&](sycl::handler& cgh) {
      // 65537 is one byte more than 64 KiB. The error is raised inside the kernel and is expected
      // to come out of `submit` with the code `invalid`.
      cgh.parallel_for(sycl::nd_range<1>(size, size), properties{esimd_kernel},
                       [=](sycl::nd_item<1>) { sycl::ext::host::reserve_slm(65537); });
    });
    FAIL() << "slm beyond the device's local memory was accepted";
  } catch (const sycl::exception& e) {
    EXPECT_EQ(e.code(), sycl::errc::invalid);
  }
  // Called on the test's own thread outside any kernel, where there is no work-group, the hook is
  // expected to throw and not return a pointer.
  EXPECT_THROW(sycl::ext::host::work_group_slm(), sycl::exception);
}

}  // namespace
