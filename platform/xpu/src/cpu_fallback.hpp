#pragma once
// The CPU fallback: an ATen operator on XPU tensors runs its CPU kernel on the XPU memory itself.

#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>

namespace xpu {

// Runs the CPU kernel of `op` on CPU aliases of the XPU tensors on `stack` and maps its results
// back to XPU: the backend fallback of every operator without an XPU kernel of its own.
void cpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack);

}  // namespace xpu
