// The host XPU devices: identical, numbered from 0, described by the environment.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sycl {

namespace info {
namespace device {
struct name {
  using return_type = std::string;
};
struct max_work_group_size {
  using return_type = size_t;
};
struct sub_group_sizes {
  using return_type = std::vector<size_t>;
};
struct local_mem_size {
  using return_type = size_t;
};
}  // namespace device
}  // namespace info

class device {
 public:
  static std::vector<device> get_devices();

  template <class Descriptor>
  typename Descriptor::return_type get_info() const;

  friend bool operator==(const device& a, const device& b) { return a.index_ == b.index_; }
  friend bool operator!=(const device& a, const device& b) { return !(a == b); }

  // Host extension: the device's place in get_devices().
  int ext_host_index() const { return index_; }

 private:
  explicit device(int index) : index_(index) {}
  int index_;
};

template <>
std::string device::get_info<info::device::name>() const;
template <>
size_t device::get_info<info::device::max_work_group_size>() const;
template <>
std::vector<size_t> device::get_info<info::device::sub_group_sizes>() const;
template <>
size_t device::get_info<info::device::local_mem_size>() const;

}  // namespace sycl
