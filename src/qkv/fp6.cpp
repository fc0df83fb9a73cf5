// The fused QKV instances of fp6 weights.

#include "includes/fused/qkv_kernels.h"

namespace qkv_projection {

QKV_INSTANCES_fp6(QKV_INSTANCE)

}  // namespace qkv_projection
