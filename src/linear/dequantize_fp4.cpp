// The fp4 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp4_1x4, formats::fp4, 4, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_fp4_1x2, formats::fp4, 2, /*waits=*/true)
