// The fused MLP instances of fp6 weights.

#include "includes/fused/mlp_kernels.h"

namespace fused_mlp {

MLP_INSTANCES_fp6(MLP_INSTANCE)

}  // namespace fused_mlp
