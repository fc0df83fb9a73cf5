// The fp6 whole-weight dequantiser's instances.

#include "includes/dequantize/whole_weight.h"

WHOLE_WEIGHT_DEQUANTIZERS_fp6(WHOLE_WEIGHT_INSTANCE)
