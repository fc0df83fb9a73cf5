// The q8_0 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q8_0_1x2, formats::q8_0, 2, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q8_0_1x1, formats::q8_0, 1, /*waits=*/true)
