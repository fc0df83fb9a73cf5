// Kernel submissions reach the log through the runtime's submission observer; profiler_record
// marks them recorded and shows the record in an active PyTorch profiler.

#include "launch_log.hpp"

#include "fork_gate.hpp"

#include <xpu/xpu.hpp>

#include <ATen/record_function.h>

#include <pthread.h>

#include <deque>
#include <mutex>
#include <new>

namespace xpu {
namespace {

struct launch_log_state {
  std::mutex mutex;
  std::deque<launch_record> entries;
};

// Never destroyed: kernels may still be submitted during process shutdown. Held across fork and released
// on both sides, so a child never inherits the log locked by another thread; taken once the CPU kernels running
// on XPU memory have ended, as every lock of the backend held across fork is (fork_gate.hpp).
launch_log_state& state() {
  static launch_log_state* instance = [] {
    auto* created = new launch_log_state();
    pthread_atfork([] { close_cpu_kernels_for_fork(); instance->mutex.lock(); }, [] { instance->mutex.unlock(); },
                   [] { instance->mutex.unlock(); });
    return created;
  }();
  return *instance;
}

// The kernel has run: where the host has no memory for its record, the record is dropped.
void on_submission(const sycl::event& event) noexcept try {
  const sycl::ext::host::launch_info* launch = event.ext_host_launch();
  if (launch == nullptr) return;
  launch_record record;
  record.file = launch->location.file_name() ? launch->location.file_name() : "";
  record.function = launch->location.function_name() ? launch->location.function_name() : "";
  record.device = launch->device_index;
  record.dimensions = launch->dimensions;
  record.global_range = launch->global_range;
  record.local_range = launch->local_range;
  record.sub_group_size = launch->required_sub_group_size;
  record.local_memory_bytes = launch->local_memory_bytes;
  record.sequence = launch->sequence;
  record.duration_seconds = launch->duration_seconds;
  record.work_groups = launch->statistics.work_groups;
  record.loop_groups = launch->statistics.loop_groups;
  record.fiber_groups = launch->statistics.fiber_groups;
  record.fibers_started = launch->statistics.fibers_started;
  record.switches = launch->statistics.switches;
  launch_log_state& log = state();
  std::lock_guard<std::mutex> lock(log.mutex);
  if (log.entries.size() == max_launch_log_entries) log.entries.pop_front();
  log.entries.push_back(std::move(record));
} catch (const std::bad_alloc&) {
}

const bool observer_installed = [] {
  sycl::ext::host::set_submission_observer(&on_submission);
  return true;
}();

}  // namespace

std::vector<launch_record> launch_log() {
  launch_log_state& log = state();
  std::lock_guard<std::mutex> lock(log.mutex);
  return std::vector<launch_record>(log.entries.begin(), log.entries.end());
}

void clear_launch_log() {
  launch_log_state& log = state();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.entries.clear();
}

// As the launch's record: where the host has no memory for the name, the entry keeps none.
void profiler_record(std::string name, sycl::event event) {
  if (const sycl::ext::host::launch_info* launch = event.ext_host_launch()) {
    const bool waited = event.ext_host_waited();
    launch_log_state& log = state();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The entry is nearly always the newest one.
    for (auto entry = log.entries.rbegin(); entry != log.entries.rend(); ++entry) {
      if (entry->sequence != launch->sequence) continue;
      try {
        entry->name = name;
      } catch (const std::bad_alloc&) {
      }
      entry->recorded = true;
      entry->waited = waited;
      break;
    }
  }
  at::RecordFunction record(at::RecordScope::USER_SCOPE);
  if (record.isActive()) record.before(std::move(name));
}

}  // namespace xpu
