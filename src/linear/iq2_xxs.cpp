// iq2_xxs weights: the one-row GEMV against q8_1 records and the whole-weight dequantiser (also the
// `dequant` operator's for qtype 21).

#include "includes/kquant_dequantize.h"
#include "includes/kquant_gemv.h"
#include "includes/linear_routes.h"

template <typename T>
void qlinear_xpu_kernel_iq2_xxs_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output,
                                     uint64_t state_size, uint64_t output_size, c10::Device device) {
  // Work-groups of {32, 2}: one per pair of output rows.
  const sycl::nd_range<2> range{sycl::range<2>((output_size * 16 + 16) & ~uint64_t{31}, 2), sycl::range<2>(32, 2)};
  const auto* blocks = reinterpret_cast<const block_iq2_xxs*>(weight);
  const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1);
  launch_kernel(
      [=](sycl::handler& handler) {
        sycl::local_accessor<T, 1> partial_sums(sycl::range<1>(64), handler);
        const kquant::iq2_xxs_gemv<T> kernel{{state_size, {blocks}, records, partial_sums, output, output_size}};
        handler.parallel_for(range, required_sub_group_size<32>(), kernel);
      },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", "qlinear_xpu_kernel_iq2_xxs_q8_1"),
      /*wait=*/true);
}

template <typename T>
void qlinear_xpu_dequantize_kernel_iq2_xxs(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size,
                                           c10::Device device) {
  kquant::launch_dequantize_blocks<kquant::iq2_xxs_layout, T>("qlinear_xpu_dequantize_kernel_iq2_xxs", weight, out,
                                                              state_size, output_size, device, /*wait=*/true);
}

#define INSTANCE(T)                                                                                          \
  template void qlinear_xpu_kernel_iq2_xxs_q8_1<T>(const uint8_t*, const uint8_t*, T*, uint64_t, uint64_t,   \
                                                   c10::Device);                                              \
  template void qlinear_xpu_dequantize_kernel_iq2_xxs<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
