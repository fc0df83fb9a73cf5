// The per-format forwards of the 256-element formats (q2_k, q4_k, q5_k, q6_k, iq2_xxs, iq1_s), the same
// function in every GPU kind's table. One input row runs the format's GEMV kernel (q2_k, iq2_xxs and iq1_s
// on the row quantised to q8_1 records); any other row count expands the whole weight to [n, k] in the
// input's element type and leaves the product to at::linear.

#include <ATen/Dispatch.h>

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"
#include "includes/linear_routes.h"

namespace {

// How a format's GEMV launcher takes its one input row.
enum class gemv_input {
  element_type,  // the row itself: (input, weight, out, batch, k, n, device)
  q8_1,          // its q8_1 records: (weight, input_q8_1, out, k, n, device)
  q8_1_batch,    // its q8_1 records and a row count: (weight, input_q8_1, out, batch, k, n, device)
};

// The launchers of one format and their names. `gemv` and `dequantize` are generic callables that forward to
// the format's launcher templates, which deduce the element type from the pointers.
template <class Gemv, class Dequantize>
struct kquant_launchers {
  const char* gemv_name;
  const char* dequantizer_name;
  Gemv gemv;
  Dequantize dequantize;
};

template <class Gemv, class Dequantize>
kquant_launchers(const char*, const char*, Gemv, Dequantize) -> kquant_launchers<Gemv, Dequantize>;

// input · Wᵀ without bias. Rows of a packed weight are whole blocks of 256 values only when k is a multiple
// of 256; other k are refused on both paths before anything is allocated (after the dequantisers' check of
// k against 64 on the many-row path).
template <gemv_input Input, class Launchers>
at::Tensor qlinear_forward_kquant(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                  uint64_t n, const Launchers& launchers) {
  const c10::Device device = weight.device();
  const at::TensorOptions options = weight.options().dtype(input.scalar_type());
  if (batch == 1) {
    check_multiple(static_cast<int64_t>(k), 256, launchers.gemv_name);
    at::Tensor input_q8_1;
    if constexpr (Input != gemv_input::element_type) {
      input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, static_cast<int64_t>(k));
    }
    at::Tensor out = at::empty({1, static_cast<int64_t>(n)}, options);
    AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                    "qlinear_forward_xpu", [&] {
                                      const scalar_t* row = input.data_ptr<scalar_t>();
                                      const uint8_t* records =
                                          input_q8_1.defined() ? input_q8_1.data_ptr<uint8_t>() : nullptr;
                                      const uint8_t* packed = weight.data_ptr<uint8_t>();
                                      scalar_t* result = out.data_ptr<scalar_t>();
                                      if constexpr (Input == gemv_input::element_type) {
                                        launchers.gemv(row, packed, result, uint64_t{1}, k, n, device);
                                      } else if constexpr (Input == gemv_input::q8_1) {
                                        launchers.gemv(packed, records, result, k, n, device);
                                      } else {
                                        launchers.gemv(packed, records, result, uint64_t{1}, k, n, device);
                                      }
                                    });
    return out;
  }
  at::Tensor dense;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                  "qlinear_forward_xpu", [&] {
                                    check_multiple(static_cast<int64_t>(k), 64, launchers.dequantizer_name);
                                    check_multiple(static_cast<int64_t>(k), 256, launchers.dequantizer_name);
                                    dense = at::empty({static_cast<int64_t>(n), static_cast<int64_t>(k)}, options);
                                    const uint8_t* packed = weight.data_ptr<uint8_t>();
                                    launchers.dequantize(packed, dense.data_ptr<scalar_t>(), k, n, device);
                                  });
  return at::linear(input, dense);
}

}  // namespace

at::Tensor qlinear_forward_xpu_iq2_xxs(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                       uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::q8_1>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_iq2_xxs_q8_1", "qlinear_xpu_dequantize_kernel_iq2_xxs",
                       [](auto... arguments) { qlinear_xpu_kernel_iq2_xxs_q8_1(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_iq2_xxs(arguments...); }});
}

at::Tensor qlinear_forward_xpu_q2_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::q8_1>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_q2_k_q8_1", "qlinear_xpu_dequantize_kernel_q2_k",
                       [](auto... arguments) { qlinear_xpu_kernel_q2_k_q8_1(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_q2_k(arguments...); }});
}

at::Tensor qlinear_forward_xpu_iq1_s(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                     uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::q8_1_batch>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_iq1_s_q8_1", "qlinear_xpu_dequantize_kernel_iq1_s",
                       [](auto... arguments) { qlinear_xpu_kernel_iq1_s_q8_1(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_iq1_s(arguments...); }});
}

at::Tensor qlinear_forward_xpu_q6_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::element_type>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_q6_k", "qlinear_xpu_dequantize_kernel_q6_k",
                       [](auto... arguments) { qlinear_xpu_kernel_q6_k(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_q6_k(arguments...); }});
}

at::Tensor qlinear_forward_xpu_q4_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::element_type>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_q4_k", "qlinear_xpu_dequantize_kernel_q4_k",
                       [](auto... arguments) { qlinear_xpu_kernel_q4_k(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_q4_k(arguments...); }});
}

at::Tensor qlinear_forward_xpu_q5_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<gemv_input::element_type>(
      input, weight, batch, k, n,
      kquant_launchers{"qlinear_xpu_kernel_q5_k", "qlinear_xpu_dequantize_kernel_q5_k",
                       [](auto... arguments) { qlinear_xpu_kernel_q5_k(arguments...); },
                       [](auto... arguments) { qlinear_xpu_dequantize_kernel_q5_k(arguments...); }});
}
