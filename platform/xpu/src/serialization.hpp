#pragma once
// torch.save, torch.load and pickling of XPU tensors.

#include <pybind11/pybind11.h>

namespace xpu {

// Registers the "xpu" location tag with torch.serialization and lets XPU storages write their bytes to a
// file and read them from one through the CPU, as the legacy format and pickling do. `module` is xpu_host,
// whose device_count() bounds the device a location names; where the runtime did not start or has no device,
// every XPU location is refused with the error of an allocation there.
void register_serialization(pybind11::module_& module);

}  // namespace xpu
