// Memory fences and the work-group barrier of explicit-SIMD kernels. On the host every fence
// is a full memory fence, which is at least as strong as any fence the flags can ask for.
#pragma once

#include <atomic>
#include <cstdint>

#include <sycl/ext/host/kernel_hooks.hpp>

namespace sycl::ext::common::esimd {

// Flags of the fence<mask>() form.
enum fence_mask : std::uint8_t {
  global_coherent_fence = 0x1,
  l3_flush_instructions = 0x2,
  l3_flush_texture_data = 0x4,
  l3_flush_constant_data = 0x8,
  l3_flush_rw_data = 0x10,
  local_barrier = 0x20,
  l1_flush_ro_data = 0x40,
  sw_barrier = 0x80,
};

// Arguments of the fence<kind, operation, scope>() form.
enum class memory_kind : std::uint8_t { global = 0, image = 2, local = 3 };
enum class fence_flush_op : std::uint8_t { none = 0, evict = 1, invalidate = 2, clean = 4 };
enum class fence_scope : std::uint8_t { group = 0, local = 1, tile = 2, gpu = 3, gpus = 4, system = 5, system_acquire = 6 };

template <std::uint8_t Mask>
void fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

template <memory_kind Kind = memory_kind::global, fence_flush_op FlushOp = fence_flush_op::none,
          fence_scope Scope = fence_scope::group>
void fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// A global and local fence followed by the work-group barrier.
inline void barrier() {
  fence<global_coherent_fence | local_barrier>();
  ::sycl::ext::host::work_group_barrier();
}

}  // namespace sycl::ext::common::esimd
