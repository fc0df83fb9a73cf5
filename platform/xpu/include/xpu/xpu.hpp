#pragma once
// PyTorch's XPU device on the host SYCL runtime: the queue behind a stream, the kernel record and
// how the host's memory running out reads.

#include <c10/core/Stream.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

#include <string>

namespace xpu {

// The in-order queue of the stream's XPU device. Raises c10::Error for a stream that is not an
// XPU stream, names a device that does not exist, or is not a stream this backend made.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// Records a kernel event under `name`: marks its launch-log entry recorded, and shows the name in
// the events of an active PyTorch profiler.
void profiler_record(std::string name, sycl::event event);

// Whether `error` is the CPU allocator's refusal of a request the host cannot serve, which PyTorch
// raises as a plain c10::Error ("DefaultCPUAllocator: can't allocate memory: you tried to allocate
// 67108864 bytes. ..."). The backend raises it as the device's c10::OutOfMemoryError where that
// host memory is the device's own.
bool is_host_allocation_refusal(const c10::Error& error);

// The first failure of the backend as its library loaded (a registration with PyTorch's dispatcher, or the
// memory for the loading thread's state), or nullptr: where there is one, nothing may use the backend, and the
// import of the xpu_host module raises it.
const char* backend_load_failure() noexcept;

}  // namespace xpu
