// The fused projections of iq2_xxs weights: query and key of iq2_xxs blocks, the value of q2_k blocks.

#include "includes/fused/qkv_kernels.h"

namespace qkv_projection {

// Projects one input row through iq2_xxs query and key weights and, in the qkv entry, a q2_k value
// weight, all in one kernel launch. Both entries take the same path: get the cache views, quantise
// the row, make the query output, then let typed_store and finish_store prepare the store and
// weight pointers for launch_iq2_xxs. The launcher gets the records as a bare pointer that owns
// nothing, so the entry's input_q8_1 must outlive the call.
template <typename T, typename S, bool HAS_BIAS>
void launch_iq2_xxs(const char* name, const rotary_pair_store<T, HAS_BIAS>& store,
                    const uint8_t* const (&weights)[3], int projections, const uint8_t* input_q8_1,
                    uint64_t state_size, c10::Device device) {
  using A = typename arithmetic<T>::type;
  using kernel = iq2_xxs_qkv_kernel<T, S, HAS_BIAS>;
  const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1);
  // The value projection (c = 2) reads q2_k blocks.
  const typename kernel::reader readers[3] = {{weights[0], false}, {weights[1], false}, {weights[2], true}};
  // The projections share one range, so the largest row count sizes it: rows of 4096, 1024 and
  // 1024 give 4096. With two projections the third entry is not looked at.
  const uint64_t most_rows = static_cast<uint64_t>(*std::max_element(store.rows, store.rows + projections));
  const sycl::nd_range<2> range = pair_range(most_rows, projections, 16, 32);
  launch_kernel(
      [=](sycl::handler& handler) {
        // The element type follows T, not S, so passing float as S leaves it unchanged.
        sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(64), handler);
        handler.parallel_for(
            range, required_sub_group_size<32>(),
            kernel{{{readers[0], readers[1], readers[2]}, store, state_size, records, partial_sums}});
      },
      device, "dpcpp_kernel", sycl::code_location(source_file, name, 0, 23));
}

// iq2_xxs query and key, q2_k value: the input row is quantised to q8_1 records first (which refuses a
// state_size that is not a multiple of 256 and an unsupported element type); the records stay held until
// the projection is submitted.
std::vector<at::Tensor> qlinear_xpu_kernel_iq2_xxs_qkv(
    const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k, const at::Tensor& weight_v,
    const std::vector<at::Tensor>& biases, const at::Tensor& position_ids, const at::Tensor& cache_k,
    const at::Tensor& cache_v, int64_t batch_size, int64_t state_size, int64_t n_q, int64_t n_k, int64_t n_v,
    int64_t kv_seq_len, int64_t head_size, float rope_base) {
  constexpr const char* name = "qlinear_xpu_kernel_iq2_xxs_qkv";
  CHECK_AS_WRITTEN(batch_size == 1);
  const at::Tensor key_view = grown_view(cache_k, "cache_k");
  const at::Tensor value_view = grown_view(cache_v, "cache_v");
  // A state_size of 4096 passes as 16 × 256, while 4000 is refused here, before the query output
  // is made.
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, state_size);
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  // The results are made before the kernel writes the caches: nothing is allocated after it.
  std::vector<at::Tensor> results{query_out, key_view, value_view};
  DISPATCH_FUSED_ELEMENT_TYPE(input, name, [&] {
    with_bias_variant(biases, [&](auto has_bias) {
      // The flag is carried in the argument's type, so a choice made from biases at run time can
      // serve as a template argument.
      constexpr bool HAS_BIAS = decltype(has_bias)::value;
      using A = typename arithmetic<scalar_t>::type;
      const uint8_t* weights[3];
      // The key weight comes before the query weight here, the reverse of the finish_store list.
      auto store = typed_store<scalar_t, HAS_BIAS>(query_out, key_view, &value_view, position_ids, biases, &weight_v,
                                                   weight_k, weight_q, weights);
      const uint8_t* records = input_q8_1.data_ptr<uint8_t>();
      // This must precede the launch, which copies the store into the kernel: a later change would
      // not reach it. The formats named here must agree with the reader flags in launch_iq2_xxs.
      finish_store(store, input, weight_q,
                   {{weight_q, "weight_q", qtypes::iq2_xxs}, {weight_k, "weight_k", qtypes::iq2_xxs},
                    {weight_v, "weight_v", qtypes::q2_k}},
                   {{cache_k, key_view, "cache_k", n_k}, {cache_v, value_view, "cache_v", n_v}}, position_ids, biases, {n_q, n_k, n_v},
                   state_size, head_size, kv_seq_len, rope_base);
      launch_iq2_xxs<scalar_t, A, HAS_BIAS>(name, store, weights, 3, records, static_cast<uint64_t>(state_size),
                                            weight_q.device());
    });
  });
  return results;
}

// iq2_xxs query and key only, the lane sums in float.
std::vector<at::Tensor> qlinear_xpu_kernel_iq2_xxs_qk(const at::Tensor& input, const at::Tensor& weight_q,
                                                      const at::Tensor& weight_k, const at::Tensor& position_ids,
                                                      const at::Tensor& cache_k, int64_t batch_size,
                                                      int64_t state_size, int64_t n_q, int64_t n_k,
                                                      int64_t kv_seq_len, int64_t head_size, float rope_base) {
  constexpr const char* name = "qlinear_xpu_kernel_iq2_xxs_qk";
  CHECK_AS_WRITTEN(batch_size == 1);
  const at::Tensor key_view = grown_view(cache_k, "cache_k");
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, state_size);
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  std::vector<at::Tensor> results{query_out, key_view};
  DISPATCH_FUSED_ELEMENT_TYPE(input, name, [&] {
    const uint8_t* weights[3];
    // With no value projection, its view and weight are null; the bias list is empty, so HAS_BIAS
    // is fixed at false.
    auto store = typed_store<scalar_t, false>(query_out, key_view, nullptr, position_ids, {}, nullptr, weight_k,
                                              weight_q, weights);
    const uint8_t* records = input_q8_1.data_ptr<uint8_t>();
    finish_store(store, input, weight_q,
                 {{weight_q, "weight_q", qtypes::iq2_xxs}, {weight_k, "weight_k", qtypes::iq2_xxs}},
                 {{cache_k, key_view, "cache_k", n_k}}, position_ids, {}, {n_q, n_k}, state_size, head_size, kv_seq_len,
                 rope_base);
    // The 2 limits the row maximum to query and key. S stays float even for half input, where the
    // qkv entry passes arithmetic<scalar_t>::type.
    launch_iq2_xxs<scalar_t, float, false>(name, store, weights, 2, records, static_cast<uint64_t>(state_size),
                                           weight_q.device());
  });
  return results;
}

}  // namespace qkv_projection
