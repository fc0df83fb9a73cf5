// Operators whose subsystems are not built yet: each keeps its real signature and raises until its
// subsystem replaces it.

#include <c10/util/Exception.h>

#include "entries.h"

namespace {

// Each operator here passes its own name to one helper, which throws through TORCH_CHECK, so a
// call fails with no tensor's data read or written. Because the helper is [[noreturn]], the
// operators that return a tensor need no return statement.
[[noreturn]] void not_built(const char* operator_name) {
  // The condition is constant, so the check fails on every call, with a message such as "sdp is
  // not built yet".
  TORCH_CHECK(false, operator_name, " is not built yet");
}

}  // namespace

void quantize_key_value(at::Tensor, at::Tensor, at::Tensor, at::Tensor) { not_built("quantize_key_value"); }
void dequantize_key_value(at::Tensor, at::Tensor, at::Tensor, at::Tensor) { not_built("dequantize_key_value"); }

at::Tensor query_key_fp8_matmul(const at::Tensor&, const at::Tensor&) { not_built("query_key_fp8_matmul"); }
at::Tensor attn_value_fp8_matmul(const at::Tensor&, const at::Tensor&) { not_built("attn_value_fp8_matmul"); }

at::Tensor sdp(at::Tensor, at::Tensor, at::Tensor, const c10::optional<at::Tensor>&) { not_built("sdp"); }

at::Tensor sdp_fp8(const at::Tensor&, const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&) {
  not_built("sdp_fp8");
}

at::Tensor sdp_causal(at::Tensor, at::Tensor, at::Tensor) { not_built("sdp_causal"); }
at::Tensor sdp_fp8_causal(at::Tensor, at::Tensor, at::Tensor) { not_built("sdp_fp8_causal"); }
