// The fp8_e5m2 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2, formats::fp8_e5m2, 2, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1, formats::fp8_e5m2, 1, /*waits=*/true)
