#include "load_registrations.hpp"

#include "device_guard.hpp"

#include <xpu/xpu.hpp>

#include <c10/util/Exception.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace xpu {
namespace {

// The first failure, kept without allocating: memory may have run out.
char failure_text[512];
bool failed = false;
bool failed_out_of_memory = false;

void record_failure(const char* text, bool out_of_memory) noexcept {
  if (failed) return;
  std::strncpy(failure_text, text, sizeof(failure_text) - 1);
  failed = true;
  failed_out_of_memory = out_of_memory;
}

// Heap the loading thread must find free before it first touches this library's thread-locals: more than their
// block takes.
constexpr size_t thread_block_room_bytes = 64 << 10;

// The library's thread-local block on the loading thread, which the system allocates on first use and whose failure
// ends the process: made before any other initializer of the library runs, where the heap has room for it; otherwise
// the load has failed with memory running out, and nothing that loads after it touches the block.
struct thread_block_made_first {
  thread_block_made_first() noexcept {
    void* room = std::malloc(thread_block_room_bytes);
    if (room == nullptr) {
      record_failure("the host has no memory for the XPU backend's thread-local state", true);
      return;
    }
    std::free(room);
    (void)current_device();
  }
};

__attribute__((init_priority(101))) const thread_block_made_first thread_block;

}  // namespace

bool register_at_load(torch::Library::Kind kind, const char* ns, c10::optional<c10::DispatchKey> key,
                      void (*define)(torch::Library&), const char* file, uint32_t line) noexcept {
  try {
    define(*new torch::Library(kind, ns, key, file, line));
    return true;
  } catch (const std::bad_alloc& refusal) {
    record_failure(refusal.what(), true);
  } catch (const c10::OutOfMemoryError& refusal) {
    record_failure(refusal.what_without_backtrace(), true);
  } catch (const std::exception& error) {
    record_failure(error.what(), false);
  } catch (...) {
    record_failure("an exception that is not a std::exception", false);
  }
  return false;
}

load_failure_record load_failure() noexcept { return {failed ? failure_text : nullptr, failed_out_of_memory}; }

const char* backend_load_failure() noexcept { return load_failure().text; }

}  // namespace xpu
