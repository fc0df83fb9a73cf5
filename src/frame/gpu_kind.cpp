#include "includes/frame/gpu_kind.h"

#include <exception>
#include <new>

#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <xpu/xpu.hpp>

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

struct load_time_record {
  std::string message;
  bool unrecorded = false;  // a failure whose message the host had no memory for
  bool out_of_memory = false;
};

// Function-local so that it is ready whichever source file's static initialiser runs first.
load_time_record& first_load_time_failure() {
  static load_time_record record;
  return record;
}

// Keeps the first failure: its message, or where the host has no memory for it, that there was one. Never throws,
// since it runs in static initialisers.
void record_load_time_failure(const char* message, bool out_of_memory) noexcept {
  load_time_record& record = first_load_time_failure();
  if (!record.message.empty() || record.unrecorded) return;
  record.out_of_memory = out_of_memory;
  try {
    record.message = *message != '\0' ? message : "XPU device query failed while loading";
  } catch (const std::bad_alloc&) {
    record.unrecorded = true;
  }
}

}  // namespace

int run_load_time_query(int (*query)(), int fallback) {
  // A backend that failed as it loaded is not to be touched: the import of its module raises the failure.
  if (const char* failure = xpu::backend_load_failure(); failure != nullptr) {
    record_load_time_failure(failure, false);
    return fallback;
  }
  try {
    return query();
  } catch (const c10::OutOfMemoryError& error) {
    record_load_time_failure(error.what_without_backtrace(), true);
  } catch (const c10::Error& error) {
    record_load_time_failure(error.what_without_backtrace(), false);
  } catch (const std::bad_alloc& error) {
    record_load_time_failure(error.what(), true);
  } catch (const std::exception& error) {
    record_load_time_failure(error.what(), false);
  } catch (...) {
    record_load_time_failure("XPU device query failed while loading: unknown exception", false);
  }
  return fallback;
}

int init_gpu_kind() {
  return run_load_time_query(&detect_gpu_kind, 3);
}

const std::string& load_time_failure() {
  load_time_record& record = first_load_time_failure();
  if (record.unrecorded && record.message.empty()) {
    record.message = "XPU device query failed while loading: the host had no memory for its message";
  }
  return record.message;
}

bool load_time_failure_is_memory() { return first_load_time_failure().out_of_memory; }
