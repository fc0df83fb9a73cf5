// The fused MLP instances of q4_0 weights.

#include "includes/fused/mlp_kernels.h"

namespace fused_mlp {

MLP_INSTANCES_q4_0(MLP_INSTANCE)

}  // namespace fused_mlp
