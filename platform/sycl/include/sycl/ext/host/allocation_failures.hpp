// A test hook for memory running out: the host runtime and the XPU backend count the allocations they ask of the
// system (device memory, fiber stacks, the workers' buffers and scratch, the team's stacks) while the hook
// is armed, and refuse one of them as the system would, so that a test can step through every allocation a call
// makes and see what each failure leaves.
#pragma once

#include <cstdint>

namespace sycl {
namespace ext {
namespace host {

// Arms the hook: the n-th counted allocation from now (1: the next one) is refused, once; the count starts again
// from 0. 0 disarms it, and the allocations are no longer counted.
void refuse_allocation(uint64_t n);

// The allocations counted since the hook was armed.
uint64_t allocations_counted();

// Called by each counted allocation before it asks the system: true where it is to fail. One load while the hook is
// disarmed.
bool allocation_refused();

}  // namespace host
}  // namespace ext
}  // namespace sycl
