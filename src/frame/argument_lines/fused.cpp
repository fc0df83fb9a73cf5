// The argument lines of the fused projections (forward_qkv, forward_qkv_bias, forward_qk) and the fused MLP.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// The lines shared by the fused projections: input [1, state_size], packed weights, 4-D caches of the input's
// element type, int64 positions and biases of the input's element type.
std::string projection_lines(const at::Tensor& input, std::initializer_list<labelled_tensor> weights,
                             std::initializer_list<labelled_tensor> caches, const at::Tensor& position_ids,
                             std::initializer_list<labelled_tensor> biases, int qtype) {
  const labelled_tensor in{input, "input"};
  if (std::string line = rank(in, 2, 2, "a two-dimensional tensor [1, state_size]"); !line.empty()) return line;
  for (const labelled_tensor& weight : weights) {
    if (std::string line = packed(weight); !line.empty()) return line;
  }
  for (const labelled_tensor& cache : caches) {
    if (std::string line = rank(cache, 4, 4, "a four-dimensional tensor [batch, heads, positions, head_size]");
        !line.empty()) {
      return line;
    }
  }
  if (std::string line = typed(in, element_types::floating, floating_types); !line.empty()) return line;
  for (const labelled_tensor& cache : caches) {
    if (std::string line = same_type(cache, in); !line.empty()) return line;
  }
  if (std::string line = typed({position_ids, "position_ids"}, element_types::int64, "an int64 tensor");
      !line.empty()) {
    return line;
  }
  for (const labelled_tensor& bias : biases) {
    if (std::string line = same_type(bias, in); !line.empty()) return line;
  }
  const int64_t multiple = columns_multiple(qtype);
  return size_multiple(
      in, 1, multiple,
      c10::str("a two-dimensional tensor [1, state_size] whose state_size is a multiple of ", multiple));
}

}  // namespace

namespace argument_lines {

std::string forward_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                        const at::Tensor& weight_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                        const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                        int64_t head_size, float rope_base) {
  return projection_lines(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                          {{cache_k, "cache_k"}, {cache_v, "cache_v"}}, position_ids, {}, src_0_qtype);
}

std::string forward_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                             const at::Tensor& weight_v, const at::Tensor& bias_q, const at::Tensor& bias_k,
                             const at::Tensor& bias_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                             const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                             int64_t head_size, float rope_base) {
  return projection_lines(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                          {{cache_k, "cache_k"}, {cache_v, "cache_v"}}, position_ids,
                          {{bias_q, "bias_q"}, {bias_k, "bias_k"}, {bias_v, "bias_v"}}, src_0_qtype);
}

std::string forward_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                       const at::Tensor& position_ids, const at::Tensor& cache_k, int qtype, int64_t kv_seq_len,
                       int64_t head_size, float rope_base) {
  return projection_lines(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}}, {{cache_k, "cache_k"}}, position_ids,
                          {}, qtype);
}

std::string mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                            int64_t state_size, int64_t output_size, int act, int qtype) {
  return first_of({typed({x, "x"}, element_types::floating, floating_types), packed({w_gate, "w_gate"}),
                   packed({w_up, "w_up"}), integer_multiple("state_size", state_size, columns_multiple(qtype))});
}

}  // namespace argument_lines
