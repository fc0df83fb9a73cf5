/*
 * Gives running kernels direct access to their work-group's local memory and barrier. Each hook
 * first finds the work-group running on the calling thread and throws if there is none.
 * Reservations are recorded on the launch, which the work-groups share, and the queue adds the
 * result to the launch's local memory after the run.
 */
#include <sycl/ext/host/kernel_hooks.hpp>

#include <string>

#include <sycl/exception.hpp>

#include "settings.hpp"
#include "work_group_engine.hpp"

namespace sycl {
namespace ext {
namespace host {
namespace {

detail::work_group_state& running_work_group(const char* hook) {
  detail::work_group_state* state = detail::current_work_group();
  if (state == nullptr)
    throw sycl::exception(errc::invalid, std::string(hook) + " called outside a work-item.");
  return *state;
}

}  // namespace

std::byte* work_group_slm() {
  running_work_group("work_group_slm");
  // current_local_memory is taken as the end of a block of local_memory_bytes, so stepping back by
  // that size gives its start.
  return detail::current_local_memory - host_runtime::runtime_settings().local_memory_bytes;
}

void reserve_slm(size_t bytes) {
  detail::reserve_launch_slm(*running_work_group("reserve_slm").kernel, bytes);
}

void work_group_barrier() {
  detail::group_barrier(&running_work_group("work_group_barrier"),
                        detail::exchange_scope::work_group);
}

}  // namespace host
}  // namespace ext

namespace detail {

void reserve_launch_slm(const kernel_launch& launch, size_t bytes) {
  const size_t limit = host_runtime::runtime_settings().local_memory_bytes;
  const size_t accessor_bytes = launch.info.local_memory_bytes;
  // Testing bytes alone first keeps a huge request from wrapping the sum and passing.
  if (bytes > limit || accessor_bytes + bytes > limit)
    throw sycl::exception(errc::invalid, "Requested " + std::to_string(bytes) +
                                             " bytes of shared local memory; the device has " +
                                             std::to_string(limit - accessor_bytes) +
                                             " bytes available.");
  auto& reserved = launch.reserved_slm_bytes;
  size_t previous = reserved.load(std::memory_order_relaxed);
  // Keeps the largest request, not the sum: calls for 1024 and 4096 bytes leave 4096. A failed
  // exchange reloads previous, and the loop ends once the stored value is big enough.
  while (previous < bytes && !reserved.compare_exchange_weak(previous, bytes)) {
  }
}

}  // namespace detail
}  // namespace sycl
