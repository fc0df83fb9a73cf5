// The NormalFloat linear kernels: the nf4 GEMV, few-row kernel and dequantisers (1x4 with sub-group 32
// for GPU kind 0, 1x2 with sub-group 16 for the others), and the nf3 GEMV and dequantiser, in both
// sub-group builds.

#include "includes/fp_kernels.h"

// Emits object code for the nf4 and nf3 kernel templates, once per listed combination of element
// type and sizes; the template bodies must be visible through the included header. Two calling
// styles are mixed: most entries take an nd_range and return a command_group for the caller to
// submit, while the two nf4 dequantisers take a c10::Device and return nothing. The nf3
// dequantiser belongs to the first style, so the two formats' dequantisers cannot be called alike.
// In the GEMV and few-row entries the last template argument is twice the one before it, 64 with
// 32 and 32 with 16.
#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_nf4_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_nf4_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_nf4_2x16_batch<T, 32, 64>(                                           \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);                   \
  template command_group qlinear_xpu_kernel_nf4_2x16_batch<T, 16, 32>(                                           \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);                   \
  template void qlinear_xpu_dequantize_kernel_nf4_1x4<T, 32>(const uint8_t*, T*, uint64_t, uint64_t,             \
                                                             c10::Device);                                      \
  template void qlinear_xpu_dequantize_kernel_nf4_1x2<T, 16>(const uint8_t*, T*, uint64_t, uint64_t,             \
                                                             c10::Device);                                      \
  template command_group qlinear_xpu_kernel_nf3_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_kernel_nf3_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*,     \
                                                                int64_t, const T*, T*, uint64_t);               \
  template command_group qlinear_xpu_dequantize_kernel_nf3_new<T, 32>(sycl::nd_range<1>, int64_t,                \
                                                                      const uint8_t*, int64_t, T*);             \
  template command_group qlinear_xpu_dequantize_kernel_nf3_new<T, 16>(sycl::nd_range<1>, int64_t,                \
                                                                      const uint8_t*, int64_t, T*);
// Expands the list once per element type. A combination left out of INSTANCE gets no code from
// here, and a caller relying on it would fail at link time, not at compile time.
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
