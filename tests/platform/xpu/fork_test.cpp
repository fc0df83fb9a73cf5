// fork while other threads allocate XPU memory and submit kernels: the child inherits none of the
// backend's locks held (allocator registry, launch log, submission observer) and runs kernels on a worker
// pool of its own.

#include <xpu/xpu.hpp>

#include <ATen/ATen.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

sycl::queue& device_0_queue() {
  const c10::Device device(c10::DeviceType::XPU, 0);
  return xpu::get_queue_from_stream(c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getStream(device));
}

// Allocates an XPU tensor, fills it with its indices by a recorded kernel and checks it.
bool allocate_and_launch(int64_t size) {
  at::Tensor output = at::empty({size}, at::TensorOptions().dtype(at::kInt).device(c10::DeviceType::XPU, 0));
  int32_t* data = output.data_ptr<int32_t>();
  sycl::event event = device_0_queue().submit([&](sycl::handler& handler) {
    handler.parallel_for(sycl::nd_range<1>(size, 16), [=](sycl::nd_item<1> item) {
      data[item.get_global_id(0)] = static_cast<int32_t>(item.get_global_id(0));
    });
  });
  xpu::profiler_record("fork test kernel", event);
  for (int64_t i = 0; i < size; ++i) {
    if (data[i] != i) return false;
  }
  return true;
}

// The child's exit status, or "hung" when it has not ended within `seconds` (it is then killed).
std::string wait_for(pid_t child, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal " + std::to_string(WTERMSIG(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return "hung";
}

TEST(Fork, ChildRunsKernelsWhileOtherThreadsAllocateAndLaunch) {
  ASSERT_TRUE(allocate_and_launch(64));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t step = 0; !stop.load(); ++step) {
        if (!allocate_and_launch(16 * (1 + (t * 31 + step) % 64))) ++failures;
      }
    });
  }
  std::vector<std::string> outcomes;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(allocate_and_launch(256) ? 0 : 1);
    outcomes.push_back(wait_for(child, 10));
    if (outcomes.back() == "hung") break;
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outcomes, std::vector<std::string>(100, "0"));  // a hang ends the attempts
}

}  // namespace
