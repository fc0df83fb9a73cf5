// queue: in-order; submit runs the command group and its kernel to completion on the calling
// thread (work-groups spread over the runtime's worker pool) before it returns.
#pragma once

#include <utility>

#include <sycl/code_location.hpp>
#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/handler.hpp>

namespace sycl {

class queue {
 public:
  explicit queue(const device& target) : device_(target) {}

  device get_device() const { return device_; }

  template <class CommandGroup>
  event submit(CommandGroup&& command_group,
               const code_location& where = code_location::current()) {
    handler cgh(device_, where);
    std::forward<CommandGroup>(command_group)(cgh);
    return run_command_group(cgh, nullptr);
  }

  // submit under `name`, the name a layer above gives the launch (its record), which the XPU_HOST_STATS line
  // shows before the code location; read during the submission only.
  template <class CommandGroup>
  event ext_host_submit(CommandGroup&& command_group, const char* name, const code_location& where) {
    handler cgh(device_, where);
    std::forward<CommandGroup>(command_group)(cgh);
    return run_command_group(cgh, name);
  }

  // Every submission has completed when it returns, so there is nothing to wait for.
  void wait() {}

 private:
  event run_command_group(handler& cgh, const char* name);

  device device_;
};

}  // namespace sycl
