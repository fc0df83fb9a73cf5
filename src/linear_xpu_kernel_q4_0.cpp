// The one-row q4_0 GEMV instances: two rows per work-group with sub-group 32 (GPU kind 0), eight rows with
// sub-group 16 (GPU kind 5) and two rows with sub-group 16 (GPU kinds 1 to 4).

#include "includes/q4_kernels.h"

#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 32, 64, 2>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);            \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 16, 32, 8>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);            \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 16, 32, 2>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
