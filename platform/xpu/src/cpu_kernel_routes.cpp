// Operators with a CPU kernel and also a composite kernel, which XPU would take before the
// fallback: a composite rounds differently from the CPU kernel, so these run the CPU kernel too.

#include "aten_kernels.hpp"
#include "cpu_fallback.hpp"

namespace xpu {

void register_cpu_kernel_routes(torch::Library& m) {
  for (const char* name : {"native_layer_norm", "native_group_norm", "addr", "addr.out", "_stack",
                           "_stack.out", "mish_backward", "silu_backward", "native_channel_shuffle"}) {
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&cpu_fallback>());
  }
}

}  // namespace xpu
