// PyTorch's device guard for XPU: a current device per thread and one default stream per device.

#include "device_guard.hpp"

#include "allocator.hpp"
#include "devices.hpp"

#include <xpu/xpu.hpp>

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include <array>
#include <limits>

namespace xpu {
namespace {

constexpr int max_device_count = std::numeric_limits<c10::DeviceIndex>::max() + 1;

thread_local c10::DeviceIndex thread_current_device = 0;
// The stream each device last had set by exchangeStream on this thread (only default streams
// exist, so this only round-trips what a stream guard sets and restores).
thread_local std::array<c10::StreamId, max_device_count> thread_current_stream{};

bool is_valid_device(c10::DeviceIndex index) noexcept {
  return index >= 0 && index < device_count();
}

struct device_guard_impl final : public c10::impl::DeviceGuardImplInterface {
  c10::DeviceType type() const override { return c10::DeviceType::XPU; }

  c10::Device exchangeDevice(c10::Device device) const override {
    const c10::Device previous = getDevice();
    if (device.index() != previous.index()) setDevice(device);
    return previous;
  }

  c10::Device getDevice() const override {
    return c10::Device(c10::DeviceType::XPU, thread_current_device);
  }

  void setDevice(c10::Device device) const override {
    TORCH_CHECK(device.type() == c10::DeviceType::XPU, "expected an XPU device, but got ", device);
    check_device_index(device.index());
    thread_current_device = device.index();
  }

  void uncheckedSetDevice(c10::Device device) const noexcept override {
    if (is_valid_device(device.index())) thread_current_device = device.index();
  }

  // Never raises: a bad device index is reported by the queue lookup of the returned stream.
  c10::Stream getStream(c10::Device device) const noexcept override {
    const c10::DeviceIndex index = resolve_device_index(device.index());
    const c10::Device resolved(c10::DeviceType::XPU, index);
    if (index < 0) return c10::Stream(c10::Stream::DEFAULT, resolved);
    return c10::Stream(c10::Stream::UNSAFE, resolved, thread_current_stream[index]);
  }

  c10::Stream getDefaultStream(c10::Device device) const override {
    const c10::DeviceIndex index = resolve_device_index(device.index());
    check_device_index(index);
    return c10::Stream(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::XPU, index));
  }

  c10::Stream exchangeStream(c10::Stream stream) const noexcept override {
    const c10::Stream previous = getStream(stream.device());
    const c10::DeviceIndex index = previous.device_index();
    if (stream.device_type() == c10::DeviceType::XPU && index >= 0) {
      thread_current_stream[index] = stream.id();
    }
    return previous;
  }

  c10::DeviceIndex deviceCount() const noexcept override { return device_count(); }

  // Kernels run to completion when submitted, so a valid stream is always idle.
  bool queryStream(const c10::Stream& stream) const override {
    get_queue_from_stream(stream);
    return true;
  }

  void synchronizeStream(const c10::Stream& stream) const override {
    get_queue_from_stream(stream).wait();
    raise_pending_memory_damage();
  }
};

C10_REGISTER_GUARD_IMPL(XPU, device_guard_impl);

}  // namespace

c10::DeviceIndex current_device() noexcept { return thread_current_device; }

c10::DeviceIndex resolve_device_index(c10::DeviceIndex index) noexcept {
  return index == -1 ? thread_current_device : index;
}

sycl::queue& get_queue_from_stream(c10::Stream stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU,
              "expected an XPU stream, but got a stream on ", stream.device());
  check_device_index(stream.device_index());
  TORCH_CHECK(stream.id() == 0, "unknown XPU stream ", stream.id(), " on ", stream.device(),
              ": each XPU device has only its default stream");
  raise_pending_memory_damage();
  return device_queue(stream.device_index());
}

}  // namespace xpu
