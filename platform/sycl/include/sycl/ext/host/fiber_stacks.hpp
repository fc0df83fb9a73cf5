// The workers' fiber stacks: a launch whose work-groups run by their work-items takes one stack
// per work-item of a group on each worker that runs its groups (no more workers than groups), before any group runs
// (a group's work-items need theirs once the first reaches a barrier or group function); none where its groups
// have one work-item or its kernel declares barrier_free (ext/host/work_groups.hpp). Together the workers hold at most
// fiber_stack_limit() stacks (by default as many as take three quarters of vm.max_map_count,
// two mappings each); a launch that needs more fails with sycl::exception
// (errc::memory_allocation) naming XPU_HOST_THREADS and XPU_HOST_STACK_KB, and the runtime stays
// usable: after such a failure the workers give back their stacks.
#pragma once

#include <cstddef>

namespace sycl {
namespace ext {
namespace host {

// Sets the limit; 0 restores the one derived from vm.max_map_count. Stacks already held stay.
void set_fiber_stack_limit(size_t stacks);

size_t fiber_stack_limit();
size_t fiber_stacks_in_use();

}  // namespace host
}  // namespace ext
}  // namespace sycl
