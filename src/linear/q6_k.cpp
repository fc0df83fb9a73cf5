// q6_k weights: the launchers of the one-row GEMV and the whole-weight dequantiser (includes/kquant/launch.h)
// with their kernels.

#include "includes/kquant/launch.h"

#define INSTANCE(T) KQUANT_LAUNCHERS(q6_k, T)
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
