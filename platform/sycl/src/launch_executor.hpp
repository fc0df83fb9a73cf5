// Runs a checked kernel launch to completion over the worker pool.
#pragma once

#include <sycl/detail/kernel_launch.hpp>

namespace sycl {
namespace host_runtime {

// Throws the first failure of any work-item; the pool stays usable.
void execute(detail::kernel_launch& launch);

}  // namespace host_runtime
}  // namespace sycl
