// The q4_0 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q4_0_1x4, formats::q4_0, 4, /*waits=*/false)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q4_0_1x2, formats::q4_0, 2, /*waits=*/true)
