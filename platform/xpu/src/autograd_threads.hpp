#pragma once
// The autograd engine's threads for XPU devices, where a backward ran before the backend loaded.

namespace xpu {

// PyTorch's autograd engine makes a queue and a thread for each device of a kind other than the CPU at the
// process's first backward, for the devices registered then, and fails an assertion at any later backward that
// reaches a device without one. Where that backward ran before the XPU backend loaded, and no device had a queue,
// this runs the engine's start of them again, now with the XPU devices; elsewhere it does nothing.
void start_autograd_device_threads();

}  // namespace xpu
