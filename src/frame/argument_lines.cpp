// The lines of argument_lines.h: how a line is formed and joined to a refusal, and each operator's function.

#include "includes/frame/argument_lines.h"

#include <algorithm>
#include <initializer_list>
#include <typeinfo>

#include <c10/util/StringUtil.h>

#include "includes/formats/formats.h"

std::string tensor_description(const at::Tensor& tensor) {
  return c10::str("a ", tensor.dim(), "-D ", tensor.scalar_type(), tensor.is_contiguous() ? "" : " non-contiguous",
                  " tensor of shape ", tensor.sizes());
}

std::string argument_line(const labelled_tensor& argument, const std::string& requirement) {
  return c10::str(argument.label, " must be ", requirement, ", got ", tensor_description(argument.tensor));
}

std::string argument_line(const char* label, const std::string& requirement, int64_t value) {
  return c10::str(label, " must be ", requirement, ", got ", value);
}

namespace {

// Whether the message already begins as the line does, with the argument's name and "must": "weights must be a
// contiguous ..." needs no second line about weights, a condition such as "output_size % GS == 0" does.
bool begins_as_line(const std::string& message, const std::string& line) {
  static const std::string must = " must ";
  const size_t name_end = line.find(must);
  if (name_end == std::string::npos) return false;
  const size_t length = name_end + must.size();
  return message.compare(0, length, line, 0, length) == 0;
}

// Throws a copy of `refusal` with `message` when `refusal` is a Kind.
template <class Kind>
void raise_if(const c10::Error& refusal, const std::string& message) {
  if (dynamic_cast<const Kind*>(&refusal) == nullptr) return;
  Kind raised(message, refusal.backtrace(), refusal.caller());
  for (const std::string& context : refusal.context()) raised.add_context(context);
  throw raised;
}

}  // namespace

void raise_with_line(const c10::Error& refusal, const std::string& line) {
  if (line.empty() || begins_as_line(refusal.msg(), line)) throw;
  const std::string message = c10::str(refusal.msg(), "\n", line);
  raise_if<c10::IndexError>(refusal, message);
  raise_if<c10::ValueError>(refusal, message);
  raise_if<c10::TypeError>(refusal, message);
  raise_if<c10::NotImplementedError>(refusal, message);
  raise_if<c10::LinAlgError>(refusal, message);
  raise_if<c10::OutOfMemoryError>(refusal, message);
  raise_if<c10::EnforceFiniteError>(refusal, message);
  c10::Error raised(message, refusal.backtrace(), refusal.caller());
  for (const std::string& context : refusal.context()) raised.add_context(context);
  throw raised;
}

void raise_with_line(const std::runtime_error& refusal, const std::string& line) {
  // Subclasses (std::range_error, ...) carry their own meaning to Python: they pass as they are.
  if (typeid(refusal) != typeid(std::runtime_error) || line.empty() || begins_as_line(refusal.what(), line)) {
    throw;
  }
  throw std::runtime_error(c10::str(refusal.what(), "\n", line));
}

namespace {

// ---- what an argument must be ----------------------------------------------------------------------------

constexpr const char* four_dimensional = "a four-dimensional tensor";
constexpr const char* floating_types = "a float64, float32, float16 or bfloat16 tensor";
constexpr const char* float32_or_float16 = "a float32 or float16 tensor";
constexpr const char* fp8_cache_codes = "a uint8 tensor of fp8 cache codes";
constexpr const char* packed_weight_requirement = "a contiguous one-dimensional uint8 tensor";

// The element types an operator takes for an argument.
enum class element_types { floating, float32_or_float16, float32_float16_or_bfloat16, float32, int64, int32 };

bool takes(element_types types, at::ScalarType type) {
  switch (types) {
    case element_types::floating:
      return type == at::kDouble || type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
    case element_types::float32_or_float16:
      return type == at::kFloat || type == at::kHalf;
    case element_types::float32_float16_or_bfloat16:
      return type == at::kFloat || type == at::kHalf || type == at::kBFloat16;
    case element_types::float32:
      return type == at::kFloat;
    case element_types::int64:
      return type == at::kLong;
    case element_types::int32:
      return type == at::kInt;
  }
  return false;
}

// Each of these gives the argument's line when it is not what `requirement` says, else "".

std::string rank(const labelled_tensor& argument, int64_t fewest, int64_t most, const std::string& requirement) {
  const int64_t dims = argument.tensor.dim();
  return dims < fewest || dims > most ? argument_line(argument, requirement) : "";
}

std::string typed(const labelled_tensor& argument, element_types types, const std::string& requirement) {
  return takes(types, argument.tensor.scalar_type()) ? "" : argument_line(argument, requirement);
}

// Of the element type of `other` ("a tensor of query's element type").
std::string same_type(const labelled_tensor& argument, const labelled_tensor& other) {
  if (argument.tensor.scalar_type() == other.tensor.scalar_type()) return "";
  return argument_line(argument, c10::str("a tensor of ", other.label, "'s element type"));
}

std::string codes(const labelled_tensor& cache) {
  return cache.tensor.scalar_type() == at::kByte ? "" : argument_line(cache, fp8_cache_codes);
}

std::string packed(const labelled_tensor& weight) {
  const at::Tensor& tensor = weight.tensor;
  const bool is_packed = tensor.dim() == 1 && tensor.scalar_type() == at::kByte && tensor.is_contiguous();
  return is_packed ? "" : argument_line(weight, packed_weight_requirement);
}

// Size `dim` a multiple of `multiple` (a tensor without that dimension is left to rank).
std::string size_multiple(const labelled_tensor& argument, int64_t dim, int64_t multiple,
                          const std::string& requirement) {
  const at::Tensor& tensor = argument.tensor;
  if (tensor.dim() <= dim || tensor.size(dim) % multiple == 0) return "";
  return argument_line(argument, requirement);
}

std::string integer_multiple(const char* label, int64_t value, int64_t multiple) {
  return value % multiple == 0 ? "" : argument_line(label, c10::str("a multiple of ", multiple), value);
}

// The first line that is not empty, or "".
std::string first_of(std::initializer_list<std::string> lines) {
  for (const std::string& line : lines) {
    if (!line.empty()) return line;
  }
  return "";
}

// The in-features a format's kernels step through: whole 64-element blocks, whole 256-element super-blocks.
int64_t columns_multiple(int qtype) { return qtype >= 0 && qtype < 30 ? std::max(64, qtype_block_elems[qtype]) : 64; }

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

// The attention operators: four-dimensional tensors, the mask's and the query's element type float32 or
// float16, and keys and values of the query's type or of fp8 codes.
std::string attention_lines(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                            const c10::optional<at::Tensor>& mask, bool fp8_caches) {
  const labelled_tensor q{query, "query"}, k{key, "key"}, v{value, "value"};
  const at::Tensor no_mask;
  const labelled_tensor m{mask ? *mask : no_mask, "mask"};
  const bool has_mask = m.tensor.defined();
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional),
                   has_mask ? rank(m, 4, 4, four_dimensional) : "",
                   has_mask ? typed(m, element_types::float32_or_float16, float32_or_float16) : "",
                   typed(q, element_types::float32_or_float16, float32_or_float16),
                   fp8_caches ? codes(v) : same_type(k, q), fp8_caches ? codes(k) : same_type(v, q)});
}

}  // namespace

namespace argument_lines {

std::string forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint) {
  const labelled_tensor in{input, "input"};
  const int64_t multiple = columns_multiple(qtype);
  return first_of(
      {rank(in, 2, 2, "a two-dimensional tensor [rows, in-features]"), packed({weights, "weights"}),
       typed(in, element_types::floating, floating_types),
       size_multiple(in, 1, multiple,
                     c10::str("a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of ", multiple))});
}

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

std::string dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  const labelled_tensor in{input, "input"};
  return first_of({rank(in, 2, INT64_MAX, "a tensor of at least two dimensions whose size(1) is K"),
                   packed({weight, "weight"}), typed(in, element_types::floating, floating_types),
                   size_multiple(in, 1, 64, "a tensor whose size(1), K, is a multiple of 64")});
}

std::string dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  const labelled_tensor index{input, "input"};
  constexpr const char* row_numbers = "a two-dimensional int64 tensor of row numbers [B, T]";
  return first_of(
      {rank(index, 2, INT64_MAX, row_numbers),
       state_size % 256 == 0
           ? ""
           : argument_line("state_size", "a multiple of 256, whole blocks of the weight's rows", state_size),
       typed(index, element_types::int64, row_numbers), packed({weight, "weight"})});
}

std::string batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                          int64_t output_size, int qtype, int gpu_kind) {
  // The kernels step through whole 256-weight steps of a row, and the generic kernels (all but GPU kind 4's
  // for up to 8 rows) through work-groups of 16 output columns on GPU kind 0 and 32 on the others.
  const bool generic_kernels = gpu_kind != 4 || batch > 8;
  return first_of({batch >= 1 ? "" : argument_line("batch", "a positive row count", batch),
                   typed({x, "x"}, element_types::float32_or_float16, float32_or_float16), packed({weight, "weight"}),
                   integer_multiple("state_size", state_size, 256),
                   generic_kernels ? integer_multiple("output_size", output_size, gpu_kind == 0 ? 16 : 32) : ""});
}

std::string mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                            int64_t state_size, int64_t output_size, int act, int qtype) {
  return first_of({typed({x, "x"}, element_types::floating, floating_types), packed({w_gate, "w_gate"}),
                   packed({w_up, "w_up"}), integer_multiple("state_size", state_size, columns_multiple(qtype))});
}

// ---- rotary embedding ------------------------------------------------------------------------------------

std::string apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                                const at::Tensor& position_ids, const at::Tensor& query_out,
                                                const at::Tensor& key_out, float rope_base) {
  constexpr const char* rotated = "a four-dimensional tensor [bsz, heads, seq_len, head_dim]";
  constexpr const char* positions = "a two-dimensional int64 tensor [bsz, seq_len]";
  const labelled_tensor q{query, "query"}, p{position_ids, "position_ids"};
  return first_of({rank(q, 4, 4, rotated), rank({key, "key"}, 4, 4, rotated),
                   rank({query_out, "query_out"}, 4, 4, rotated), rank({key_out, "key_out"}, 4, 4, rotated),
                   rank(p, 2, 2, positions), typed(q, element_types::floating, floating_types),
                   same_type({key, "key"}, q), same_type({query_out, "query_out"}, q),
                   same_type({key_out, "key_out"}, q), typed(p, element_types::int64, positions)});
}

std::string apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor& position_ids,
                                               const at::Tensor& out, bool backward) {
  constexpr const char* rotated = "a four-dimensional tensor [bsz, heads, seq_len, head_dim]";
  constexpr const char* positions = "a two-dimensional int64 tensor [bsz, seq_len]";
  const labelled_tensor rotated_x{x, "x"}, p{position_ids, "position_ids"};
  return first_of({rank(rotated_x, 4, 4, rotated), rank({out, "out"}, 4, 4, rotated), rank(p, 2, 2, positions),
                   typed(rotated_x, element_types::floating, floating_types), same_type({out, "out"}, rotated_x),
                   typed(p, element_types::int64, positions)});
}

std::string apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                           const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                                           const at::Tensor& query_out, const at::Tensor& key_out) {
  const std::initializer_list<labelled_tensor> tensors = {{query, "query"},         {key, "key"},
                                                          {sin_cache, "sin_cache"}, {cos_cache, "cos_cache"},
                                                          {query_out, "query_out"}, {key_out, "key_out"}};
  // Any of them may be the odd one: the line gives every tensor's number of dimensions.
  if (std::any_of(tensors.begin(), tensors.end(),
                  [&](const labelled_tensor& tensor) { return tensor.tensor.dim() != query.dim(); })) {
    std::string labels, ranks;
    for (const labelled_tensor& tensor : tensors) {
      const bool last = &tensor == tensors.end() - 1;
      const char* separator = &tensor == tensors.begin() ? "" : last ? " and " : ", ";
      labels += c10::str(separator, tensor.label);
      ranks += c10::str(separator, tensor.tensor.dim());
    }
    return c10::str(labels, " must have one number of dimensions, got ", ranks);
  }
  const labelled_tensor& q = *tensors.begin();
  if (std::string line = typed(q, element_types::floating, floating_types); !line.empty()) return line;
  for (const labelled_tensor& tensor : tensors) {
    if (std::string line = same_type(tensor, q); !line.empty()) return line;
  }
  return "";
}

std::string rotary_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                            const at::Tensor& key) {
  const labelled_tensor k{key, "key"}, p{position_ids, "position_ids"};
  return first_of({rank({query, "query"}, 4, 4, "a four-dimensional tensor [bsz, num_heads, seq_len, head_dim]"),
                   rank(k, 4, 4, "a four-dimensional tensor [bsz, num_kv_heads, seq_len, head_dim]"),
                   rank(p, 1, 2, "a two-dimensional tensor [bsz, seq_len]"),
                   typed(k, element_types::float32_or_float16, float32_or_float16), same_type({query, "query"}, k),
                   same_type({inv_freq, "inv_freq"}, k),
                   typed(p, element_types::int64, "an int64 tensor [bsz, seq_len]")});
}

// ---- matmul and norms ------------------------------------------------------------------------------------

std::string bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  constexpr const char* float32 = "a float32 tensor";
  return first_of({rank({A, "A"}, 3, 3, "a three-dimensional tensor [b, m, k]"),
                   rank({B, "B"}, 3, 3, "a three-dimensional tensor [b, k, n]"),
                   rank({C, "C"}, 3, 3, "a three-dimensional tensor [b, m, n]"),
                   typed({A, "A"}, element_types::float32, float32), typed({B, "B"}, element_types::float32, float32),
                   typed({C, "C"}, element_types::float32, float32)});
}

std::string fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                       const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps) {
  const labelled_tensor in{input, "input"};
  const at::Tensor none;
  const labelled_tensor w{weight && weight->defined() ? *weight : none, "weight"};
  const labelled_tensor b{bias && bias->defined() ? *bias : none, "bias"};
  return first_of({typed(in, element_types::floating, floating_types), w.tensor.defined() ? same_type(w, in) : "",
                   b.tensor.defined() ? same_type(b, in) : ""});
}

std::string rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps) {
  const labelled_tensor in{input, "input"}, w{weight, "weight"};
  return first_of({rank(in, 2, 2, "a two-dimensional tensor [rows, hidden_size]"),
                   rank(w, 1, 1, "a one-dimensional tensor [hidden_size]"),
                   typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                   same_type(w, in)});
}

// ---- caches and attention --------------------------------------------------------------------------------

std::string quantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                               const at::Tensor& value_output) {
  const labelled_tensor k{key, "key"}, v{value, "value"}, ko{key_output, "key_output"},
      vo{value_output, "value_output"};
  return first_of({rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), rank(ko, 4, 4, four_dimensional),
                   rank(vo, 4, 4, four_dimensional), typed(k, element_types::float32_or_float16, float32_or_float16),
                   same_type(v, k), codes(vo), codes(ko)});
}

std::string dequantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                                 const at::Tensor& value_output) {
  const labelled_tensor k{key, "key"}, v{value, "value"}, ko{key_output, "key_output"},
      vo{value_output, "value_output"};
  return first_of({rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), rank(ko, 4, 4, four_dimensional),
                   rank(vo, 4, 4, four_dimensional), typed(ko, element_types::float32_or_float16, float32_or_float16),
                   same_type(vo, ko), codes(v), codes(k)});
}

std::string query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key) {
  const labelled_tensor q{query, "query"}, k{key, "key"};
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional),
                   typed(q, element_types::float32_or_float16, float32_or_float16), codes(k)});
}

std::string attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value) {
  const labelled_tensor a{attn, "attn"}, v{value, "value"};
  return first_of({rank(a, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional),
                   typed(a, element_types::float32_or_float16, float32_or_float16), codes(v)});
}

std::string sdp(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                const c10::optional<at::Tensor>& mask) {
  return attention_lines(query, key, value, mask, false);
}

std::string sdp_fp8(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                    const c10::optional<at::Tensor>& mask) {
  return attention_lines(query, key, value, mask, true);
}

std::string sdp_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  return attention_lines(query, key, value, c10::nullopt, false);
}

std::string sdp_fp8_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  return attention_lines(query, key, value, c10::nullopt, true);
}

// ---- RWKV ------------------------------------------------------------------------------------------------

std::string rwkv_linear_attention_v4(const at::Tensor& time_decay, const at::Tensor& time_first, const at::Tensor& key,
                                     const at::Tensor& value, const at::Tensor& num_state, const at::Tensor& den_state,
                                     const at::Tensor& max_state) {
  constexpr const char* vector = "a one-dimensional tensor [C]";
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  constexpr const char* state = "a two-dimensional float32 tensor [B, C]";
  const labelled_tensor k{key, "key"}, num{num_state, "num_state"}, den{den_state, "den_state"},
      max{max_state, "max_state"};
  return first_of({rank({time_decay, "time_decay"}, 1, 1, vector), rank({time_first, "time_first"}, 1, 1, vector),
                   rank(k, 3, 3, sequence), rank({value, "value"}, 3, 3, sequence), rank(num, 2, 2, state),
                   rank(den, 2, 2, state), rank(max, 2, 2, state),
                   typed(k, element_types::float32_or_float16, float32_or_float16),
                   same_type({time_decay, "time_decay"}, k), same_type({time_first, "time_first"}, k),
                   same_type({value, "value"}, k), typed(num, element_types::float32, state),
                   typed(den, element_types::float32, state), typed(max, element_types::float32, state),
                   size_multiple(k, 2, 32, "a three-dimensional tensor [B, T, C] whose C is a multiple of 32")});
}

std::string rwkv_linear_attention_v5(const at::Tensor& time_decay, const at::Tensor& time_first,
                                     const at::Tensor& receptance, const at::Tensor& key, const at::Tensor& value,
                                     const at::Tensor& state) {
  constexpr const char* vectors = "a two-dimensional float32 tensor [H, 64]";
  constexpr const char* sequence = "a four-dimensional float32 tensor [B, H, T, 64]";
  constexpr const char* states = "a four-dimensional float32 tensor [B, H, 64, 64]";
  const labelled_tensor decay{time_decay, "time_decay"}, first{time_first, "time_first"}, r{receptance, "receptance"},
      k{key, "key"}, v{value, "value"}, s{state, "state"};
  // The output takes key's element type: its typed access is the first to meet a key that is not float32.
  return first_of({rank(decay, 2, 2, vectors), rank(first, 2, 2, vectors), rank(r, 4, 4, sequence),
                   rank(k, 4, 4, sequence), rank(v, 4, 4, sequence), rank(s, 4, 4, states),
                   typed(k, element_types::float32, sequence), typed(s, element_types::float32, states),
                   typed(v, element_types::float32, sequence), typed(r, element_types::float32, sequence),
                   typed(first, element_types::float32, vectors), typed(decay, element_types::float32, vectors)});
}

std::string rwkv_time_shift(const at::Tensor& hidden, const at::Tensor& shifted, const at::Tensor& mix) {
  constexpr const char* sequence = "a three-dimensional tensor [B, T, C]";
  const labelled_tensor h{hidden, "hidden"}, s{shifted, "shifted"}, m{mix, "mix"};
  return first_of({rank(h, 3, 3, sequence), rank(s, 3, 3, sequence),
                   rank(m, 3, 3, "a three-dimensional tensor [n, 1, C]"),
                   typed(h, element_types::float32_or_float16, float32_or_float16), same_type(s, h), same_type(m, h),
                   size_multiple(h, 2, 64, "a three-dimensional tensor [B, T, C] whose C is a multiple of 64")});
}

std::string get_moe_indexes(const at::Tensor& selected_experts, int n) {
  const bool taken = selected_experts.dim() == 2 && selected_experts.is_contiguous() &&
                     takes(element_types::int32, selected_experts.scalar_type());
  return taken ? ""
               : argument_line({selected_experts, "selected_experts"},
                               "a contiguous two-dimensional int32 tensor [rows, k]");
}

}  // namespace argument_lines
