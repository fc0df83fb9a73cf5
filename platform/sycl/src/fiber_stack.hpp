// Stacks for work-item fibers: mapped once, guarded below, pooled by each worker.
//
// Every stack costs the process two memory mappings (its pages and its guard page), and the
// system allows vm.max_map_count of them in all: the workers' stacks together stay within a
// limit that leaves a quarter of that count to the rest of the process, so that a launch that
// would need more fails with an error instead of leaving the process without mappings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sycl {
namespace host_runtime {

class fiber_stack {
 public:
  // Throws sycl::exception (errc::memory_allocation) when the limit is reached or the system
  // refuses the mapping.
  explicit fiber_stack(size_t usable_bytes);
  ~fiber_stack();
  fiber_stack(fiber_stack&& other) noexcept;
  fiber_stack& operator=(fiber_stack&& other) noexcept;
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;

  void* top() const { return static_cast<char*>(base_) + mapped_bytes_; }
  size_t usable_bytes() const { return mapped_bytes_ - guard_bytes_; }

 private:
  void release() noexcept;

  void* base_ = nullptr;
  size_t mapped_bytes_ = 0;
  size_t guard_bytes_ = 0;
};

// The most stacks the workers may hold together, and how many they hold.
size_t fiber_stack_limit();
size_t fiber_stacks_in_use();

// Counts the stacks that could not be had.
uint64_t fiber_stack_shortages();

}  // namespace host_runtime
}  // namespace sycl
