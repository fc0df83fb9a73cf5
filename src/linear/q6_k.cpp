// q6_k weights: the one-row GEMV on the unquantised activation and the whole-weight dequantiser.

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"

template <typename T>
void qlinear_xpu_kernel_q6_k(const T* input, const uint8_t* weight, T* output, uint64_t, uint64_t state_size,
                             uint64_t output_size, c10::Device device) {
  // One sub-group of 32 per output row.
  const sycl::nd_range<1> range{sycl::range<1>(32 * output_size), sycl::range<1>(32)};
  const kquant::q6_k_gemv<T> kernel{state_size, {reinterpret_cast<const block_q6_K*>(weight)}, input, output};
  launch_kernel(
      [=](sycl::handler& handler) { handler.parallel_for(range, required_sub_group_size<32>(), kernel); },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "qlinear_xpu_kernel_q6_k"));
}

template <typename T>
void qlinear_xpu_dequantize_kernel_q6_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device) {
  kquant::launch_dequantize_blocks<kquant::q6_k_layout, T>("qlinear_xpu_dequantize_kernel_q6_k", weight, output,
                                                           state_size, output_size, device, /*wait=*/true);
}

#define INSTANCE(T)                                                                                               \
  template void qlinear_xpu_kernel_q6_k<T>(const T*, const uint8_t*, T*, uint64_t, uint64_t, uint64_t, c10::Device); \
  template void qlinear_xpu_dequantize_kernel_q6_k<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
