// The fp4 linear kernels: the 2x16 GEMV in both sub-group builds and the few-row kernel in the
// sub-group-16 build (GPU kinds 1 to 5).

#include "includes/fp_kernels.h"

#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_fp4_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_fp4_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_fp4_2x16_batch<T, 16, 32>(                                           \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
