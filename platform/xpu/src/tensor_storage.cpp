// XPU tensor creation and storage management: empty, empty_strided, the zero tensors autograd makes,
// resize_ and set_.

#include "allocator.hpp"
#include "aten_kernels.hpp"
#include "device_guard.hpp"
#include "devices.hpp"

#include <ATen/EmptyTensor.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/Resize.h>
#include <c10/core/DeviceGuard.h>
#include <c10/util/accumulate.h>
#include <torch/library.h>

#include <cstring>

namespace xpu {
namespace {

// A missing device and a device given without an index both reach resolve_device_index as -1. The
// check runs on the resolved index, before a caller switches device or allocates.
c10::DeviceIndex checked_device_index(c10::optional<c10::Device> device) {
  const c10::DeviceIndex index = resolve_device_index(device ? device->index() : -1);
  check_device_index(index);
  return index;
}

// An option left out passes as strided and unpinned. The message may dereference `layout` because
// the check can only fail when a layout was given.
void check_tensor_options(c10::optional<c10::Layout> layout, c10::optional<bool> pin_memory) {
  TORCH_CHECK(layout.value_or(c10::kStrided) == c10::kStrided,
              "XPU tensors must be strided, but got layout ", *layout);
  TORCH_CHECK(!pin_memory.value_or(false), "only CPU tensors can be pinned");
}

at::Tensor empty(at::IntArrayRef size, c10::optional<c10::ScalarType> dtype,
                 c10::optional<c10::Layout> layout, c10::optional<c10::Device> device,
                 c10::optional<bool> pin_memory, c10::optional<c10::MemoryFormat> memory_format) {
  check_tensor_options(layout, pin_memory);
  // An allocator's allocate() takes a size but no device, so the guard makes the requested device
  // current for the allocation and restores the previous one on return.
  const c10::DeviceGuard guard(c10::Device(c10::DeviceType::XPU, checked_device_index(device)));
  return at::detail::empty_generic(size, xpu_allocator(), c10::DispatchKeySet(c10::DispatchKey::XPU),
                                   c10::dtype_or_default(dtype), memory_format);
}

at::Tensor empty_strided(at::IntArrayRef size, at::IntArrayRef stride,
                         c10::optional<c10::ScalarType> dtype, c10::optional<c10::Layout> layout,
                         c10::optional<c10::Device> device, c10::optional<bool> pin_memory) {
  check_tensor_options(layout, pin_memory);
  const c10::DeviceGuard guard(c10::Device(c10::DeviceType::XPU, checked_device_index(device)));
  // The storage spans up to the furthest element the strides reach: sizes {2, 3} with strides {4,
  // 1} need 1 + 1*4 + 2*1 = 7 elements, 28 bytes in float32, though only 6 are addressed.
  return at::detail::empty_strided_generic(size, stride, xpu_allocator(),
                                           c10::DispatchKeySet(c10::DispatchKey::XPU),
                                           c10::dtype_or_default(dtype));
}

// A zero tensor, contiguous, without memory.
at::Tensor efficient_zero_tensor(at::IntArrayRef size, c10::optional<c10::ScalarType> dtype,
                                 c10::optional<c10::Layout> layout, c10::optional<c10::Device> device,
                                 c10::optional<bool> pin_memory) {
  check_tensor_options(layout, pin_memory);
  // Sizes are checked before the byte count is formed, since a negative one would turn into a huge
  // unsigned number there.
  at::detail::check_size_nonnegative(size);
  const c10::ScalarType type = c10::dtype_or_default(dtype);
  const size_t bytes = at::detail::computeStorageNbytesContiguous(size, c10::elementSize(type));
  at::Tensor zeros = zero_tensor(bytes, c10::scalarTypeToTypeMeta(type), checked_device_index(device));
  zeros.unsafeGetTensorImpl()->set_sizes_contiguous(size);
  return zeros;
}

// Grows a storage on its own device, keeping its contents, as CPU storages grow.
void grow_storage(c10::StorageImpl* storage, size_t bytes) {
  // The new block is allocated first: if that throws, the storage still has its old pointer and
  // size. The device comes from the storage's own pointer, not from the current device, so growth
  // never moves the data elsewhere.
  TORCH_CHECK(storage->resizable(), "Trying to resize storage that is not resizable");
  c10::DataPtr grown = allocate_on_device(bytes, storage->data_ptr().device().index());
  const size_t kept = std::min(bytes, storage->nbytes());
  // An empty storage may have a null pointer, which memcpy must not get even for zero bytes.
  if (kept != 0) std::memcpy(grown.get(), storage->data(), kept);
  // Replacing the pointer releases the old block, so the copy has to come before it. Every tensor
  // sharing this StorageImpl sees the new memory.
  storage->set_data_ptr_noswap(std::move(grown));
  storage->set_nbytes(bytes);
}

// Sets sizes (and strides, or contiguous ones) and grows the storage when it is too small. The
// storage grows first, so that a growth the device has no memory for leaves the tensor as it was.
void resize_geometry(c10::TensorImpl* self, at::IntArrayRef size, at::OptionalIntArrayRef stride) {
  // Without a requested stride only the sizes are compared, so a transposed tensor resized to its
  // own sizes keeps its strides.
  if (self->sizes() == size && (!stride || self->strides() == *stride)) return;
  const size_t itemsize = self->dtype().itemsize();
  const size_t offset = static_cast<size_t>(self->storage_offset());
  // The offset counts towards the need: sizes {2, 3} of 4-byte elements at offset 2 take (2 + 6) *
  // 4 = 32 bytes when contiguous, and (2 + 7) * 4 = 36 with strides {4, 1}.
  const size_t storage_bytes =
      stride ? at::detail::computeStorageNbytes(size, *stride, itemsize, offset)
             : at::detail::computeStorageNbytesContiguous(size, itemsize, offset);
  // An empty tensor needs no memory, whatever its offset.
  if (c10::multiply_integers(size) != 0) {
    c10::StorageImpl* storage = self->unsafe_storage().unsafeGetStorageImpl();
    // Storage only grows here: a smaller geometry keeps the memory, and a later one that fits
    // again needs no allocation.
    if (storage_bytes > storage->nbytes()) grow_storage(storage, storage_bytes);
  }
  if (stride) {
    self->set_sizes_and_strides(size, *stride);
  } else {
    self->set_sizes_contiguous(size);
  }
}

const at::Tensor& resize_(const at::Tensor& self, at::IntArrayRef size,
                          c10::optional<c10::MemoryFormat> memory_format) {
  at::detail::check_size_nonnegative(size);
  c10::TensorImpl* impl = self.unsafeGetTensorImpl();
  // Passing no stride asks for contiguous strides; a memory format is applied afterwards.
  resize_geometry(impl, size, c10::nullopt);
  if (memory_format) {
    TORCH_CHECK(*memory_format != c10::MemoryFormat::Preserve, "Unsupported memory format",
                *memory_format);
    // Only the strides change, over the same number of elements, so the storage is still large
    // enough: sizes {1, 3, 2, 2} go from strides {12, 4, 2, 1} to {12, 1, 6, 3} in channels-last.
    impl->empty_tensor_restride(*memory_format);
  }
  return self;
}

// PyTorch's checks give `self` the source storage before the storage grows to the new geometry: where the device
// has no memory for the growth, `self` gets its own storage and offset back, as it was.
at::Tensor& set_storage_offset(at::Tensor& self, c10::Storage source, int64_t storage_offset,
                               at::IntArrayRef size, at::IntArrayRef stride) {
  c10::TensorImpl* const impl = self.unsafeGetTensorImpl();
  // This reference keeps the old storage alive while `self` points at the source, so there is
  // something to put back.
  c10::Storage held = impl->storage();
  const int64_t held_offset = impl->storage_offset();
  at::native::checkSetStorage(self, source, storage_offset, size, stride);
  // The offset must be set before resize_geometry, which reads it from `self` to work out the
  // bytes needed.
  impl->set_storage_offset(storage_offset);
  // A stride passed as {} has a null pointer and means contiguous. The pointer is tested, not the
  // length, because a zero-dimensional tensor has a valid stride list of length zero.
  const at::OptionalIntArrayRef stride_or_contiguous =
      stride.data() != nullptr ? at::OptionalIntArrayRef(stride) : c10::nullopt;
  try {
    resize_geometry(impl, size, stride_or_contiguous);
  } catch (const c10::OutOfMemoryError&) {
    // Storage and offset are all there is to undo: resize_geometry sets sizes and strides only
    // after the growth succeeded, and grow_storage leaves the source untouched when its allocation
    // fails.
    impl->set_storage_keep_dtype(std::move(held));
    impl->set_storage_offset(held_offset);
    throw;
  }
  return self;
}

at::Tensor& set_storage(at::Tensor& self, c10::Storage source) {
  // Counted before `source` is moved from. The division rounds down: 10 bytes viewed as float32
  // give 2 elements, and the last 2 bytes stay outside the tensor.
  const auto elements = static_cast<int64_t>(source.nbytes() / self.dtype().itemsize());
  return set_storage_offset(self, std::move(source), 0, {elements}, {});
}

at::Tensor& set_tensor(at::Tensor& self, const at::Tensor& source) {
  if (self.unsafeGetTensorImpl() == source.unsafeGetTensorImpl()) return self;
  // The source's strides go along, so a non-contiguous source keeps its layout, and both tensors
  // then share one storage.
  return set_storage_offset(self, source.storage(), source.storage_offset(), source.sizes(),
                            source.strides());
}

at::Tensor& set_empty(at::Tensor& self) {
  // Even with zero bytes the pointer has to carry the device of `self`, because grow_storage reads
  // the device from it when the tensor is resized later; that growth also needs the storage to be
  // resizable.
  c10::Storage storage(c10::Storage::use_byte_size_t(), 0,
                       allocate_on_device(0, self.device().index()), xpu_allocator(),
                       /*resizable=*/true);
  return set_storage_offset(self, std::move(storage), 0, {0}, {});
}

}  // namespace

// The dispatcher infers each kernel's schema from its C++ signature, so parameter types must match
// the operator's.
void register_tensor_storage(torch::Library& m) {
  m.impl("empty.memory_format", &empty);
  m.impl("empty_strided", &empty_strided);
  m.impl("_efficientzerotensor", &efficient_zero_tensor);
  m.impl("resize_", &resize_);
  m.impl("set_.source_Storage", &set_storage);
  m.impl("set_.source_Storage_storage_offset", &set_storage_offset);
  m.impl("set_.source_Tensor", &set_tensor);
  m.impl("set_", &set_empty);
}

}  // namespace xpu
