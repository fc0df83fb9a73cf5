// The argument lines of attention, the key/value cache operators and the fp8 matmuls.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <c10/util/StringUtil.h>

#include "includes/attention/attention.h"
#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// A head size the kernels are not built for (FOR_EACH_HEAD_DIM): "query must have a head size (size(3)) of 64,
// 96 or 128, got 80".
std::string head_size(const labelled_tensor& argument) {
#define ATTENTION_HEAD_DIM_ITEM(HD) HD,
  static const std::vector<int64_t> built{FOR_EACH_HEAD_DIM(ATTENTION_HEAD_DIM_ITEM)};
#undef ATTENTION_HEAD_DIM_ITEM
  const int64_t head_dim = size_or(argument.tensor, 3);
  if (head_dim < 0 || std::find(built.begin(), built.end(), head_dim) != built.end()) return "";
  std::string served;
  for (size_t i = 0; i < built.size(); ++i) {
    served += c10::str(i == 0 ? "" : i + 1 == built.size() ? " or " : ", ", built[i]);
  }
  return c10::str(argument.label, " must have a head size (size(3)) of ", served, ", got ", head_dim);
}

// The heads of `grouped` shared out over those of `shared` (size(1) of both): `shared` has heads, and they divide
// the others.
std::string grouped_heads(const labelled_tensor& grouped, const labelled_tensor& shared) {
  const int64_t heads = size_or(grouped.tensor, 1);
  const int64_t shared_heads = size_or(shared.tensor, 1);
  if (heads < 0 || shared_heads < 0) return "";
  if (shared_heads == 0) return c10::str(shared.label, " must have at least one head (size(1)), got 0");
  if (heads % shared_heads == 0) return "";
  return c10::str(grouped.label, ".size(1) must be a multiple of ", shared.label, ".size(1), got ", heads, " and ",
                  shared_heads);
}

// The one query (or weight) row per head of the fp8 matmuls.
std::string one_row(const labelled_tensor& argument) {
  const int64_t rows = size_or(argument.tensor, 2);
  return rows < 0 || rows == 1 ? "" : c10::str(argument.label, " must have one row (size(2)), got ", rows);
}

// Size `dim` of the mask against the size `expected` of the query or key, named by `what` ("query's batch size
// (query.size(0))"); a mask of one head (`or_one`) is broadcast over the query's heads.
std::string mask_size(const at::Tensor& mask, int64_t dim, int64_t expected, const char* what, bool or_one = false) {
  const int64_t size = size_or(mask, dim);
  if (size < 0 || expected < 0 || size == expected || (or_one && size == 1)) return "";
  return c10::str("mask.size(", dim, ") must be ", what, or_one ? " or 1" : "", ", got ", size, " and ", expected);
}

// The attention operators, in the order of their checks: ranks (a tensor of another rank has its sizes misread
// by every relation after it; one of more than four dimensions is refused at the launch, or at a one-head mask's
// expansion, by its own name); for the causal forms one length of query and keys; the shape relations of
// check_shapes (and, over keys and values of the query's type, one element type); the mask's sizes; the head size;
// the mask's and the query's element types; fp8 codes in value, then key. The launch's device checks say all
// in their own texts.
std::string attention_lines(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                            const c10::optional<at::Tensor>& mask, bool fp8_caches, bool causal) {
  const labelled_tensor q{query, "query"}, k{key, "key"}, v{value, "value"};
  const at::Tensor no_mask;
  const labelled_tensor m{mask ? *mask : no_mask, "mask"};
  const bool has_mask = m.tensor.defined();
  const at::Tensor& mt = m.tensor;
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional),
                   has_mask ? rank(m, 4, 4, four_dimensional) : "",
                   causal ? one_size({q, k}, 2, "sequence length") : "",
                   one_size({q, k, v}, 0, "batch size"), one_size({q, k, v}, 3, "head size"), grouped_heads(q, k),
                   one_size({k, v}, 1, "number of heads"), one_size({k, v}, 2, "number of keys"),
                   fp8_caches ? "" : same_type(k, q), fp8_caches ? "" : same_type(v, q),
                   has_mask ? mask_size(mt, 0, size_or(query, 0), "query's batch size (query.size(0))") : "",
                   has_mask ? mask_size(mt, 1, size_or(query, 1), "query's number of heads (query.size(1))", true) : "",
                   has_mask ? mask_size(mt, 2, size_or(query, 2), "query's number of rows (query.size(2))") : "",
                   has_mask ? mask_size(mt, 3, size_or(key, 2), "key's number of keys (key.size(2))") : "",
                   head_size(q), has_mask ? typed(m, element_types::float32_or_float16, float32_or_float16) : "",
                   typed(q, element_types::float32_or_float16, float32_or_float16), fp8_caches ? codes(v) : "",
                   fp8_caches ? codes(k) : ""});
}

// The four sizes check_cache_sizes compares: value, key_output and value_output have the key's.
std::string cache_sizes(const labelled_tensor& k, const labelled_tensor& v, const labelled_tensor& ko,
                        const labelled_tensor& vo) {
  return first_of({one_size({k, v, ko, vo}, 0, "batch size"), one_size({k, v, ko, vo}, 1, "number of heads"),
                   one_size({k, v, ko, vo}, 2, "number of positions"), one_size({k, v, ko, vo}, 3, "head size")});
}

// The cache operators: ranks, the element-type relation of the float pair, check_cache_sizes, the head size and
// the element type the launcher is chosen by, the codes of the other pair, value first; the launch's device,
// rank, layout and shared-memory checks say all in their own texts. `quantizes`: key and value are the floats
// (quantize_key_value), otherwise the outputs are (dequantize_key_value).
std::string cache_lines(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                        const at::Tensor& value_output, bool quantizes) {
  const labelled_tensor k{key, "key"}, v{value, "value"}, ko{key_output, "key_output"},
      vo{value_output, "value_output"};
  const labelled_tensor& float_key = quantizes ? k : ko;
  const labelled_tensor& float_value = quantizes ? v : vo;
  return first_of({rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), rank(ko, 4, 4, four_dimensional),
                   rank(vo, 4, 4, four_dimensional), same_type(float_value, float_key), cache_sizes(k, v, ko, vo),
                   head_size(k), typed(float_key, element_types::float32_or_float16, float32_or_float16),
                   codes(quantizes ? vo : v), codes(quantizes ? ko : k)});
}

}  // namespace

namespace argument_lines {

std::string quantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                               const at::Tensor& value_output) {
  return cache_lines(key, value, key_output, value_output, true);
}

std::string dequantize_key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                                 const at::Tensor& value_output) {
  return cache_lines(key, value, key_output, value_output, false);
}

// The fp8 matmuls: ranks, the batch and head-size or key-count relations, check_grouping, the head size and the
// element type the launcher is chosen by, the cache's codes.
std::string query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key) {
  const labelled_tensor q{query, "query"}, k{key, "key"};
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional), one_size({q, k}, 0, "batch size"),
                   one_size({q, k}, 3, "head size"), grouped_heads(q, k), one_row(q), head_size(q),
                   typed(q, element_types::float32_or_float16, float32_or_float16), codes(k)});
}

std::string attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value) {
  const labelled_tensor a{attn, "attn"}, v{value, "value"};
  return first_of({rank(a, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), one_size({a, v}, 0, "batch size"),
                   one_size({a, v}, {3, 2}, "number of keys"), grouped_heads(a, v), one_row(a), head_size(v),
                   typed(a, element_types::float32_or_float16, float32_or_float16), codes(v)});
}

std::string sdp(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                const c10::optional<at::Tensor>& mask) {
  return attention_lines(query, key, value, mask, false, false);
}

std::string sdp_fp8(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                    const c10::optional<at::Tensor>& mask) {
  return attention_lines(query, key, value, mask, true, false);
}

std::string sdp_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  return attention_lines(query, key, value, c10::nullopt, false, true);
}

std::string sdp_fp8_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  return attention_lines(query, key, value, c10::nullopt, true, true);
}

}  // namespace argument_lines
