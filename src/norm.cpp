// rms_norm: y[r][i] = x[r][i] * w[i] / sqrt(mean_i(x[r][i]^2) + eps) over the rows of a two-dimensional
// activation, one explicit-SIMD work-group of 32 work-items a row. The products x * w wait in shared local memory
// while the sum of squares is reduced, so the row is read from global memory once; that caps a row at 8192
// elements, in whole blocks of 32.

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/entries.h"
#include "includes/lane_sums.h"
#include "includes/tensor_checks.h"
#include "utils.h"

namespace {

namespace esimd = sycl::ext::common::esimd;

using rms_norm_launcher = void (*)(const void* weight, const void* input, void* output, float eps, uint64_t rows,
                                   uint64_t hidden_size, const c10::Device& device);

// BS elements a block, GS work-items a row. Work-item l takes the consecutive blocks s to e - 1 (q or q + 1 of
// them), keeps their products in shared local memory, and publishes its partial sum of squares; after the
// barrier every work-item reduces all 32 partial sums itself and scales its own products.
template <typename T, int BS, int GS>
void rms_norm_kernel(const void* weight, const void* input, void* output, float eps, uint64_t rows,
                     uint64_t hidden_size, const c10::Device& device) {
  static_assert(BS == 32 && GS == 32, "rows are cut into blocks of 32 elements for 32 work-items");
  CHECK_AS_WRITTEN(hidden_size % BS == 0);
  CHECK_AS_WRITTEN(hidden_size * sizeof(float) <= 32 * 1024);
  const uint64_t q = hidden_size >> 10;
  const uint64_t m = (hidden_size >> 5) & 31;
  const uint32_t partials_offset = static_cast<uint32_t>(4 * hidden_size);
  const sycl::nd_range<2> range{sycl::range<2>(rows, GS), sycl::range<2>(1, GS)};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(
            range, sycl::ext::common::experimental::properties{esimd::esimd_kernel},
            [weight, input, hidden_size, output, q, m, partials_offset, eps](sycl::nd_item<2> item) SYCL_ESIMD_KERNEL {
              esimd::slm_init<32 * 1024 + 32 * sizeof(float)>();
              const uint64_t r = item.get_group(0);
              const uint64_t l = item.get_local_id(1);
              const uint64_t s = l * q + std::min(l, m);
              const uint64_t e = s + q + (l < m ? 1 : 0);
              const T* weights = static_cast<const T*>(weight);
              const T* row = static_cast<const T*>(input) + r * hidden_size;
              T* out = static_cast<T*>(output) + r * hidden_size;

              esimd::simd<float, BS> squares = 0.0f;
              for (uint64_t k = s; k < e; ++k) {
                const esimd::simd<float, BS> w = esimd::block_load<T, BS>(weights + BS * k);
                const esimd::simd<float, BS> x = esimd::block_load<T, BS>(row + BS * k);
                esimd::slm_block_store<float, BS>(static_cast<uint32_t>(BS * sizeof(float) * k), x * w);
                squares += x * x;
              }
              esimd::slm_block_store<float, 1>(partials_offset + static_cast<uint32_t>(sizeof(float) * l),
                                                esimd::simd<float, 1>(halving_sum<float, 32>(squares)), esimd::element_aligned);
              esimd::barrier();

              const float sum = halving_sum<float, GS>(esimd::slm_block_load<float, GS>(partials_offset));
              const float rstd = 1.0f / sycl::sqrt(sum / static_cast<float>(hidden_size) + eps);
              for (uint64_t k = s; k < e; ++k) {
                const esimd::simd<float, BS> products =
                    esimd::slm_block_load<float, BS>(static_cast<uint32_t>(BS * sizeof(float) * k));
                esimd::block_store<T, BS>(out + BS * k, esimd::simd<T, BS>(products * rstd));
              }
            });
      },
      device, "rms norm", sycl::code_location("norm", "rms_norm_kernel", __LINE__));
}

// The kernel addresses row r at element r * hidden_size with 16-byte block accesses.
at::Tensor dense_and_aligned(const at::Tensor& tensor) {
  tensor_layout layout;
  layout.contiguous = true;
  layout.row_alignment = 16;
  return with_layout(tensor, layout);
}

at::Tensor rms_norm_impl(const at::Tensor& weight, const at::Tensor& input, float eps) {
  const int64_t rows = input.size(0);
  const int64_t hidden_size = input.size(1);
  CHECK_AS_WRITTEN(weight.dim() == 1);
  CHECK_AS_WRITTEN(input.dim() == 2);
  CHECK_AS_WRITTEN(weight.size(0) == input.size(1));
  check_xpu_tensor({input, "input"});
  check_same_device({input, "input"}, {{weight, "weight"}});
  at::Tensor output = at::empty({rows, hidden_size}, input.options());
  rms_norm_launcher launcher = nullptr;
  switch (input.scalar_type()) {
    case at::kFloat:
      launcher = rms_norm_kernel<float, 32, 32>;
      break;
    case at::kHalf:
      launcher = rms_norm_kernel<sycl::half, 32, 32>;
      break;
    default:
      throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  const at::Tensor dense_weight = dense_and_aligned(weight);
  const at::Tensor dense_input = dense_and_aligned(input);
  launcher(dense_weight.data_ptr(), dense_input.data_ptr(), output.data_ptr(), eps, rows, hidden_size,
           input.device());
  return output;
}

}  // namespace

at::Tensor rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps) {
  CHECK_AS_WRITTEN(input.scalar_type() == weight.scalar_type());
  if (input.scalar_type() == at::kBFloat16) {
    // Through float32, which holds every bfloat16 value (half would turn |x| > 65504 into infinity).
    const at::Tensor input_float = input.to(at::kFloat);
    const at::Tensor weight_float = weight.to(at::kFloat);
    return rms_norm_impl(weight_float, input_float, eps).to(at::kBFloat16);
  }
  return rms_norm_impl(weight, input, eps);
}
