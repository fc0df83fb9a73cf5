// The q4_1 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q4_1_1x4, formats::q4_1, 4, /*waits=*/true)
DEFINE_DEQUANTIZE_LAUNCHER(qlinear_xpu_dequantize_kernel_q4_1_1x2, formats::q4_1, 2, /*waits=*/true)
