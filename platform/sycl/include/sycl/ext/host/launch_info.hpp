// The record the runtime keeps of every kernel launch, and the observer that sees it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <sycl/code_location.hpp>

namespace sycl {
class event;

namespace ext {
namespace host {

// How the runtime ran a launch's work-groups. A work-group runs by the kernel's work-group form
// (loops), as a plain loop over its work-items when work-item 0 reaches no barrier or group
// function, or else with a fiber per work-item that switches at every barrier.
struct launch_statistics {
  uint64_t work_groups = 0;
  uint64_t loop_groups = 0;     // by the kernel's work-group form
  uint64_t fiber_groups = 0;    // with a fiber per work-item
  uint64_t fibers_started = 0;  // work-items started on a fiber
  uint64_t switches = 0;        // switches between fibers, to and from the worker's own included
};

struct launch_info {
  code_location location;
  int device_index = 0;
  int dimensions = 1;
  // Unused dimensions hold 1. A plain-range launch has local range 1 in every dimension.
  std::array<size_t, 3> global_range{1, 1, 1};
  std::array<size_t, 3> local_range{1, 1, 1};
  uint32_t required_sub_group_size = 0;  // 0 = not stated
  size_t local_memory_bytes = 0;         // local accessors + slm_init
  bool esimd = false;
  uint64_t sequence = 0;  // process-wide submission counter
  double duration_seconds = 0;
  launch_statistics statistics;
};

// Called on the submitting thread after every submission that ran a kernel, with the
// launch info complete; it must not throw, since the kernel has run. An empty function removes the observer.
void set_submission_observer(std::function<void(const sycl::event&)> observer);

}  // namespace host
}  // namespace ext
}  // namespace sycl
