/*
 * Maps and unmaps the stacks that work-item fibers run on, and keeps their total within a limit
 * drawn from the system's mapping count. A stack is first counted against the limit, then mapped,
 * then guarded; a failure at either later step undoes the earlier ones before it throws. The
 * object owns its mapping, and moving it hands over that ownership without touching the shared
 * count. Failures also raise a shortage counter, which launch execution compares before and after
 * a run to decide whether idle workers should drop their stacks.
 */
#include "fiber_stack.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <sycl/exception.hpp>
#include <sycl/ext/host/allocation_failures.hpp>
#include <sycl/ext/host/fiber_stacks.hpp>

#include "settings.hpp"

namespace sycl {
namespace host_runtime {
namespace {

constexpr size_t mappings_per_stack = 2;

size_t system_mapping_limit() {
  size_t limit = 65530;  // the kernel's default
  if (FILE* file = std::fopen("/proc/sys/vm/max_map_count", "r")) {
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) == 1 && value > 0) limit = static_cast<size_t>(value);
    std::fclose(file);
  }
  return limit;
}

// A quarter of the mappings (at least 4096) stays for the rest of the process: a process with torch
// loaded holds about 2000.
size_t default_stack_limit() {
  // Worked out once per process, so a later change to the system setting is not seen. With 65530
  // mappings, 16382 are kept and (65530 - 16382) / 2 gives 24574 stacks; a system with 4096 or
  // fewer still gets one.
  static const size_t limit = [] {
    const size_t mappings = system_mapping_limit();
    const size_t kept = mappings / 4 > 4096 ? mappings / 4 : 4096;
    return mappings > kept ? (mappings - kept) / mappings_per_stack : 1;
  }();
  return limit;
}

// Zero means no override, and the default limit applies.
std::atomic<size_t> limit_override{0};
std::atomic<size_t> stacks_in_use{0};
std::atomic<uint64_t> shortages{0};

[[noreturn]] void throw_shortage(const std::string& reason, const char* remedy) {
  // Counted before the throw, so whoever catches the exception already sees the new total.
  shortages.fetch_add(1);
  const settings& config = runtime_settings();
  throw sycl::exception(
      errc::memory_allocation,
      "Cannot map a work-item fiber stack: " + reason + ". The " +
          std::to_string(config.thread_count) + " worker threads (XPU_HOST_THREADS) hold " +
          std::to_string(stacks_in_use.load()) + " stacks of " +
          std::to_string(config.fiber_stack_bytes / 1024) +
          " KiB (XPU_HOST_STACK_KB), one per work-item of the work-groups they run by work-item; run with " +
          remedy + ".");
}

// Takes one stack from the limit, or throws.
void acquire_stack() {
  const size_t limit = fiber_stack_limit();
  size_t used = stacks_in_use.load(std::memory_order_relaxed);
  // A failed exchange reloads the count into used, and the limit is tested again before the next
  // try, so threads racing for the last stack cannot pass it together.
  do {
    if (used >= limit)
      throw_shortage("the workers hold the most stacks (" + std::to_string(limit) +
                         ") that vm.max_map_count leaves room for",
                     "fewer threads or smaller work-groups");
  } while (!stacks_in_use.compare_exchange_weak(used, used + 1, std::memory_order_relaxed));
}

}  // namespace

size_t fiber_stack_limit() {
  const size_t override = limit_override.load(std::memory_order_relaxed);
  return override != 0 ? override : default_stack_limit();
}

size_t fiber_stacks_in_use() { return stacks_in_use.load(std::memory_order_relaxed); }

uint64_t fiber_stack_shortages() { return shortages.load(std::memory_order_relaxed); }

fiber_stack::fiber_stack(size_t usable_bytes) {
  acquire_stack();
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and adds one for the guard: with 4096-byte pages, 10000 bytes become
  // 12288 usable and 16384 mapped.
  const size_t mapped = (usable_bytes + page - 1) / page * page + page;
  // Pages are committed only when touched; the lowest page traps an overflow.
  void* base = ext::host::allocation_refused()
                   ? (errno = ENOMEM, MAP_FAILED)
                   : mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    // errno is saved first because later library calls may overwrite it.
    const int error = errno;
    // The count is given back by hand, since the destructor does not run for a constructor that
    // throws. Doing it before the message is built also keeps this failed stack out of the number
    // reported.
    stacks_in_use.fetch_sub(1, std::memory_order_relaxed);
    throw_shortage(std::string("the system refused the mapping (") + std::strerror(error) + ")",
                   "fewer threads or smaller stacks");
  }
  if (mprotect(base, page, PROT_NONE) != 0) {
    const int error = errno;
    munmap(base, mapped);
    stacks_in_use.fetch_sub(1, std::memory_order_relaxed);
    throw_shortage(std::string("the system refused its guard page (") + std::strerror(error) + ")",
                   "fewer threads");
  }
  base_ = base;
  mapped_bytes_ = mapped;
  guard_bytes_ = page;
}

void fiber_stack::release() noexcept {
  // A moved-from or already released stack has a null base, so releasing it again changes nothing.
  if (base_ == nullptr) return;
  // A mapping that cannot be removed stays counted.
  if (munmap(base_, mapped_bytes_) == 0) stacks_in_use.fetch_sub(1, std::memory_order_relaxed);
  base_ = nullptr;
}

fiber_stack::~fiber_stack() { release(); }

fiber_stack::fiber_stack(fiber_stack&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_bytes_(std::exchange(other.mapped_bytes_, 0)),
      guard_bytes_(std::exchange(other.guard_bytes_, 0)) {}

fiber_stack& fiber_stack::operator=(fiber_stack&& other) noexcept {
  if (this != &other) {
    // The stack held so far must be unmapped before its base is overwritten, or its mapping and
    // its place in the count would be lost.
    release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    guard_bytes_ = std::exchange(other.guard_bytes_, 0);
  }
  return *this;
}

}  // namespace host_runtime

namespace ext {
namespace host {
// A limit below the number in use unmaps nothing; it refuses new stacks until enough have been
// released. Zero brings back the default.
void set_fiber_stack_limit(size_t stacks) {
  host_runtime::limit_override.store(stacks, std::memory_order_relaxed);
}
size_t fiber_stack_limit() { return host_runtime::fiber_stack_limit(); }
size_t fiber_stacks_in_use() { return host_runtime::fiber_stacks_in_use(); }
}  // namespace host
}  // namespace ext
}  // namespace sycl
