#include "utils.h"

#include <new>
#include <string>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>
#include <xpu/xpu.hpp>

sycl::queue& current_queue(c10::Device device) {
  // getDeviceGuardImpl raises "PyTorch is not linked with support for ... devices" when none is registered.
  const c10::impl::DeviceGuardImplInterface* guard = c10::impl::getDeviceGuardImpl(device.type());
  return xpu::get_queue_from_stream(guard->getStream(device));
}

void launch_kernel(const std::function<void(sycl::handler&)>& cgf, c10::Device device, const char* record_name,
                   const sycl::code_location& where, bool wait) {
  sycl::queue& queue = current_queue(device);
  sycl::event event = queue.ext_host_submit(cgf, record_name, where);
  if (wait) event.wait();
  // A null name leaves the launch unrecorded (the bmm launch is not recorded). The kernel has run: a host without
  // memory for the record's name leaves it unrecorded rather than fail a call whose work is done.
  if (record_name == nullptr) return;
  try {
    xpu::profiler_record(record_name, event);
  } catch (const std::bad_alloc&) {
  }
}

void submit_kernel(std::function<void(sycl::handler&)> cgf, c10::Device device, const char* name) {
  static const sycl::code_location where("utils", "submit_kernel", 12, 29);
  launch_kernel(cgf, device, name, where);
}

void check_multiple(int64_t value, int64_t multiple, const char* kernel, const char* file) {
  TORCH_INTERNAL_ASSERT(multiple > 0, "check_multiple needs a positive multiple, got ", multiple);
  if (value % multiple != 0) {
    c10::detail::torchCheckFail(kernel, file, 0, c10::str(value, " must be a multiple of ", multiple));
  }
}
