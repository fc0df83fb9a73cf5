// The fp4 whole-weight dequantiser's instances.

#include "includes/dequantize/whole_weight.h"

WHOLE_WEIGHT_DEQUANTIZERS_fp4(WHOLE_WEIGHT_INSTANCE)
