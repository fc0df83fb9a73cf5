// The q8_1 activation quantiser: rows of activations to block_q8_1 records for the GEMV kernels of the
// q2_k, iq2_xxs and iq1_s weights (and the fused iq2_xxs projections).

#include <ATen/Dispatch.h>

#include "includes/kquant/q8_1.h"

template <typename T>
void quantize_xpu_kernel_q8_1(const T* input, uint8_t* output, uint64_t batch, uint64_t k, c10::Device device) {
  // One work-group of 256 work-items per eight records.
  const sycl::nd_range<1> range{sycl::range<1>(batch * k), sycl::range<1>(256)};
  const kquant::q8_1_quantizer<T> kernel{input, reinterpret_cast<block_q8_1*>(output)};
  launch_kernel(
      [=](sycl::handler& handler) { handler.parallel_for(range, required_sub_group_size<32>(), kernel); },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "quantize_xpu_kernel_q8_1"));
}

at::Tensor quantize_xpu_kernel_q8_1(const at::Tensor& input, int64_t batch, int64_t k) {
  // Whole work-groups of 256 values, and rows that pair with whole weight blocks.
  check_multiple(k, 256, "quantize_xpu_kernel_q8_1");
  const int64_t records = batch * k / 32;
  at::Tensor output = at::empty({records * static_cast<int64_t>(sizeof(block_q8_1))}, input.options().dtype(at::kByte));
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, input.scalar_type(),
                                  "qlinear_forward_xpu", [&] {
                                    quantize_xpu_kernel_q8_1<scalar_t>(input.data_ptr<scalar_t>(),
                                                                       output.data_ptr<uint8_t>(), batch, k,
                                                                       input.device());
                                  });
  return output;
}

#define INSTANCE(T) template void quantize_xpu_kernel_q8_1<T>(const T*, uint8_t*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
