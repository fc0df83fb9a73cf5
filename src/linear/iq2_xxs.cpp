// iq2_xxs weights: the launchers of the one-row GEMV and the whole-weight dequantiser (includes/kquant/launch.h)
// with their kernels, and the dequantiser as `dequant` takes it for qtype 21.

#include "includes/kquant/launch.h"

template <typename T>
void qlinear_xpu_dequantize_kernel_iq2_xxs(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size,
                                           c10::Device device) {
  kquant::launch_dequantizer<qtypes::iq2_xxs>(weight, out, state_size, output_size, device);
}

#define INSTANCE(T)                                                                                            \
  KQUANT_LAUNCHERS(iq2_xxs, T)                                                                                 \
  template void qlinear_xpu_dequantize_kernel_iq2_xxs<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
