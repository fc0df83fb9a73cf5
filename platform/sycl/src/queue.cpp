/*
 * Takes a finished command group through its launch: checks, derived sizes, execution, statistics
 * and the observer's call. The launch runs to completion inside the submitting call, so the event
 * returned describes work that has already ended. Local accessors reserve their space on the
 * handler beforehand, and that total becomes part of the launch record. Submissions from different
 * threads share the observer, guarded by a mutex, and an atomic counter that numbers them.
 */
#include <sycl/queue.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>

#include <sycl/exception.hpp>
#include <sycl/ext/host/launch_checks.hpp>
#include <sycl/local_accessor.hpp>

#include "launch_executor.hpp"
#include "settings.hpp"

namespace sycl {
namespace {

using observer_function = std::function<void(const sycl::event&)>;

std::mutex observer_mutex;
// Shared ownership lets a submission go on using the function it copied while another thread
// replaces it.
std::shared_ptr<const observer_function> observer;

// Held across fork and released on both sides, so a child never inherits it locked by another thread.
const bool observer_fork_handlers = [] {
  pthread_atfork([] { observer_mutex.lock(); }, [] { observer_mutex.unlock(); }, [] { observer_mutex.unlock(); });
  return true;
}();

std::atomic<uint64_t> submission_counter{0};

size_t work_group_size_of(const ext::host::launch_info& info) {
  size_t size = 1;
  for (int i = 0; i < info.dimensions; ++i) size *= info.local_range[i];
  return size;
}

// XPU_HOST_STATS=1: one line per launch on standard error, headed by the launch's name and its code location
// ("sdp (submit_kernel, utils:12)"), or by the location's function where the launch has no name.
void print_statistics(const ext::host::launch_info& info, const char* name) {
  const ext::host::launch_statistics& counted = info.statistics;
  // Plain groups have no counter of their own; they are those run neither as loops nor on fibers.
  const uint64_t plain = counted.work_groups - counted.loop_groups - counted.fiber_groups;
  const char* function = info.location.function_name() ? info.location.function_name() : "?";
  std::fprintf(stderr,
               "xpu_host stats: %s (%s%s%s:%lu): %llu work-groups (%llu as loops, %llu plain, %llu on "
               "fibers), %llu fibers started, %llu switches (%.1f per work-group), %.3f ms\n",
               name ? name : function, name ? function : "", name ? ", " : "",
               info.location.file_name() ? info.location.file_name() : "?",
               info.location.line_number(), (unsigned long long)counted.work_groups,
               (unsigned long long)counted.loop_groups, (unsigned long long)plain,
               (unsigned long long)counted.fiber_groups,
               (unsigned long long)counted.fibers_started, (unsigned long long)counted.switches,
               counted.work_groups ? double(counted.switches) / double(counted.work_groups) : 0.0,
               info.duration_seconds * 1e3);
}

// Needs local ranges that are not zero and divide the global range, so it is called after
// check_launch_supported. A global range of 64 by 32 with a local range of 8 by 8 gives 8 * 4 = 32
// groups.
size_t group_count_of(const ext::host::launch_info& info) {
  size_t count = 1;
  for (int i = 0; i < info.dimensions; ++i) count *= info.global_range[i] / info.local_range[i];
  return count;
}

}  // namespace

namespace ext {
namespace host {
void set_submission_observer(std::function<void(const sycl::event&)> function) {
  std::shared_ptr<const observer_function> replacement;
  // An empty function leaves the replacement null, which removes the observer. The allocation is
  // made before the lock is taken, so a failure there leaves the current observer in place.
  if (function) replacement = std::make_shared<const observer_function>(std::move(function));
  std::lock_guard<std::mutex> lock(observer_mutex);
  observer = std::move(replacement);
}
}  // namespace host
}  // namespace ext

namespace detail {
size_t reserve_local_memory(handler& cgh, size_t bytes, size_t alignment) {
  // Alignments below 16 are raised to 16, then the offset is rounded up to a multiple. With 20
  // bytes already reserved, a request for 100 bytes at alignment 8 gets offset 32 and brings the
  // total to 132.
  alignment = alignment < 16 ? 16 : alignment;
  const size_t offset = (cgh.local_memory_bytes_ + alignment - 1) / alignment * alignment;
  cgh.local_memory_bytes_ = offset + bytes;
  return offset;
}
}  // namespace detail

void handler::check_no_action_yet() const {
  if (launch_)
    throw sycl::exception(errc::runtime,
                          "Attempt to set multiple actions for the command group. Command group "
                          "must consist of a single kernel or explicit memory operation.");
}

event queue::run_command_group(handler& cgh, const char* name) {
  // A command group without a kernel yields a default event; it takes no sequence number and the
  // observer is not called.
  if (!cgh.launch_) return event();
  detail::kernel_launch& launch = *cgh.launch_;
  ext::host::launch_info& info = launch.info;
  if (launch.launch_kind == detail::kernel_launch::kind::nd_range) {
    // Must be set before the check below, which compares it with the device's local memory.
    info.local_memory_bytes = cgh.local_memory_bytes_;
    ext::host::check_launch_supported(info, device_);
    auto& kernel = static_cast<detail::work_group_kernel&>(launch);
    // The check has already held the size to the device's maximum, so the narrowing comes after
    // it.
    kernel.work_group_size = static_cast<uint32_t>(work_group_size_of(info));
    kernel.sub_group_size = ext::host::effective_sub_group_size(info);
    kernel.group_count = group_count_of(info);
  }
  // Numbers start at 1. A launch that fails while running has used up its number, so observers may
  // see gaps.
  info.sequence = submission_counter.fetch_add(1) + 1;

  // The event is made first: once the kernel has run, nothing more is allocated that could fail (an observer that
  // cannot keep its record drops it).
  event result(info);
  const auto start = std::chrono::steady_clock::now();
  // If this throws, nothing below runs: no duration is set, no statistics are printed and the
  // observer is not called.
  host_runtime::execute(launch);
  info.duration_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Added only after the run, because reserve_launch_slm reads this field as the accessors' share
  // while kernels run. The event was made from the earlier values, so the finished record is
  // copied into it below.
  info.local_memory_bytes += launch.reserved_slm_bytes.load();
  if (host_runtime::runtime_settings().statistics) print_statistics(info, name);
  *result.state_->launch = info;

  std::shared_ptr<const observer_function> current;
  {
    // The lock covers just the copy. Calling the observer while holding it would deadlock as soon
    // as the observer submitted work itself or set another observer.
    std::lock_guard<std::mutex> lock(observer_mutex);
    current = observer;
  }
  if (current) (*current)(result);
  return result;
}

}  // namespace sycl
