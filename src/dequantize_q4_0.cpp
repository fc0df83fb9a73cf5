// The q4_0 whole-weight dequantiser's instances.

#include "includes/dequantize.h"

WHOLE_WEIGHT_DEQUANTIZERS_q4_0(WHOLE_WEIGHT_INSTANCE)
