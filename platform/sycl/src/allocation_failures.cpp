/*
 * Makes one chosen allocation attempt report failure: a caller arms a count, and the query that
 * brings it to the armed number answers true.
 */
#include <sycl/ext/host/allocation_failures.hpp>

#include <atomic>

namespace sycl {
namespace ext {
namespace host {
namespace {

std::atomic<bool> armed{false};
std::atomic<uint64_t> counted{0};
std::atomic<uint64_t> refused_at{0};

}  // namespace

// Passing zero leaves the counter disarmed, and then queries are not counted.
void refuse_allocation(uint64_t n) {
  armed.store(false, std::memory_order_relaxed);
  counted.store(0, std::memory_order_relaxed);
  refused_at.store(n, std::memory_order_relaxed);
  armed.store(n != 0, std::memory_order_release);
}

uint64_t allocations_counted() { return counted.load(std::memory_order_relaxed); }

bool allocation_refused() {
  if (!armed.load(std::memory_order_relaxed)) return false;
  // With n = 3, the queries reach 1, 2 and 3, and the third returns true.
  return counted.fetch_add(1, std::memory_order_relaxed) + 1 == refused_at.load(std::memory_order_relaxed);
}

}  // namespace host
}  // namespace ext
}  // namespace sycl
