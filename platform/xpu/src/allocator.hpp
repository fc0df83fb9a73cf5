#pragma once
// XPU memory: host memory, 64-byte aligned, with guard bytes around every block in checked mode; without it,
// freed blocks are cached for reuse (block_cache.hpp).

#include <ATen/core/Tensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/Storage.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace xpu {

// The allocator registered for the XPU device type; blocks belong to the current XPU device.
c10::Allocator* xpu_allocator();

// Allocates `bytes` on XPU device `index`.
c10::DataPtr allocate_on_device(size_t bytes, c10::DeviceIndex index);

// While it lives, the CPU allocator's allocations on this thread are XPU memory of device `index` (the innermost
// scope's), as CPU DataPtrs: the CPU fallback's kernels make their results and resize their out= tensors in the
// memory that the XPU tensors take over, so that no XPU allocation is left once they have written.
class device_memory_scope {
 public:
  explicit device_memory_scope(c10::DeviceIndex index);
  ~device_memory_scope();
  device_memory_scope(const device_memory_scope&) = delete;
  device_memory_scope& operator=(const device_memory_scope&) = delete;

 private:
  uint8_t* scope_;     // the thread's device plus one, 0 for none
  uint8_t previous_;  // the enclosing scope's
};

// Whether `memory`, a CPU DataPtr, is XPU memory the CPU allocator gave in a device_memory_scope.
bool holds_device_memory(const c10::DataPtr& memory);

// That memory as the XPU DataPtr of device `index` (the scope's), taken from `memory`, which is left empty.
// Allocates nothing.
c10::DataPtr take_device_memory(c10::DataPtr& memory, c10::DeviceIndex index);

// A zero tensor of `dtype` on XPU device `index`, as autograd makes for a gradient or tangent known to be zero:
// its elements are all zero and no operator reads them, so its storage, `bytes` long, holds no memory (its data
// pointer is null) and cannot be resized. It has no elements until the caller sets its sizes.
at::Tensor zero_tensor(size_t bytes, caffe2::TypeMeta dtype, c10::DeviceIndex index);

// Raises c10::OutOfMemoryError with `message`, made without a backtrace: looking its symbols up allocates, and
// memory has run out. Where the error itself cannot be made, the std::bad_alloc of that.
[[noreturn]] void raise_device_out_of_memory(std::string message);

// Whether XPU_HOST_CHECKED=1 or 2 was set when the backend loaded.
bool checked_mode();

// Throws std::invalid_argument naming XPU_HOST_CHECKED where it was set, when the backend loaded, to another value
// than 0, 1 or 2: the runtime does not start then.
void check_memory_settings();

// The guard bytes after a checked block of `data_bytes`: none in mode 2 where the data ends at a multiple of
// the alignment (the page without access follows it), and none outside checked mode.
size_t guard_bytes_after(size_t data_bytes);

// Gives every cached free block back to the system (checked mode caches none).
void empty_cache();

struct memory_statistics {
  size_t allocated_bytes;  // held by live blocks (checked mode: the bytes requested)
  size_t cached_bytes;     // kept in free blocks for reuse
  size_t cache_limit_bytes;
};

memory_statistics memory_stats();

// Raises c10::Error naming every damaged guard found so far (at frees, and in live blocks now),
// then forgets them. Damaged guards of live blocks are restored so each fault is raised once.
void verify_memory_guards();

// Raises c10::Error for damage found when blocks were freed, then forgets it.
void raise_pending_memory_damage();

}  // namespace xpu
