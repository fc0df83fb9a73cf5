// `dequant_xpu` and the linear path's dense weight: the linear-path dequantisers (includes/dequantize/linear_path.h),
// the member of each format chosen by GPU kind.

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "includes/formats/formats.h"
#include "includes/linear/forward.h"
#include "includes/linear/routes.h"
#include "includes/linear/linear_xpu_kernel.h"
#include "includes/dequantize/linear_path.h"
#include "utils.h"

namespace {

// The formats of the launcher rows, and iq2_xxs, whose one dequantiser serves every GPU kind.
bool has_dequantizer(int qtype) {
#define SERVES(NAME, FORMAT, V, SG, WAITS, LINE, KINDS) \
  if (qtype == FORMAT::qtype) return true;
  DEQUANTIZE_INSTANCES(SERVES)
#undef SERVES
  return qtype == qtypes::iq2_xxs;
}

template <typename T>
using dequantize_launcher = void (*)(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size,
                                     c10::Device device);

// The row of the qtype that serves the GPU kind (the has_dequantizer check has passed).
template <typename T>
dequantize_launcher<T> dequantize_launcher_for(int qtype) {
  const unsigned kind = linear_gpu_kind() == 0 ? dequantize_frame::kind_0 : dequantize_frame::other_kinds;
#define CHOOSE(NAME, FORMAT, V, SG, WAITS, LINE, KINDS) \
  if (qtype == FORMAT::qtype && (dequantize_frame::KINDS & kind) != 0) return &NAME<T, SG>;
  DEQUANTIZE_INSTANCES(CHOOSE)
#undef CHOOSE
  return &qlinear_xpu_dequantize_kernel_iq2_xxs<T>;
}

}  // namespace

at::Tensor dequantize_weight(const at::Tensor& input, const at::Tensor& weight, int qtype, uint64_t k, uint64_t n) {
  at::Tensor dense = linear_forward::empty_like_output(input, weight, n, k);
  DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
    dequantize_launcher_for<scalar_t>(qtype)(weight.data_ptr<uint8_t>(), dense.data_ptr<scalar_t>(), k, n,
                                             weight.device());
  });
  return dense;
}

at::Tensor dequant_xpu(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  TORCH_CHECK(has_dequantizer(qtype), "dequant does not serve qtype ", qtype,
              ": it expands q4_0 (2), q4_1 (3), q8_0 (8), nf4 (10), fp8_e4m3 (15), fp4 (16), fp8_e5m2 (19) and "
              "iq2_xxs (21) weights");
  const int64_t k = input.size(1);
  const uint64_t n = weight_rows({weight, "weight"}, qtype, k);
  return dequantize_weight(input, with_aligned_data(weight, 16), qtype, static_cast<uint64_t>(k), n);
}
