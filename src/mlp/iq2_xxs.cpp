// The fused MLP of iq2_xxs weights.

#include "includes/fused/mlp_kernels.h"

namespace fused_mlp {

// x is quantised to q8_1 records first (the quantiser refuses a state_size that is not a multiple of 256 and
// an unsupported element type); the records stay held until the MLP kernel is submitted.
at::Tensor mlp_forward_iq2_xxs_xpu(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                                   int64_t batch_size, int64_t state_size, int64_t output_size, int act) {
  constexpr const char* name = "mlp_forward_iq2_xxs_kernel";
  CHECK_AS_WRITTEN(batch_size == 1);
  // The quantiser reads x, so x is checked before it runs.
  check_input(x, weight_gate, weight_up, state_size);
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(x, 1, state_size);
  at::Tensor out;
  DISPATCH_FUSED_ELEMENT_TYPE(x, "mlp_forward_iq2_xxs_xpu", [&] {
    using A = typename arithmetic<scalar_t>::type;
    const auto* gate = reinterpret_cast<const block_iq2_xxs*>(weight_gate.data_ptr<uint8_t>());
    const auto* up = reinterpret_cast<const block_iq2_xxs*>(weight_up.data_ptr<uint8_t>());
    const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1.data_ptr<uint8_t>());
    check_weights(weight_gate, weight_up, qtypes::iq2_xxs, state_size, output_size);
    out = at::empty({1, output_size}, weight_gate.options().dtype(x.scalar_type()));
    scalar_t* output = out.data_ptr<scalar_t>();
    const uint64_t n = static_cast<uint64_t>(output_size);
    const uint64_t k = static_cast<uint64_t>(state_size);
    const sycl::nd_range<2> range{sycl::range<2>((16 * n + 16) & ~uint64_t{31}, 2), sycl::range<2>(32, 2)};
    launch_kernel(
        [=](sycl::handler& handler) {
          sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(128), handler);
          handler.parallel_for(range, required_sub_group_size<32>(),
                               mlp_iq2_xxs_kernel<scalar_t>{{k, {gate}, {up}, records, act, n, output, partial_sums}});
        },
        weight_gate.device(), "dpcpp_kernel", sycl::code_location(source_file, name, 748, 23));
  });
  return out;
}

}  // namespace fused_mlp
