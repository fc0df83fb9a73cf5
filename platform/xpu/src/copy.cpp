// Copies between CPU and XPU and between XPU devices, with element-type conversion: the CPU copy
// kernel runs on aliases of the XPU memory, so conversions round exactly as on CPU.

#include "aten_kernels.hpp"
#include "cpu_alias.hpp"
#include "devices.hpp"
#include "load_registrations.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <torch/library.h>

namespace xpu {
namespace {

// Kernels finish when submitted; waiting keeps copies ordered after queued work all the same.
void wait_for_device_of(const at::Tensor& tensor) {
  if (tensor.is_xpu()) device_queue(tensor.device().index()).wait();
}

at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool non_blocking) {
  TORCH_CHECK(self.is_xpu() || self.is_cpu(), "copy from ", self.device(), " to XPU is not supported");
  TORCH_CHECK(dst.is_xpu() || dst.is_cpu(), "copy from XPU to ", dst.device(), " is not supported");
  wait_for_device_of(self);
  wait_for_device_of(dst);
  cpu_alias_set aliases;
  const at::Tensor source = aliases.alias(self);
  at::Tensor destination = aliases.alias(dst);
  {
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    destination.copy_(source, non_blocking);
  }
  return dst;
}

at::Tensor copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  dst.resize_(self.sizes());
  return copy_from(self, dst, /*non_blocking=*/false);
}

}  // namespace

void register_copies(torch::Library& m) {
  m.impl("_copy_from", &copy_from);
  m.impl("_copy_from_and_resize", &copy_from_and_resize);
}

}  // namespace xpu

// The copies take conjugated and negated views as they are (the CPU aliases carry both bits, and the CPU
// copy resolves them): the default handling of those bits would resolve them by a clone, which copies through
// _copy_from again, without end.
XPU_LIBRARY_IMPL(aten, Conjugate, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}

XPU_LIBRARY_IMPL(aten, Negative, m) {
  m.impl("_copy_from", torch::CppFunction::makeFallthrough());
  m.impl("_copy_from_and_resize", torch::CppFunction::makeFallthrough());
}
