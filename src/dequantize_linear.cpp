// `dequant_xpu` and the linear path's dense weight: the linear-path dequantisers (linear_xpu_kernel_dequantize.h),
// the member of each format chosen by GPU kind.

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "includes/formats.h"
#include "includes/linear_forward.h"
#include "includes/linear_routes.h"
#include "linear_xpu_kernel.h"
#include "linear_xpu_kernel_dequantize.h"
#include "utils.h"

namespace {

// Guards dequantize_launcher_for, whose default case answers with the iq2_xxs kernel: a code let
// through here without a case of its own there would be expanded as iq2_xxs, so the two lists have
// to change together.
bool has_dequantizer(int qtype) {
  switch (qtype) {
    case qtypes::q4_0: case qtypes::q4_1: case qtypes::q8_0: case qtypes::nf4: case qtypes::fp8_e4m3:
    case qtypes::fp4: case qtypes::fp8_e5m2: case qtypes::iq2_xxs:
      return true;
    default:
      return false;
  }
}

// One signature for the members of both sub-group sizes, so that the choice is a plain function
// pointer. state_size is the row length k and output_size the row count n.
template <typename T>
using dequantize_launcher = void (*)(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size,
                                     c10::Device device);

// GPU kind 0 takes the sub-group-32 member with the wider step, every other kind the sub-group-16 member
// with the narrower one.
template <typename T>
dequantize_launcher<T> dequantize_launcher_for(int qtype) {
  const bool kind_0 = linear_gpu_kind() == 0;
  switch (qtype) {
    case qtypes::q4_0:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q4_0_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_q4_0_1x2<T, 16>;
    case qtypes::q4_1:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q4_1_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_q4_1_1x2<T, 16>;
    case qtypes::q8_0:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_q8_0_1x2<T, 32> : &qlinear_xpu_dequantize_kernel_q8_0_1x1<T, 16>;
    case qtypes::nf4:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_nf4_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_nf4_1x2<T, 16>;
    case qtypes::fp8_e4m3:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2<T, 32>
                    : &qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1<T, 16>;
    case qtypes::fp4:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp4_1x4<T, 32> : &qlinear_xpu_dequantize_kernel_fp4_1x2<T, 16>;
    case qtypes::fp8_e5m2:
      return kind_0 ? &qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2<T, 32>
                    : &qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1<T, 16>;
    default:
      // iq2_xxs has one member for every GPU kind. Any code without a case above also lands here,
      // so the caller must have checked qtype.
      return &qlinear_xpu_dequantize_kernel_iq2_xxs<T>;
  }
}

}  // namespace

// Does not check qtype itself: a caller other than dequant_xpu has to pass a code that has a
// dequantiser. The output is made from (n, k) while the launcher takes the same two sizes as (k,
// n).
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
  // input gives the row length here and, in dequantize_weight, the element type of the result. The
  // qtype check comes first, so an unserved format is refused before any size is read.
  const int64_t k = input.size(1);
  const uint64_t n = weight_rows({weight, "weight"}, qtype, k);
  return dequantize_weight(input, with_aligned_data(weight, 16), qtype, static_cast<uint64_t>(k), n);
}
