// Runs work-groups on the calling worker thread. A kernel with a work-group form runs whole
// work-groups by it, on the thread itself. Otherwise a worker's chunk of work-groups runs on a
// driver fiber that executes work-item 0 of each group directly; if it finishes without a
// barrier or group function, the group's other work-items run as a plain loop on the same
// fiber. Otherwise each work-item gets a fiber of its own, and they switch among themselves
// at barriers and group functions (no allocation, lock or system call per switch).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

#include <sycl/detail/kernel_launch.hpp>
#include <sycl/ext/host/launch_info.hpp>

#include "fiber_stack.hpp"
#include "fiber_switch.hpp"

namespace sycl {
namespace host_runtime {
struct worker;
}  // namespace host_runtime

namespace detail {

using host_runtime::fiber_context;

class work_group_state {
 public:
  enum class mode : uint8_t { first_item, fibers, plain_loop };
  enum class outcome : uint8_t { running, finished, failed, deadlock };
  enum class item_status : uint8_t {
    not_started,
    running,
    waiting_group,
    waiting_sub_group,
    finished
  };

  // The fiber of one work-item index. It outlives its work-item: once finished it parks,
  // and later runs the same index of another work-group or launch.
  struct work_item_fiber {
    fiber_context context = nullptr;
    uint64_t wait_target = 0;  // generation of the group or sub-group sync awaited
    uint32_t group_exchanges = 0;
    uint32_t sub_group_exchanges = 0;
    item_status status = item_status::not_started;
    bool created = false;
  };

  struct sub_group_sync {
    uint64_t generation;
    uint32_t arrived;
    uint32_t size;
  };

  // Set per launch.
  const work_group_kernel* kernel = nullptr;
  host_runtime::worker* owner = nullptr;
  uint32_t size = 1;
  uint32_t sub_group_size = 1;
  uint32_t sub_group_shift = 0;
  uint32_t sub_group_count = 1;
  uint32_t fibers_ready = 0;  // items 0 to fibers_ready - 1 have their fibers

  // Set per chunk of work-groups.
  fiber_context host = nullptr;  // the worker thread's own context while the driver runs
  size_t chunk_first = 0;
  size_t chunk_last = 0;
  const std::atomic<bool>* launch_failed = nullptr;
  std::exception_ptr chunk_error;

  // Set per work-group.
  size_t group = 0;
  mode current_mode = mode::first_item;
  outcome result = outcome::running;
  bool cancelling = false;
  uint32_t current = 0;
  uint32_t finished_count = 0;
  uint32_t group_arrived = 0;
  uint64_t group_generation = 0;
  std::exception_ptr error;

  // Counted while the worker runs, collected by the launch.
  ext::host::launch_statistics statistics;

  std::vector<work_item_fiber> items;
  std::vector<sub_group_sync> sub_groups;
  // Two alternating sets of exchange slots (one per work-item) and result slots, so a
  // work-item may publish its next value while slower ones still read the previous one.
  std::vector<std::byte> group_slots;
  std::vector<std::byte> sub_group_slots;
};

// The work-group running on this thread (inside a work-item), else nullptr.
work_group_state* current_work_group();

}  // namespace detail

namespace host_runtime {

// What a thread needs to run work-groups: fiber stacks, the engine's state, local memory
// (the slm arena of local_mem_size bytes, followed by the local accessors' region) and the
// scratch memory of work-group forms.
struct worker {
  struct free_memory {
    void operator()(std::byte* memory) const { std::free(memory); }
  };
  std::vector<fiber_stack> stacks;
  detail::work_group_state state;
  std::unique_ptr<std::byte, free_memory> local_memory;
  detail::scratch_space scratch;
  // The largest work-group and sub-group count its buffers (and local memory) have been sized for.
  size_t sized_work_items = 0;
  size_t sized_sub_groups = 0;
};

// Gives the first `taking_part` workers what they need to run `kernel`: their buffers and local memory and the
// fiber stacks of its work-items. On the submitting thread, before the launch, so that memory running out there is
// that thread's exception and no work-group has run. Returns whether a worker's memory for the work-group form
// must grow to what the form declares (grow_form_memory, before any work-group runs).
bool size_workers(const std::vector<std::unique_ptr<worker>>& workers, size_t taking_part,
                  const detail::work_group_kernel& kernel);

// Grows the worker's memory for `kernel`'s work-group form to what it declares; std::bad_alloc where the system
// refuses it.
void grow_form_memory(worker& w, const detail::work_group_kernel& kernel);

// Sets the worker sized for `kernel` to run it and binds its local memory to this thread; allocates nothing.
void prepare_worker(worker& w, const detail::work_group_kernel& kernel);

// Whether `kernel`'s work-groups run by their work-items (no work-group form, or XPU_HOST_WORK_GROUP_LOOPS=0).
bool runs_by_work_items(const detail::work_group_kernel& kernel);

// Whether `kernel`'s work-groups, where they run by their work-items, run on the worker's own stack: groups of one
// work-item, and kernels that declare barrier_free.
bool runs_on_worker_stack(const detail::work_group_kernel& kernel);

// The fiber stacks a worker needs to run `kernel`'s work-groups: one per work-item where they run by work-item
// (a group's first work-item runs on one, and the others on theirs once it reaches a barrier or group function),
// none where they run on the worker's own stack or by the work-group form.
size_t fiber_stacks_needed(const detail::work_group_kernel& kernel);

// Workers keep the stacks of their largest launch, so that launches of alternating sizes do not
// map and unmap thousands of stacks each time. Only when keeping them could leave a launch that
// needs `needed` stacks on each of the first `taking_part` workers short of the limit do the idle workers give
// back the rest.
void make_room_for_fibers(const std::vector<std::unique_ptr<worker>>& workers, size_t taking_part, size_t needed);

// Keeps the worker's first `count` fiber stacks, for a worker that runs nothing.
void trim_stacks(worker& w, size_t count);

// Runs work-groups [first, last), stopping early once `launch_failed` is set; throws what a
// work-item threw, or a sycl::exception for a barrier or group function that not every
// work-item of a group (or sub-group) reaches, or for fiber stacks it cannot have.
void run_work_groups(worker& w, size_t first, size_t last, const std::atomic<bool>& launch_failed);

}  // namespace host_runtime
}  // namespace sycl
