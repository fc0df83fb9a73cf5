// Group barriers and collectives over a work-group or sub-group. Every work-item of the
// group must call them in the same order; values travel through the engine's exchange slots.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/access.hpp>
#include <sycl/detail/work_group_execution.hpp>
#include <sycl/functional.hpp>
#include <sycl/nd_item.hpp>

namespace sycl {
namespace detail {

// Every function here that exchanges values calls this first. Values move by memcpy through
// fixed-size slots, so a T with its own copy semantics, or one larger than a slot, stops the build
// instead of corrupting a neighbour's slot.
template <class T>
constexpr void check_exchangeable() {
  static_assert(std::is_trivially_copyable_v<T>, "group functions move values by their bytes");
  static_assert(sizeof(T) <= exchange_slot_bytes, "value too large for a group exchange");
}

// Slots lie exchange_slot_bytes apart whatever the size of T. The index is not checked here, so
// callers compare it with the group's size first. Copying the bytes out makes no demand on the
// slot's alignment.
template <class T>
T read_slot(const std::byte* first_slot, size_t index) {
  T value;
  std::memcpy(&value, first_slot + index * exchange_slot_bytes, sizeof(T));
  return value;
}

// The type-erased step handed to group_reduce, which sees only bytes. The accumulator is the left
// operand, which matters for operations that do not commute.
template <class T, class Operation>
void combine_values(const void* operation, void* accumulator, const void* value) {
  T a, b;
  std::memcpy(&a, accumulator, sizeof(T));
  std::memcpy(&b, value, sizeof(T));
  // The cast brings a promoted result back to T: two uint8_t values 200 and 100 add up to the int
  // 300 and are stored as 44.
  const T combined = static_cast<T>((*static_cast<const Operation*>(operation))(a, b));
  std::memcpy(accumulator, &combined, sizeof(T));
}

template <class T, class Operation>
T reduce(work_group_state* state, exchange_scope scope, T value, const Operation& operation) {
  check_exchangeable<T>();
  T result;
  // combine_values casts the untyped operation pointer back to Operation, so its template argument
  // and &operation must name the same type.
  group_reduce(state, scope, &value, &result, sizeof(T), &combine_values<T, Operation>,
               &operation);
  return result;
}

}  // namespace detail

// The memory scope is accepted but not used; the type of the group alone decides which work-items
// wait.
template <int D>
void group_barrier(const group<D>& g, memory_scope = memory_scope::work_group) {
  detail::group_barrier(g.ext_host_state(), detail::exchange_scope::work_group);
}

inline void group_barrier(const sub_group& sg, memory_scope = memory_scope::sub_group) {
  detail::group_barrier(sg.ext_host_state(), detail::exchange_scope::sub_group);
}

// The value of the work-item whose sub-group id is this one's XOR `mask` (its own value
// when that id lies outside the sub-group).
template <class T>
T permute_group_by_xor(const sub_group& sg, T value, uint32_t mask) {
  detail::check_exchangeable<T>();
  const std::byte* slots = detail::group_exchange(
      sg.ext_host_state(), detail::exchange_scope::sub_group, &value, sizeof(T));
  // With mask 1, ids 0 and 1 swap values; in a sub-group of 5, id 4 looks for 5 and keeps its own.
  const uint32_t source = sg.get_local_linear_id() ^ mask;
  return source < sg.get_local_range()[0] ? detail::read_slot<T>(slots, source) : value;
}

// The value of the work-item `delta` places further in the sub-group (its own value when
// that lies outside the sub-group).
template <class T>
T shift_group_left(const sub_group& sg, T value, uint32_t delta = 1) {
  detail::check_exchangeable<T>();
  const std::byte* slots = detail::group_exchange(
      sg.ext_host_state(), detail::exchange_scope::sub_group, &value, sizeof(T));
  // Widened before adding, since id 3 plus a delta of 4294967295 would wrap to 2 in 32 bits and
  // pass the range test.
  const size_t source = size_t(sg.get_local_linear_id()) + delta;
  return source < sg.get_local_range()[0] ? detail::read_slot<T>(slots, source) : value;
}

// Each work-item reads the slot its own argument names, so all must pass the same id to receive
// the same value.
template <class T>
T group_broadcast(const sub_group& sg, T value, uint32_t local_linear_id = 0) {
  detail::check_exchangeable<T>();
  const std::byte* slots = detail::group_exchange(
      sg.ext_host_state(), detail::exchange_scope::sub_group, &value, sizeof(T));
  return local_linear_id < sg.get_local_range()[0] ? detail::read_slot<T>(slots, local_linear_id)
                                                   : value;
}

template <int D, class T>
T group_broadcast(const group<D>& g, T value, size_t local_linear_id = 0) {
  detail::check_exchangeable<T>();
  const std::byte* slots = detail::group_exchange(
      g.ext_host_state(), detail::exchange_scope::work_group, &value, sizeof(T));
  return local_linear_id < g.get_local_linear_range()
             ? detail::read_slot<T>(slots, local_linear_id)
             : value;
}

template <int D, class T>
T group_broadcast(const group<D>& g, T value, const id<D>& local_id) {
  return group_broadcast(g, value, detail::linearize(local_id, g.get_local_range()));
}

// Reductions fold the group's values in local-id order.
template <class T, class Operation>
T reduce_over_group(const sub_group& sg, T value, Operation operation) {
  return detail::reduce(sg.ext_host_state(), detail::exchange_scope::sub_group, value,
                        operation);
}

template <int D, class T, class Operation>
T reduce_over_group(const group<D>& g, T value, Operation operation) {
  return detail::reduce(g.ext_host_state(), detail::exchange_scope::work_group, value,
                        operation);
}

// Each value is converted to T before the reduction, so 0.5 counts as 0 when T is int. init enters
// once, as the left operand after the fold: values 1, 2, 3 with init 10 under plus give 16.
template <class V, class T, class Operation>
T reduce_over_group(const sub_group& sg, V value, T init, Operation operation) {
  return static_cast<T>(operation(init, reduce_over_group(sg, static_cast<T>(value), operation)));
}

template <int D, class V, class T, class Operation>
T reduce_over_group(const group<D>& g, V value, T init, Operation operation) {
  return static_cast<T>(operation(init, reduce_over_group(g, static_cast<T>(value), operation)));
}

}  // namespace sycl
