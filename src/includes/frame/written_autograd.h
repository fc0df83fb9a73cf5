#pragma once

// Autograd and a call's writes. The kernels have no derivative: a call records no graph and no tangent for what
// it makes (no_autograd), and a tensor it writes that autograd tracks is refused before anything is written, as
// PyTorch refuses a tensor that requires grad as an out= operator's output, or a dual one as an output of an
// operator without a forward derivative: written, its gradient would pass through the call as if unwritten, and its
// tangent would stay the one it had. Built with the module.

#include <cstddef>

#include <ATen/ATen.h>
#include <c10/core/AutogradState.h>

namespace bindings {

// The thread's autograd modes, PyTorch's thread-local, whose address is found once a thread (as
// thread_dispatch_keys, bindings.h).
inline c10::AutogradState& thread_autograd_state() {
  static thread_local c10::AutogradState* state __attribute__((tls_model("initial-exec"))) = nullptr;
  if (__builtin_expect(state == nullptr, 0)) state = &c10::AutogradState::get_tls_state();
  return *state;
}

// The entry runs with grad mode and forward grad mode off: the torch operators some routes call (at::linear over
// an expanded weight, views of the caches) record neither a graph nor a tangent, so that no result requires grad
// or carries a tangent on any route. What c10::NoGradGuard does for grad mode, for both modes at once.
class no_autograd {
 public:
  no_autograd()
      : state_(thread_autograd_state()), grad_mode_(state_.get_grad_mode()), fw_grad_mode_(state_.get_fw_grad_mode()) {
    state_.set_grad_mode(false);
    state_.set_fw_grad_mode(false);
  }
  ~no_autograd() {
    state_.set_grad_mode(grad_mode_);
    state_.set_fw_grad_mode(fw_grad_mode_);
  }
  no_autograd(const no_autograd&) = delete;
  no_autograd& operator=(const no_autograd&) = delete;

 private:
  c10::AutogradState& state_;
  const bool grad_mode_;
  const bool fw_grad_mode_;
};

// Refuses, by its parameter's name, the first of the `count` tensors `function` writes that requires grad while
// grad mode is on, or that has a forward-mode tangent; read in the caller's modes, before anything is written. Out
// of line: a tensor without autograd metadata, as most are, has neither.
void check_written_untracked(const char* function, const at::Tensor* const* written, const char* const* names,
                             size_t count);

}  // namespace bindings
