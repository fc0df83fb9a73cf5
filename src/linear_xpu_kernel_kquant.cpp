// The per-format forwards of the 256-element formats (q2_k, q4_k, q5_k, q6_k, iq2_xxs, iq1_s), the same
// function in every GPU kind's table. One input row runs the format's GEMV kernel (q2_k, iq2_xxs and iq1_s
// on the row quantised to q8_1 records); any other row count expands the whole weight to [n, k] in the
// input's element type and leaves the product to at::linear.

#include <ATen/Dispatch.h>

#include "includes/kquant_kernels.h"
#include "includes/linear_routes.h"

namespace {

// What a forward runs for each format: its GEMV and dequantiser launchers and their names.
struct q2_k_forward {
  // Read by if constexpr in qlinear_forward_kquant: true makes it quantise the row first and hand
  // gemv the records.
  static constexpr bool quantizes_input = true;
  // Both names only label the checks on k; they select no kernel, so the calls below must be kept
  // in step by hand.
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_q2_k_q8_1";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_q2_k";
  // All formats share this signature, so the forward can pass both input forms; the unquantised
  // pointer is left unnamed because this format doesn't read it.
  template <typename T>
  static void gemv(const T*, const uint8_t* input_q8_1, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    // The launcher takes the weight before the input. Both are const uint8_t pointers, so swapping
    // them would still compile.
    qlinear_xpu_kernel_q2_k_q8_1<T>(weight, input_q8_1, out, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_q2_k<T>(weight, out, k, n, device);
  }
};

// Same contract as q2_k_forward, including the weight-first argument order of the GEMV launcher.
struct iq2_xxs_forward {
  static constexpr bool quantizes_input = true;
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_iq2_xxs_q8_1";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_iq2_xxs";
  template <typename T>
  static void gemv(const T*, const uint8_t* input_q8_1, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    qlinear_xpu_kernel_iq2_xxs_q8_1<T>(weight, input_q8_1, out, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_iq2_xxs<T>(weight, out, k, n, device);
  }
};

// Also runs on q8_1 records, but its GEMV launcher takes one more argument than those of q2_k and
// iq2_xxs.
struct iq1_s_forward {
  static constexpr bool quantizes_input = true;
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_iq1_s_q8_1";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_iq1_s";
  template <typename T>
  static void gemv(const T*, const uint8_t* input_q8_1, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    // The literal 1 goes ahead of k and n; all three are integers, so a wrong order would compile.
    // It is constant because gemv is called only when batch is 1.
    qlinear_xpu_kernel_iq1_s_q8_1<T>(weight, input_q8_1, out, 1, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_iq1_s<T>(weight, out, k, n, device);
  }
};

// Reads the input row in its own element type, so its GEMV launcher takes input first and weight
// second, the reverse of the q8_1 formats.
struct q6_k_forward {
  // With false no q8_1 tensor is made and gemv receives nullptr as its second argument, which is
  // why that parameter must stay unused.
  static constexpr bool quantizes_input = false;
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_q6_k";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_q6_k";
  template <typename T>
  static void gemv(const T* input, const uint8_t*, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    qlinear_xpu_kernel_q6_k<T>(input, weight, out, 1, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_q6_k<T>(weight, out, k, n, device);
  }
};

// Follows q6_k_forward: unquantised input, input before weight, and a fixed 1 before k.
struct q4_k_forward {
  static constexpr bool quantizes_input = false;
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_q4_k";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_q4_k";
  template <typename T>
  static void gemv(const T* input, const uint8_t*, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    qlinear_xpu_kernel_q4_k<T>(input, weight, out, 1, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_q4_k<T>(weight, out, k, n, device);
  }
};

// Follows q6_k_forward as well; only the launchers and their names differ.
struct q5_k_forward {
  static constexpr bool quantizes_input = false;
  static constexpr const char* gemv_name = "qlinear_xpu_kernel_q5_k";
  static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_q5_k";
  template <typename T>
  static void gemv(const T* input, const uint8_t*, const uint8_t* weight, T* out, uint64_t k, uint64_t n,
                   c10::Device device) {
    qlinear_xpu_kernel_q5_k<T>(input, weight, out, 1, k, n, device);
  }
  template <typename T>
  static void dequantize(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device) {
    qlinear_xpu_dequantize_kernel_q5_k<T>(weight, out, k, n, device);
  }
};

// input · Wᵀ without bias. Rows of a packed weight are whole blocks of 256 values only when k is a multiple
// of 256; other k are refused on both paths before anything is allocated (after the dequantisers' check of
// k against 64 on the many-row path).
template <class Format>
at::Tensor qlinear_forward_kquant(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                  uint64_t n) {
  // The weight decides where the kernels run and where results are allocated, while the input
  // decides the element type. Nothing here moves the input to that device.
  const c10::Device device = weight.device();
  const at::TensorOptions options = weight.options().dtype(input.scalar_type());
  // Only a count of exactly 1 takes the GEMV; 0 goes to the dequantising path like any larger
  // count.
  if (batch == 1) {
    // For example, k = 4096 gives 16 blocks per row, while k = 4000 leaves 160 values after 15
    // blocks and is refused. Checking first means no quantising kernel is started for a bad k.
    check_multiple(static_cast<int64_t>(k), 256, Format::gemv_name);
    at::Tensor input_q8_1;
    // For the other formats this call is compiled out and the tensor stays undefined, which the
    // pointer selection below relies on.
    if constexpr (Format::quantizes_input) input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, static_cast<int64_t>(k));
    // The result is {1, n} whatever the input's number of dimensions. Its memory is uninitialised,
    // so the kernel has to write all n values.
    at::Tensor out = at::empty({1, static_cast<int64_t>(n)}, options);
    // Binds scalar_t to double, float, Half or BFloat16 to match the input; any other element type
    // raises an error.
    AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                    "qlinear_forward_xpu", [&] {
                                      Format::template gemv<scalar_t>(
                                          input.data_ptr<scalar_t>(),
                                          input_q8_1.defined() ? input_q8_1.data_ptr<uint8_t>() : nullptr,
                                          weight.data_ptr<uint8_t>(), out.data_ptr<scalar_t>(), k, n, device);
                                    });
    return out;
  }
  // Declared outside the lambda because it is assigned inside the dispatch and still needed by
  // at::linear afterwards.
  at::Tensor dense;
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                  "qlinear_forward_xpu", [&] {
                                    // k = 100 stops here, whereas k = 320 passes as 5 · 64 and is
                                    // stopped by the next check. The 256 check implies this one,
                                    // so the order only decides which of them reports.
                                    check_multiple(static_cast<int64_t>(k), 64, Format::dequantizer_name);
                                    check_multiple(static_cast<int64_t>(k), 256, Format::dequantizer_name);
                                    // Holds the full matrix for the length of the call: n = k =
                                    // 4096 in Half takes 32 MiB. The shape is [n, k] because
                                    // at::linear expects output features first.
                                    dense = at::empty({static_cast<int64_t>(n), static_cast<int64_t>(k)}, options);
                                    Format::template dequantize<scalar_t>(weight.data_ptr<uint8_t>(),
                                                                          dense.data_ptr<scalar_t>(), k, n, device);
                                  });
  // The input's last dimension must equal k; its leading dimensions carry over to the result,
  // unlike on the one-row path.
  return at::linear(input, dense);
}

}  // namespace

// The unnamed last argument is ignored, here and in the five forwards below.
at::Tensor qlinear_forward_xpu_iq2_xxs(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                       uint64_t n, int64_t) {
  return qlinear_forward_kquant<iq2_xxs_forward>(input, weight, batch, k, n);
}

at::Tensor qlinear_forward_xpu_q2_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<q2_k_forward>(input, weight, batch, k, n);
}

at::Tensor qlinear_forward_xpu_iq1_s(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                     uint64_t n, int64_t) {
  return qlinear_forward_kquant<iq1_s_forward>(input, weight, batch, k, n);
}

// This forward and the two after it pass the input row straight to the GEMV, with no q8_1 tensor
// in between.
at::Tensor qlinear_forward_xpu_q6_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<q6_k_forward>(input, weight, batch, k, n);
}

at::Tensor qlinear_forward_xpu_q4_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<q4_k_forward>(input, weight, batch, k, n);
}

at::Tensor qlinear_forward_xpu_q5_k(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k,
                                    uint64_t n, int64_t) {
  return qlinear_forward_kquant<q5_k_forward>(input, weight, batch, k, n);
}
