// iq1_s weights: the one-row GEMV against q8_1 records and the whole-weight dequantiser.

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"

// The input must already be converted to q8_1 records; T is the output's element type only. The
// first of the three sizes is unnamed because this kernel does not use it.
template <typename T>
void qlinear_xpu_kernel_iq1_s_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output, uint64_t,
                                   uint64_t state_size, uint64_t output_size, c10::Device device) {
  // One sub-group of 32 per output row.
  const sycl::nd_range<2> range{sycl::range<2>(32 * output_size, 1), sycl::range<2>(32, 1)};
  // Built outside the command group and captured by value; it carries raw pointers, so the weight,
  // input and output buffers must stay alive until the kernel ends.
  const kquant::iq1_s_gemv<T> kernel{state_size, {reinterpret_cast<const block_iq1_s*>(weight)},
                                     reinterpret_cast<const block_q8_1*>(input_q8_1), output};
  // The required sub-group size equals the local size, so each work-group is exactly one
  // sub-group: 4096 output rows give 131072 work-items in 4096 groups. Waiting means the output is
  // complete on return.
  launch_kernel(
      [=](sycl::handler& handler) { handler.parallel_for(range, required_sub_group_size<32>(), kernel); },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "qlinear_xpu_kernel_iq1_s_q8_1"),
      /*wait=*/true);
}

template <typename T>
void qlinear_xpu_dequantize_kernel_iq1_s(const uint8_t* weight, T* output, uint64_t state_size,
                                         uint64_t output_size, c10::Device device) {
  kquant::launch_dequantize_blocks<kquant::iq1_s_layout, T>("qlinear_xpu_dequantize_kernel_iq1_s", weight, output,
                                                            state_size, output_size, device, /*wait=*/true);
}

// The template bodies exist only in this source file, so callers elsewhere can link only against
// the element types instantiated here.
#define INSTANCE(T)                                                                                              \
  template void qlinear_xpu_kernel_iq1_s_q8_1<T>(const uint8_t*, const uint8_t*, T*, uint64_t, uint64_t, uint64_t, \
                                                 c10::Device);                                                    \
  template void qlinear_xpu_dequantize_kernel_iq1_s<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
