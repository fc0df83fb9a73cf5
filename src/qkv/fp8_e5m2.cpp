// The fused QKV instances of fp8_e5m2 weights.

#include "includes/fused/qkv_kernels.h"

namespace qkv_projection {

QKV_INSTANCES_fp8_e5m2(QKV_INSTANCE)

}  // namespace qkv_projection
