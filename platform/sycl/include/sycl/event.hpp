// event: what a submission returns. Kernels have run to completion when it is returned.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <sycl/ext/host/launch_info.hpp>

namespace sycl {
class queue;

class event {
 public:
  event() : state_(std::make_shared<state>()) {}

  void wait() { state_->waited.store(true, std::memory_order_relaxed); }

  // Host extension: the launch this event stands for (nullptr when it carries no kernel),
  // and whether wait() was called on it or on a copy of it.
  const ext::host::launch_info* ext_host_launch() const {
    return state_->launch ? &*state_->launch : nullptr;
  }
  bool ext_host_waited() const { return state_->waited.load(std::memory_order_relaxed); }

 private:
  friend class queue;
  struct state {
    std::optional<ext::host::launch_info> launch;
    std::atomic<bool> waited{false};
  };
  explicit event(const ext::host::launch_info& launch) : event() { state_->launch = launch; }

  std::shared_ptr<state> state_;
};

}  // namespace sycl
