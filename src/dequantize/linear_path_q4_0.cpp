// The q4_0 members of the linear-path dequantiser frame.

#include "includes/dequantize/linear_path.h"

DEQUANTIZE_INSTANCES_q4_0(DEQUANTIZE_INSTANCE)
