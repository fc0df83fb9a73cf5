#pragma once

#include <cstdint>
#include <functional>

#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

// Queue of the current stream of `device`: device-guard registry, getStream, xpu::get_queue_from_stream.
sycl::queue& current_queue(c10::Device device);

// The shared launch path of inline launchers: submit `cgf` to the device's current queue with `where` under
// `record_name` (the XPU_HOST_STATS line shows both), wait for the event when `wait` is true, then
// xpu::profiler_record(record_name, event). A null `record_name` leaves the launch unrecorded (the bmm launch
// is not recorded).
void launch_kernel(const std::function<void(sycl::handler&)>& cgf, c10::Device device, const char* record_name,
                   const sycl::code_location& where, bool wait = false);

// launch_kernel of one explicit-SIMD kernel (each work-item one SIMD thread) over `range`.
template <class Kernel>
void launch_esimd_kernel(const Kernel& kernel, const sycl::nd_range<1>& range, c10::Device device,
                         const char* record_name, const sycl::code_location& where) {
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range,
                             sycl::ext::common::experimental::properties{sycl::ext::common::esimd::esimd_kernel},
                             kernel);
      },
      device, record_name, where);
}

// The kernel property list that requires sub-groups of SG work-items.
template <int SG>
inline auto required_sub_group_size() {
  return sycl::ext::common::experimental::properties{sycl::ext::common::experimental::sub_group_size<SG>};
}

// submit_kernel: the same steps with its own fixed code location (file "utils", function "submit_kernel"),
// never waits; `name` tells its launches apart (the XPU_HOST_STATS line "sdp (submit_kernel, utils:12)").
void submit_kernel(std::function<void(sycl::handler&)> cgf, c10::Device device, const char* name);

// Raises c10::Error "<value> must be a multiple of <multiple>" (decimal values) from a source location whose
// function is `kernel` and whose file is `file`.
void check_multiple(int64_t value, int64_t multiple, const char* kernel, const char* file = "linear_xpu_kernel");

// The row kernels step through k in units of `sub_block_height` and assume that every weight row starts on a
// 64-element block boundary, so k must be a multiple of both (checked in that order).
inline void check_row_kernel(uint64_t k, int64_t sub_block_height, const char* kernel,
                             const char* file = "linear_xpu_kernel") {
  check_multiple(static_cast<int64_t>(k), sub_block_height, kernel, file);
  check_multiple(static_cast<int64_t>(k), 64, kernel, file);
}
