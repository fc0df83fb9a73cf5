// The nf4 members of the linear-path dequantiser frame.

#include "includes/dequantize/linear_path.h"

DEQUANTIZE_INSTANCES_nf4(DEQUANTIZE_INSTANCE)
