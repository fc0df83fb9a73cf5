#pragma once
// The calling thread's current XPU device, as PyTorch's device guard sets it.

#include <c10/core/Device.h>

namespace xpu {

// The current XPU device of the calling thread (0 until a guard sets another).
c10::DeviceIndex current_device() noexcept;

// `index`, or the current device when `index` is -1.
c10::DeviceIndex resolve_device_index(c10::DeviceIndex index) noexcept;

}  // namespace xpu
