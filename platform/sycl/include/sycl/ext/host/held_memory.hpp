// Memory that a layer above the runtime holds for reuse (an allocator's freed blocks), asked back where the system
// refuses the runtime memory of its own: a launch whose team stacks, fiber stacks or worker buffers the system
// refuses, before any of its work-groups has run, calls the registered function, and where that gave memory back
// the launch is made once more. The layer that holds the memory registers the function, so the runtime depends
// on no layer above it.
#pragma once

namespace sycl {
namespace ext {
namespace host {

// Gives the memory held for reuse back to the system; returns whether it gave any. It neither throws nor
// allocates: memory has run out where it is called.
using held_memory_release = bool (*)() noexcept;

// Registers `release` (nullptr: none, as at the start).
void set_held_memory_release(held_memory_release release);

}  // namespace host
}  // namespace ext
}  // namespace sycl
