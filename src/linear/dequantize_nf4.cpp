// The nf4 linear-path dequantisers: 1x4 with sub-group 32 for GPU kind 0, 1x2 with sub-group 16 for the others.

#include "includes/fp_kernels.h"

#define INSTANCE(T)                                                                                          \
  template void qlinear_xpu_dequantize_kernel_nf4_1x4<T, 32>(const uint8_t*, T*, uint64_t, uint64_t,         \
                                                             c10::Device);                                  \
  template void qlinear_xpu_dequantize_kernel_nf4_1x2<T, 16>(const uint8_t*, T*, uint64_t, uint64_t,         \
                                                             c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
