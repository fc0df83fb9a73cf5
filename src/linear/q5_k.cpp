// q5_k weights: the launchers of the one-row GEMV and the whole-weight dequantiser (includes/kquant/launch.h),
// their kernels compiled here with this file's scheduling flags (src/CMakeLists.txt).

#include "includes/kquant/launch.h"

#define INSTANCE(T) KQUANT_LAUNCHERS(q5_k, T)
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
