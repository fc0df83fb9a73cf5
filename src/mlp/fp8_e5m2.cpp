// The fused MLP instances of fp8_e5m2 weights.

#include "includes/fused/mlp_kernels.h"

namespace fused_mlp {

MLP_INSTANCES_fp8_e5m2(MLP_INSTANCE)

}  // namespace fused_mlp
