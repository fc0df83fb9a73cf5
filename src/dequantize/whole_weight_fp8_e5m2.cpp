// The fp8_e5m2 whole-weight dequantiser's instances.

#include "includes/dequantize/whole_weight.h"

WHOLE_WEIGHT_DEQUANTIZERS_fp8_e5m2(WHOLE_WEIGHT_INSTANCE)
