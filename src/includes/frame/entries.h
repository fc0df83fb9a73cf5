#pragma once

// Entries of the operators implemented outside the module frame (linear_xpu.cpp): the bound Python functions and
// the implementations that the frame's op entries and the linear dispatch call.

#include <cstdint>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Optional.h>

// Fused QKV projection.
std::vector<at::Tensor> qlinear_qkv_forward_xpu(const at::Tensor& input, const at::Tensor& weight_q,
                                                const at::Tensor& weight_k, const at::Tensor& weight_v,
                                                const std::vector<at::Tensor>& biases, const at::Tensor& position_ids,
                                                const at::Tensor& cache_k, const at::Tensor& cache_v, int src_0_qtype,
                                                int src_0_vtype, int64_t kv_seq_len, int64_t head_size,
                                                float rope_base);
std::vector<at::Tensor> qlinear_qk_forward_xpu(const at::Tensor& input, const at::Tensor& weight_q,
                                               const at::Tensor& weight_k, const at::Tensor& position_ids,
                                               const at::Tensor& cache_k, int src_0_qtype, int64_t kv_seq_len,
                                               int64_t head_size, float rope_base);

// Gathers and dequantises the weight rows that `index` names (q2_k and q4_k weights).
at::Tensor dequantize_rows_xpu(const at::Tensor& index, const at::Tensor& weight, int qtype, int64_t state_size);

// Whole-weight dequantisation into a dense [N, K] float32 or float16 `out`, returned.
at::Tensor dequantize_q4_0(const at::Tensor& weight, const at::Tensor& out);
at::Tensor dequantize_q4_1(const at::Tensor& weight, const at::Tensor& out);
at::Tensor dequantize_q8_0(const at::Tensor& weight, const at::Tensor& out);
at::Tensor dequantize_fp8_e5m2(const at::Tensor& weight, const at::Tensor& out);
at::Tensor dequantize_fp4(const at::Tensor& weight, const at::Tensor& out);
at::Tensor dequantize_fp6(const at::Tensor& weight, const at::Tensor& out);

// Small-batch product of 1 to 64 input rows with a packed weight.
at::Tensor batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                         int64_t output_size, int qtype, int gpu_kind);

// Matrix-engine linear layer: 16 output columns per tile when `use_n16`, else 8.
at::Tensor xmx_forward_dispatch(const at::Tensor& input, const at::Tensor& weight, int64_t rows, int64_t state_size,
                                int64_t output_size, int64_t tiling_hint, int qtype, bool use_n16);

// Rotary embedding with position ids.
void apply_rotary_embedding_q_and_k(const at::Tensor& query, const at::Tensor& key, const at::Tensor& position_ids,
                                    const at::Tensor& query_out, const at::Tensor& key_out, float rope_base);
void apply_rotary_embedding_q_or_k(const at::Tensor& x, const at::Tensor& position_ids, const at::Tensor& out,
                                   bool backward);
void apply_rotary_embedding_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key, const at::Tensor& sin,
                                               const at::Tensor& cos, const at::Tensor& query_out,
                                               const at::Tensor& key_out);

// Batched float32 matmul into C, returned.
at::Tensor bmm_xpu(at::Tensor A, at::Tensor B, at::Tensor C);

// Normalisation.
at::Tensor fused_rms_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                          const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps);
at::Tensor fast_layer_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                           const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                           double eps);
at::Tensor rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps);

// Fused gate/up MLP of one input row.
at::Tensor mlp_forward_xpu(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                           int64_t batch_size, int64_t state_size, int64_t output_size, int act, int qtype);

// Key/value cache quantisation.
void quantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output);
void dequantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output);

// fp8 attention matmuls.
at::Tensor query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key);
at::Tensor attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value);

// Scaled dot-product attention.
at::Tensor sdp(at::Tensor query, at::Tensor key, at::Tensor value, const c10::optional<at::Tensor>& mask);
at::Tensor sdp_fp8(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                   const c10::optional<at::Tensor>& mask);
at::Tensor sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value);
at::Tensor sdp_fp8_causal(at::Tensor query, at::Tensor key, at::Tensor value);

// Rotary embedding in place.
void rotary_half_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                          const at::Tensor& key);
void rotary_two_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                         const at::Tensor& key);

// RWKV.
at::Tensor rwkv_linear_attention_v4(at::Tensor time_decay, at::Tensor time_first, at::Tensor key, at::Tensor value,
                                    at::Tensor num_state, at::Tensor den_state, at::Tensor max_state);
at::Tensor rwkv_linear_attention_v5(at::Tensor time_decay, at::Tensor time_first, at::Tensor receptance,
                                    at::Tensor key, at::Tensor value, at::Tensor state);
at::Tensor rwkv_time_shift(at::Tensor hidden, at::Tensor shifted, at::Tensor mix);

// Expert routing on the host: [slots, rows], each a list per expert.
std::vector<std::vector<std::vector<int>>> get_moe_indexes(const at::Tensor& selected_experts, int n);
