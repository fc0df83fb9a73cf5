// The q4_1 members of the linear-path dequantiser frame.

#include "includes/dequantize/linear_path.h"

DEQUANTIZE_INSTANCES_q4_1(DEQUANTIZE_INSTANCE)
