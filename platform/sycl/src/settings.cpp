#include "settings.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <sycl/exception.hpp>

namespace sycl {
namespace host_runtime {
namespace {

// A decimal setting that must lie within [minimum, maximum] when it is set: any other value, the empty one
// included, stops the runtime from starting, with a message that names the variable and the accepted range.
unsigned long long read_required_number(const char* variable, unsigned long long fallback,
                                        unsigned long long minimum, unsigned long long maximum) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  const bool digits = *text != '\0' && std::strspn(text, "0123456789") == std::strlen(text);
  errno = 0;
  const unsigned long long value = digits ? std::strtoull(text, nullptr, 10) : 0;
  if (!digits || errno != 0 || value < minimum || value > maximum)
    throw sycl::exception(errc::invalid, std::string(variable) + " must be a whole number from " +
                                             std::to_string(minimum) + " to " + std::to_string(maximum) +
                                             ", got \"" + text + "\"");
  return value;
}

// The cores this process may run on (its affinity mask, as taskset sets it), or all the machine's; at most
// the 1024 threads a team may have.
unsigned long long usable_cores() {
  cpu_set_t mask;
  const unsigned long long machine = std::thread::hardware_concurrency();
  const unsigned long long cores =
      sched_getaffinity(0, sizeof(mask), &mask) == 0 && CPU_COUNT(&mask) > 0 ? CPU_COUNT(&mask) : machine;
  return std::clamp(cores, 1ull, 1024ull);
}

settings read_settings() {
  settings result;
  const char* name = std::getenv("XPU_HOST_DEVICE_NAME");
  result.device_name = name != nullptr ? name : "Host XPU (Data Center GPU Max class)";
  result.device_count = static_cast<int>(read_required_number("XPU_HOST_DEVICE_COUNT", 1, 0, 64));
  result.max_work_group_size = read_required_number("XPU_HOST_MAX_WORK_GROUP_SIZE", 1024, 1, 4096);
  result.thread_count = static_cast<unsigned>(read_required_number("XPU_HOST_THREADS", usable_cores(), 1, 1024));
  result.fiber_stack_bytes = read_required_number("XPU_HOST_STACK_KB", 256, 16, 1 << 20) * 1024;
  result.local_memory_bytes = 65536;
  const char* rounding = std::getenv("XPU_HOST_RANGE_ROUNDING");
  result.range_rounding = rounding == nullptr || std::string(rounding) != "0";
  const char* trace = std::getenv("XPU_HOST_RANGE_ROUNDING_TRACE");
  result.range_rounding_trace = trace != nullptr && std::string(trace) == "1";
  const char* loops = std::getenv("XPU_HOST_WORK_GROUP_LOOPS");
  result.work_group_loops = loops == nullptr || std::string(loops) != "0";
  const char* statistics = std::getenv("XPU_HOST_STATS");
  result.statistics = statistics != nullptr && std::string(statistics) == "1";
  return result;
}

}  // namespace

const settings& runtime_settings() {
  static const settings value = read_settings();
  return value;
}

}  // namespace host_runtime
}  // namespace sycl
