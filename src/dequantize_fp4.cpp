// The fp4 whole-weight dequantiser's instances.

#include "includes/dequantize.h"

WHOLE_WEIGHT_DEQUANTIZERS_fp4(WHOLE_WEIGHT_INSTANCE)
