// The argument lines of attention, the key/value cache operators and the fp8 matmuls.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <c10/util/StringUtil.h>

#include "includes/attention/attention.h"
#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// The head sizes the kernels are built for (FOR_EACH_HEAD_DIM).
const std::vector<int64_t>& built_head_sizes() {
#define ATTENTION_HEAD_DIM_ITEM(HD) HD,
  static const std::vector<int64_t> built{FOR_EACH_HEAD_DIM(ATTENTION_HEAD_DIM_ITEM)};
#undef ATTENTION_HEAD_DIM_ITEM
  return built;
}

bool built_for(int64_t head_dim) { return among(built_head_sizes(), head_dim); }

// A head size the kernels are not built for: "query must have a head size (size(3)) of 64, 96 or 128, got 80".
std::string head_size(const labelled_tensor& argument) {
  const int64_t head_dim = size_or(argument.tensor, 3);
  return head_dim < 0 ? "" : head_size_among(argument.label, head_dim, built_head_sizes());
}

// ---- which tensor a relation blames ------------------------------------------------------------------------

// One tensor's size in one dimension, as a relation compares it.
struct sized {
  sized(const labelled_tensor& argument, int64_t dim) : tensor(&argument.tensor), label(argument.label), dim(dim) {}

  int64_t size() const { return tensor->size(dim); }
  bool present() const { return tensor->defined() && dim < tensor->dim(); }
  std::string where() const { return c10::str(label, ".size(", dim, ")"); }

  const at::Tensor* tensor;
  const char* label;
  int64_t dim;
};

bool one_dimension(const std::vector<sized>& sizes) {
  return std::all_of(sizes.begin(), sizes.end(), [&](const sized& s) { return s.dim == sizes.front().dim; });
}

// "key's and value's".
std::string possessive(const std::vector<sized>& sizes) {
  std::vector<std::string> owners;
  for (const sized& s : sizes) owners.push_back(c10::str(s.label, "'s"));
  return listing(owners);
}

// `named` must have the size that every tensor of `reference` has: "key must have query's and value's head size
// (size(3), 64), got 128"; where the dimensions differ, each is named: "mask.size(3) must be key's and value's
// number of keys (size(2), 4), got 5".
std::string against(const std::vector<sized>& named, const std::vector<sized>& reference, const char* meaning) {
  std::vector<sized> all(named);
  all.insert(all.end(), reference.begin(), reference.end());
  if (named.empty() || reference.empty()) return "";
  for (const sized& s : all) {
    if (!s.present()) return "";  // the rank formers speak for a missing dimension
  }
  std::vector<std::string> subjects, got, where;
  for (const sized& s : named) {
    subjects.push_back(one_dimension(all) ? std::string(s.label) : s.where());
    got.push_back(c10::str(s.size()));
  }
  for (const sized& s : reference) where.push_back(s.where());
  return c10::str(listing(subjects), one_dimension(all) ? " must have " : " must be ", possessive(reference), " ",
                  meaning, " (", one_dimension(reference) ? c10::str("size(", reference.front().dim, ")")
                                                          : listing(where),
                  ", ", reference.front().size(), "), got ", listing(got));
}

// Of three or more sizes that differ, those outside a strict majority that agrees, blamed against it: the
// tensor most likely at fault is the one the others agree against. "" where no majority agrees, or where
// `expected` refuses the majority's size (a size the kernels are not built for blames none).
std::string odd_ones_out(const std::vector<sized>& sizes, const char* meaning,
                         bool (*expected)(int64_t) = nullptr) {
  if (sizes.size() < 3) return "";
  for (const sized& s : sizes) {
    if (!s.present()) return "";  // the rank formers speak for a missing dimension
  }
  for (const sized& candidate : sizes) {
    std::vector<sized> agreeing, odd;
    for (const sized& s : sizes) (s.size() == candidate.size() ? agreeing : odd).push_back(s);
    if (2 * agreeing.size() <= sizes.size()) continue;
    if (odd.empty() || (expected != nullptr && !expected(candidate.size()))) return "";
    return against(odd, agreeing, meaning);
  }
  return "";
}

// Head sizes that differ: the one outside a majority, or of two the one the kernels are not built for where the
// other's is; else "".
std::string odd_head_size(const std::vector<sized>& sizes) {
  const std::string odd = odd_ones_out(sizes, "head size", built_for);
  if (!odd.empty() || sizes.size() != 2 || !sizes[0].present() || !sizes[1].present()) return odd;
  const bool first_built = built_for(sizes[0].size()), second_built = built_for(sizes[1].size());
  if (first_built == second_built) return "";
  return first_built ? against({sizes[1]}, {sizes[0]}, "head size") : against({sizes[0]}, {sizes[1]}, "head size");
}

// ---- tensors laid out with their positions before their heads ---------------------------------------------

constexpr const char* cache_layout = "[bsz, num_kv_heads, keys, head_dim]";
constexpr const char* cache_by_positions = "[bsz, keys, num_kv_heads, head_dim]";

// A cache (key or value) whose size(2) may be its heads, dividing `heads` (query's or attn's), and whose size(1)
// its keys: the two differ, so that a transposition changes the call.
bool heads_in_size2(const at::Tensor& cache, int64_t heads) {
  const int64_t first = size_or(cache, 1), second = size_or(cache, 2);
  return heads >= 0 && second > 0 && heads % second == 0 && first > 0 && first != second;
}

// Key and value of one size(1) and one size(2), which may be their keys and their heads dividing `heads`.
bool pair_heads_in_size2(const labelled_tensor& k, const labelled_tensor& v, int64_t heads) {
  return size_or(k.tensor, 1) == size_or(v.tensor, 1) && size_or(k.tensor, 2) == size_or(v.tensor, 2) &&
         heads_in_size2(k.tensor, heads);
}

// Caches named as laid out by positions, with what they must be and what tells: "key and value must be [bsz,
// num_kv_heads, keys, head_dim], got [1, 10, 2, 64] and [1, 10, 2, 64]: <why>, as for [bsz, keys, num_kv_heads,
// head_dim] key and value: pass key.transpose(1, 2) and value.transpose(1, 2)".
std::string caches_by_positions(std::initializer_list<labelled_tensor> caches, const std::string& why) {
  std::vector<std::string> labels, shapes, passes;
  for (const labelled_tensor& cache : caches) {
    labels.push_back(cache.label);
    shapes.push_back(c10::str(cache.tensor.sizes()));
    passes.push_back(c10::str(cache.label, ".transpose(1, 2)"));
  }
  return c10::str(listing(labels), " must be ", cache_layout, ", got ", listing(shapes), ": ", why, ", as for ",
                  caches.size() == 1 ? "a " : "", cache_by_positions, " ", listing(labels), ": pass ",
                  listing(passes));
}

// What a refusal gains where query, key and value all look laid out by positions: "; <why>, as for [bsz,
// positions, heads, head_dim] query, key and value: pass query.transpose(1, 2), key.transpose(1, 2) and
// value.transpose(1, 2)".
std::string all_by_positions(const std::string& why) {
  return c10::str("; ", why, ", as for [bsz, positions, heads, head_dim] query, key and value: pass "
                  "query.transpose(1, 2), key.transpose(1, 2) and value.transpose(1, 2)");
}

// Whether a four-dimensional tensor is a transposed view of a buffer laid out by positions: the heads of one
// position lie next to each other, and its positions (size(2)) one whole position apart.
bool viewed_from_positions(const at::Tensor& tensor) {
  return tensor.dim() == 4 && tensor.size(1) > 1 && tensor.size(2) > 1 && tensor.stride(1) < tensor.stride(2) &&
         tensor.stride(2) == tensor.size(1) * tensor.stride(1);
}

// Of key and value of one shape but for size(1) and size(2), which are swapped, `odd` laid out by positions where
// the other is not: what its refusal gains, "; its size(1) and size(2) (10 and 2) are key's size(2) and size(1),
// as for a [bsz, keys, num_kv_heads, head_dim] value: pass value.transpose(1, 2)"; "" where they are not so.
// `strides_tell`: also say that the other's strides are those of a transposed view of such a buffer.
std::string swapped_sizes(const labelled_tensor& odd, const labelled_tensor& other, bool strides_tell) {
  const int64_t first = size_or(odd.tensor, 1), second = size_or(odd.tensor, 2);
  if (first == second || first != size_or(other.tensor, 2) || second != size_or(other.tensor, 1)) return "";
  const std::string strides =
      strides_tell ? c10::str(", and ", other.label, "'s strides (", other.tensor.strides(), ") are those of a ",
                              cache_by_positions, " buffer transposed")
                   : "";
  return c10::str("; its size(1) and size(2) (", first, " and ", second, ") are ", other.label, "'s size(2) and "
                  "size(1)", strides, ", as for a ", cache_by_positions, " ", odd.label, ": pass ", odd.label,
                  ".transpose(1, 2)");
}

// ---- heads -------------------------------------------------------------------------------------------------

// A grouped tensor (query or attn, `layout` its dimensions) whose heads are no multiple of `heads` may have its
// rows and heads swapped: one "head" and a size(2) that is such a multiple.
std::string swapped_heads(const labelled_tensor& grouped, int64_t heads, const char* layout) {
  const int64_t second = size_or(grouped.tensor, 2);
  if (size_or(grouped.tensor, 1) != 1 || second <= 1 || second % heads != 0) return "";
  return c10::str("; its size(2) (", second, ") is one, as for a ", layout, " ", grouped.label, ": pass ",
                  grouped.label, ".transpose(1, 2)");
}

// The heads of `grouped` shared out over those of `shared` (size(1) of both): `shared` has heads, and they divide
// the others. Of the two, `grouped` is blamed only where it looks transposed.
std::string grouped_heads(const labelled_tensor& grouped, const labelled_tensor& shared, const char* layout) {
  const int64_t heads = size_or(grouped.tensor, 1);
  const int64_t shared_heads = size_or(shared.tensor, 1);
  if (heads < 0 || shared_heads < 0) return "";
  if (shared_heads == 0) return c10::str(shared.label, " must have at least one head (size(1)), got 0");
  if (heads % shared_heads == 0) return "";
  const std::string swapped = swapped_heads(grouped, shared_heads, layout);
  if (!swapped.empty()) {
    return c10::str(grouped.label, " must have a multiple of ", shared.label, "'s number of heads (size(1), ",
                    shared_heads, "), got ", heads, swapped);
  }
  return c10::str(grouped.label, ".size(1) must be a multiple of ", shared.label, ".size(1), got ", heads, " and ",
                  shared_heads);
}

// The attention operators' heads: key has heads, they divide query's and value has as many. Of the three, the
// one the other two agree against is blamed: query where key and value agree, key where value's heads divide
// query's, value where key's do; both key and value where either would do.
std::string attention_heads(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v) {
  const int64_t heads = size_or(q.tensor, 1), key_heads = size_or(k.tensor, 1), value_heads = size_or(v.tensor, 1);
  if (heads < 0 || key_heads < 0 || value_heads < 0) return "";
  if (key_heads == 0) return "key must have at least one head (size(1)), got 0";
  const bool key_divides = heads % key_heads == 0;
  const bool value_divides = value_heads != 0 && heads % value_heads == 0;
  if (key_divides && key_heads == value_heads) return "";
  if (!key_divides && key_heads == value_heads) {
    const std::string query_line = c10::str("query must have a multiple of key's and value's number of heads "
                                            "(size(1), ", key_heads, "), got ", heads);
    const std::string swapped = swapped_heads(q, key_heads, "[bsz, rows, heads, head_dim]");
    if (!swapped.empty()) return query_line + swapped;
    // Key and value whose size(2) divides query's heads hold their keys in size(1): query is not at fault.
    const int64_t second = size_or(k.tensor, 2);
    if (pair_heads_in_size2(k, v, heads)) {
      return caches_by_positions({k, v}, c10::str("their size(2) (", second, ") divides query's number of heads "
                                                  "(size(1), ", heads, ") and their size(1) (", key_heads,
                                                  ") does not"));
    }
    // Or all three are laid out by positions, query's heads in its size(2).
    const int64_t rows = size_or(q.tensor, 2);
    if (heads != rows && pair_heads_in_size2(k, v, rows)) {
      return query_line + all_by_positions(c10::str("key's and value's size(2) (", second,
                                                    ") divides query's size(2) (", rows, ")"));
    }
    return query_line;
  }
  if (!key_divides && value_divides) {
    return c10::str("key must have value's number of heads (size(1), ", value_heads, "), got ", key_heads,
                    ", which does not divide query's ", heads, swapped_sizes(k, v, false));
  }
  if (!key_divides) {
    return c10::str("key and value must have one number of heads (size(1)) that divides query's ", heads, ", got ",
                    key_heads, " and ", value_heads);
  }
  if (!value_divides) {
    return c10::str("value must have key's number of heads (size(1), ", key_heads, "), got ", value_heads,
                    value_heads == 0 ? "" : c10::str(", which does not divide query's ", heads),
                    swapped_sizes(v, k, false));
  }
  // Both divide query's heads: where one is a transposed view of a buffer laid out by positions and the other has
  // its sizes swapped, the other was left untransposed.
  for (const auto& [odd, other] : {std::pair{v, k}, std::pair{k, v}}) {
    if (!viewed_from_positions(other.tensor) || viewed_from_positions(odd.tensor)) continue;
    const std::string swapped = swapped_sizes(odd, other, true);
    if (swapped.empty()) continue;
    return c10::str(odd.label, " must have ", other.label, "'s number of heads (size(1), ", size_or(other.tensor, 1),
                    "), got ", size_or(odd.tensor, 1), swapped);
  }
  return one_size({k, v}, 1, "number of heads");
}

// ---- lengths and keys --------------------------------------------------------------------------------------

// The causal forms' one length of query and keys (size(2)). Key is blamed where query and value agree; where key
// and value agree against fewer query rows, the call is another operator's: the non-causal form serves one query
// row (a decoding step) and, with a mask, several rows against a longer cache.
std::string causal_length(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v,
                          bool fp8_caches) {
  const int64_t rows = size_or(q.tensor, 2), keys = size_or(k.tensor, 2), values = size_or(v.tensor, 2);
  if (rows < 0 || keys < 0 || rows == keys) return "";
  // Key and value holding the query's length in size(1) and heads that divide query's in size(2).
  const int64_t heads = size_or(q.tensor, 1), first = size_or(k.tensor, 1);
  if (first == rows && pair_heads_in_size2(k, v, heads)) {
    return caches_by_positions({k, v}, c10::str("their size(1) (", first, ") is query's sequence length (size(2)) "
                                                "and their size(2) (", keys, ") divides query's number of heads "
                                                "(size(1), ", heads, ")"));
  }
  if (values == rows) return against({{k, 2}}, {{q, 2}, {v, 2}}, "sequence length");
  if (values != keys) return one_size({q, k, v}, 2, "sequence length");
  const char* serving = fp8_caches ? "sdp_fp8" : "sdp";
  const std::string both = one_size({q, k}, 2, "sequence length");
  // Or all three of one size(1), the length, key's and value's size(2) dividing query's.
  if (first == heads && heads != rows && pair_heads_in_size2(k, v, rows)) {
    return both + all_by_positions(c10::str("query's, key's and value's size(1) (", heads, ") is one and key's and "
                                            "value's size(2) (", keys, ") divides query's (", rows, ")"));
  }
  if (rows == 1) {
    return c10::str(both, "; ", serving, " serves a decoding step (one query row against the key cache, no mask "
                    "needed)");
  }
  if (rows > 1 && rows < keys) {
    return c10::str(both, "; ", serving, " serves fewer query rows than keys, with a mask of the keys each row "
                    "weighs");
  }
  return both;
}

// Key and value of one number of keys (size(2)): the one that query (causal forms) or the mask's size(3) does not
// agree with is blamed; where neither tells, both are named. Where they agree, the mask's keys are its own check's.
std::string key_count(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v,
                      const labelled_tensor& m, bool causal) {
  if (size_or(k.tensor, 2) == size_or(v.tensor, 2)) return "";
  std::string odd;
  if (causal) odd = odd_ones_out({{q, 2}, {k, 2}, {v, 2}}, "sequence length");
  if (m.tensor.defined()) odd = odd_ones_out({{k, 2}, {v, 2}, {m, 3}}, "number of keys");
  return first_of({odd, one_size({k, v}, 2, "number of keys")});
}

// ---- element types and caches ------------------------------------------------------------------------------

std::string type_name(const labelled_tensor& argument) { return c10::str(argument.tensor.scalar_type()); }

bool float_elements(const labelled_tensor& argument) {
  return takes(element_types::float32_or_float16, argument.tensor.scalar_type());
}

// Key and value of the query's element type (sdp, sdp_causal). Query is blamed where key and value agree on a
// type the kernels take; uint8 keys and values are the fp8 form's caches.
std::string attention_types(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v,
                            bool causal) {
  const at::ScalarType query_type = q.tensor.scalar_type(), key_type = k.tensor.scalar_type(),
                       value_type = v.tensor.scalar_type();
  if (key_type == query_type && value_type == query_type) return "";
  if (value_type == query_type) return same_type(k, q);
  if (key_type == query_type) return same_type(v, q);
  if (key_type != value_type) {
    return c10::str("query, key and value must be of one element type, got ", type_name(q), ", ", type_name(k),
                    " and ", type_name(v));
  }
  const std::string caches = c10::str("key and value must be tensors of query's element type (", type_name(q),
                                      "), got ", type_name(k), " and ", type_name(v));
  if (key_type == at::kByte) {
    return c10::str(caches, "; ", causal ? "sdp_fp8_causal" : "sdp_fp8",
                    " serves key and value caches of fp8 codes (uint8)");
  }
  if (float_elements(k) || !float_elements(q)) {
    return argument_line(q, c10::str("a tensor of key's and value's element type (", type_name(k), ")"));
  }
  return caches;
}

// The fp8 forms' caches of codes, value first; key and value both of the query's element type are the other
// form's.
std::string attention_codes(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v,
                            bool causal) {
  const at::ScalarType query_type = q.tensor.scalar_type();
  if (query_type != at::kByte && k.tensor.scalar_type() == query_type && v.tensor.scalar_type() == query_type) {
    return c10::str("key and value must be uint8 tensors of fp8 cache codes, got ", type_name(k), " and ",
                    type_name(v), "; ", causal ? "sdp_causal" : "sdp", " serves keys and values of query's element "
                    "type (", type_name(q), ")");
  }
  return first_of({codes(v), codes(k)});
}

// The mask's sizes: [bsz, num_heads or 1, rows, keys] of query, key and value, which agree by then, so the mask
// is blamed; only its rows, which query alone has, may be either's, except for a mask with a row per key given
// with fewer query rows (its last rows are theirs).
std::string mask_sizes(const labelled_tensor& q, const labelled_tensor& k, const labelled_tensor& v,
                       const labelled_tensor& m) {
  const at::Tensor& mask = m.tensor;
  const int64_t batch = size_or(mask, 0), heads = size_or(mask, 1), rows = size_or(mask, 2), keys = size_or(mask, 3);
  const int64_t query_heads = size_or(q.tensor, 1), query_rows = size_or(q.tensor, 2);
  if (batch >= 0 && batch != size_or(q.tensor, 0)) {
    return against({{m, 0}}, {{q, 0}, {k, 0}, {v, 0}}, "batch size");
  }
  if (heads >= 0 && query_heads >= 0 && heads != query_heads && heads != 1) {
    return c10::str("mask must have query's number of heads (size(1), ", query_heads, ") or one, got ", heads);
  }
  if (rows >= 0 && query_rows >= 0 && rows != query_rows) {
    if (query_rows >= 1 && query_rows < rows && rows == keys && keys == size_or(k.tensor, 2)) {
      return c10::str(against({{m, 2}}, {{q, 2}}, "number of rows"), "; of a mask with a row per key, the query's "
                      "rows are mask[:, :, -", query_rows, ":]");
    }
    return one_size({m, q}, 2, "number of rows");
  }
  if (keys >= 0 && keys != size_or(k.tensor, 2)) {
    // Key and value holding the mask's keys in size(1) and heads that divide query's in size(2).
    if (size_or(k.tensor, 1) == keys && pair_heads_in_size2(k, v, query_heads)) {
      return caches_by_positions({k, v}, c10::str("their size(1) (", keys, ") is mask's number of keys (size(3)) and "
                                                  "their size(2) (", size_or(k.tensor, 2), ") divides query's number "
                                                  "of heads (size(1), ", query_heads, ")"));
    }
    return against({{m, 3}}, {{k, 2}, {v, 2}}, "number of keys");
  }
  return "";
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
  const std::string batch = first_of({odd_ones_out({{q, 0}, {k, 0}, {v, 0}}, "batch size"),
                                      one_size({q, k, v}, 0, "batch size")});
  const std::string head_sizes = first_of({odd_head_size({{q, 3}, {k, 3}, {v, 3}}),
                                           one_size({q, k, v}, 3, "head size")});
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional),
                   has_mask ? rank(m, 4, 4, four_dimensional) : "", causal ? causal_length(q, k, v, fp8_caches) : "",
                   batch, head_sizes, attention_heads(q, k, v), key_count(q, k, v, m, causal),
                   fp8_caches ? "" : attention_types(q, k, v, causal), has_mask ? mask_sizes(q, k, v, m) : "",
                   head_size(q), has_mask ? typed(m, element_types::float32_or_float16, float32_or_float16) : "",
                   typed(q, element_types::float32_or_float16, float32_or_float16),
                   fp8_caches ? attention_codes(q, k, v, causal) : ""});
}

// The four sizes check_cache_sizes compares: value, key_output and value_output have the key's. The one the other
// three agree against is blamed; when quantising, outputs that key and value agree against are (they are views
// of the caches where the new positions go).
std::string cache_sizes(const labelled_tensor& k, const labelled_tensor& v, const labelled_tensor& ko,
                        const labelled_tensor& vo, bool quantizes) {
  static const char* const meanings[] = {"batch size", "number of heads", "number of positions", "head size"};
  for (int64_t d = 0; d < 4; ++d) {
    const std::vector<sized> sizes{{k, d}, {v, d}, {ko, d}, {vo, d}};
    const std::string all = one_size({k, v, ko, vo}, d, meanings[d]);
    if (all.empty()) continue;
    const std::string odd = d == 3 ? odd_head_size(sizes) : odd_ones_out(sizes, meanings[d]);
    if (!odd.empty()) return odd;
    if (quantizes && k.tensor.size(d) == v.tensor.size(d) && (d != 3 || built_for(k.tensor.size(d)))) {
      return against({{ko, d}, {vo, d}}, {{k, d}, {v, d}}, meanings[d]);
    }
    return all;
  }
  return "";
}

// The float pair's one element type: the one the kernels do not take is blamed, or both where either would do.
std::string cache_types(const labelled_tensor& float_key, const labelled_tensor& float_value) {
  if (float_key.tensor.scalar_type() == float_value.tensor.scalar_type()) return "";
  if (float_elements(float_key) && !float_elements(float_value)) return same_type(float_value, float_key);
  if (float_elements(float_value) && !float_elements(float_key)) return same_type(float_key, float_value);
  return c10::str(float_key.label, " and ", float_value.label, " must be of one element type, got ",
                  type_name(float_key), " and ", type_name(float_value));
}

// The element type the launcher is chosen by; codes where the floats go and floats where the codes go are the
// other cache operator's call.
std::string cache_float_type(const labelled_tensor& k, const labelled_tensor& v, const labelled_tensor& ko,
                             const labelled_tensor& vo, bool quantizes) {
  const labelled_tensor& float_key = quantizes ? k : ko;
  const std::string line = typed(float_key, element_types::float32_or_float16, float32_or_float16);
  const labelled_tensor& codes_key = quantizes ? ko : k;
  const labelled_tensor& codes_value = quantizes ? vo : v;
  const bool swapped = float_key.tensor.scalar_type() == at::kByte &&
                       (quantizes ? v : vo).tensor.scalar_type() == at::kByte && float_elements(codes_key) &&
                       float_elements(codes_value);
  if (line.empty() || !swapped) return line;
  return c10::str(line, quantizes ? "; dequantize_key_value decodes uint8 key and value into float32 or float16 "
                                    "key_output and value_output"
                                  : "; quantize_key_value encodes float32 or float16 key and value into uint8 "
                                    "key_output and value_output");
}

// The cache operators: ranks, the element-type relation of the float pair, check_cache_sizes, the head size and
// the element type the launcher is chosen by, the codes of the other pair, value first; the launch's device,
// rank, layout and shared-memory checks say all in their own texts. `quantizes`: key and value are the floats
// (quantize_key_value), otherwise the outputs are (dequantize_key_value).
std::string cache_lines(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                        const at::Tensor& value_output, bool quantizes) {
  const labelled_tensor k{key, "key"}, v{value, "value"}, ko{key_output, "key_output"},
      vo{value_output, "value_output"};
  return first_of({rank(k, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), rank(ko, 4, 4, four_dimensional),
                   rank(vo, 4, 4, four_dimensional), quantizes ? cache_types(k, v) : cache_types(ko, vo),
                   cache_sizes(k, v, ko, vo, quantizes), head_size(k), cache_float_type(k, v, ko, vo, quantizes),
                   codes(quantizes ? vo : v), codes(quantizes ? ko : k)});
}

// The one query (or weight) row per head of the fp8 matmuls; several rows are the fp8 attention's call, the
// causal form's where they are as many as the keys.
std::string one_row(const labelled_tensor& argument, int64_t keys) {
  const int64_t rows = size_or(argument.tensor, 2);
  if (rows < 0 || rows == 1) return "";
  const std::string line = c10::str(argument.label, " must have one row (size(2)), got ", rows);
  if (rows == 0) return line;
  if (rows == keys) return c10::str(line, "; sdp_fp8_causal serves as many query rows as keys (", keys, ") over fp8 "
                                    "caches");
  return c10::str(line, "; sdp_fp8 serves several query rows over fp8 caches");
}

// The fp8 matmuls' input (query or attn) and cache in each other's places: uint8 codes where the floats go and
// floats where the codes go.
std::string swapped_arguments(const labelled_tensor& input, const labelled_tensor& cache) {
  if (input.tensor.scalar_type() != at::kByte || !takes(element_types::floating, cache.tensor.scalar_type())) {
    return "";
  }
  return swapped(input, float32_or_float16, cache, fp8_cache_codes);
}

// A key whose heads do not divide query's, holding its keys in size(1) and in size(2) heads that divide them
// (where query does not look transposed itself).
std::string key_by_positions(const labelled_tensor& q, const labelled_tensor& k) {
  const int64_t heads = size_or(q.tensor, 1), key_heads = size_or(k.tensor, 1);
  if (heads < 0 || key_heads <= 0 || heads % key_heads == 0 || !heads_in_size2(k.tensor, heads) ||
      !swapped_heads(q, key_heads, "").empty()) {
    return "";
  }
  return caches_by_positions({k}, c10::str("its size(2) (", size_or(k.tensor, 2), ") divides query's number of heads "
                                           "(size(1), ", heads, ") and its size(1) (", key_heads, ") does not"));
}

// A value of other keys than attn's, holding attn's keys in size(1) and in size(2) heads that divide attn's.
std::string value_by_positions(const labelled_tensor& a, const labelled_tensor& v) {
  const int64_t keys = size_or(a.tensor, 3), heads = size_or(a.tensor, 1);
  if (keys < 0 || keys == size_or(v.tensor, 2) || size_or(v.tensor, 1) != keys || !heads_in_size2(v.tensor, heads)) {
    return "";
  }
  return caches_by_positions({v}, c10::str("its size(1) (", keys, ") is attn's number of keys (size(3)) and its "
                                           "size(2) (", size_or(v.tensor, 2), ") divides attn's number of heads "
                                           "(size(1), ", heads, ")"));
}

// ---- what the attention operators allocate ---------------------------------------------------------------

bool four_dimensional_tensors(std::initializer_list<const at::Tensor*> tensors) {
  return std::all_of(tensors.begin(), tensors.end(), [](const at::Tensor* t) { return t->dim() == 4; });
}

// An attention call's allocations: the output, of the query's shape and element type; then the contiguous copies of
// the inputs that break the layouts the kernels read, the mask's over the query's heads where it has one head.
made attention_allocations(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                           const c10::optional<at::Tensor>& mask) {
  if (!four_dimensional_tensors({&query, &key, &value}) || (mask && mask->dim() != 4)) return {};
  made allocations{shaped_like("output", {query, "query"}, query.scalar_type())};
  add_layout_copy(allocations, {query, "query"}, attention::row_vectors);
  add_layout_copy(allocations, {key, "key"}, attention::slab_rows);
  add_layout_copy(allocations, {value, "value"}, attention::slab_rows);
  if (mask) {
    const bool one_head = mask->size(1) == 1;
    const at::Tensor heads_mask = one_head ? mask->expand({-1, query.size(1), -1, -1}) : *mask;
    if (layout_fault(heads_mask, attention::element_rows) != nullptr) {
      allocations.push_back(values_of(
          "contiguous copy of mask",
          c10::str("mask's shape ", heads_mask.sizes(), one_head ? " (its one head over query's heads) of" : " of"),
          {heads_mask.numel()}, mask->scalar_type()));
    }
  }
  return allocations;
}

}  // namespace

namespace allocations_of {

// The inputs' contiguous copies where they break the layout the cache kernels read; the outputs are the caller's.
made key_value(const at::Tensor& key, const at::Tensor& value, const at::Tensor&, const at::Tensor&) {
  made allocations;
  add_layout_copy(allocations, {key, "key"}, attention::row_vectors);
  add_layout_copy(allocations, {value, "value"}, attention::row_vectors);
  return allocations;
}

// The scores [bsz, heads, 1, keys] in the query's element type, then the inputs' contiguous copies.
made query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key) {
  if (!four_dimensional_tensors({&query, &key})) return {};
  made allocations{values_of("output",
                             {{"query.size(0)", query.size(0)}, {"query.size(1)", query.size(1)},
                              {"key.size(2)", key.size(2)}},
                             query.scalar_type())};
  add_layout_copy(allocations, {query, "query"}, attention::row_vectors);
  add_layout_copy(allocations, {key, "key"}, attention::slab_rows);
  return allocations;
}

// The rows [bsz, heads, 1, head_dim] in attn's element type, then the inputs' contiguous copies.
made attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value) {
  if (!four_dimensional_tensors({&attn, &value})) return {};
  made allocations{values_of("output",
                             {{"attn.size(0)", attn.size(0)}, {"attn.size(1)", attn.size(1)},
                              {"value.size(3)", value.size(3)}},
                             attn.scalar_type())};
  add_layout_copy(allocations, {attn, "attn"}, attention::element_rows);
  add_layout_copy(allocations, {value, "value"}, attention::slab_rows);
  return allocations;
}

made sdp(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
         const c10::optional<at::Tensor>& mask) {
  return attention_allocations(query, key, value, mask);
}

made sdp_causal(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  return attention_allocations(query, key, value, c10::nullopt);
}

}  // namespace allocations_of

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
// element type the launcher is chosen by, the cache's codes. Any of these after the ranks that arguments in each
// other's places break is said to be that.
std::string query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key) {
  const labelled_tensor q{query, "query"}, k{key, "key"};
  return first_of({rank(q, 4, 4, four_dimensional), rank(k, 4, 4, four_dimensional), swapped_arguments(q, k),
                   one_size({q, k}, 0, "batch size"),
                   first_of({odd_head_size({{q, 3}, {k, 3}}), one_size({q, k}, 3, "head size")}),
                   key_by_positions(q, k), grouped_heads(q, k, "[bsz, rows, heads, head_dim]"),
                   one_row(q, size_or(key, 2)), head_size(q),
                   typed(q, element_types::float32_or_float16, float32_or_float16), codes(k)});
}

std::string attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value) {
  const labelled_tensor a{attn, "attn"}, v{value, "value"};
  return first_of({rank(a, 4, 4, four_dimensional), rank(v, 4, 4, four_dimensional), swapped_arguments(a, v),
                   one_size({a, v}, 0, "batch size"), value_by_positions(a, v),
                   one_size({a, v}, {3, 2}, "number of keys"), grouped_heads(a, v, "[bsz, rows, heads, keys]"),
                   one_row(a, size_or(attn, 3)), head_size(v),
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
