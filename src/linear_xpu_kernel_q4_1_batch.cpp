// The few-row q4_1 instances (2 to 20 rows): sub-group 32 for GPU kind 0, sub-group 16 for GPU kinds 1 to 5.

#include "includes/q4_kernels.h"

#define INSTANCE(T)                                                                            \
  template command_group qlinear_xpu_kernel_q4_1_2x16_batch<T, 32, 64>(                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*); \
  template command_group qlinear_xpu_kernel_q4_1_2x16_batch<T, 16, 32>(                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
