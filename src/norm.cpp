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
#include <sycl/ext/host/work_groups.hpp>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "includes/elements/lane_sums.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace {

namespace esimd = sycl::ext::common::esimd;

using rms_norm_launcher = void (*)(const void* weight, const void* input, void* output, float eps, uint64_t rows,
                                   uint64_t hidden_size, const c10::Device& device);

// The arithmetic of the kernel, out of line so that the work-items and the work-group form run the same
// instructions: where two NaNs meet, which one a float operation keeps follows the compiled operand order.

// Blocks first to end - 1 of a row: their products x · w into `products` (block first at products[0]), and the
// halving sum of their squares, block by block.
template <typename T, int BS>
__attribute__((noinline)) float products_and_squares(const T* weights, const T* row, uint64_t first, uint64_t end,
                                                     float* products) {
  esimd::simd<float, BS> squares = 0.0f;
  for (uint64_t k = first; k < end; ++k) {
    const esimd::simd<float, BS> w = esimd::block_load<T, BS>(weights + BS * k);
    const esimd::simd<float, BS> x = esimd::block_load<T, BS>(row + BS * k);
    esimd::block_store<float, BS>(products + BS * (k - first), x * w);
    squares += x * x;
  }
  return halving_sum<float, BS>(squares);
}

// 1 / sqrt(mean + eps) from a row's GS partial sums of squares.
template <int GS>
__attribute__((noinline)) float reciprocal_root_mean(const float* partials, uint64_t hidden_size, float eps) {
  const float sum = halving_sum<float, GS>(esimd::block_load<float, GS>(partials));
  return 1.0f / sycl::sqrt(sum / static_cast<float>(hidden_size) + eps);
}

// `blocks` blocks of products times rstd, stored as T.
template <typename T, int BS>
__attribute__((noinline)) void scale_blocks(const float* products, uint64_t blocks, float rstd, T* out) {
  for (uint64_t k = 0; k < blocks; ++k) {
    esimd::block_store<T, BS>(out + BS * k, esimd::simd<T, BS>(esimd::block_load<float, BS>(products + BS * k) * rstd));
  }
}

// BS elements a block, GS work-items a row. Work-item l takes the consecutive blocks s to e - 1 (q or q + 1 of
// them, at most 8), keeps their products in shared local memory, and publishes its partial sum of squares;
// after the barrier every work-item reduces all 32 partial sums itself and scales its own products.
template <typename T, int BS, int GS>
struct rms_norm_rows {
  static_assert(BS == 32 && GS == 32, "rows are cut into blocks of 32 elements for 32 work-items");
  static constexpr uint64_t most_blocks = 8;  // of a work-item: 8192 elements / 32 work-items / 32
  static constexpr uint32_t local_memory = 32 * 1024 + 32 * sizeof(float);
  const void* weight;
  const void* input;
  uint64_t hidden_size;
  void* output;
  uint64_t q;
  uint64_t m;
  uint32_t partials_offset;
  float eps;

  uint64_t first_block(uint64_t l) const { return l * q + std::min(l, m); }
  uint64_t end_block(uint64_t l) const { return first_block(l) + q + (l < m ? 1 : 0); }

  void operator()(sycl::nd_item<2> item) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<local_memory>();
    const uint64_t r = item.get_group(0);
    const uint64_t l = item.get_local_id(1);
    const uint64_t s = first_block(l);
    const uint64_t e = end_block(l);
    const T* weights = static_cast<const T*>(weight);
    const T* row = static_cast<const T*>(input) + r * hidden_size;
    T* out = static_cast<T*>(output) + r * hidden_size;

    float products[BS * most_blocks];
    const float squares = products_and_squares<T, BS>(weights, row, s, e, products);
    for (uint64_t k = s; k < e; ++k) {
      esimd::slm_block_store<float, BS>(static_cast<uint32_t>(BS * sizeof(float) * k),
                                        esimd::block_load<float, BS>(products + BS * (k - s)));
    }
    esimd::slm_block_store<float, 1>(partials_offset + static_cast<uint32_t>(sizeof(float) * l),
                                      esimd::simd<float, 1>(squares), esimd::element_aligned);
    esimd::barrier();

    float partials[GS];
    esimd::block_store<float, GS>(partials, esimd::slm_block_load<float, GS>(partials_offset));
    const float rstd = reciprocal_root_mean<GS>(partials, hidden_size, eps);
    for (uint64_t k = s; k < e; ++k) {
      esimd::block_store<float, BS>(products + BS * (k - s),
                                    esimd::slm_block_load<float, BS>(static_cast<uint32_t>(BS * sizeof(float) * k)));
    }
    scale_blocks<T, BS>(products, e - s, rstd, out + BS * s);
  }

  // The work-group form: a row at a time, each work-item's products and partial sum in turn into the worker's
  // memory, then the row's scale and every product scaled, through the work-items' functions.
  // A row's products and its work-items' partial sums.
  size_t form_scratch_bytes() const { return (hidden_size + GS) * sizeof(float); }
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<2>&) const {
    return {form_scratch_bytes(), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<2>& groups) const {
    groups.reserve_slm(local_memory);
    float* const products = static_cast<float*>(groups.scratch(form_scratch_bytes()));
    float* const partials = products + hidden_size;
    const T* weights = static_cast<const T*>(weight);
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const uint64_t r = groups.get_group_id(linear)[0];
      const T* row = static_cast<const T*>(input) + r * hidden_size;
      for (uint64_t l = 0; l < GS; ++l) {
        const uint64_t s = first_block(l);
        partials[l] = products_and_squares<T, BS>(weights, row, s, end_block(l), products + BS * s);
      }
      const float rstd = reciprocal_root_mean<GS>(partials, hidden_size, eps);
      scale_blocks<T, BS>(products, hidden_size / BS, rstd, static_cast<T*>(output) + r * hidden_size);
    }
  }
};

// Where the launch log places the kernel.
constexpr sycl::code_location rms_norm_location("norm", "rms_norm_kernel", 74);

template <typename T, int BS, int GS>
void rms_norm_kernel(const void* weight, const void* input, void* output, float eps, uint64_t rows,
                     uint64_t hidden_size, const c10::Device& device) {
  CHECK_AS_WRITTEN(hidden_size % BS == 0);
  // The row's floats fill at most the 32 KiB of local memory, compared by division so that no size wraps.
  TORCH_CHECK(hidden_size <= 32 * 1024 / sizeof(float), "hidden_size * sizeof(float) <= 32 * 1024");
  const uint64_t q = hidden_size >> 10;
  const uint64_t m = (hidden_size >> 5) & 31;
  const uint32_t partials_offset = static_cast<uint32_t>(4 * hidden_size);
  const sycl::nd_range<2> range{sycl::range<2>(rows, GS), sycl::range<2>(1, GS)};
  const rms_norm_rows<T, BS, GS> kernel{weight, input, hidden_size, output, q, m, partials_offset, eps};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range, sycl::ext::common::experimental::properties{esimd::esimd_kernel}, kernel);
      },
      device, "rms norm", rms_norm_location);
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
