// The fp6 linear kernel: the 2x16 GEMV, two rows per work-group, in both sub-group builds.

#include "includes/fp_kernels.h"

// Emits object code for the fp6 GEMV template in two builds per element type, so that callers in
// other translation units can link against it. The const c10::Half pointer keeps its type whatever
// T is.
#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_fp6_2x16<T, 32, 64, 2>(sycl::nd_range<1>, uint64_t, const uint8_t*,  \
                                                                   const uint8_t*, const T*, const c10::Half*,   \
                                                                   int64_t, uint64_t, T*);                      \
  template command_group qlinear_xpu_kernel_fp6_2x16<T, 16, 32, 2>(sycl::nd_range<1>, uint64_t, const uint8_t*,  \
                                                                   const uint8_t*, const T*, const c10::Half*,   \
                                                                   int64_t, uint64_t, T*);
// INSTANCE already ends in a semicolon, so none follows here.
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
