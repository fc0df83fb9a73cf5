// The fused MLP instances of fp4 weights.

#include "includes/fused/mlp_kernels.h"

namespace fused_mlp {

MLP_INSTANCES_fp4(MLP_INSTANCE)

}  // namespace fused_mlp
