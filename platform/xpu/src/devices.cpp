#include "devices.hpp"

#include "allocator.hpp"

#include <c10/util/Exception.h>

#include <deque>
#include <exception>
#include <string>

namespace xpu {
namespace {

// The refusal of every device index where the runtime started with no device.
constexpr const char* no_devices_message = "no XPU device is present (XPU_HOST_DEVICE_COUNT=0)";

// Why the runtime could not list its devices (a setting it refused, for one), or "".
std::string& start_failure() {
  static auto* message = new std::string();
  return *message;
}

// Queues are created on first use and intentionally never destroyed, so that tensors freed
// during interpreter shutdown still find their device.
std::deque<sycl::queue>* queues_or_null() noexcept {
  static std::deque<sycl::queue>* queues = []() -> std::deque<sycl::queue>* {
    try {
      check_memory_settings();
      auto* created = new std::deque<sycl::queue>();
      for (const sycl::device& device : sycl::device::get_devices()) created->emplace_back(device);
      return created;
    } catch (const std::exception& error) {
      start_failure() = error.what();
    } catch (...) {
      start_failure() = "unknown exception";
    }
    return nullptr;
  }();
  return queues;
}

}  // namespace

c10::DeviceIndex device_count() noexcept {
  const auto* queues = queues_or_null();
  return queues == nullptr ? 0 : static_cast<c10::DeviceIndex>(queues->size());
}

void check_runtime_started() {
  TORCH_CHECK(queues_or_null() != nullptr, "the XPU runtime did not start: ", start_failure());
}

void check_device_index(int64_t index) {
  check_runtime_started();
  const int64_t count = device_count();
  TORCH_CHECK(count > 0, no_devices_message);
  TORCH_CHECK(index >= 0 && index < count, "XPU device index ", index, " is out of range: ", count,
              " XPU device(s) present");
}

sycl::queue& device_queue(c10::DeviceIndex index) {
  check_device_index(index);
  return (*queues_or_null())[index];
}

void synchronize_all_devices() {
  const c10::DeviceIndex count = device_count();
  for (c10::DeviceIndex index = 0; index < count; ++index) device_queue(index).wait();
  verify_memory_guards();
}

}  // namespace xpu
