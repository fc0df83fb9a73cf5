// Composite kernels that call a device's kernel directly, past the dispatcher, so that on XPU tensors
// they find none: here the same steps run through the dispatcher, and the direct call runs the CPU's
// kernel on aliases of the XPU memory. The XPU kernel is reached through autograd's fallthrough, so each
// step records on XPU tensors what it records on CPU tensors.

#include "aten_kernels.hpp"
#include "cpu_alias.hpp"

#include <ATen/core/Tensor.h>
#include <ATen/ops/isnan.h>
#include <ATen/ops/nansum_native.h>
#include <torch/library.h>

namespace xpu {
namespace {

// nanmean's out= form: the sum of the elements that are not NaN over their count, into result.
at::Tensor& nanmean_out(const at::Tensor& self, at::OptionalIntArrayRef dim, bool keepdim,
                        c10::optional<c10::ScalarType> dtype, at::Tensor& result) {
  TORCH_CHECK(self.is_floating_point() || self.is_complex(),
              "nanmean(): expected input to have floating point or complex dtype but got ", self.scalar_type());
  const at::Tensor count = at::isnan(self).logical_not_().sum(dim, keepdim);
  cpu_alias_set aliases;
  at::Tensor sum = aliases.alias(result);
  aliases.run([&] { at::native::nansum_out(aliases.alias(self), dim, keepdim, dtype, sum); });
  return result.div_(count);
}

}  // namespace

void register_device_composites(torch::Library& m) { m.impl("nanmean.out", &nanmean_out); }

}  // namespace xpu
