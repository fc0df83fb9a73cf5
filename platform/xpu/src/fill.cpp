// Filling XPU tensors and reading one element, with the CPU kernels on aliases of XPU memory.

#include "aten_kernels.hpp"
#include "cpu_alias.hpp"
#include "devices.hpp"

#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/_local_scalar_dense.h>
#include <torch/library.h>

namespace xpu {
namespace {

at::Tensor& fill_scalar(at::Tensor& self, const at::Scalar& value) {
  cpu_alias_set aliases;
  const at::AutoDispatchBelowADInplaceOrView below_autograd;
  aliases.alias(self).fill_(value);
  return self;
}

at::Tensor& fill_tensor(at::Tensor& self, const at::Tensor& value) {
  TORCH_CHECK(value.dim() == 0,
              "fill_ only supports 0-dimension value tensor but got tensor with ", value.dim(),
              " dimensions.");
  cpu_alias_set aliases;
  const at::AutoDispatchBelowADInplaceOrView below_autograd;
  aliases.alias(self).fill_(aliases.alias(value));
  return self;
}

at::Tensor& zero(at::Tensor& self) {
  cpu_alias_set aliases;
  const at::AutoDispatchBelowADInplaceOrView below_autograd;
  aliases.alias(self).zero_();
  return self;
}

// Reading an element waits for the device first, as reading device memory does.
at::Scalar local_scalar_dense(const at::Tensor& self) {
  device_queue(self.device().index()).wait();
  cpu_alias_set aliases;
  return at::_local_scalar_dense(aliases.alias(self));
}

}  // namespace

void register_fills(torch::Library& m) {
  m.impl("fill_.Scalar", &fill_scalar);
  m.impl("fill_.Tensor", &fill_tensor);
  m.impl("zero_", &zero);
  m.impl("_local_scalar_dense", &local_scalar_dense);
}

}  // namespace xpu
