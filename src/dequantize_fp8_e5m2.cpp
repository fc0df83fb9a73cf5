// The fp8_e5m2 whole-weight dequantiser's instances.

#include "includes/dequantize.h"

WHOLE_WEIGHT_DEQUANTIZERS_fp8_e5m2(WHOLE_WEIGHT_INSTANCE)
