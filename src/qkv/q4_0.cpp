// The fused QKV instances of q4_0 weights.

#include "includes/fused/qkv_kernels.h"

namespace qkv_projection {

QKV_INSTANCES_q4_0(QKV_INSTANCE)

}  // namespace qkv_projection
