// Test entry. With --print-device-settings the binary instead reports what the runtime read
// from its environment and writes what the runtime itself prints (or the error it refused a
// setting with, exiting with status 3), with --work-group-scenarios what it ran, with
// --allocation-refusals what launches whose allocations are refused leave (--allocation-refusals-given-back: where
// memory held for reuse comes back) and with --stack-scenarios the fiber stacks launches map, so that tests
// can start it as a child with other settings.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Distinct threads that ran work-groups of a launch with many groups.
size_t threads_used_by_a_launch() {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  sycl::queue queue(sycl::device::get_devices().at(0));
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(64 * 1024, 64), [&](sycl::nd_item<1> item) {
      if (item.get_local_id(0) != 0) return;
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  });
  return threads.size();
}

// The first extent a plain range of 1025 work-items launches with.
size_t launched_extent_of_1025() {
  sycl::queue queue(sycl::device::get_devices().at(0));
  const sycl::event event = queue.submit(
      [&](sycl::handler& cgh) { cgh.parallel_for(sycl::range<1>(1025), [](sycl::id<1>) {}); });
  return event.ext_host_launch()->global_range[0];
}

int print_device_settings() {
  std::vector<sycl::device> devices;
  try {
    devices = sycl::device::get_devices();
  } catch (const sycl::exception& error) {
    std::printf("error=%s\n", error.what());
    return 3;
  }
  std::printf("count=%zu\n", devices.size());
  if (devices.empty()) return 0;
  const sycl::device& device = devices[0];
  std::printf("name=%s\n", device.get_info<sycl::info::device::name>().c_str());
  std::printf("max_work_group_size=%zu\n",
              device.get_info<sycl::info::device::max_work_group_size>());
  std::printf("threads_used=%zu\n", threads_used_by_a_launch());
  std::printf("range_1025=%zu\n", launched_extent_of_1025());
  // Settings are read once: a later change of the environment does not reach the runtime.
  setenv("XPU_HOST_DEVICE_NAME", "changed later", 1);
  std::printf("name_after_change=%s\n", device.get_info<sycl::info::device::name>().c_str());
  return 0;
}

}  // namespace

int run_work_group_scenarios();          // work_groups_test.cpp
int run_allocation_refusals(bool held);  // work_groups_test.cpp
int run_stack_scenarios();               // work_groups_test.cpp

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-device-settings") == 0)
    return print_device_settings();
  if (argc == 2 && std::strcmp(argv[1], "--work-group-scenarios") == 0)
    return run_work_group_scenarios();
  if (argc == 2 && std::strcmp(argv[1], "--allocation-refusals") == 0)
    return run_allocation_refusals(false);
  if (argc == 2 && std::strcmp(argv[1], "--allocation-refusals-given-back") == 0)
    return run_allocation_refusals(true);
  if (argc == 2 && std::strcmp(argv[1], "--stack-scenarios") == 0)
    return run_stack_scenarios();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
