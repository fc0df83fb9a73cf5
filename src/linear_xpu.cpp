// Op entries of the linear-layer, dequantise, bmm and rotary operators, the host-side get_moe_indexes, and the
// module definition that binds all 29 functions.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/python.h>

#include "includes/frame/argument_lines.h"
#include "includes/frame/bindings.h"
#include "includes/frame/entries.h"
#include "includes/frame/gpu_kind.h"
#include "includes/frame/tensor_checks.h"
#include "includes/linear/linear_xpu_kernel.h"

at::Tensor linear_forward_new(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t tiling_hint) {
  // Contiguity is tested before the record is constructed, so a call refused here never creates
  // one. The entries below keep this order.
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight, "weights"});
  // The record is a named local so that it lives until the function returns and spans the
  // dispatch; an unnamed temporary would be destroyed at the end of this statement.
  OperatorRecord record("vemra_qlinear_forward", input);
  check_same_device({input, "input"}, {{weight, "weights"}});
  return qlinear_forward_new_dispatch(input, weight, qtype, tiling_hint);
}

std::vector<at::Tensor> linear_xpu_qkv(const at::Tensor& input, const at::Tensor& weight_q,
                                       const at::Tensor& weight_k, const at::Tensor& weight_v,
                                       const at::Tensor& position_ids, const at::Tensor& cache_k,
                                       const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype,
                                       int64_t kv_seq_len, int64_t head_size, float rope_base) {
  // The position ids and the two caches are not part of this test. The caches are covered by the
  // device check below, the position ids by neither.
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"});
  OperatorRecord record("vemra_qkv_forward", input);
  // The caches' devices before their longer views are taken: a host cache would be refused by its storage.
  check_same_device({input, "input"}, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"},
                                       {cache_k, "cache_k"}, {cache_v, "cache_v"}});
  // The empty braces stand for the bias list, which `linear_xpu_qkv_bias` fills with three
  // tensors; otherwise both entries share one implementation and one argument order.
  return qlinear_qkv_forward_xpu(input, weight_q, weight_k, weight_v, {}, position_ids, cache_k, cache_v,
                                 src_0_qtype, src_0_vtype, kv_seq_len, head_size, rope_base);
}

std::vector<at::Tensor> linear_xpu_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q,
                                            const at::Tensor& weight_k, const at::Tensor& weight_v,
                                            const at::Tensor& bias_q, const at::Tensor& bias_k,
                                            const at::Tensor& bias_v, const at::Tensor& position_ids,
                                            const at::Tensor& cache_k, const at::Tensor& cache_v, int src_0_qtype,
                                            int src_0_vtype, int64_t kv_seq_len, int64_t head_size,
                                            float rope_base) {
  // The bias tensors appear in neither this check nor the device check, so nothing in this entry
  // tests their layout or device.
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"});
  // A record name of its own keeps calls with bias apart from those of `linear_xpu_qkv`, although
  // both end in the same function.
  OperatorRecord record("vemra_qkv_bias_forward", input);
  check_same_device({input, "input"}, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"},
                                       {cache_k, "cache_k"}, {cache_v, "cache_v"}});
  // The biases are passed in the order q, k, v, the same as the weights. All three have one type,
  // so a mix-up would not be caught by the compiler.
  return qlinear_qkv_forward_xpu(input, weight_q, weight_k, weight_v, {bias_q, bias_k, bias_v}, position_ids,
                                 cache_k, cache_v, src_0_qtype, src_0_vtype, kv_seq_len, head_size, rope_base);
}

std::vector<at::Tensor> linear_xpu_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                                      const at::Tensor& position_ids, const at::Tensor& cache_k, int qtype,
                                      int64_t kv_seq_len, int64_t head_size, float rope_base) {
  // There is no value weight or value cache in this form, and a single qtype is passed instead of
  // the pair taken by the qkv entries.
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight_q, "weight_q"}, {weight_k, "weight_k"});
  OperatorRecord record("vemra_qk_forward", input);
  check_same_device({input, "input"}, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {cache_k, "cache_k"}});
  return qlinear_qk_forward_xpu(input, weight_q, weight_k, position_ids, cache_k, qtype, kv_seq_len, head_size,
                                rope_base);
}

// Reads only the input's element type and size, so the input's device does not matter to the kernel.
at::Tensor dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight, "weight"});
  // The record is built on the weight, where the neighbouring entries use the input, because the
  // input may be on another device. For the same reason no device check follows.
  OperatorRecord record("vemra_xpu_dequant", weight);
  return dequant_xpu(input, weight, qtype);
}

at::Tensor dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  CHECK_XPU_CONTIGUOUS({input, "input"}, {weight, "weight"});
  OperatorRecord record("vemra_dequantize_rows", input);
  // Unlike `dequant`, this entry requires the input and the weight to share a device.
  check_same_device({input, "input"}, {{weight, "weight"}});
  return dequantize_rows_xpu(input, weight, qtype, state_size);
}

at::Tensor bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  // All three tensors are tested, C included, although it is passed on in the same way as the
  // operands A and B.
  CHECK_XPU_CONTIGUOUS({A, "A"}, {B, "B"}, {C, "C"});
  OperatorRecord record("vemra_bmm", A);
  check_same_device({A, "A"}, {{B, "B"}, {C, "C"}});
  return bmm_xpu(A, B, C);
}

// The rotary entries check nothing themselves: their implementations test every argument.
void apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                         const at::Tensor& position_ids, const at::Tensor& query_out,
                                         const at::Tensor& key_out, float rope_base) {
  // The record is all this wrapper adds; it covers the call below until the wrapper returns.
  OperatorRecord record("vemra_rope_forward", query);
  apply_rotary_embedding_q_and_k(query, key, position_ids, query_out, key_out, rope_base);
}

void apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor& position_ids, const at::Tensor& out,
                                        bool backward) {
  // The direction selects the record's name here and is also passed on, so the recorded name and
  // the rotation performed stay in step.
  OperatorRecord record(backward ? "vemra_rope_backward" : "vemra_rope_forward", x);
  apply_rotary_embedding_q_or_k(x, position_ids, out, backward);
}

void apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                    const at::Tensor& sin, const at::Tensor& cos,
                                                    const at::Tensor& query_out, const at::Tensor& key_out) {
  // Sine and cosine arrive as tensors, so there is no `rope_base` or position argument. The record
  // shares its name with the forward rotary entries above.
  OperatorRecord record("vemra_rope_forward", query);
  apply_rotary_embedding_q_and_k_cache_freq(query, key, sin, cos, query_out, key_out);
}

// Expert routing on the host: for every expert id e in 0 .. n − 1, the slots and the rows of its occurrences
// in selected_experts, in row-major order. Beyond the checks of its rank, contiguity, element type and expert
// count it refuses, before any list is filled, a tensor outside host memory, sizes beyond 32 bits and ids
// outside 0 .. n − 1.
std::vector<std::vector<std::vector<int>>> get_moe_indexes(const at::Tensor& selected_experts, int n) {
  // The rank has to be settled first: `size(1)` below is read on the assumption of two dimensions.
  CHECK_AS_WRITTEN(selected_experts.dim() == 2);
  // The ids are read below as one flat array, which matches rows and slots only when the tensor
  // has no gaps or permuted strides.
  CHECK_AS_WRITTEN(selected_experts.is_contiguous());
  // `data_ptr<int>` refuses a tensor whose elements are not 32-bit integers. The pointer is not
  // read until the device check below has passed, since a device address could not be dereferenced
  // here.
  const int* ids = selected_experts.data_ptr<int>();
  const int64_t rows = selected_experts.size(0);
  const int64_t k = selected_experts.size(1);
  // A negative n would turn into a huge unsigned size in the vector constructor below, so it is
  // refused first. n = 0 is accepted, but then the range test refuses any id, and just an empty
  // tensor gets through.
  if (n < 0) throw std::length_error("vector too long");
  TORCH_CHECK(selected_experts.device().is_cpu(), "selected_experts must be in host memory, got a tensor on ",
              selected_experts.device());
  // The filling loops count rows and slots in `int` and store them as `int`, so both sizes must
  // fit before those loops start.
  int32_size({selected_experts, "selected_experts"}, 0);
  int32_size({selected_experts, "selected_experts"}, 1);
  // A separate pass over all ids, so that `slots[expert]` below can index without a bounds test.
  // The index is 64-bit because the product of two sizes that each fit 32 bits may not: 100000
  // rows of 100000 slots make 10^10 ids. When k is 0 the loop body never runs, so the divisions by
  // k are not reached.
  for (int64_t index = 0; index < rows * k; ++index) {
    // The flat index is turned back into a position for the message: with k = 3, index 7 is
    // reported as row 2, slot 1.
    TORCH_CHECK(ids[index] >= 0 && ids[index] < n, "selected_experts holds expert id ", ids[index], " at row ",
                index / k, ", slot ", index % k, ", outside 0 .. n - 1 for n = ", n);
  }
  // Two outer entries, slots first and rows second, each with n lists. An expert that is never
  // selected keeps an empty list, so the result can be indexed by expert id. For ids {{0, 2}, {2,
  // 1}} and n = 3 the slots are {{0}, {1}, {1, 0}} and the rows {{0}, {1}, {0, 1}}.
  std::vector<std::vector<std::vector<int>>> indexes(2, std::vector<std::vector<int>>(n));
  // These are references, not copies: filling them fills `indexes`. They stay valid because the
  // outer vector is not resized afterwards.
  std::vector<std::vector<int>>& slots = indexes[0];
  std::vector<std::vector<int>>& row_lists = indexes[1];
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < k; ++j) {
      // The pointer advances once per inner step, so it stays aligned with (i, j) only while the
      // loops run in row-major order and skip nothing.
      const int expert = *ids++;
      // Slot and row are appended together, so entry p of an expert's two lists describes the same
      // occurrence.
      slots[expert].push_back(j);
      row_lists[expert].push_back(i);
    }
  }
  return indexes;
}

// The module name must match the name of the built extension, because Python looks up the
// initialisation function by it. The host module is imported and the load-time failure tested
// before anything is bound, so a failed load exposes no operators.
PYBIND11_MODULE(morvex, m) {
  using bindings::bind;
  namespace names = parameter_names;
  namespace written = written_parameters;

  // The host device's module, whose at-fork hook lets a child forked after this import run torch's operators. Its
  // import raises a failure of the backend as it loaded (a MemoryError where memory ran out).
  pybind11::module_::import("xpu_host");
  // A device query that failed while the library loaded ends the import with its message: a MemoryError where
  // memory ran out.
  if (!load_time_failure().empty()) {
    // Failures other than memory exhaustion leave as a C++ exception that carries the stored
    // message, which pybind11 turns into a Python error.
    if (!load_time_failure_is_memory()) throw std::runtime_error(load_time_failure());
    // The Python error has to be set before `error_already_set` is constructed, because that
    // exception picks up whichever error is pending at that moment.
    PyErr_SetString(PyExc_MemoryError, load_time_failure().c_str());
    throw pybind11::error_already_set();
  }

  // The same number is given as text and as value, and the two must be changed together. It is
  // passed to the `forward_qkv` binding alone: the bias and qk forms also take a `rope_base` but
  // are bound without it.
  const bindings::call_form keywords{true, "10000.0", 10000.0};
  // The function and its descriptors are template arguments, fixed at compile time. A change to an
  // operator's parameters therefore has to be carried into its argument lines, allocations and
  // parameter names. Some bindings add a fifth descriptor from `written_parameters`; this one has
  // none.
  bind<&linear_forward_new, &argument_lines::forward_new, &allocations_of::forward_new, names::forward_new>(
      m, "forward_new", "Linear forward (XPU) new format");
  // The Python name differs from the C++ one, here and for the bias and qk forms, so callers must
  // be searched for by the string.
  bind<&linear_xpu_qkv, &argument_lines::forward_qkv, &allocations_of::forward_qkv, names::forward_qkv,
       written::forward_qkv>(m, "forward_qkv", "Linear forward (XPU) qkv format", keywords);
  bind<&linear_xpu_qkv_bias, &argument_lines::forward_qkv_bias, &allocations_of::forward_qkv_bias,
       names::forward_qkv_bias, written::forward_qkv_bias>(m, "forward_qkv_bias", "Linear forward (XPU) qkv with bias");
  // This form has descriptors of its own, since it takes fewer tensors and one qtype.
  bind<&linear_xpu_qk, &argument_lines::forward_qk, &allocations_of::forward_qk, names::forward_qk,
       written::forward_qk>(m, "forward_qk", "Linear forward (XPU) qk format");
  bind<&dequant, &argument_lines::dequant, &allocations_of::dequant, names::dequant>(m, "dequant",
                                                                                     "Dequantize weight (XPU)");
  bind<&apply_rotary_embedding_half_q_and_k, &argument_lines::apply_rotary_embedding_half_q_and_k,
       &allocations_of::apply_rotary_embedding_half_q_and_k, names::apply_rotary_embedding_half_q_and_k,
       written::apply_rotary_embedding_half_q_and_k>(m, "apply_rotary_embedding_half_q_and_k",
                                                     "Apply rotary embedding to qk (XPU)");
  bind<&apply_rotary_embedding_half_q_or_k, &argument_lines::apply_rotary_embedding_half_q_or_k,
       &allocations_of::apply_rotary_embedding_half_q_or_k, names::apply_rotary_embedding_half_q_or_k,
       written::apply_rotary_embedding_half_q_or_k>(m, "apply_rotary_embedding_half_q_or_k",
                                                    "Apply rotary embedding to q/k (XPU)");
  bind<&apply_rotary_embedding_half_q_and_k_cache_freq, &argument_lines::apply_rotary_embedding_half_q_and_k_cache_freq,
       &allocations_of::apply_rotary_embedding_half_q_and_k_cache_freq,
       names::apply_rotary_embedding_half_q_and_k_cache_freq, written::apply_rotary_embedding_half_q_and_k_cache_freq>(
      m, "apply_rotary_embedding_half_q_and_k_cache_freq", "Apply rotary embedding to qk (XPU) using cached sin/cos");
  bind<&bmm, &argument_lines::bmm, &allocations_of::bmm, names::bmm, written::bmm>(
      m, "bmm", "SYCL-based batch matrix multiplication");
  // Both norm bindings share all their descriptors, so the two functions must keep the same
  // parameter list. The second is `fast_layer_norm` in C++ but `fused_layer_norm` in Python.
  bind<&fused_rms_norm, &argument_lines::fused_norm, &allocations_of::fused_norm, names::fused_norm>(
      m, "fused_rms_norm", "fused rms norm");
  bind<&fast_layer_norm, &argument_lines::fused_norm, &allocations_of::fused_norm, names::fused_norm>(
      m, "fused_layer_norm", "fused layer norm");
  bind<&mlp_forward_xpu, &argument_lines::mlp_forward_xpu, &allocations_of::mlp_forward_xpu, names::mlp_forward_xpu>(
      m, "mlp_forward_xpu", "fused mlp");
  // Quantising and dequantising share allocations and parameter names but have separate argument
  // lines.
  bind<&quantize_key_value, &argument_lines::quantize_key_value, &allocations_of::key_value, names::key_value,
       written::key_value>(m, "quantize_key_value", "quantize key value");
  bind<&dequantize_key_value, &argument_lines::dequantize_key_value, &allocations_of::key_value, names::key_value,
       written::key_value>(m, "dequantize_key_value", "dequantize key value");
  bind<&query_key_fp8_matmul, &argument_lines::query_key_fp8_matmul, &allocations_of::query_key_fp8_matmul,
       names::query_key_fp8_matmul>(m, "query_key_fp8_matmul", "query key matmul");
  bind<&attn_value_fp8_matmul, &argument_lines::attn_value_fp8_matmul, &allocations_of::attn_value_fp8_matmul,
       names::attn_value_fp8_matmul>(m, "attn_value_fp8_matmul", "attn value matmul");
  bind<&batch_forward, &argument_lines::batch_forward, &allocations_of::batch_forward, names::batch_forward>(
      m, "batch_forward", "batch forward");
  // The plain and fp8 forms share allocations and parameter names, as do the two causal forms
  // below; a parameter added to one of a pair must be added to the other.
  bind<&sdp, &argument_lines::sdp, &allocations_of::sdp, names::sdp>(m, "sdp", "sdp");
  bind<&sdp_fp8, &argument_lines::sdp_fp8, &allocations_of::sdp, names::sdp>(m, "sdp_fp8", "fp8 sdp");
  bind<&sdp_causal, &argument_lines::sdp_causal, &allocations_of::sdp_causal, names::sdp_causal>(m, "sdp_causal",
                                                                                                 "sdp causal");
  bind<&sdp_fp8_causal, &argument_lines::sdp_fp8_causal, &allocations_of::sdp_causal, names::sdp_causal>(
      m, "sdp_fp8_causal", "sdp fp8 causal");
  bind<&rms_norm, &argument_lines::rms_norm, &allocations_of::rms_norm, names::rms_norm>(m, "rms_norm", "new rms norm");
  // The half and two variants use identical descriptors, so the function and the Python name are
  // all that tell them apart.
  bind<&rotary_half_inplaced, &argument_lines::rotary_inplaced, &allocations_of::rotary_inplaced,
       names::rotary_inplaced, written::rotary_inplaced>(m, "rotary_half_inplaced", "rotary half inplaced");
  bind<&rotary_two_inplaced, &argument_lines::rotary_inplaced, &allocations_of::rotary_inplaced,
       names::rotary_inplaced, written::rotary_inplaced>(m, "rotary_two_inplaced", "rotary two inplaced");
  // The v4 and v5 attentions share no descriptor, so the parameters of one can change without
  // touching the other.
  bind<&rwkv_linear_attention_v4, &argument_lines::rwkv_linear_attention_v4, &allocations_of::rwkv_linear_attention_v4,
       names::rwkv_linear_attention_v4, written::rwkv_linear_attention_v4>(m, "rwkv_linear_attention_v4",
                                                                            "rwkv v4 attention");
  bind<&rwkv_linear_attention_v5, &argument_lines::rwkv_linear_attention_v5, &allocations_of::rwkv_linear_attention_v5,
       names::rwkv_linear_attention_v5, written::rwkv_linear_attention_v5>(m, "rwkv_linear_attention_v5",
                                                                            "rwkv v5 attention");
  bind<&rwkv_time_shift, &argument_lines::rwkv_time_shift, &allocations_of::rwkv_time_shift, names::rwkv_time_shift>(
      m, "rwkv_time_shift", "rwkv time shift");
  bind<&dequantize_rows, &argument_lines::dequantize_rows, &allocations_of::dequantize_rows, names::dequantize_rows>(
      m, "dequantize_rows", "Dequantize rows of weight");
  // Bound through the same template as the device operators, although it runs on the host and
  // needs its tensor in host memory.
  bind<&get_moe_indexes, &argument_lines::get_moe_indexes, &allocations_of::get_moe_indexes, names::get_moe_indexes>(
      m, "get_moe_indexes", "get moe indexes");
}
