#pragma once
// The launch log: one entry per kernel submission to an XPU queue, marked when it is recorded.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xpu {

struct launch_record {
  std::optional<std::string> name;  // the record name given to profiler_record
  bool recorded = false;
  std::string file;
  std::string function;
  int device = 0;
  int dimensions = 0;
  std::array<size_t, 3> global_range{};
  std::array<size_t, 3> local_range{};
  uint32_t sub_group_size = 0;  // 0: not stated
  size_t local_memory_bytes = 0;
  uint64_t sequence = 0;
  bool waited = false;  // the event had been waited on when it was recorded
  double duration_seconds = 0;
  // How the runtime ran the work-groups (see sycl/ext/host/launch_info.hpp).
  uint64_t work_groups = 0, loop_groups = 0, fiber_groups = 0, fibers_started = 0, switches = 0;
};

// The entries in submission order. The log keeps the newest max_launch_log_entries.
std::vector<launch_record> launch_log();
void clear_launch_log();

constexpr size_t max_launch_log_entries = size_t{1} << 16;

}  // namespace xpu
