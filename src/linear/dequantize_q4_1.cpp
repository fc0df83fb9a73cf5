// The q4_1 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEQUANTIZE_INSTANCES_q4_1(DEQUANTIZE_INSTANCE)
