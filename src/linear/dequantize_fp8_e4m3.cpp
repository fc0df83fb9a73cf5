// The fp8_e4m3 members of the linear-path dequantiser frame: one row per work-group, two values per work-item
// step (1x2) or one (1x1); both wait for their kernel.

#include "includes/formats_fp8.h"
#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2, formats::fp8_e4m3, 2, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1, formats::fp8_e4m3, 1, /*waits=*/true)
