// XPU kernels for operators whose composite does on XPU tensors what it does not do on CPU tensors.
// nanmean's out= form calls a device's kernel directly, past the dispatcher, so that on XPU tensors it
// finds none: here the same steps run on the XPU tensors through the dispatcher, and only the CPU's
// kernel proper runs on the XPU memory (host memory) through its reduction iterator. XPU tensors take these
// steps at the autograd key, where CPU tensors take the composite, so each step records on XPU tensors what
// it records on CPU tensors (the history and tangent of the out tensor, its versions, and the refusals of
// autograd before anything is written) and reaches dispatch modes as it does on CPU tensors. At the autograd
// key its tensors may carry the Python key (a wrapper subclass, a fake tensor) or have no memory of its own (a
// zero tensor): the CPU's kernel, which reads and writes memory, runs on none of them, and the sum goes through
// the dispatcher instead. The structured composites of mse_loss and smooth_l1_loss make their result, resize
// it to a scalar where they reduce, and hand it to their out= form, which resizes it back with a warning the
// CPU does not give: here the result starts empty, as the CPU kernel's does.

#include "aten_kernels.hpp"
#include "load_registrations.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/native/ReduceOps.h>
#include <ATen/native/ReduceOpsUtils.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/isnan_native.h>
#include <ATen/ops/mse_loss.h>
#include <ATen/ops/nansum.h>
#include <ATen/ops/result_type.h>
#include <ATen/ops/smooth_l1_loss.h>
#include <torch/library.h>

namespace xpu {
namespace {

// Whether a kernel may read and write the tensor's memory: it carries no Python key, and it has memory of its
// own unless it has no elements.
bool has_own_memory(const at::TensorBase& tensor) {
  return !tensor.key_set().has(c10::DispatchKey::Python) &&
         (tensor.numel() == 0 || (tensor.has_storage() && tensor.storage().data() != nullptr));
}

bool operands_have_own_memory(const at::TensorIterator& iter) {
  for (int arg = 0; arg < iter.ntensors(); ++arg) {
    if (!has_own_memory(iter.tensor_base(arg))) return false;
  }
  return true;
}

// nansum's out= form, as the CPU's composite calls it: the reduction iterator over the XPU tensors (its
// resizing and viewing of result go through the dispatcher) and the CPU's kernel, which zeroes the viewed
// result through the dispatcher before it sums. Where an operand may not be read so, the same zeroing, then
// the sum through the dispatcher below autograd: as with the kernel, autograd records the zeroing alone.
// nanmean refuses the integral and complex inputs beforehand.
at::Tensor& nansum_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                       c10::optional<c10::ScalarType> dtype, at::Tensor& result) {
  TORCH_CHECK(result.defined(), "Cannot create a new tensor inside a reduction op. You likely tried to call an ",
              "operator with an out argument but the out argument was an undefined tensor.");
  at::TensorIterator iter = at::native::make_reduction("nansum", result, self, dim, keepdim,
                                                       dtype.value_or(result.scalar_type()));
  if (iter.numel() == 0) {
    result.zero_();
  } else if (operands_have_own_memory(iter)) {
    at::native::nansum_stub(c10::DeviceType::CPU, iter);
  } else {
    at::Tensor viewed_result = iter.output();
    viewed_result.fill_(0.0);
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    at::nansum_out(viewed_result, iter.input(), dim, /*keepdim=*/true, dtype);
  }
  return result;
}

// nanmean's out= form: the sum of the elements that are not NaN over their count, into result.
at::Tensor& nanmean_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                        c10::optional<c10::ScalarType> dtype, at::Tensor& result) {
  TORCH_CHECK(self.is_floating_point(), "nanmean(): expected input to have floating point dtype but got ",
              self.scalar_type());
  const at::Tensor count = at::native::isnan(self).logical_not_().sum(dim, keepdim);
  return nansum_out(self, dim, keepdim, dtype, result).div_(count);
}

// An empty result of the loss's element type, for its out= form to shape.
at::Tensor empty_loss(const at::Tensor& self, const at::Tensor& target) {
  return at::empty({0}, self.options().dtype(at::result_type(self, target)));
}

at::Tensor mse_loss(const at::Tensor& self, const at::Tensor& target, int64_t reduction) {
  at::Tensor result = empty_loss(self, target);
  return at::mse_loss_out(result, self, target, reduction);
}

at::Tensor smooth_l1_loss(const at::Tensor& self, const at::Tensor& target, int64_t reduction, double beta) {
  at::Tensor result = empty_loss(self, target);
  return at::smooth_l1_loss_out(result, self, target, reduction, beta);
}

}  // namespace

void register_device_composites(torch::Library& m) {
  m.impl("nanmean.out", &nanmean_out);
  m.impl("mse_loss", &mse_loss);
  m.impl("smooth_l1_loss", &smooth_l1_loss);
}

}  // namespace xpu

// Autograd takes these steps for XPU tensors where it takes the composite for CPU tensors, above the Python
// key, so that dispatch modes and tensor subclasses see each step and autograd records it.
XPU_LIBRARY_IMPL(aten, AutogradXPU, m) { m.impl("nanmean.out", &xpu::nanmean_out); }
