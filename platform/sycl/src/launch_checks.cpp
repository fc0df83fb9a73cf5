/*
 * Decides whether a launch may run, and which sub-group size it runs with, before any work-item
 * starts. One check holds ranges and offsets to what a 32-bit signed int can carry; another
 * compares the launch with the device's limits and the shape rules for work-groups. Both report a
 * refusal by throwing, with an error code that tells the kind of problem. The queue runs the
 * device check before it derives the sub-group size and group count, as those rely on local ranges
 * that are not zero and divide the global range.
 */
#include <sycl/ext/host/launch_checks.hpp>

#include <string>

#include <sycl/device.hpp>
#include <sycl/exception.hpp>

namespace sycl {
namespace ext {
namespace host {
namespace {

constexpr size_t int_limit = 2147483647;

const char* const range_limit_message =
    "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
    "disable range check.";
const char* const offset_limit_message =
    "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
    "disable offset check.";

// Each extent, then the product of the first two, then of all three. The extents are checked
// first, so the products cannot overflow.
bool fits_int(int dimensions, const std::array<size_t, 3>& extents) {
  for (int i = 0; i < dimensions; ++i)
    if (extents[i] > int_limit) return false;
  // Extents can pass singly and fail here: 65536 by 65536 is 2^32. The triple product is computed
  // only when this one is within the limit, so it stays below 2^62 and fits in 64 bits.
  if (dimensions >= 2 && extents[0] * extents[1] > int_limit) return false;
  if (dimensions == 3 && extents[0] * extents[1] * extents[2] > int_limit) return false;
  return true;
}

}  // namespace

void check_range_limits(int dimensions, const std::array<size_t, 3>& global_range,
                        const std::array<size_t, 3>& local_range,
                        const std::array<size_t, 3>& offset) {
  if (!fits_int(dimensions, global_range) || !fits_int(dimensions, local_range))
    throw sycl::exception(errc::nd_range, range_limit_message);
  if (!fits_int(dimensions, offset)) throw sycl::exception(errc::nd_range, offset_limit_message);
  // The largest global id is bound by range plus offset, so two values that fit alone can fail
  // together: a range of 2147483647 with an offset of 1 is refused. Both are already within the
  // limit, so the sum cannot wrap.
  for (int i = 0; i < dimensions; ++i)
    if (global_range[i] + offset[i] > int_limit)
      throw sycl::exception(errc::nd_range, range_limit_message);
}

// ESIMD comes first, then the size the kernel requires, and only then a choice by work-group size.
// A group of 32 gets 16 and one of 24 gets 8, both splitting evenly; a group of 10 fits neither
// and gets 16.
uint32_t effective_sub_group_size(const launch_info& launch) {
  if (launch.esimd) return 1;
  if (launch.required_sub_group_size != 0) return launch.required_sub_group_size;
  size_t work_group_size = 1;
  for (int i = 0; i < launch.dimensions; ++i) work_group_size *= launch.local_range[i];
  if (work_group_size % 16 == 0) return 16;
  if (work_group_size % 8 == 0) return 8;
  return 16;
}

void check_launch_supported(const launch_info& launch, const device& target) {
  size_t work_group_size = 1;
  for (int i = 0; i < launch.dimensions; ++i) {
    // This loop must finish before the next one, whose remainder would otherwise divide by zero.
    if (launch.local_range[i] == 0)
      throw sycl::exception(errc::nd_range,
                            "The local range must not be zero in any dimension.");
    work_group_size *= launch.local_range[i];
  }
  // A global range of 100 with a local range of 16 leaves 4 over and is refused; a global range of
  // zero passes and yields no work-groups.
  for (int i = 0; i < launch.dimensions; ++i)
    if (launch.global_range[i] % launch.local_range[i] != 0)
      throw sycl::exception(
          errc::nd_range,
          "Non-uniform work-groups are not supported: global range " +
              std::to_string(launch.global_range[i]) + " in dimension " + std::to_string(i) +
              " is not a multiple of the local range " + std::to_string(launch.local_range[i]) +
              ".");
  const size_t maximum = target.get_info<info::device::max_work_group_size>();
  if (work_group_size > maximum)
    throw sycl::exception(errc::nd_range, "Work-group size " + std::to_string(work_group_size) +
                                              " exceeds the device's maximum work-group size " +
                                              std::to_string(maximum) + ".");
  const uint32_t sub_group_size = launch.required_sub_group_size;
  // Zero means the kernel requires no particular size, which suits both kinds of kernel.
  const bool supported = launch.esimd
                             ? (sub_group_size == 0 || sub_group_size == 1)
                             : (sub_group_size == 0 || sub_group_size == 8 ||
                                sub_group_size == 16 || sub_group_size == 32);
  if (!supported)
    throw sycl::exception(errc::kernel_not_supported,
                          "Sub-group size " + std::to_string(sub_group_size) +
                              " is not supported by the device" +
                              (launch.esimd ? " for ESIMD kernels (1)." : " (8, 16, 32)."));
  // The figure covers what accessors reserved, which the queue stores in the launch before calling
  // here. reserve_launch_slm later subtracts it from the limit and relies on it not being larger.
  const size_t local_memory = target.get_info<info::device::local_mem_size>();
  if (launch.local_memory_bytes > local_memory)
    throw sycl::exception(errc::memory_allocation,
                          "Local memory of " + std::to_string(launch.local_memory_bytes) +
                              " bytes exceeds the device's local memory of " +
                              std::to_string(local_memory) + " bytes.");
}

}  // namespace host
}  // namespace ext
}  // namespace sycl
