// torch.save, torch.load and pickling of XPU tensors. PyTorch finds a storage's location through the
// tags registered with torch.serialization, writes the bytes of a storage not on the CPU through .cpu(),
// loads every storage to the CPU and gives it to the registered deserializers with its location. The
// legacy format (and pickling, which uses it) instead writes and reads a storage's bytes in place, which
// PyTorch does for CPU storages only: an XPU storage goes through a CPU copy there too. Every CPU copy of an XPU
// storage is host memory of the CPU allocator registered for tensors, so that the system refusing it gives the
// XPU block cache back.

#include "serialization.hpp"

#include "devices.hpp"

#include <c10/core/CPUAllocator.h>
#include <c10/core/StorageImpl.h>
#include <torch/csrc/Export.h>  // Storage.h uses its macros without including it
#include <torch/csrc/Storage.h>

#include <pybind11/eval.h>

namespace py = pybind11;

namespace xpu {
namespace {

// Run in a namespace of its own that holds xpu_host's device_count, the runtime's index check and host_storage.
constexpr const char* serialization_source = R"python(
import torch


def _location_tag(storage):
    if storage.device.type == "xpu":
        return "xpu:" + str(storage.device.index)


def _xpu_device(location):
    # "xpu" is the current device; "xpu:N" must name a device this process has. Where it has none, the runtime's
    # refusal of every index says why: the runtime did not start, or started with no device.
    device = torch.device(location)
    count = device_count()
    if count == 0:
        check_device_index(0)
    if device.index is not None and device.index >= count:
        raise RuntimeError(f"Attempting to deserialize object on XPU device {device.index} but "
                           f"xpu_host.device_count() is {count}. Please use torch.load with map_location to map "
                           "your storages to an existing device.")
    return device


def _restore_location(storage, location):
    if location != "xpu" and not location.startswith("xpu:"):
        return None
    restored = torch.UntypedStorage(storage.nbytes(), device=_xpu_device(location))
    # The legacy format reads the bytes into the storage it gets back, after this.
    if not getattr(storage, "_torch_load_uninitialized", False):
        restored.copy_(storage)
    return restored


_storage_cpu = torch.UntypedStorage.cpu


def _cpu(self):
    # A CPU storage is its own copy, as in PyTorch's; an XPU storage's, from which the zip format writes its bytes,
    # is host memory of the registered CPU allocator.
    device = self.device.type
    if device == "cpu":
        return self
    if device != "xpu":
        return _storage_cpu(self)
    return host_storage(self.nbytes()).copy_(self, False)


def _write_file(self, f, is_real_file, save_size, element_size):
    if self.device.type == "xpu":
        self = self.cpu()
    return torch._C.StorageBase._write_file(self, f, is_real_file, save_size, element_size)


def _set_from_file(self, f, offset, is_real_file, element_size):
    # PyTorch reads into a buffer of its own for a storage not on the CPU, and keeps nothing of it.
    if self.device.type != "xpu":
        return torch._C.StorageBase._set_from_file(self, f, offset, is_real_file, element_size)
    staged = host_storage(self.nbytes())
    torch._C.StorageBase._set_from_file(staged, f, offset, is_real_file, element_size)
    self.copy_(staged)
    return self


torch.serialization.register_package(30, _location_tag, _restore_location)
torch.UntypedStorage.cpu = _cpu
torch.UntypedStorage._write_file = _write_file
torch.UntypedStorage._set_from_file = _set_from_file
)python";

// The CPU copies of XPU storages: a storage of `nbytes` from the CPU allocator registered for tensors, which gives
// the XPU block cache back where the system refuses it; torch.UntypedStorage(n) takes PyTorch's default CPU
// allocator past it.
py::object host_storage(size_t nbytes) {
  PyObject* storage = THPStorage_New(c10::make_intrusive<c10::StorageImpl>(
      c10::StorageImpl::use_byte_size_t(), nbytes, c10::GetAllocator(c10::DeviceType::CPU), /*resizable=*/true));
  if (storage == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(storage);
}

}  // namespace

void register_serialization(py::module_& module) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = module.attr("__name__");
  scope["device_count"] = module.attr("device_count");
  scope["check_device_index"] = py::cpp_function(&check_device_index);
  scope["host_storage"] = py::cpp_function(&host_storage);
  py::exec(serialization_source, scope);
}

}  // namespace xpu
