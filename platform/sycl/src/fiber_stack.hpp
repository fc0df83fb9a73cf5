// Stacks for work-item fibers: mapped once, guarded below, pooled by each worker.
#pragma once

#include <cstddef>

namespace sycl {
namespace host_runtime {

class fiber_stack {
 public:
  explicit fiber_stack(size_t usable_bytes);
  ~fiber_stack();
  fiber_stack(fiber_stack&& other) noexcept;
  fiber_stack& operator=(fiber_stack&& other) noexcept;
  fiber_stack(const fiber_stack&) = delete;
  fiber_stack& operator=(const fiber_stack&) = delete;

  void* top() const { return static_cast<char*>(base_) + mapped_bytes_; }
  size_t usable_bytes() const { return mapped_bytes_ - guard_bytes_; }

 private:
  void* base_ = nullptr;
  size_t mapped_bytes_ = 0;
  size_t guard_bytes_ = 0;
};

}  // namespace host_runtime
}  // namespace sycl
