// The context switch between work-item fibers of one thread.
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <boost/version.hpp>

namespace sycl {
namespace host_runtime {

using fiber_context = boost::context::detail::fcontext_t;
using fiber_transfer = boost::context::detail::transfer_t;

#if defined(__x86_64__) && defined(__linux__) && BOOST_VERSION >= 106100
// jump_fcontext on the same frame layout, minus the save and restore of the x87 and SSE
// control words: the fibers of one thread share one floating-point environment, and those
// two instructions pairs cost about half of a switch.
extern "C" fiber_transfer sycl_host_switch_fiber(fiber_context to, void* data)
    __attribute__((visibility("hidden")));
inline fiber_transfer switch_fiber(fiber_context to, void* data) {
  return sycl_host_switch_fiber(to, data);
}
#else
inline fiber_transfer switch_fiber(fiber_context to, void* data) {
  return boost::context::detail::jump_fcontext(to, data);
}
#endif

}  // namespace host_runtime
}  // namespace sycl
