// The fp8_e4m3 members of the linear-path dequantiser frame.

#include "includes/dequantize/linear_path.h"

DEQUANTIZE_INSTANCES_fp8_e4m3(DEQUANTIZE_INSTANCE)
