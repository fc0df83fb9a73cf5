// The checks a launch passes before it runs, callable on their own.
#pragma once

#include <array>
#include <cstddef>

#include <sycl/ext/host/launch_info.hpp>

namespace sycl {
class device;

namespace ext {
namespace host {

// Refuses ranges whose ids would not fit a signed 32-bit integer: each extent, the product
// of the first two and of all three, for the global and the local range, the offset, and
// global range plus offset (errc::nd_range).
void check_range_limits(int dimensions, const std::array<size_t, 3>& global_range,
                        const std::array<size_t, 3>& local_range,
                        const std::array<size_t, 3>& offset);

// Refuses launches the device cannot run: a local range with a zero extent, a global range
// that is not a multiple of the local range, a work-group above the maximum size
// (errc::nd_range); a sub-group size the device lacks (errc::kernel_not_supported); local
// memory above the device's (errc::memory_allocation).
void check_launch_supported(const launch_info& launch, const device& target);

// The sub-group size a launch runs with: the required one, 1 for ESIMD kernels, otherwise
// 16 when it divides the work-group size, else the smallest device size that does, else 16.
uint32_t effective_sub_group_size(const launch_info& launch);

}  // namespace host
}  // namespace ext
}  // namespace sycl
