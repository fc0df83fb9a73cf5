// torch.save, torch.load and pickling of XPU tensors. PyTorch finds a storage's location through the
// tags registered with torch.serialization, writes the bytes of a storage not on the CPU through .cpu(),
// loads every storage to the CPU and gives it to the registered deserializers with its location. The
// legacy format (and pickling, which uses it) instead writes and reads a storage's bytes in place, which
// PyTorch does for CPU storages only: an XPU storage goes through a CPU copy there too.

#include "serialization.hpp"

#include <pybind11/eval.h>

namespace py = pybind11;

namespace xpu {
namespace {

// Run in a namespace of its own that holds xpu_host's device_count.
constexpr const char* serialization_source = R"python(
import torch


def _location_tag(storage):
    if storage.device.type == "xpu":
        return "xpu:" + str(storage.device.index)


def _xpu_device(location):
    # "xpu" is the current device; "xpu:N" must name a device this process has.
    device = torch.device(location)
    count = device_count()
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


def _write_file(self, f, is_real_file, save_size, element_size):
    if self.device.type == "xpu":
        self = self.cpu()
    return torch._C.StorageBase._write_file(self, f, is_real_file, save_size, element_size)


def _set_from_file(self, f, offset, is_real_file, element_size):
    # PyTorch reads into a buffer of its own for a storage not on the CPU, and keeps nothing of it.
    if self.device.type != "xpu":
        return torch._C.StorageBase._set_from_file(self, f, offset, is_real_file, element_size)
    staged = torch.UntypedStorage(self.nbytes())
    torch._C.StorageBase._set_from_file(staged, f, offset, is_real_file, element_size)
    self.copy_(staged)
    return self


torch.serialization.register_package(30, _location_tag, _restore_location)
torch.UntypedStorage._write_file = _write_file
torch.UntypedStorage._set_from_file = _set_from_file
)python";

}  // namespace

void register_serialization(py::module_& module) {
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  scope["__name__"] = module.attr("__name__");
  scope["device_count"] = module.attr("device_count");
  py::exec(serialization_source, scope);
}

}  // namespace xpu
