// The argument lines of the rotary operators.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace argument_lines {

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

}  // namespace argument_lines
