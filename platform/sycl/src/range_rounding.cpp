#include <sycl/ext/host/range_rounding.hpp>

#include <cstdint>
#include <cstdio>

#include "settings.hpp"

namespace sycl {
namespace ext {
namespace host {

size_t launched_first_extent(size_t requested) {
  constexpr size_t minimum_range = 1024, minimum_factor = 16, preferred_factor = 32;
  const host_runtime::settings& settings = host_runtime::runtime_settings();
  // Extents too large to round are left to the range check, which refuses them.
  if (!settings.range_rounding || requested < minimum_range || requested % minimum_factor == 0 ||
      requested > SIZE_MAX - preferred_factor)
    return requested;
  const size_t launched = (requested + preferred_factor - 1) / preferred_factor * preferred_factor;
  if (settings.range_rounding_trace) {
    std::printf("parallel_for range adjusted from %zu to %zu\n", requested, launched);
    std::fflush(stdout);
  }
  return launched;
}

}  // namespace host
}  // namespace ext
}  // namespace sycl
