// The argument lines of attention, the key/value cache operators and the fp8 matmuls.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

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

}  // namespace argument_lines
