// The fused QKV instances of fp4 weights.

#include "includes/fused/qkv_kernels.h"

namespace qkv_projection {

QKV_INSTANCES_fp4(QKV_INSTANCE)

}  // namespace qkv_projection
