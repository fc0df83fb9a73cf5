#pragma once
// PyTorch's XPU device on the host SYCL runtime: the queue behind a stream and the kernel record.

#include <c10/core/Stream.h>
#include <sycl/sycl.hpp>

#include <string>

namespace xpu {

// The in-order queue of the stream's XPU device. Raises c10::Error for a stream that is not an
// XPU stream, names a device that does not exist, or is not a stream this backend made.
sycl::queue& get_queue_from_stream(c10::Stream stream);

// Records a kernel event under `name`: marks its launch-log entry recorded, and shows the name in
// the events of an active PyTorch profiler.
void profiler_record(std::string name, sycl::event event);

}  // namespace xpu
