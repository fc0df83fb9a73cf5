// Device and runtime settings, read from the environment once, when the runtime starts.
#pragma once

#include <cstddef>
#include <string>

namespace sycl {
namespace host_runtime {

struct settings {
  std::string device_name;        // XPU_HOST_DEVICE_NAME
  int device_count;               // XPU_HOST_DEVICE_COUNT
  size_t max_work_group_size;     // XPU_HOST_MAX_WORK_GROUP_SIZE
  unsigned thread_count;          // XPU_HOST_THREADS, the submitting thread included
  size_t fiber_stack_bytes;       // XPU_HOST_STACK_KB
  size_t local_memory_bytes;      // fixed: 64 KiB
  bool range_rounding;            // XPU_HOST_RANGE_ROUNDING: "0" launches plain ranges as given
  bool range_rounding_trace;      // XPU_HOST_RANGE_ROUNDING_TRACE: "1" reports each rounded launch
  bool work_group_loops;          // XPU_HOST_WORK_GROUP_LOOPS: "0" runs work-group forms' work-items
  bool statistics;                // XPU_HOST_STATS: "1" prints each launch's statistics
};

const settings& runtime_settings();

}  // namespace host_runtime
}  // namespace sycl
