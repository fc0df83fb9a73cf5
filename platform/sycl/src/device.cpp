/*
 * Answers device queries from the runtime settings, and starts the workers when the devices are
 * listed.
 */
#include <sycl/device.hpp>

#include "settings.hpp"
#include "worker_pool.hpp"

namespace sycl {

std::vector<device> device::get_devices() {
  std::vector<device> devices;
  const int count = host_runtime::runtime_settings().device_count;
  for (int index = 0; index < count; ++index) devices.push_back(device(index));
  host_runtime::start_workers();
  return devices;
}

template <>
std::string device::get_info<info::device::name>() const {
  return host_runtime::runtime_settings().device_name;
}

template <>
size_t device::get_info<info::device::max_work_group_size>() const {
  return host_runtime::runtime_settings().max_work_group_size;
}

template <>
std::vector<size_t> device::get_info<info::device::sub_group_sizes>() const {
  // check_launch_supported accepts these same sizes for kernels that are not ESIMD, from its own
  // list, so a size added or removed here must change there too.
  return {8, 16, 32};
}

template <>
size_t device::get_info<info::device::local_mem_size>() const {
  return host_runtime::runtime_settings().local_memory_bytes;
}

}  // namespace sycl
