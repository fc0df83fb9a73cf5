#include "fiber_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include <sycl/exception.hpp>

namespace sycl {
namespace host_runtime {

fiber_stack::fiber_stack(size_t usable_bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  guard_bytes_ = page;
  mapped_bytes_ = (usable_bytes + page - 1) / page * page + guard_bytes_;
  // Pages are committed only when touched; the lowest page traps an overflow.
  base_ = mmap(nullptr, mapped_bytes_, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    throw sycl::exception(errc::memory_allocation, "Cannot map a work-item fiber stack.");
  }
  mprotect(base_, guard_bytes_, PROT_NONE);
}

fiber_stack::~fiber_stack() {
  if (base_ != nullptr) munmap(base_, mapped_bytes_);
}

fiber_stack::fiber_stack(fiber_stack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)),
      guard_bytes_(std::exchange(other.guard_bytes_, 0)) {}

fiber_stack& fiber_stack::operator=(fiber_stack&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr) munmap(base_, mapped_bytes_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    guard_bytes_ = std::exchange(other.guard_bytes_, 0);
  }
  return *this;
}

}  // namespace host_runtime
}  // namespace sycl
