// The q8_0 linear kernels: the 2x8 GEMV (both sub-group builds), the small-batch kernel (sub-group 16,
// every GPU kind) and the tile dequantiser (sub-group 16, GPU kind 1).

#include "includes/q8_kernels.h"

#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_q8_0_2x8<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_q8_0_2x8<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template void qlinear_xpu_kernel_q8_0_2x8_batch<T, 16, 32>(const T*, const uint8_t*, T*, int64_t, uint64_t,    \
                                                             uint64_t, c10::Device);                           \
  template command_group qlinear_xpu_tile_dequantize_kernel_q8_0_1x1<T, 16>(                                     \
      sycl::nd_range<1>, uint64_t, int64_t, const float*, const int8_t*, T*, int64_t, int64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
