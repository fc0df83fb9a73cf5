// The fp8_e4m3 members of the linear-path dequantiser frame.

#include "linear_xpu_kernel_dequantize.h"

DEQUANTIZE_INSTANCES_fp8_e4m3(DEQUANTIZE_INSTANCE)
