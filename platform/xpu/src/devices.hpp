#pragma once
// The XPU devices PyTorch sees: the host runtime's devices, one in-order queue each.

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

namespace xpu {

// Number of XPU devices; 0 when the runtime cannot list them. Never raises.
c10::DeviceIndex device_count() noexcept;

// Raises c10::Error saying why the runtime did not start, where it did not.
void check_runtime_started();

// Raises c10::Error unless `index` names an XPU device; when the runtime did not start, the error says why, and
// where it started with no device, that XPU_HOST_DEVICE_COUNT is 0.
void check_device_index(int64_t index);

// The in-order queue of device `index` (checked), created once and kept for the process.
sycl::queue& device_queue(c10::DeviceIndex index);

// Waits for every device's queue, then verifies the guard bytes of all XPU memory (checked mode).
void synchronize_all_devices();

}  // namespace xpu
