// The per-format forwards of the 256-element formats, the same function in every GPU kind's table: one
// template over the rows of KQUANT_FORWARDS (includes/linear/routes.h). One input row runs the format's GEMV
// kernel (on the row quantised to q8_1 records where the row says so); any other row count expands the whole
// weight to [n, k] in the input's element type and leaves the product to at::linear. The launchers are
// compiled with each row's kernels in src/linear/<format>.cpp.

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>

#include <cstdint>

#include "includes/kquant/forward.h"
#include "includes/kquant/q8_1.h"
#include "includes/linear/routes.h"
#include "utils.h"

namespace kquant {

// input · Wᵀ without bias. Rows of a packed weight are whole blocks of 256 values only when k is a multiple of
// 256; other k are refused on both paths before anything is allocated (after the dequantisers' check of k
// against 64 on the many-row path).
template <int QTYPE>
at::Tensor forward(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k, uint64_t n,
                   int64_t) {
  using row = forward_row<QTYPE>;
  const c10::Device device = weight.device();
  const at::TensorOptions options = weight.options().dtype(input.scalar_type());
  if (batch == 1) {
    check_multiple(static_cast<int64_t>(k), 256, row::gemv_name);
    at::Tensor input_q8_1;
    if constexpr (row::input == gemv_input::q8_1_records) {
      input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, static_cast<int64_t>(k));
    }
    at::Tensor out = at::empty({1, static_cast<int64_t>(n)}, options);
    AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                    "qlinear_forward_xpu", [&] {
                                      const gemv_activation<QTYPE, scalar_t>* activation;
                                      if constexpr (row::input == gemv_input::q8_1_records) {
                                        activation = reinterpret_cast<const block_q8_1*>(
                                            input_q8_1.data_ptr<uint8_t>());
                                      } else {
                                        activation = input.data_ptr<scalar_t>();
                                      }
                                      launch_gemv<QTYPE>(weight.data_ptr<uint8_t>(), activation,
                                                         out.data_ptr<scalar_t>(), k, n, device);
                                    });
    return out;
  }
  at::Tensor dense;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                  "qlinear_forward_xpu", [&] {
                                    check_multiple(static_cast<int64_t>(k), 64, row::dequantizer_name);
                                    check_multiple(static_cast<int64_t>(k), 256, row::dequantizer_name);
                                    dense = at::empty({static_cast<int64_t>(n), static_cast<int64_t>(k)}, options);
                                    launch_dequantizer<QTYPE>(weight.data_ptr<uint8_t>(),
                                                              dense.data_ptr<scalar_t>(), k, n, device);
                                  });
  return at::linear(input, dense);
}

#define KQUANT_FORWARD_INSTANCE(NAME, INPUT, SUB_GROUP, SUMS, DEQUANTIZER)                                      \
  template at::Tensor forward<qtypes::NAME>(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, \
                                            int64_t);
KQUANT_FORWARDS(KQUANT_FORWARD_INSTANCE)
#undef KQUANT_FORWARD_INSTANCE

}  // namespace kquant
