// q2_k weights: the one-row GEMV against q8_1 records and the whole-weight dequantiser.

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"

// The records must already hold the quantised input row, because this launcher reads them and
// never sees the float activations.
template <typename T>
void qlinear_xpu_kernel_q2_k_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output, uint64_t state_size,
                                  uint64_t output_size, c10::Device device) {
  // One work-group of 32 per output row.
  const sycl::nd_range<2> range{sycl::range<2>(32 * output_size, 1), sycl::range<2>(32, 1)};
  // Both casts reinterpret the bytes in place without a copy, so the buffers have to be laid out
  // as arrays of these block structs.
  const auto* blocks = reinterpret_cast<const block_q2_K*>(weight);
  const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1);
  launch_kernel(
      [=](sycl::handler& handler) {
        // Work-group scratch of 32 elements, as many as the group has work-items. A local accessor
        // needs the handler, so it is created inside the command group and not beside the range.
        sycl::local_accessor<T, 1> partial_sums(sycl::range<1>(32), handler);
        // The kernel object is copied to the device with raw pointers inside. Waiting for the
        // launch means the weight, records and output are no longer in use by it when this
        // function returns.
        handler.parallel_for(range,
                             kquant::q2_k_gemv<T>{{state_size, {blocks}, records, partial_sums, output, output_size}});
      },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "qlinear_xpu_kernel_q2_k_q8_1"),
      /*wait=*/true);
}

template <typename T>
void qlinear_xpu_dequantize_kernel_q2_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device) {
  kquant::launch_dequantize_blocks<kquant::q2_k_layout, T>("qlinear_xpu_dequantize_kernel_q2_k", weight, output,
                                                           state_size, output_size, device, /*wait=*/true);
}

// The templates are defined in this source file, so other translation units can link only against
// the element types instantiated here.
#define INSTANCE(T)                                                                                          \
  template void qlinear_xpu_kernel_q2_k_q8_1<T>(const uint8_t*, const uint8_t*, T*, uint64_t, uint64_t,      \
                                                c10::Device);                                                 \
  template void qlinear_xpu_dequantize_kernel_q2_k<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
