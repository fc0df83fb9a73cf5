#include "includes/frame/gpu_kind.h"

#include <exception>

#include <c10/core/Device.h>
#include <c10/util/Exception.h>

#include "utils.h"

int gpu_kind_from_name(std::string_view device_name) {
  const auto holds = [device_name](std::string_view needle) {
    return device_name.find(needle) != std::string_view::npos;
  };
  if (holds("Data Center GPU Max")) return 0;
  if (holds("Arc(TM) A")) return 1;
  if (holds("Arc(TM)")) return 4;
  if (holds("UHD")) return 5;
  return holds("Data Center GPU Flex") ? 2 : 3;
}

int detect_gpu_kind() {
  const sycl::queue& queue = current_queue(c10::Device(c10::DeviceType::XPU, -1));
  const std::string name = queue.get_device().get_info<sycl::info::device::name>();
  return gpu_kind_from_name(name);
}

namespace {

// Function-local so that it is ready whichever source file's static initialiser runs first.
std::string& first_load_time_failure() {
  static std::string message;
  return message;
}

void record_load_time_failure(std::string message) {
  if (first_load_time_failure().empty()) {
    first_load_time_failure() = message.empty() ? "XPU device query failed while loading" : std::move(message);
  }
}

}  // namespace

int run_load_time_query(int (*query)(), int fallback) {
  try {
    return query();
  } catch (const c10::Error& error) {
    record_load_time_failure(error.what_without_backtrace());
  } catch (const std::exception& error) {
    record_load_time_failure(error.what());
  } catch (...) {
    record_load_time_failure("XPU device query failed while loading: unknown exception");
  }
  return fallback;
}

int init_gpu_kind() {
  return run_load_time_query(&detect_gpu_kind, 3);
}

const std::string& load_time_failure() {
  return first_load_time_failure();
}
