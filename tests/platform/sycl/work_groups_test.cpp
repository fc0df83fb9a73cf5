// How work-groups run and what a launch records of it: work-group forms (whole work-groups as
// loops), range forms (runs of a plain range's work-items), plain loops and fibers in the launch
// statistics, and the fiber stacks' limit, which a launch that needs too many stacks reaches
// without harm to later launches.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>
#include <sycl/ext/host/allocation_failures.hpp>
#include <sycl/ext/host/held_memory.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace {

sycl::queue make_queue() { return sycl::queue(sycl::device::get_devices().at(0)); }

// out[g] = the sum of 1 + local id over work-group g, through local memory and barriers; the
// work-group form does the same per group as one loop, and counts the runs of groups it was given.
struct group_sum {
  sycl::local_accessor<int, 1> partial;
  int* out;
  std::atomic<int>* form_runs;

  void operator()(sycl::nd_item<1> item) const {
    const size_t lane = item.get_local_id(0);
    partial[lane] = int(lane) + 1;
    item.barrier();
    if (lane == 0) {
      int sum = 0;
      for (size_t i = 0; i < item.get_local_range(0); ++i) sum += partial[i];
      out[item.get_group(0)] = sum;
    }
  }

  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>& launch) const {
    return {launch.get_local_range()[0] * sizeof(int), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    form_runs->fetch_add(1);
    const size_t size = groups.get_local_range()[0];
    int* scratch = static_cast<int*>(groups.scratch(size * sizeof(int)));
    for (size_t g = groups.first(); g < groups.last(); ++g) {
      for (size_t lane = 0; lane < size; ++lane) partial[lane] = int(lane) + 1;
      int sum = 0;
      for (size_t lane = 0; lane < size; ++lane) scratch[lane] = partial[lane];
      for (size_t lane = 0; lane < size; ++lane) sum += scratch[lane];
      out[groups.get_group_id(g)[0]] = sum;
    }
  }
};

sycl::ext::host::launch_statistics run_group_sum(size_t groups, size_t size, bool with_form,
                                                  std::vector<int>& out, std::atomic<int>& form_runs) {
  out.assign(groups, -1);
  form_runs = 0;
  int* result = out.data();
  std::atomic<int>* runs = &form_runs;
  sycl::event event = make_queue().submit([&](sycl::handler& cgh) {
    sycl::local_accessor<int, 1> partial(sycl::range<1>(size), cgh);
    const sycl::nd_range<1> range(groups * size, size);
    if (with_form) {
      cgh.parallel_for(range, group_sum{partial, result, runs});
    } else {
      // The same work-items without a work-group form.
      cgh.parallel_for(range, [=](sycl::nd_item<1> item) { group_sum{partial, result, nullptr}(item); });
    }
  });
  return event.ext_host_launch()->statistics;
}

TEST(WorkGroupForm, RunsWholeWorkGroupsWithoutFibers) {
  constexpr size_t groups = 300, size = 64;
  std::vector<int> out;
  std::atomic<int> form_runs{0};
  const auto counted = run_group_sum(groups, size, true, out, form_runs);
  for (size_t g = 0; g < groups; ++g) ASSERT_EQ(out[g], int(size * (size + 1) / 2)) << "group " << g;
  EXPECT_GT(form_runs, 0);
  EXPECT_EQ(counted.work_groups, groups);
  EXPECT_EQ(counted.loop_groups, groups);
  EXPECT_EQ(counted.fiber_groups, 0u);
  EXPECT_EQ(counted.fibers_started, 0u);
  EXPECT_EQ(counted.switches, 0u);
}

// out[i] += 1 + i for the row-major index i of each item of a plain range; the range form does the same for
// the items of its runs within the requested range, and counts its runs.
struct index_fill {
  int* out;
  size_t columns;
  std::atomic<int>* form_runs;

  void operator()(sycl::item<2> item) const {
    const size_t index = item[0] * columns + item[1];
    out[index] += 1 + int(index);
  }
  void run_range_items(const sycl::ext::host::range_items<2>& items) const {
    form_runs->fetch_add(1);
    for (size_t linear = items.first(); linear < items.last(); ++linear) {
      const sycl::id<2> id = items.get_id(linear);
      if (id[0] < items.get_range()[0]) out[id[0] * columns + id[1]] += 1 + int(id[0] * columns + id[1]);
    }
  }
};

// 1025 x 3 items, whose first extent the runtime rounds up to 1056: out (of the launched size) and the runs.
std::vector<int> run_index_fill(sycl::queue& queue, std::atomic<int>& form_runs) {
  constexpr size_t rows = 1025, columns = 3;
  std::vector<int> out(1056 * columns, 0);
  form_runs = 0;
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::range<2>(rows, columns), index_fill{out.data(), columns, &form_runs});
  });
  queue.wait();
  return out;
}

TEST(RangeForm, RunsEveryRequestedItemOnceAndNothingBeyond) {
  sycl::queue queue = make_queue();
  std::atomic<int> form_runs{0};
  const std::vector<int> out = run_index_fill(queue, form_runs);
  EXPECT_GT(form_runs, 0);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i < 1025 * 3 ? int(i) + 1 : 0) << "index " << i;
}

// A work-group form reserves the shared local memory its work-items' slm_init would: the launch
// records it, and more than the device has is refused as slm_init refuses it.
struct slm_reserving {
  size_t bytes;
  void operator()(sycl::nd_item<1>) const { sycl::ext::host::reserve_slm(bytes); }
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const { groups.reserve_slm(bytes); }
};

TEST(WorkGroupForm, ReservesSharedLocalMemoryForTheLaunch) {
  sycl::queue queue = make_queue();
  sycl::event event = queue.submit(
      [&](sycl::handler& cgh) { cgh.parallel_for(sycl::nd_range<1>(64, 16), slm_reserving{4096}); });
  EXPECT_EQ(event.ext_host_launch()->statistics.loop_groups, 4u);
  EXPECT_EQ(event.ext_host_launch()->local_memory_bytes, 4096u);
  const size_t available = queue.get_device().get_info<sycl::info::device::local_mem_size>();
  EXPECT_THROW(queue
                   .submit([&](sycl::handler& cgh) {
                     cgh.parallel_for(sycl::nd_range<1>(64, 16), slm_reserving{available + 1});
                   })
                   .wait(),
               sycl::exception);
}

// A work-group form's launch memory: each run records whether it held what the worker's earlier runs of the
// same launch left there (the launch's tag), and a run that finds it kept from another launch counts as stale.
struct launch_memory_probe {
  int tag;
  std::atomic<int>* fresh_runs;
  std::atomic<int>* kept_runs;
  std::atomic<int>* stale_runs;
  std::atomic<unsigned>* workers;

  void operator()(sycl::nd_item<1>) const {}
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>&) const {
    return {0, sizeof(int)};
  }
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    bool kept = false;
    int* memory = static_cast<int*>(groups.launch_memory(sizeof(int), kept));
    if (!kept) {
      fresh_runs->fetch_add(1);
    } else if (*memory == tag) {
      kept_runs->fetch_add(1);
    } else {
      stale_runs->fetch_add(1);
    }
    *memory = tag;
    workers->store(groups.workers());
  }
};

TEST(WorkGroupForm, KeepsLaunchMemoryAcrossTheRunsOfOneLaunchOnly) {
  sycl::queue queue = make_queue();
  for (int tag = 1; tag <= 3; ++tag) {
    std::atomic<int> fresh{0}, kept{0}, stale{0};
    std::atomic<unsigned> workers{0};
    queue
        .submit([&](sycl::handler& cgh) {
          cgh.parallel_for(sycl::nd_range<1>(256, 1), launch_memory_probe{tag, &fresh, &kept, &stale, &workers});
        })
        .wait();
    // Every worker's first run of a launch finds nothing kept; several runs a worker, the later ones find
    // their launch's tag.
    EXPECT_GE(fresh, 1) << "launch " << tag;
    EXPECT_LE(unsigned(fresh), workers) << "launch " << tag;
    EXPECT_GE(kept, 1) << "launch " << tag;
    EXPECT_EQ(stale, 0) << "launch " << tag;
  }
}

// A form that takes its work-groups three at a time: the runs it is handed, as (first, last).
struct three_at_a_time {
  static constexpr size_t groups_together = 3;
  std::mutex* mutex;
  std::vector<std::pair<size_t, size_t>>* runs;

  void operator()(sycl::nd_item<1>) const {}
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    std::lock_guard<std::mutex> lock(*mutex);
    runs->emplace_back(groups.first(), groups.last());
  }
};

// Its runs cover the launch's groups once each, each run from a multiple of three and, but for the launch's last,
// of whole threes: with fewer groups than workers' runs as with many groups a run.
TEST(WorkGroupForm, StartsRunsAtMultiplesOfTheGroupsItTakesTogether) {
  sycl::queue queue = make_queue();
  for (size_t groups : {1, 2, 4, 100, 301}) {
    std::mutex mutex;
    std::vector<std::pair<size_t, size_t>> runs;
    queue
        .submit([&](sycl::handler& cgh) {
          cgh.parallel_for(sycl::nd_range<1>(groups, 1), three_at_a_time{&mutex, &runs});
        })
        .wait();
    std::sort(runs.begin(), runs.end());
    size_t next = 0;
    for (const auto& [first, last] : runs) {
      EXPECT_EQ(first, next) << groups << " groups";
      EXPECT_EQ(first % 3, 0u) << groups << " groups: a run from " << first;
      EXPECT_TRUE(last == groups || (last - first) % 3 == 0) << groups << " groups: a run of " << first << " to "
                                                             << last;
      next = last;
    }
    EXPECT_EQ(next, groups);
  }
}

// A form that asks its worker for more memory than it declared is refused before it is given any.
struct undeclared_scratch {
  int* out;
  void operator()(sycl::nd_item<1>) const {}
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>&) const { return {64, 0}; }
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    static_cast<int*>(groups.scratch(128))[0] = 1;
    out[0] = 1;
  }
};

TEST(WorkGroupForm, RefusesMemoryBeyondWhatItDeclares) {
  int out = 0;
  try {
    make_queue().submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(16, 1), undeclared_scratch{&out});
    });
    FAIL() << "the form was given undeclared scratch";
  } catch (const sycl::exception& error) {
    EXPECT_EQ(error.code(), sycl::errc::invalid);
    EXPECT_NE(std::string(error.what()).find("128 bytes of scratch, more than the 64"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(out, 0);
}

// Work-items with barriers run on fibers: every item but the first (which runs on the driver)
// is started on one, and each barrier passes every work-item through a switch.
TEST(LaunchStatistics, CountFibersAndSwitches) {
  constexpr size_t groups = 40, size = 32;
  std::vector<int> out;
  std::atomic<int> form_runs{0};
  const auto counted = run_group_sum(groups, size, false, out, form_runs);
  for (size_t g = 0; g < groups; ++g) ASSERT_EQ(out[g], int(size * (size + 1) / 2)) << "group " << g;
  EXPECT_EQ(form_runs, 0);
  EXPECT_EQ(counted.work_groups, groups);
  EXPECT_EQ(counted.loop_groups, 0u);
  EXPECT_EQ(counted.fiber_groups, groups);
  EXPECT_EQ(counted.fibers_started, groups * (size - 1));
  // At least: into each other work-item at the barrier, out of each when it finishes.
  EXPECT_GE(counted.switches, groups * 2 * (size - 1));

  sycl::event plain = make_queue().submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(groups * size, size), [](sycl::nd_item<1>) {});
  });
  const auto& plain_counted = plain.ext_host_launch()->statistics;
  EXPECT_EQ(plain_counted.work_groups, groups);
  EXPECT_EQ(plain_counted.loop_groups + plain_counted.fiber_groups + plain_counted.fibers_started, 0u);
}

// Work-groups of one work-item run on the worker's own stack: no fiber and no switch, also through the
// barrier of the group sum, which such a group passes at once.
TEST(LaunchStatistics, SingleItemGroupsRunWithoutSwitches) {
  constexpr size_t groups = 300;
  std::vector<int> out;
  std::atomic<int> form_runs{0};
  const auto counted = run_group_sum(groups, 1, false, out, form_runs);
  for (size_t g = 0; g < groups; ++g) ASSERT_EQ(out[g], 1) << "group " << g;
  EXPECT_EQ(counted.work_groups, groups);
  EXPECT_EQ(counted.fibers_started + counted.switches, 0u);
}

struct child_case {
  const char* label;
  std::vector<std::string> environment;
  std::vector<std::string> expected;  // what the child prints, each in any place
};

void PrintTo(const child_case& c, std::ostream* os) { *os << c.label; }

class ChildRun : public testing::TestWithParam<child_case> {};

// Settings read at start: XPU_HOST_WORK_GROUP_LOOPS=0 runs the work-items of a kernel that has
// a work-group form or a range form; XPU_HOST_STATS=1 prints one line per launch on standard error. A small fiber
// stack limit makes a launch of large groups with barriers fail with a clear error, and the runtime
// still runs smaller groups afterwards; below the limit, workers keep their stacks.
TEST_P(ChildRun, PrintsWhatItRan) {
  const std::string label = GetParam().label;
  const char* flag = label == "allocation_refusals"             ? "--allocation-refusals"
                     : label == "allocation_refusals_given_back" ? "--allocation-refusals-given-back"
                     : label == "stacks_as_needed"              ? "--stack-scenarios"
                                                                : "--work-group-scenarios";
  const child_process_output child = run_child(flag, GetParam().environment, true);
  ASSERT_EQ(child.status, 0) << child.text;
  for (const std::string& text : GetParam().expected)
    EXPECT_NE(child.text.find(text), std::string::npos) << text << "\n" << child.text;
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ChildRun,
    testing::Values(
        child_case{"defaults",
                   {"XPU_HOST_THREADS=4"},
                   {"form=loops", "group_sum=right", "range_form=runs", "index_fill=right"}},
        child_case{"work_items",
                   {"XPU_HOST_THREADS=4", "XPU_HOST_WORK_GROUP_LOOPS=0"},
                   {"form=fibers", "group_sum=right", "range_form=items", "index_fill=right"}},
        child_case{"statistics",
                   {"XPU_HOST_THREADS=4", "XPU_HOST_STATS=1"},
                   {"xpu_host stats: run_scenarios (work_groups_scenarios:1): 256 work-groups (256 as "
                    "loops, 0 plain, 0 on fibers), 0 fibers started, 0 switches (0.0 per work-group)"}},
        child_case{"allocation_refusals",
                   {"XPU_HOST_THREADS=4"},
                   {"work_items: untouched on every refusal, held memory asked for at each, then right",
                    "form: untouched on every refusal, held memory asked for at each, then right"}},
        child_case{"allocation_refusals_given_back",
                   {"XPU_HOST_THREADS=4"},
                   {"work_items: run again after every refusal, held memory asked for at each, then right",
                    "form: run again after every refusal, held memory asked for at each, then right"}},
        child_case{"small_stack_limit",
                   {"XPU_HOST_THREADS=4", "XPU_HOST_STACK_KB=64"},
                   {"large_groups=refused", "message_names=XPU_HOST_THREADS,XPU_HOST_STACK_KB",
                    "stacks_within_limit=yes", "small_groups=right", "large_groups_again=refused",
                    "small_groups_again=right", "stacks_kept=yes"}},
        child_case{"stacks_as_needed",
                   {"XPU_HOST_THREADS=8"},
                   {"barrier_free=right", "barrier_free_stacks=0", "undeclared_barrier=invalid",
                    "stacks_after_refusal=0", "few_groups=right", "few_groups_stacks=128"}}),
    [](const testing::TestParamInfo<child_case>& info) { return info.param.label; });

}  // namespace

// The child's side (main.cpp calls it for --work-group-scenarios).
int run_work_group_scenarios() {
  const sycl::code_location where("work_groups_scenarios", "run_scenarios", 1, 0);
  sycl::queue queue = make_queue();
  constexpr size_t groups = 256, size = 64;
  std::vector<int> out(groups, -1);
  std::atomic<int> form_runs{0};
  int* result = out.data();
  std::atomic<int>* runs = &form_runs;
  queue.submit(
      [&](sycl::handler& cgh) {
        sycl::local_accessor<int, 1> partial(sycl::range<1>(size), cgh);
        cgh.parallel_for(sycl::nd_range<1>(groups * size, size), group_sum{partial, result, runs});
      },
      where);
  bool right = true;
  for (int value : out) right = right && value == int(size * (size + 1) / 2);
  std::printf("form=%s\ngroup_sum=%s\n", form_runs > 0 ? "loops" : "fibers", right ? "right" : "wrong");
  std::atomic<int> range_form_runs{0};
  const std::vector<int> filled = run_index_fill(queue, range_form_runs);
  bool filled_right = true;
  for (size_t i = 0; i < filled.size(); ++i)
    filled_right = filled_right && filled[i] == (i < 1025 * 3 ? int(i) + 1 : 0);
  std::printf("range_form=%s\nindex_fill=%s\n", range_form_runs > 0 ? "runs" : "items",
              filled_right ? "right" : "wrong");

  // A work-group of 64 work-items with barriers needs 64 stacks on the worker that runs it; 40
  // are allowed, enough for groups of 8 on each of the four workers.
  sycl::ext::host::set_fiber_stack_limit(sycl::ext::host::fiber_stacks_in_use() + 40);
  auto barrier_launch = [&](size_t work_group_size) {
    std::vector<int> sums;
    std::atomic<int> no_form{0};
    try {
      run_group_sum(4096, work_group_size, false, sums, no_form);
    } catch (const sycl::exception& error) {
      const std::string message = error.what();
      const bool names = message.find("XPU_HOST_THREADS") != std::string::npos &&
                         message.find("XPU_HOST_STACK_KB") != std::string::npos;
      std::printf("message_names=%s\n", names ? "XPU_HOST_THREADS,XPU_HOST_STACK_KB" : message.c_str());
      return error.code() == sycl::errc::memory_allocation ? "refused" : "failed otherwise";
    }
    for (int value : sums)
      if (value != int(work_group_size * (work_group_size + 1) / 2)) return "wrong";
    return "right";
  };
  std::printf("large_groups=%s\n", barrier_launch(64));
  std::printf("stacks_within_limit=%s\n",
              sycl::ext::host::fiber_stacks_in_use() <= sycl::ext::host::fiber_stack_limit() ? "yes"
                                                                                          : "no");
  std::printf("small_groups=%s\n", barrier_launch(8));
  std::printf("large_groups_again=%s\n", barrier_launch(64));
  std::printf("small_groups_again=%s\n", barrier_launch(8));

  // With room to spare, workers keep the stacks of their largest groups through launches of
  // smaller groups and of work-group forms, even with most of the limit in use.
  sycl::ext::host::set_fiber_stack_limit(sycl::ext::host::fiber_stacks_in_use() + 1000);
  barrier_launch(64);
  const size_t held = sycl::ext::host::fiber_stacks_in_use();
  sycl::ext::host::set_fiber_stack_limit(held + 32 + held / 2);
  std::vector<int> sums;
  std::atomic<int> form_runs_again{0};
  const bool small_right = std::string(barrier_launch(8)) == "right";
  run_group_sum(4096, 64, true, sums, form_runs_again);
  std::printf("stacks_kept=%s\n",
              small_right && sycl::ext::host::fiber_stacks_in_use() >= held ? "yes" : "no");
  return 0;
}

// Memory held for reuse, as a layer above the runtime registers it: whether the release gives any back, the times
// the runtime asked, and the times memory went back.
bool memory_held = false;
std::atomic<int> releases_asked{0};
std::atomic<uint64_t> times_given_back{0};

uint64_t held_memory_given_back() noexcept { return times_given_back.load(); }

bool release_held_memory(uint64_t since) noexcept {
  ++releases_asked;
  if (memory_held) ++times_given_back;
  return times_given_back.load() != since;
}

const sycl::ext::host::held_memory_release held_memory{&held_memory_given_back, &release_held_memory};

// The child's side of allocation_refusals (main.cpp calls it for --allocation-refusals, and with `held` for
// --allocation-refusals-given-back): in a process whose workers hold nothing yet, each allocation a launch makes is
// refused in turn (its workers' buffers, the fiber stacks of work-items with barriers, a form's scratch). The
// runtime asks for memory held for reuse at each refusal; where none comes back, each refused launch must leave its
// output as it was, and where some does (`held`), the launch must run again and be right. Once none is refused the
// launch must be right.
int run_allocation_refusals(bool held) {
  memory_held = held;
  sycl::ext::host::set_held_memory_release(&held_memory);
  make_queue();  // the runtime and its team start first
  for (const bool with_form : {false, true}) {
    std::vector<int> out;
    std::atomic<int> form_runs{0};
    bool untouched = true, right = true, finished = false;
    int refused = 0, run_again = 0;
    releases_asked = 0;
    for (uint64_t n = 1; n < 10000 && !finished; ++n) {
      sycl::ext::host::refuse_allocation(n);
      bool failed = false;
      try {
        run_group_sum(64, 128, with_form, out, form_runs);
      } catch (const sycl::exception& error) {
        failed = error.code() == sycl::errc::memory_allocation;
        if (!failed) std::printf("failed otherwise: %s\n", error.what());
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      const uint64_t counted = sycl::ext::host::allocations_counted();
      sycl::ext::host::refuse_allocation(0);
      if (failed) {
        ++refused;
        for (int value : out) untouched = untouched && value == -1;
        continue;
      }
      for (int value : out) right = right && value == 128 * 129 / 2;
      finished = counted < n;
      if (!finished) ++run_again;
    }
    const char* outcome = refused > 0 && run_again == 0 ? (untouched ? "untouched on every refusal" : "written")
                          : refused == 0 && run_again > 0 ? "run again after every refusal"
                                                          : "refused or run again";
    std::printf("%s: %s, held memory asked for %s, then %s (%d refusals, %d runs again)\n",
                with_form ? "form" : "work_items", outcome,
                releases_asked == refused + run_again ? "at each" : "otherwise", finished && right ? "right" : "wrong",
                refused, run_again);
  }
  return 0;
}

namespace {

// out[i] = i + 1, each work-item alone; `wait` makes every work-item reach a barrier all the same.
struct index_plus_one {
  static constexpr bool barrier_free = true;
  int* out;
  bool wait;
  void operator()(sycl::nd_item<1> item) const {
    if (wait) item.barrier();
    out[item.get_global_id(0)] = int(item.get_global_id(0)) + 1;
  }
};

}  // namespace

// The child's side of stacks_as_needed (main.cpp calls it for --stack-scenarios), in a process whose eight workers
// hold no stacks yet: a kernel declared barrier_free maps none (and one that reaches a barrier all the same is
// refused), and a launch of two groups of 64 work-items with barriers maps them for the two workers that run its
// groups only.
int run_stack_scenarios() {
  sycl::queue queue = make_queue();
  constexpr size_t groups = 512, size = 64;
  std::vector<int> out(groups * size, 0);
  int* result = out.data();
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(groups * size, size), index_plus_one{result, false});
  });
  bool right = true;
  for (size_t i = 0; i < out.size(); ++i) right = right && out[i] == int(i) + 1;
  std::printf("barrier_free=%s\nbarrier_free_stacks=%zu\n", right ? "right" : "wrong",
              sycl::ext::host::fiber_stacks_in_use());
  const char* refused = "ran";
  try {
    queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(groups * size, size), index_plus_one{result, true});
    });
  } catch (const sycl::exception& error) {
    refused = error.code() == sycl::errc::invalid ? "invalid" : "failed otherwise";
  }
  std::printf("undeclared_barrier=%s\nstacks_after_refusal=%zu\n", refused, sycl::ext::host::fiber_stacks_in_use());
  std::vector<int> sums;
  std::atomic<int> form_runs{0};
  run_group_sum(2, size, false, sums, form_runs);
  std::printf("few_groups=%s\nfew_groups_stacks=%zu\n",
              sums[0] == int(size * (size + 1) / 2) && sums[1] == sums[0] ? "right" : "wrong",
              sycl::ext::host::fiber_stacks_in_use());
  return 0;
}
