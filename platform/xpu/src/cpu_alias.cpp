#include "cpu_alias.hpp"

#include "allocator.hpp"

#include <c10/core/CPUAllocator.h>
#include <c10/core/InferenceMode.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/safe_numerics.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace xpu {
namespace {

// The CPU storage keeps the XPU storage alive for as long as CPU kernels hold it.
void release_xpu_storage(void* context) { delete static_cast<c10::Storage*>(context); }

void copy_tensor_flags(const at::Tensor& from, c10::TensorImpl* to) {
  to->_set_conj(from.is_conj());
  to->_set_neg(from.is_neg());
}

// Every call of the fallback compares each alias with its XPU tensor (unchanged()): these are inlined there.
__attribute__((always_inline)) inline bool same_flags(const c10::TensorImpl* a, const c10::TensorImpl* b) {
  return a->is_conj() == b->is_conj() && a->is_neg() == b->is_neg();
}

__attribute__((always_inline)) inline bool same_geometry(const c10::TensorImpl* a, const c10::TensorImpl* b) {
  return a->sizes() == b->sizes() && a->strides() == b->strides() &&
         a->storage_offset() == b->storage_offset();
}

// Whether the tensor's storage holds every element its sizes, strides and offset reach. A CPU resize sets the
// sizes before it grows the storage, so where the growth was refused (or the size overflowed) it does not.
bool holds_geometry(const c10::TensorImpl* tensor) {
  uint64_t end = static_cast<uint64_t>(tensor->storage_offset()) + 1;  // one past the last element reached
  bool overflowed = false;
  for (size_t d = 0; d < tensor->sizes().size(); ++d) {
    if (tensor->sizes()[d] == 0) return true;
    uint64_t reach = 0;
    overflowed |= c10::mul_overflows(static_cast<uint64_t>(tensor->sizes()[d] - 1),
                                     static_cast<uint64_t>(tensor->strides()[d]), &reach);
    overflowed |= c10::add_overflows(end, reach, &end);
  }
  uint64_t bytes = 0;
  overflowed |= c10::mul_overflows(end, tensor->dtype().itemsize(), &bytes);
  return !overflowed && bytes <= tensor->storage().nbytes();
}

// The key set of a CPU alias: a zero tensor's has the ZeroTensor key, with which operators take its elements as
// zeros without reading them.
c10::DispatchKeySet cpu_key_set_of(const at::Tensor& tensor) {
  c10::DispatchKeySet keys(c10::DispatchKey::CPU);
  return tensor._is_zerotensor() ? keys.add(c10::DispatchKey::ZeroTensor) : keys;
}

c10::DeviceIndex device_of(const c10::Storage& storage) {
  return storage.unsafeGetStorageImpl()->data_ptr().device().index();
}

}  // namespace

void raise_as_device_out_of_memory(const c10::Error& refusal) {
  c10::OutOfMemoryError raised(refusal.msg(), refusal.backtrace(), refusal.caller());
  for (const std::string& context : refusal.context()) raised.add_context(context);
  throw raised;
}

void raise_as_device_out_of_memory(const std::bad_alloc& refusal) {
  raise_device_out_of_memory(refusal.what());
}

cpu_alias_set::storage_alias& cpu_alias_set::alias_storage(const at::Tensor& tensor) {
  c10::StorageImpl* xpu = tensor.storage().unsafeGetStorageImpl();
  for (storage_alias& storage : storages_) {
    if (storage.xpu.unsafeGetStorageImpl() == xpu) return storage;
  }
  void* data = xpu->data();
  c10::DataPtr data_ptr(data, new c10::Storage(tensor.storage()), &release_xpu_storage,
                        c10::Device(c10::DeviceType::CPU));
  // Resizable with the CPU allocator, so CPU kernels may resize out= tensors as on CPU;
  // write_back() moves such reallocated contents into XPU memory.
  auto cpu = c10::make_intrusive<c10::StorageImpl>(c10::StorageImpl::use_byte_size_t(),
                                                   xpu->nbytes(), std::move(data_ptr),
                                                   c10::GetCPUAllocator(), /*resizable=*/true);
  storages_.push_back({tensor.storage(), c10::Storage(std::move(cpu)), data, tensor.key_set()});
  return storages_.back();
}

const cpu_alias_set::storage_alias* cpu_alias_set::find_by_cpu_storage(
    const c10::StorageImpl* cpu) const {
  for (const storage_alias& storage : storages_) {
    if (storage.cpu.unsafeGetStorageImpl() == cpu) return &storage;
  }
  return nullptr;
}

__attribute__((always_inline)) inline bool cpu_alias_set::keeps_its_storage(const tensor_alias& tensor) const {
  const storage_alias* alias = find_by_cpu_storage(tensor.cpu.storage().unsafeGetStorageImpl());
  return alias != nullptr &&
         alias->xpu.unsafeGetStorageImpl() == tensor.xpu.storage().unsafeGetStorageImpl();
}

bool cpu_alias_set::given_storage(const c10::StorageImpl* cpu) const {
  return std::any_of(given_.begin(), given_.end(), [&](const at::Tensor& given) {
    return given.has_storage() && given.storage().unsafeGetStorageImpl() == cpu;
  });
}

c10::Storage cpu_alias_set::xpu_storage_for(const c10::Storage& cpu, c10::DeviceIndex device) {
  c10::StorageImpl* impl = cpu.unsafeGetStorageImpl();
  if (const storage_alias* alias = find_by_cpu_storage(impl)) return alias->xpu;
  // XPU memory that a kernel made: the storage becomes the XPU tensor's, in place, so that results sharing it
  // share it on XPU too (the next finds it an XPU storage already). Not a host tensor's that the caller holds.
  if (impl->device().is_xpu()) return cpu;
  if (holds_device_memory(impl->data_ptr()) && !given_storage(impl)) {
    impl->set_data_ptr_noswap(take_device_memory(impl->data_ptr(), device));
    impl->set_allocator(xpu_allocator());
    return cpu;
  }
  const size_t bytes = cpu.nbytes();
  c10::DataPtr data = allocate_on_device(bytes, device);
  if (bytes != 0) std::memcpy(data.get(), cpu.data(), bytes);
  return c10::Storage(c10::Storage::use_byte_size_t(), bytes, std::move(data), xpu_allocator(),
                      /*resizable=*/true);
}

at::Tensor cpu_alias_set::alias(const at::Tensor& tensor) {
  if (!tensor.defined()) return tensor;
  if (!tensor.is_xpu()) {
    given_.push_back(tensor);
    return tensor;
  }
  for (const tensor_alias& known : tensors_) {
    if (known.xpu.unsafeGetTensorImpl() == tensor.unsafeGetTensorImpl()) return known.cpu;
  }
  TORCH_CHECK(tensor.layout() == c10::kStrided && tensor.has_storage(),
              "XPU tensors must be strided tensors with storage, but got layout ",
              tensor.layout());
  storage_alias& storage = alias_storage(tensor);
  at::Tensor cpu;
  {
    // An inference tensor's alias is one too; another's counts its versions with it, so that what the CPU
    // kernel writes through the dispatcher moves the XPU tensor's version as it would a CPU tensor's.
    const c10::InferenceMode as_the_tensor(tensor.is_inference());
    cpu = at::detail::make_tensor<c10::TensorImpl>(
        c10::Storage(storage.cpu), cpu_key_set_of(tensor), tensor.dtype());
  }
  c10::TensorImpl* impl = cpu.unsafeGetTensorImpl();
  if (!tensor.is_inference()) impl->set_version_counter(tensor.unsafeGetTensorImpl()->version_counter());
  impl->set_sizes_and_strides(tensor.sizes(), tensor.strides(), tensor.storage_offset());
  copy_tensor_flags(tensor, impl);
  tensors_.push_back({tensor, cpu});
  return cpu;
}

bool cpu_alias_set::unchanged() const {
  for (const storage_alias& storage : storages_) {
    if (storage.cpu.data() != storage.xpu_data || storage.cpu.nbytes() != storage.xpu.nbytes()) return false;
  }
  for (const tensor_alias& known : tensors_) {
    const c10::TensorImpl* xpu = known.xpu.unsafeGetTensorImpl();
    const c10::TensorImpl* cpu = known.cpu.unsafeGetTensorImpl();
    if (!keeps_its_storage(known) || !same_geometry(xpu, cpu) || !same_flags(xpu, cpu)) return false;
  }
  return true;
}

void cpu_alias_set::write_back() {
  if (unchanged()) return;  // the kernels wrote in place, or into out= tensors of their results' sizes
  // Every XPU allocation comes first, so that memory refused here leaves the XPU tensors as they were: the XPU
  // memory of each storage a CPU kernel reallocated, and a new XPU storage for each one a CPU kernel set.
  std::vector<c10::DataPtr> reallocated;   // by storage, once a CPU kernel reallocated one
  std::vector<c10::Storage> set_storages;  // by tensor, once a CPU kernel set one
  for (size_t i = 0; i < storages_.size(); ++i) {
    const c10::StorageImpl* cpu = storages_[i].cpu.unsafeGetStorageImpl();
    if (cpu->data() == storages_[i].xpu_data && cpu->nbytes() == storages_[i].xpu.nbytes()) continue;
    reallocated.resize(storages_.size());
    c10::DataPtr& memory = storages_[i].cpu.unsafeGetStorageImpl()->data_ptr();
    if (holds_device_memory(memory)) {  // the kernel's resize, in XPU memory already
      reallocated[i] = take_device_memory(memory, device_of(storages_[i].xpu));
      continue;
    }
    reallocated[i] = allocate_on_device(cpu->nbytes(), device_of(storages_[i].xpu));
    if (cpu->nbytes() != 0) std::memcpy(reallocated[i].get(), cpu->data(), cpu->nbytes());
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    const c10::TensorImpl* cpu = tensors_[i].cpu.unsafeGetTensorImpl();
    if (keeps_its_storage(tensors_[i]) || !holds_geometry(cpu)) continue;
    set_storages.resize(tensors_.size());
    set_storages[i] = xpu_storage_for(cpu->storage(), device_of(tensors_[i].xpu.storage()));
  }
  // The XPU storage takes a reallocated storage's contents in XPU memory, as a CPU storage would take them,
  // so every tensor sharing it sees them.
  for (size_t i = 0; i < reallocated.size(); ++i) {
    if (!reallocated[i]) continue;
    c10::StorageImpl* xpu = storages_[i].xpu.unsafeGetStorageImpl();
    storages_[i].xpu_data = reallocated[i].get();
    xpu->set_data_ptr_noswap(std::move(reallocated[i]));
    xpu->set_nbytes(storages_[i].cpu.nbytes());
  }
  for (size_t i = 0; i < tensors_.size(); ++i) {
    c10::TensorImpl* xpu = tensors_[i].xpu.unsafeGetTensorImpl();
    const c10::TensorImpl* cpu = tensors_[i].cpu.unsafeGetTensorImpl();
    const bool sets_storage = i < set_storages.size() && set_storages[i];
    const bool same = same_geometry(xpu, cpu);
    copy_tensor_flags(tensors_[i].cpu, xpu);
    // A CPU resize sets the sizes before it grows the storage: where the growth was refused, the XPU tensor
    // keeps its sizes, strides and storage.
    if ((!sets_storage && same) || !holds_geometry(cpu)) continue;
    if (sets_storage) xpu->set_storage_keep_dtype(std::move(set_storages[i]));
    if (!same) xpu->set_sizes_and_strides(cpu->sizes(), cpu->strides(), cpu->storage_offset());
  }
}

bool cpu_alias_set::was_given(const at::Tensor& tensor) const {
  return std::any_of(given_.begin(), given_.end(), [&](const at::Tensor& given) {
    return given.unsafeGetTensorImpl() == tensor.unsafeGetTensorImpl();
  });
}

at::Tensor cpu_alias_set::to_xpu(const at::Tensor& result, c10::DeviceIndex device) {
  if (!result.defined() || !result.is_cpu() || was_given(result)) return result;
  for (const tensor_alias& known : tensors_) {
    if (known.cpu.unsafeGetTensorImpl() == result.unsafeGetTensorImpl()) return known.xpu;
  }
  at::Tensor xpu;
  if (const storage_alias* alias = find_by_cpu_storage(result.storage().unsafeGetStorageImpl())) {
    xpu = at::detail::make_tensor<c10::TensorImpl>(c10::TensorImpl::VIEW, c10::Storage(alias->xpu),
                                                   alias->key_set, result.dtype());
  } else if (result._is_zerotensor()) {
    xpu = zero_tensor(result.storage().nbytes(), result.dtype(), device);
  } else {
    xpu = at::detail::make_tensor<c10::TensorImpl>(xpu_storage_for(result.storage(), device),
                                                   c10::DispatchKeySet(c10::DispatchKey::XPU),
                                                   result.dtype());
  }
  c10::TensorImpl* impl = xpu.unsafeGetTensorImpl();
  impl->set_sizes_and_strides(result.sizes(), result.strides(), result.storage_offset());
  copy_tensor_flags(result, impl);
  return xpu;
}

}  // namespace xpu
