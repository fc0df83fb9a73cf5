// The rounding of plain-range launches.
#pragma once

#include <cstddef>

namespace sycl {
namespace ext {
namespace host {

// The first extent a plain range launches with: a requested extent of at least 1024 that is not a
// multiple of 16 is rounded up to a multiple of 32 (the extra work-items do nothing), unless
// XPU_HOST_RANGE_ROUNDING=0; with XPU_HOST_RANGE_ROUNDING_TRACE=1 each rounding writes
// "parallel_for range adjusted from <requested> to <launched>" to standard output.
size_t launched_first_extent(size_t requested);

}  // namespace host
}  // namespace ext
}  // namespace sycl
