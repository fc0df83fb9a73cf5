#pragma once
// CPU tensors that share memory with XPU tensors, so that CPU kernels run on XPU memory in place,
// and the way back: CPU results become XPU tensors (views of XPU storage stay views).

#include "allocator.hpp"
#include "fork_gate.hpp"

#include <ATen/core/Tensor.h>
#include <c10/core/Storage.h>
#include <c10/util/Exception.h>
#include <xpu/xpu.hpp>

#include <deque>
#include <new>
#include <vector>

namespace xpu {

// Raises `refusal`, the CPU allocator's, as the XPU device running out: c10::OutOfMemoryError,
// its text unchanged; a std::bad_alloc the same way, "std::bad_alloc".
[[noreturn]] void raise_as_device_out_of_memory(const c10::Error& refusal);
[[noreturn]] void raise_as_device_out_of_memory(const std::bad_alloc& refusal);

// Runs `kernels`, CPU kernels on aliases of XPU memory, while no fork begins (fork_gate.hpp). The host memory
// they take for the XPU operator (its results before they move into XPU memory, a product's widened operands) is
// the device's own: where the CPU allocator refuses it, or a kernel's own allocation fails, the device has run out.
template <class Kernels>
decltype(auto) with_device_memory(Kernels&& kernels) {
  const cpu_kernels_running no_fork_meanwhile;
  try {
    return kernels();
  } catch (const c10::OutOfMemoryError&) {
    throw;
  } catch (const c10::Error& refusal) {
    if (!is_host_allocation_refusal(refusal)) throw;
    raise_as_device_out_of_memory(refusal);
  } catch (const std::bad_alloc& refusal) {
    raise_as_device_out_of_memory(refusal);
  }
}

class cpu_alias_set {
 public:
  // A CPU tensor over the memory of `tensor` when it is an XPU tensor; other tensors unchanged.
  // One XPU tensor gets one alias, and XPU tensors sharing a storage get aliases sharing one
  // CPU storage, so CPU kernels see the same identity and overlap as for CPU tensors.
  at::Tensor alias(const at::Tensor& tensor);

  // Carries what a CPU kernel changed in the aliases back to the XPU tensors: reallocated
  // storages (a resized out= tensor), a new storage (set_), sizes, strides and offset. Where the
  // device has no memory for them, no XPU tensor changes; an XPU tensor whose alias reaches beyond
  // its storage (a resize whose growth the memory refused) keeps its sizes, strides and storage.
  void write_back();

  // Runs `kernels`, CPU kernels on these aliases, with_device_memory and in a device_memory_scope of `device`
  // (that of the XPU tensors): what they allocate is XPU memory, which the XPU tensors take over. Then write_back(),
  // whether they return or raise (a kernel that failed may have resized its out= arguments, as on the CPU), except
  // where the memory ran out: a refused call leaves every XPU tensor as it was, an out= tensor it resized before
  // the refusal included.
  template <class Kernels>
  void run(c10::DeviceIndex device, Kernels&& kernels) {
    try {
      const device_memory_scope in_device_memory(device);
      with_device_memory(kernels);
    } catch (const c10::OutOfMemoryError&) {
      throw;
    } catch (...) {
      write_back();
      throw;
    }
    write_back();
  }

  // The XPU tensor for a CPU result: the XPU tensor itself for an alias, a view of the XPU
  // storage for a view of an alias's storage, else a tensor of `device` over the result's storage: its XPU
  // memory where run()'s kernels made it (no allocation), a copy in a new allocation otherwise. A
  // tensor that was given in host memory stays itself (an in-place or out= call on it returns it).
  at::Tensor to_xpu(const at::Tensor& result, c10::DeviceIndex device);

  // Whether `tensor` was given to alias() and is not an XPU tensor.
  bool was_given(const at::Tensor& tensor) const;

 private:
  struct storage_alias {
    c10::Storage xpu;
    c10::Storage cpu;
    void* xpu_data;  // the data the CPU storage was made over
    c10::DispatchKeySet key_set;
  };
  struct tensor_alias {
    at::Tensor xpu;
    at::Tensor cpu;
  };

  storage_alias& alias_storage(const at::Tensor& tensor);
  const storage_alias* find_by_cpu_storage(const c10::StorageImpl* cpu) const;
  // Whether the CPU alias is still over its XPU tensor's storage (no CPU kernel set another on it).
  bool keeps_its_storage(const tensor_alias& tensor) const;
  // Whether no CPU kernel changed an alias: its storage, sizes, strides, offset or flags.
  bool unchanged() const;
  // Whether `cpu` is the storage of a tensor given in host memory.
  bool given_storage(const c10::StorageImpl* cpu) const;
  c10::Storage xpu_storage_for(const c10::Storage& cpu, c10::DeviceIndex device);

  std::deque<storage_alias> storages_;  // deque: references stay valid as it grows
  std::deque<tensor_alias> tensors_;
  std::vector<at::Tensor> given_;  // the tensors given that are not XPU tensors
};

}  // namespace xpu
