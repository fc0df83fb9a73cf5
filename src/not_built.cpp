// Operators whose subsystems are not built yet: each keeps its real signature and raises until its
// subsystem replaces it.

#include <c10/util/Exception.h>

#include "entries.h"

namespace {

[[noreturn]] void not_built(const char* operator_name) {
  TORCH_CHECK(false, operator_name, " is not built yet");
}

}  // namespace

std::vector<at::Tensor> qlinear_qkv_forward_xpu(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                                const at::Tensor&, const std::vector<at::Tensor>&, const at::Tensor&,
                                                const at::Tensor&, const at::Tensor&, int, int, int64_t, int64_t,
                                                float) {
  not_built("qlinear_qkv_forward_xpu");
}

std::vector<at::Tensor> qlinear_qk_forward_xpu(const at::Tensor&, const at::Tensor&, const at::Tensor&,
                                               const at::Tensor&, const at::Tensor&, int, int64_t, int64_t, float) {
  not_built("qlinear_qk_forward_xpu");
}

at::Tensor mlp_forward_xpu(const at::Tensor&, const at::Tensor&, const at::Tensor&, int64_t, int64_t, int64_t, int,
                           int) {
  not_built("mlp_forward_xpu");
}
