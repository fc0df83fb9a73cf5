// Memory that a layer above the runtime holds for reuse (an allocator's freed blocks), asked back where the system
// refuses the runtime memory of its own: a launch whose team stacks, fiber stacks or worker buffers the system
// refuses, before any of its work-groups has run, asks for the memory held, and where any went back since that try
// began (given back by this request or by another thread's) the launch is made again. The layer that holds the
// memory registers the functions, so the runtime depends on no layer above it.
#pragma once

#include <cstdint>

namespace sycl {
namespace ext {
namespace host {

// Neither function throws nor allocates: memory has run out where they are called.
struct held_memory_release {
  // A count that grows each time held memory has gone back to the system: read before each try of a launch.
  uint64_t (*given_back)() noexcept;
  // Gives the memory held back to the system after a try made when given_back() was `since` was refused; returns
  // whether any went back since then, by this call or by another thread's (once those under way have ended).
  bool (*release)(uint64_t since) noexcept;
};

// Registers `release`, which must outlive its use (nullptr: none, as at the start).
void set_held_memory_release(const held_memory_release* release);

// For a layer above that maps memory of its own, as the runtime asks for the memory held: the registered
// release's given_back() (0 without one), read before each try, and its release(since) where the try was refused
// (false without one).
uint64_t held_memory_given_back() noexcept;
bool release_held_memory(uint64_t since) noexcept;

// The calling thread's mark for a layer that retries refusals of its own (a new-handler): the low 32 bits of
// given_back() as it read it at its last refusal. Kept in the runtime's thread-local block, which is static
// already, so that reading it allocates nothing and a layer above takes none of the static TLS room that libraries
// loaded later need; 32 bits, so that the block takes no more of that room than it did without the mark.
uint32_t& thread_refusal_mark() noexcept;

// The calling thread's byte for a layer above that serves the thread's allocations from a device's memory while a
// scope lasts (0: none), kept beside the mark for the same reasons: reading it on every allocation of any thread
// allocates nothing.
uint8_t& thread_device_scope() noexcept;

}  // namespace host
}  // namespace ext
}  // namespace sycl
