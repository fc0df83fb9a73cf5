// The fp8_e5m2 members of the linear-path dequantiser frame.

#include "includes/dequantize/linear_path.h"

DEQUANTIZE_INSTANCES_fp8_e5m2(DEQUANTIZE_INSTANCE)
