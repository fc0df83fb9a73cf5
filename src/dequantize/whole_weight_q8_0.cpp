// The q8_0 whole-weight dequantiser's instances.

#include "includes/dequantize/whole_weight.h"

WHOLE_WEIGHT_DEQUANTIZERS_q8_0(WHOLE_WEIGHT_INSTANCE)
