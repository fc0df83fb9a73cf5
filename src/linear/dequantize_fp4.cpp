// The fp4 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEQUANTIZE_INSTANCES_fp4(DEQUANTIZE_INSTANCE)
