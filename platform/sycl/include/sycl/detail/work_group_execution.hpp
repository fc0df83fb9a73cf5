// What inlined kernel code needs from the work-group engine: barriers, value exchange within
// a group or sub-group, and the local memory of the work-group running on this thread.
#pragma once

#include <cstddef>

namespace sycl {
namespace detail {

class work_group_state;

// Base of the local-accessor memory of the work-group that runs on this thread. Defined once in
// the runtime library, so kernels compiled into any module (hidden visibility included) see the
// value the engine sets. A plain initial-exec thread variable: an access is one load through
// the thread pointer, with no initialisation wrapper or TLS lookup call.
extern __thread std::byte* current_local_memory __attribute__((tls_model("initial-exec")));

enum class exchange_scope { work_group, sub_group };

// Values published by a group exchange lie this many bytes apart, in local-id order.
constexpr size_t exchange_slot_bytes = 64;

using combine_function = void (*)(const void* operation, void* accumulator, const void* value);

// Waits until every work-item of the calling work-item's group (or sub-group) arrives.
void group_barrier(work_group_state* group, exchange_scope scope);


// Publishes the calling work-item's value, waits for its group (or sub-group), and returns
// the slot of the group's first work-item.
const std::byte* group_exchange(work_group_state* group, exchange_scope scope, const void* value,
                                size_t bytes);

// Like group_exchange, then folds all values in local-id order with `combine` into `result`
// (computed once per group, by the last work-item to arrive).
void group_reduce(work_group_state* group, exchange_scope scope, const void* value,
                  void* result, size_t bytes, combine_function combine, const void* operation);

}  // namespace detail
}  // namespace sycl
