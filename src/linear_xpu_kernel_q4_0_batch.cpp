// The few-row q4_0 instances of GPU kinds 1 to 5: the by-batch launcher (2 to 7 rows) and the batch
// launcher (8 to 20 rows), both on the two-by-two tile kernel with sub-group 16.

#include "includes/q4_kernels.h"

#define INSTANCE(T)                                                                                               \
  template void qlinear_xpu_kernel_q4_0_2x16_by_batch<T, 16, 32>(const T*, const uint8_t*, T*, int64_t, uint64_t, \
                                                                 uint64_t, c10::Device);                          \
  template void qlinear_xpu_kernel_q4_0_2x16_batch<T, 16, 32>(const T*, const uint8_t*, T*, int64_t, uint64_t,    \
                                                              uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
