// The q4_0 tile dequantisers of the tiled path: four values per work-item with sub-group 32 (GPU kind 0),
// two values with sub-group 16 (GPU kinds 1 to 5).

#include "includes/q4_kernels.h"

#define INSTANCE(T)                                                                                                  \
  template void qlinear_xpu_tile_dequantize_kernel_q4_0_1x4<T, 32>(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, \
                                                                   uint64_t, c10::Device);                           \
  template void qlinear_xpu_tile_dequantize_kernel_q4_0_1x2<T, 16>(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, \
                                                                   uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
