// q5_k weights: the one-row GEMV on the unquantised activation and the whole-weight dequantiser, which
// does not wait for its kernel.

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"

template <typename T>
void qlinear_xpu_kernel_q5_k(const T* input, const uint8_t* weight, T* output, uint64_t, uint64_t state_size,
                             uint64_t output_size, c10::Device device) {
  // Work-groups of 32 (four sub-groups of 8): one per pair of output rows. The kernel is given n, so the
  // last group of an odd n stores its one row alone.
  const sycl::nd_range<1> range{sycl::range<1>((16 * output_size + 16) & ~uint64_t{31}), sycl::range<1>(32)};
  const auto* blocks = reinterpret_cast<const block_q5_K*>(weight);
  launch_kernel(
      [=](sycl::handler& handler) {
        sycl::local_accessor<float, 1> partial_sums(sycl::range<1>(64), handler);
        const kquant::k_gemv<kquant::q5_k_gemv_format, T> kernel{
            {state_size, {blocks}, input, partial_sums, output, output_size}};
        handler.parallel_for(range, required_sub_group_size<8>(), kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "qlinear_xpu_kernel_q5_k"));
}

template <typename T>
void qlinear_xpu_dequantize_kernel_q5_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device) {
  kquant::launch_dequantize_blocks<kquant::q5_k_layout, T>("qlinear_xpu_dequantize_kernel_q5_k", weight, output,
                                                           state_size, output_size, device, /*wait=*/false);
}

#define INSTANCE(T)                                                                                               \
  template void qlinear_xpu_kernel_q5_k<T>(const T*, const uint8_t*, T*, uint64_t, uint64_t, uint64_t, c10::Device); \
  template void qlinear_xpu_dequantize_kernel_q5_k<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
