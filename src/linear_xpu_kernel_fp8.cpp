// The fp8 linear kernels: for fp8_e4m3 the 2x8 GEMV and the whole-weight dequantisers (1x2 with sub-group
// 32 for GPU kind 0, 1x1 with sub-group 16 for the others); for fp8_e5m2 the 2x8 GEMV, the small-batch
// kernel (both sub-group builds) and the tile dequantiser (sub-group 16, GPU kind 1).

#include "includes/formats_fp8.h"
#include "includes/q8_kernels.h"
#include "linear_xpu_kernel_dequantize.h"

#define INSTANCE(T)                                                                                               \
  template command_group qlinear_xpu_kernel_fp8_e4m3_2x8<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, \
                                                                    int64_t, uint16_t, const T*, T*, uint64_t);  \
  template command_group qlinear_xpu_kernel_fp8_e4m3_2x8<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, \
                                                                    int64_t, uint16_t, const T*, T*, uint64_t);  \
  template command_group qlinear_xpu_kernel_fp8_e5m2_2x8<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, \
                                                                    int64_t, const T*, T*, uint64_t);            \
  template command_group qlinear_xpu_kernel_fp8_e5m2_2x8<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, \
                                                                    int64_t, const T*, T*, uint64_t);            \
  template command_group qlinear_xpu_kernel_fp8_e5m2_2x8_batch<T, 32, 64>(                                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);                    \
  template command_group qlinear_xpu_kernel_fp8_e5m2_2x8_batch<T, 16, 32>(                                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);                    \
  template command_group qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1<T, 16>(                                  \
      sycl::nd_range<1>, uint64_t, int64_t, const uint8_t*, T*, int64_t, int64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

// Whole fp8_e4m3 weights expand on the linear-path dequantiser frame: one row per work-group, two values
// per work-item step (1x2) or one (1x1); both wait for their kernel.
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2, formats::fp8_e4m3, 2, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1, formats::fp8_e4m3, 1, /*waits=*/true)
