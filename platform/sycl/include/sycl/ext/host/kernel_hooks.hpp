// Services for code running inside a work-item (the ESIMD layer builds on them).
#pragma once

#include <cstddef>

namespace sycl {
namespace ext {
namespace host {

// The current work-group's shared local memory arena of local_mem_size bytes.
std::byte* work_group_slm();

// Reserves `bytes` of the arena for the launch (slm_init). Throws sycl::exception with
// errc::invalid when they do not fit in the device's local memory.
void reserve_slm(size_t bytes);

// The current work-item's work-group barrier.
void work_group_barrier();

}  // namespace host
}  // namespace ext
}  // namespace sycl
