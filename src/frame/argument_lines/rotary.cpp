// The argument lines of the rotary operators.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <ATen/TensorIterator.h>

#include "includes/OffsetCalculator.h"
#include "includes/attention/rotary_layouts.h"
#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

constexpr const char* rotated = "a four-dimensional tensor [bsz, heads, seq_len, head_dim]";
constexpr const char* positions = "a two-dimensional int64 tensor [bsz, seq_len]";

// The head sizes the in-place operators have kernels for (their launcher tables in rope.cpp), made on first use:
// an exception out of a static initializer would end the process.
const std::vector<int64_t>& inplaced_head_sizes() {
  static const std::vector<int64_t> values{64, 96, 128};
  return values;
}

bool serves_head_size(int64_t head_dim) { return among(inplaced_head_sizes(), head_dim); }

// Not on a XPU device: "inv_freq must be a XPU tensor, got a 1-D Float tensor of shape [32] on cpu".
std::string on_xpu(const labelled_tensor& argument) {
  if (argument.tensor.device().is_xpu()) return "";
  return c10::str(argument.label, " must be a XPU tensor, got ", tensor_description(argument.tensor), " on ",
                  argument.tensor.device());
}

// Size `dim`, the head size, odd: "query must have an even head size (size(3)), got 63".
std::string even_head_size(const labelled_tensor& argument, int64_t dim) {
  const int64_t size = size_or(argument.tensor, dim, 0);
  if (size % 2 == 0) return "";
  return c10::str(argument.label, " must have an even head size (size(", dim, ")), got ", size);
}

// Beyond the 32-bit indices of the rotary kernels: too many elements, or an element too far from the first.
std::string indexable(const labelled_tensor& argument) {
  const at::Tensor& tensor = argument.tensor;
  if (can_use_32bit_index_math(tensor)) return "";
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  if (tensor.numel() >= limit) {
    return c10::str(argument.label, " must have fewer than ", limit, " elements, got ", tensor.numel());
  }
  int64_t remaining = tensor.numel() - 1;
  int64_t offset = 0;
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    offset += (remaining % tensor.size(d)) * tensor.stride(d);
    remaining /= tensor.size(d);
  }
  return c10::str(argument.label, " must keep every element fewer than ", limit,
                  " elements from its first, got one ", offset, " elements from it");
}

// Any of the tensors on another device than the first: the refusal names both and the devices.
bool devices_differ(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  return std::any_of(others.begin(), others.end(),
                     [&](const labelled_tensor& other) { return other.tensor.device() != first.tensor.device(); });
}

// ---- which argument a relation's fault most likely lies in ------------------------------------------------

// The value more of `values` hold than any other; nullopt when two values are held equally often.
template <class Value>
std::optional<Value> most_held(const std::vector<Value>& values) {
  std::optional<Value> most;
  std::ptrdiff_t most_count = 0;
  bool tied = false;
  for (const Value& value : values) {
    const std::ptrdiff_t count = std::count(values.begin(), values.end(), value);
    if (count > most_count) {
      most = value;
      most_count = count;
      tied = false;
    } else if (count == most_count && value != *most) {
      tied = true;
    }
  }
  return tied ? std::nullopt : most;
}

// An argument's value in a relation: "query" has 4 dimensions.
struct held_value {
  const char* label;
  int64_t value;
};

// The arguments of `checked` whose value is not the one most of `witnesses` hold, named as the relation's likely
// fault with their values and that one: "sin_cache must have the head size (size(3)) of query, key, cos_cache,
// query_out and key_out, got 32 and 64". "" when no value is held by most of them, or none of `checked` differs.
std::string odd_values(const std::vector<held_value>& witnesses, const std::vector<held_value>& checked,
                       const std::string& meaning) {
  std::vector<int64_t> values;
  for (const held_value& witness : witnesses) values.push_back(witness.value);
  const std::optional<int64_t> most = most_held(values);
  if (!most) return "";
  std::vector<std::string> odd, got, agreeing;
  for (const held_value& argument : checked) {
    if (argument.value == *most) continue;
    odd.push_back(argument.label);
    got.push_back(c10::str(argument.value));
  }
  if (odd.empty()) return "";
  for (const held_value& witness : witnesses) {
    if (witness.value == *most) agreeing.push_back(witness.label);
  }
  got.push_back(c10::str(*most));
  return c10::str(listing(odd), " must have the ", meaning, " of ", listing(agreeing), ", got ", listing(got));
}

// The first of `others` of another element type than `reference`, in the order the entry compares them; but where
// `reference` alone differs from all the others, which agree, it is named: "query must be a tensor of the element
// type of key, query_out and key_out (Half), got a 4-D Float tensor of shape [1, 2, 3, 64]".
std::string one_element_type(const labelled_tensor& reference, const std::vector<const labelled_tensor*>& others) {
  const at::ScalarType first = others.front()->tensor.scalar_type();
  const bool others_agree = std::all_of(others.begin(), others.end(), [&](const labelled_tensor* other) {
    return other->tensor.scalar_type() == first;
  });
  if (others.size() >= 2 && others_agree && first != reference.tensor.scalar_type()) {
    std::vector<std::string> labels;
    for (const labelled_tensor* other : others) labels.push_back(other->label);
    return argument_line(reference, c10::str("a tensor of the element type of ", listing(labels), " (", first, ")"));
  }
  for (const labelled_tensor* other : others) {
    if (std::string line = same_type(*other, reference); !line.empty()) return line;
  }
  return "";
}

// The rows and positions of position_ids for `rotated` of batch size size(0) and seq_len size(2): at least
// that many rows (size(0)), and positions (its dimension `positions_dim`) at least or exactly seq_len.
std::string covers_positions(const at::Tensor& position_ids, int64_t rows, int64_t positions_dim,
                             const labelled_tensor& rotated, bool exact_positions) {
  const int64_t bsz = size_or(rotated.tensor, 0);
  const int64_t seq_len = size_or(rotated.tensor, 2);
  if (rows < bsz) {
    return c10::str("position_ids.size(0) must be at least ", rotated.label, "'s batch size (", rotated.label,
                    ".size(0)), got ", rows, " and ", bsz);
  }
  const int64_t held = size_or(position_ids, position_ids.dim() - 1);
  if (exact_positions ? held != seq_len : held < seq_len) {
    return c10::str("position_ids.size(", positions_dim, ") must be ", exact_positions ? "" : "at least ",
                    rotated.label, "'s seq_len (", rotated.label, ".size(2)), got ", held, " and ", seq_len);
  }
  return "";
}

// The line of the first of some checks that refuses the arguments ("" where that check's own text names the
// argument with what it must be), or nullopt when none of them does.
using found_line = std::optional<std::string>;

found_line found(std::string line) { return line.empty() ? found_line() : found_line(std::move(line)); }

// ---- tensors laid out [bsz, seq_len, heads, head_dim] --------------------------------------------------

// Rotated tensors that hold in size(1) the positions `witness` holds, named with what they must be: "query and key
// must be [bsz, heads, seq_len, head_dim], got [1, 5, 4, 64] and [1, 5, 2, 64], whose size(1) (5) is
// position_ids' seq_len (size(1)), as for [bsz, seq_len, heads, head_dim] query and key".
std::string positions_in_size1(std::initializer_list<labelled_tensor> tensors, const std::string& witness) {
  std::vector<std::string> labels, shapes;
  for (const labelled_tensor& tensor : tensors) {
    labels.push_back(tensor.label);
    shapes.push_back(c10::str(tensor.tensor.sizes()));
  }
  return c10::str(listing(labels), " must be [bsz, heads, seq_len, head_dim], got ", listing(shapes),
                  ", whose size(1) (", tensors.begin()->tensor.size(1), ") is ", witness, ", as for ",
                  tensors.size() == 1 ? "a " : "", "[bsz, seq_len, heads, head_dim] ", listing(labels));
}

// "pass query.transpose(1, 2) and key.transpose(1, 2)", and for the forms with outputs, which are row-major, ",
// with row-major query_out and key_out of their shapes ([1, 4, 5, 64] and [1, 2, 5, 64])".
std::string transposed(std::initializer_list<labelled_tensor> tensors, std::initializer_list<const char*> outputs) {
  std::vector<std::string> passes, shapes;
  for (const labelled_tensor& tensor : tensors) {
    passes.push_back(c10::str(tensor.label, ".transpose(1, 2)"));
    shapes.push_back(c10::str(tensor.tensor.transpose(1, 2).sizes()));
  }
  const std::string pass = c10::str("pass ", listing(passes));
  if (outputs.size() == 0) return pass;
  const bool one = outputs.size() == 1;
  return c10::str(pass, ", with ", one ? "a " : "", "row-major ", listing(std::vector<std::string>(outputs.begin(),
                  outputs.end())), " of ", one ? "its shape (" : "their shapes (", listing(shapes), ")");
}

// position_ids against the rotated tensors of the position-id forms: a row for each batch of `rotated`, exactly
// its positions. Where `key` (the other rotated tensor, where there is one) holds the batches or positions that
// position_ids holds and `rotated` does not, `rotated` is the odd one and is named. Where the rotated tensors hold
// position_ids' positions in size(1) instead, they are laid out [bsz, seq_len, heads, head_dim]: named alone where
// key's size(2) is neither query's nor position_ids' (a fault of position_ids would leave key's), else after
// position_ids (`outputs`: the outputs' names, which must then have the transposed inputs' shapes).
std::string exact_positions(const at::Tensor& position_ids, const labelled_tensor& rotated,
                            const labelled_tensor* key, std::initializer_list<const char*> outputs) {
  const int64_t rows = size_or(position_ids, 0);
  const int64_t held = size_or(position_ids, 1);
  const int64_t bsz = size_or(rotated.tensor, 0);
  const int64_t seq_len = size_or(rotated.tensor, 2);
  if (rows < bsz && key != nullptr && key->tensor.size(0) <= rows) {
    return c10::str(rotated.label, ".size(0) must be the batch size of key, which position_ids covers (key.size(0) "
                    "and position_ids.size(0)), got ", bsz, ", ", key->tensor.size(0), " and ", rows);
  }
  if (rows >= bsz && held != seq_len && key != nullptr && key->tensor.size(2) == held) {
    return c10::str(rotated.label, ".size(2) must be the seq_len of key and position_ids (key.size(2) and "
                    "position_ids.size(1)), got ", seq_len, " and ", held);
  }
  const std::string line = covers_positions(position_ids, rows, 1, rotated, true);
  const bool in_size1 = rows >= bsz && held != seq_len && rotated.tensor.size(1) == held &&
                        (key == nullptr || key->tensor.size(1) == held);
  if (!in_size1) return line;
  const std::string witness = "position_ids' seq_len (size(1))";
  if (key == nullptr) {
    return c10::str(line, ", or ", positions_in_size1({rotated}, witness), ": ", transposed({rotated}, outputs));
  }
  const std::string by_positions = c10::str(positions_in_size1({rotated, *key}, witness), ": ",
                                            transposed({rotated, *key}, outputs));
  return key->tensor.size(2) == seq_len ? c10::str(line, ", or ", by_positions) : by_positions;
}

// position_ids of the position-id forms, after the rotated tensors' checks: int64, covering `rotated`'s batches
// with exactly its positions, then within 32-bit indices. Off the device or out of row-major order, the refusal
// names them and what they must be.
found_line position_lines(const labelled_tensor& position_ids, const labelled_tensor& rotated,
                          const labelled_tensor* key, std::initializer_list<const char*> outputs) {
  if (devices_differ(rotated, {position_ids})) return "";
  const at::Tensor& tensor = position_ids.tensor;
  if (std::string line = first_of({typed(position_ids, element_types::int64, positions),
                                   exact_positions(tensor, rotated, key, outputs)});
      !line.empty()) {
    return line;
  }
  if (layout_fault(tensor, row_major_order(true)) != nullptr) return "";
  return found(indexable(position_ids));
}

// key against query in the position-id form, after position_ids passed against query (so that position_ids
// speaks for query's batches and positions): one batch size, seq_len and head size. A key of more batches than
// query, as many as position_ids has rows, may mean a query short of them: both are named.
std::string key_of_query(const at::Tensor& query, const at::Tensor& key, const at::Tensor& position_ids) {
  if (key.size(0) != query.size(0)) {
    std::string line = c10::str("key.size(0) must be query's batch size (query.size(0)), got ", key.size(0), " and ",
                                query.size(0));
    if (position_ids.size(0) == key.size(0)) {
      line += c10::str(", or query must hold the ", key.size(0),
                       " batches of key and position_ids (position_ids.size(0))");
    }
    return line;
  }
  if (key.size(2) != query.size(2)) {
    return c10::str("key.size(2) must be the seq_len of query and position_ids (query.size(2) and "
                    "position_ids.size(1)), got ", key.size(2), " and ", query.size(2));
  }
  if (key.size(3) != query.size(3)) {
    return c10::str("key.size(3) must be query's head size (query.size(3)), got ", key.size(3), " and ",
                    query.size(3));
  }
  return "";
}

// ---- outputs, which the iterators resize to their inputs' shape ------------------------------------------

// One side of a rotation into an output, as rope_xpu.cpp checks it: the output, its input and what its iterator
// reads (the input, then the caches where there are caches), whose strides a resize of the output follows
// (`laid_out_as`: "x", "query, sin_cache and cos_cache").
struct output_side {
  labelled_tensor output;
  labelled_tensor input;
  std::vector<const at::Tensor*> iterated;
  const char* laid_out_as;

  bool resized() const { return output.tensor.sizes() != input.tensor.sizes(); }
};

// The output of `side` as its iterator would resize it, built on meta tensors as the operator builds it: laid
// out anew, in the order of what the iterator reads. Raises the iterator's error where caches do not broadcast.
at::Tensor resized_on_meta(const output_side& side) {
  std::vector<at::Tensor> inputs;
  for (const at::Tensor* input : side.iterated) {
    inputs.push_back(at::empty_strided(input->sizes(), input->strides(), input->options().device(at::kMeta)));
  }
  at::Tensor output = at::empty({0}, side.output.tensor.options().device(at::kMeta));
  at::TensorIteratorConfig config;
  config.check_all_same_dtype(false);
  config.add_borrowed_output(output);
  for (const at::Tensor& input : inputs) config.add_borrowed_input(input);
  config.build();
  return output;
}

// "query_out is resized to query's shape [1, 2, 3, 64]".
std::string resize_of(const output_side& side) {
  return c10::str(side.output.label, " is resized to ", side.input.label, "'s shape ", side.input.tensor.sizes());
}

// An output and another operand of the launch that addresses `elements` of it, as the operator tests them apart:
// where either is to be resized (`other_side` the other's side when it is a resized output), only their storage is
// known and sharing it is refused, with a line that says so; else the refusal names both (""), the output being
// allowed to be its own input's very elements.
found_line written_apart(const output_side& side, const labelled_tensor& other, int64_t elements,
                         const output_side* other_side) {
  const at::Tensor& output = side.output.tensor;
  if (side.resized() || other_side != nullptr) {
    const bool addressed = side.input.tensor.numel() > 0 && elements > 0;
    if (!addressed || !output.storage().is_alias_of(other.tensor.storage())) return found_line();
    std::vector<std::string> resizes;
    if (side.resized()) resizes.push_back(resize_of(side));
    if (other_side != nullptr) resizes.push_back(resize_of(*other_side));
    const std::string got =
        output.is_same(other.tensor)
            ? c10::str("one ", tensor_description(output).substr(2), " for both")
            : c10::str(tensor_description(output), " and ", tensor_description(other.tensor), " of one storage");
    return c10::str(side.output.label, " and ", other.label, " must not share a storage where ", listing(resizes),
                    " (a resize lays an output out anew in its storage), got ", got);
  }
  const memory_sharing sharing = shared_memory(output, other.tensor);
  const bool same_elements_allowed = &other.tensor == &side.input.tensor;
  if (sharing == memory_sharing::partial || (sharing == memory_sharing::same_elements && !same_elements_allowed)) {
    return "";
  }
  return found_line();
}

// What the operator refuses of its outputs before any iterator resizes one (check_rotation_outputs), in its
// order: an output that overlaps itself; one out of `order` (one to be resized as its resize would lay it out);
// one sharing memory with another output, an input or `read`. A refusal of an output to be resized gets a line
// that says what it would be resized to and why that is refused; one of an output as passed is left to the line
// that describes it (""); nullopt when the outputs pass.
found_line output_lines(std::initializer_list<output_side> sides, std::initializer_list<labelled_tensor> read,
                        const tensor_layout& order) {
  const bool resizing = std::any_of(sides.begin(), sides.end(), [](const output_side& side) { return side.resized(); });
  for (const output_side& side : sides) {
    if (layout_fault(side.output.tensor, no_self_overlap()) != nullptr) return "";
    at::Tensor addressed;
    if (resizing) {
      try {
        addressed = resized_on_meta(side);
      } catch (const c10::Error&) {
        return found_line();  // caches that do not broadcast: the iterators' lines say so
      }
    }
    const char* fault = layout_fault(side.resized() ? addressed : side.output.tensor, order);
    if (fault == nullptr) continue;
    if (!side.resized()) return "";
    return c10::str(side.output.label, " ", fault, " where it is resized to ", side.input.label, "'s shape ",
                    side.input.tensor.sizes(), ", got ", tensor_description(side.output.tensor),
                    ", which the resize would give the strides ", addressed.strides(), ", following those of ",
                    side.laid_out_as);
  }
  for (auto side = sides.begin(); side != sides.end(); ++side) {
    for (auto other = side + 1; other != sides.end(); ++other) {
      const found_line line =
          written_apart(*side, other->output, other->input.tensor.numel(), other->resized() ? &*other : nullptr);
      if (line) return line;
    }
    for (const output_side& other : sides) {
      if (const found_line line = written_apart(*side, other.input, other.input.tensor.numel(), nullptr)) return line;
    }
    for (const labelled_tensor& other : read) {
      if (const found_line line = written_apart(*side, other, other.tensor.numel(), nullptr)) return line;
    }
  }
  return found_line();
}

// An output of another shape than its input, which the rotation's iterator resizes, that requires grad: PyTorch
// refuses to resize it ("cannot resize variables that require grad").
std::string resized_with_grad(const labelled_tensor& output, const labelled_tensor& input) {
  if (output.tensor.sizes() == input.tensor.sizes() || !output.tensor.requires_grad()) return "";
  return c10::str(output.label, " must not require grad where it is resized to ", input.label, "'s shape ",
                  input.tensor.sizes(), ", got ", tensor_description(output.tensor), " that requires grad");
}

// The tensors' labels and numbers of dimensions: "query, key and sin_cache", "4, 4 and 3".
std::string ranks_line(std::initializer_list<labelled_tensor> tensors, const char* requirement, bool with_ranks) {
  std::vector<std::string> labels, ranks;
  for (const labelled_tensor& tensor : tensors) {
    labels.push_back(tensor.label);
    ranks.push_back(c10::str(tensor.tensor.dim()));
  }
  return c10::str(listing(labels), " must ", requirement, ", got ", with_ranks ? listing(ranks) : ranks.front());
}

// A cache whose size in some dimension is neither 1 nor its input's: the rotation's iterator cannot broadcast
// it ("The size of tensor a (3) must match the size of tensor b (5) at non-singleton dimension 2"). Where the
// other cache and the other input have the cache's size there, the input is the odd one and is named; but not in
// the heads of four-dimensional tensors, where query's and key's may differ.
std::string broadcasts(const labelled_tensor& cache, const labelled_tensor& input, const labelled_tensor& other_cache,
                       const labelled_tensor& other_input) {
  const int64_t dims = std::min(cache.tensor.dim(), input.tensor.dim());
  for (int64_t d = 0; d < dims; ++d) {
    const int64_t size = cache.tensor.size(d);
    if (size == 1 || size == input.tensor.size(d)) continue;
    const bool heads = dims == 4 && d == 1;
    if (!heads && size_or(other_cache.tensor, d) == size && size_or(other_input.tensor, d) == size) {
      return c10::str(input.label, ".size(", d, ") must be the size(", d, ") of ", other_input.label,
                      ", sin_cache and cos_cache (the caches broadcast to query and key), got ", input.tensor.size(d),
                      " and ", size);
    }
    return c10::str(cache.label, ".size(", d, ") must be 1 or ", input.label, ".size(", d,
                    ") (a cache broadcasts to its input), got ", size, " and ", input.tensor.size(d));
  }
  return "";
}

// Caches of one head holding in size(2) the positions that four-dimensional query and key hold in size(1), which
// the query's size(2) is not: query and key laid out [bsz, seq_len, heads, head_dim], which the caches transposed
// broadcast to. "sin_cache and cos_cache must hold their positions where query and key do, got [1, 1, 5, 64] and
// [1, 1, 5, 64] for query and key of [1, 5, 4, 64] and [1, 5, 2, 64], whose size(1) holds the caches' 5 positions
// (size(2)), ...: pass sin_cache.transpose(1, 2) and cos_cache.transpose(1, 2)", in place of `caches_line` where
// key's size(2) is not query's either (caches of other positions would leave it), else after it.
std::string positions_of_caches(const labelled_tensor& query, const labelled_tensor& key, const labelled_tensor& sin,
                                const labelled_tensor& cos, const std::string& caches_line) {
  const at::Tensor &q = query.tensor, &k = key.tensor;
  if (q.dim() != 4 || caches_line.empty()) return caches_line;
  const int64_t held = sin.tensor.size(2);
  for (const labelled_tensor* cache : {&sin, &cos}) {
    const int64_t batches = cache->tensor.size(0);
    const bool batches_broadcast = (batches == 1 || batches == q.size(0)) && (batches == 1 || batches == k.size(0));
    if (!batches_broadcast || cache->tensor.size(1) != 1 || cache->tensor.size(2) != held) return caches_line;
  }
  if (held <= 1 || q.size(1) != held || k.size(1) != held || q.size(2) == held) return caches_line;
  const std::string by_positions =
      c10::str("sin_cache and cos_cache must hold their positions where query and key do, got ", sin.tensor.sizes(),
               " and ", cos.tensor.sizes(), " for query and key of ", q.sizes(), " and ", k.sizes(),
               ", whose size(1) holds the caches' ", held, " positions (size(2)), as for [bsz, seq_len, heads, "
               "head_dim] query and key: pass sin_cache.transpose(1, 2) and cos_cache.transpose(1, 2), which "
               "broadcast to them");
  return k.size(2) == q.size(2) ? c10::str(caches_line, ", or ", by_positions) : by_positions;
}

// A cache larger than its input in a dimension where the input has size 1 ("sin_cache of shape [2, 1, 3, 64]
// reaches beyond query of shape [1, 2, 3, 64]"), which the operator refuses before any iterator resizes an output.
std::string cache_within(const labelled_tensor& cache, const labelled_tensor& input) {
  for (int64_t d = 0; d < input.tensor.dim(); ++d) {
    const int64_t size = cache.tensor.size(d);
    if (input.tensor.size(d) != 1 || size == 1) continue;
    return c10::str(cache.label, ".size(", d, ") must be 1, as ", input.label, ".size(", d,
                    ") is (a cache broadcasts to its input, never beyond it), got ", size);
  }
  return "";
}

// The dimensions the cached form's iterator over an output, its input and the two caches keeps after merging
// those that every operand lays out back to back, as the operator builds it (on meta tensors here: an output
// of another shape than its input is laid out anew).
int64_t iterated_dims(const labelled_tensor& output, const labelled_tensor& input, const at::Tensor& sin_cache,
                      const at::Tensor& cos_cache) {
  const auto on_meta = [](const at::Tensor& tensor) {
    return at::empty_strided(tensor.sizes(), tensor.strides(), tensor.options().device(at::kMeta));
  };
  const bool resized = output.tensor.sizes() != input.tensor.sizes();
  const at::Tensor meta_output =
      resized ? at::empty({0}, output.tensor.options().device(at::kMeta)) : on_meta(output.tensor);
  const at::Tensor meta_input = on_meta(input.tensor);
  const at::Tensor meta_sin = on_meta(sin_cache);
  const at::Tensor meta_cos = on_meta(cos_cache);
  at::TensorIteratorConfig config;
  config.check_all_same_dtype(false);
  config.add_borrowed_output(meta_output);
  config.add_borrowed_input(meta_input);
  config.add_borrowed_input(meta_sin);
  config.add_borrowed_input(meta_cos);
  return config.build().ndim();
}

std::string iterated_within_limit(const labelled_tensor& output, const labelled_tensor& input,
                                  const labelled_tensor& sin_cache, const labelled_tensor& cos_cache) {
  // Fewer dimensions than the calculator holds never exceed it.
  if (input.tensor.dim() <= MAX_DIMS) return "";
  const int64_t dims = iterated_dims(output, input, sin_cache.tensor, cos_cache.tensor);
  if (dims <= MAX_DIMS) return "";
  return c10::str(input.label, ", ", output.label, ", ", sin_cache.label, " and ", cos_cache.label,
                  " must have at most ", MAX_DIMS,
                  " dimensions once those that all four lay out back to back are merged, got ", dims);
}

// ---- the in-place rotations ---------------------------------------------------------------------------

// The element types of inv_freq, query and key, which must be one: key's type served, then the first of query and
// inv_freq of another type than key's, or key where it alone differs from the others. Where those agree on a type
// the kernels do not serve, they are named against key's.
std::string inplaced_types(const labelled_tensor& inv_freq, const labelled_tensor& query, const labelled_tensor& key) {
  const at::ScalarType type = key.tensor.scalar_type();
  if (inv_freq.tensor.scalar_type() == type && query.tensor.scalar_type() == type) return "";
  if (std::string line = typed(key, element_types::float32_or_float16, float32_or_float16); !line.empty()) {
    return line;
  }
  if (!takes(element_types::float32_or_float16, query.tensor.scalar_type())) {
    return first_of({same_type(query, key), same_type(inv_freq, key)});
  }
  return one_element_type(key, {&query, &inv_freq});
}

// inv_freq against the head size: a frequency for each pair of query's elements. Where key's head size is twice
// inv_freq's values and query's is not, query is the odd one; where query and key agree, inv_freq, and also their
// head size when inv_freq fits one the kernels serve and theirs is not one.
std::string frequencies(const at::Tensor& inv_freq, const at::Tensor& query, const at::Tensor& key) {
  const int64_t head_dim = size_or(query, 3);
  const int64_t key_head_dim = size_or(key, 3);
  const int64_t held = inv_freq.numel();
  if (held == head_dim / 2) return "";
  if (key_head_dim == head_dim) {
    const std::string line = c10::str("inv_freq.numel() must be half of query's head size (query.size(3) / 2), got ",
                                      held, " and ", head_dim / 2);
    if (held == head_dim) return line + ": one frequency for each pair of elements, not for each element";
    if (serves_head_size(2 * held) && !serves_head_size(head_dim)) {
      return c10::str(line, ", or query and key must have the head size ", 2 * held,
                      " that inv_freq is half of (2 * inv_freq.numel()), got ", head_dim,
                      ": the in-place rotations serve head sizes of ", listing_numbers(inplaced_head_sizes(), "or"));
    }
    return line;
  }
  if (key_head_dim == 2 * held) {
    return c10::str("query.size(3) must be the head size of key and inv_freq (key.size(3) and 2 * inv_freq.numel()), "
                    "got ", head_dim, " and ", key_head_dim);
  }
  return c10::str("query.size(3), key.size(3) and 2 * inv_freq.numel() must be one head size, got ", head_dim, ", ",
                  key_head_dim, " and ", 2 * held);
}

// A key short of the query's head size, batches or positions: the query's batches and positions are the ones
// rotated, in key too (which may hold more of them). Where position_ids (of one or two dimensions) is short of
// the query's batches or positions as key is, query is the odd one and is named.
std::string inplaced_key(const at::Tensor& position_ids, const at::Tensor& query, const at::Tensor& key) {
  const int64_t bsz = query.size(0);
  const int64_t seq_len = query.size(2);
  const bool witness = position_ids.dim() <= 2;
  if (key.size(3) != query.size(3)) {
    return c10::str("key.size(3) must be the head size of query and inv_freq (query.size(3) and 2 * "
                    "inv_freq.numel()), got ", key.size(3), " and ", query.size(3));
  }
  if (key.size(0) < bsz) {
    const bool one_row = position_ids.dim() == 1;
    const int64_t rows = one_row ? 1 : position_ids.size(0);
    if (rows >= bsz || !witness) {
      return c10::str("key.size(0) must be at least query's batch size (query.size(0)), got ", key.size(0), " and ",
                      bsz);
    }
    return c10::str("query.size(0) must be at most the batches of key and position_ids (key.size(0) and ",
                    one_row ? "the one row of a one-dimensional position_ids" : "position_ids.size(0)", "), got ",
                    bsz, ", ", key.size(0), " and ", rows);
  }
  if (key.size(2) < seq_len) {
    const int64_t held = position_ids.size(-1);
    // Query and key holding position_ids' positions in size(1): laid out [bsz, seq_len, heads, head_dim].
    if (witness && query.size(1) == held && key.size(1) == held && held != seq_len) {
      const labelled_tensor q{query, "query"}, k{key, "key"};
      return c10::str(positions_in_size1({q, k}, "position_ids' seq_len (size(-1))"), ": ", transposed({q, k}, {}));
    }
    if (held >= seq_len || !witness) {
      return c10::str("key.size(2) must be at least query's seq_len (query.size(2)), the positions rotated in both, "
                      "got ", key.size(2), " and ", seq_len);
    }
    return c10::str("query.size(2) must be at most the positions of key and position_ids (key.size(2) and "
                    "position_ids.size(-1)), got ", seq_len, ", ", key.size(2), " and ", held);
  }
  return "";
}

}  // namespace

namespace {

// The storage an output of another shape than its input takes where the rotation's iterator resizes it to that
// shape: the input's elements from the output's storage offset, where its storage holds fewer.
void add_resized_output(made& allocations, const labelled_tensor& output, const labelled_tensor& input) {
  const at::Tensor& out = output.tensor;
  if (out.sizes() == input.tensor.sizes() || input.tensor.numel() == 0 || !out.has_storage()) return;
  const int64_t offset = out.storage_offset();
  const uint64_t bytes = bytes_of({offset + input.tensor.numel()}, out.element_size());
  if (bytes <= out.storage().nbytes()) return;
  allocations.push_back({c10::str(output.label, " resized to ", input.label, "'s shape"),
                         c10::str(input.label, "'s shape ", input.tensor.sizes(), " of ", out.scalar_type(), " values",
                                  offset == 0 ? "" : c10::str(" from ", output.label, "'s storage offset ", offset)),
                         bytes});
}

}  // namespace

namespace allocations_of {

made apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key, const at::Tensor&,
                                         const at::Tensor& query_out, const at::Tensor& key_out, float) {
  made allocations;
  add_resized_output(allocations, {query_out, "query_out"}, {query, "query"});
  add_resized_output(allocations, {key_out, "key_out"}, {key, "key"});
  return allocations;
}

made apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor&, const at::Tensor& out, bool) {
  made allocations;
  add_resized_output(allocations, {out, "out"}, {x, "x"});
  return allocations;
}

// The caches broadcast to their inputs: each output takes its input's shape.
made apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key, const at::Tensor&,
                                                    const at::Tensor&, const at::Tensor& query_out,
                                                    const at::Tensor& key_out) {
  made allocations;
  add_resized_output(allocations, {query_out, "query_out"}, {query, "query"});
  add_resized_output(allocations, {key_out, "key_out"}, {key, "key"});
  return allocations;
}

// The in-place rotations write query and key as they stand.
made rotary_inplaced(const at::Tensor&, const at::Tensor&, const at::Tensor&, const at::Tensor&) { return {}; }

}  // namespace allocations_of

namespace argument_lines {

std::string apply_rotary_embedding_half_q_and_k(const at::Tensor& query, const at::Tensor& key,
                                                const at::Tensor& position_ids, const at::Tensor& query_out,
                                                const at::Tensor& key_out, float rope_base) {
  const labelled_tensor q{query, "query"}, k{key, "key"}, p{position_ids, "position_ids"},
      qo{query_out, "query_out"}, ko{key_out, "key_out"};
  if (std::string line = first_of({rank(q, 4, 4, rotated), rank(k, 4, 4, rotated), rank(qo, 4, 4, rotated),
                                   rank(ko, 4, 4, rotated), rank(p, 2, 2, positions), even_head_size(q, 3),
                                   even_head_size(k, 3), typed(q, element_types::floating, floating_types)});
      !line.empty()) {
    return line;
  }
  // The refusals of a tensor off the device name it and the devices.
  if (!query.device().is_xpu() || devices_differ(q, {k, qo, ko})) return "";
  if (std::string line = first_of({one_element_type(q, {&k, &qo, &ko}), indexable(q), indexable(k), indexable(qo),
                                   indexable(ko)});
      !line.empty()) {
    return line;
  }
  if (const found_line line = position_lines(p, q, &k, {"query_out", "key_out"})) return *line;
  if (std::string line = key_of_query(query, key, position_ids); !line.empty()) return line;
  if (const found_line line =
          output_lines({{qo, q, {&query}, "query"}, {ko, k, {&key}, "key"}}, {p}, row_major_order(false))) {
    return *line;
  }
  // Then each side's iterator is built, resizing its output where it has another shape.
  return first_of({resized_with_grad(qo, q), resized_with_grad(ko, k)});
}

std::string apply_rotary_embedding_half_q_or_k(const at::Tensor& x, const at::Tensor& position_ids,
                                               const at::Tensor& out, bool backward) {
  const labelled_tensor rotated_x{x, "x"}, p{position_ids, "position_ids"}, o{out, "out"};
  if (std::string line = first_of({rank(rotated_x, 4, 4, rotated), rank(o, 4, 4, rotated), rank(p, 2, 2, positions),
                                   even_head_size(rotated_x, 3),
                                   typed(rotated_x, element_types::floating, floating_types)});
      !line.empty()) {
    return line;
  }
  if (!x.device().is_xpu() || devices_differ(rotated_x, {o})) return "";
  if (std::string line = first_of({same_type(o, rotated_x), indexable(rotated_x), indexable(o)}); !line.empty()) {
    return line;
  }
  if (const found_line line = position_lines(p, rotated_x, nullptr, {"out"})) return *line;
  if (const found_line line = output_lines({{o, rotated_x, {&x}, "x"}}, {p}, row_major_order(false))) return *line;
  return resized_with_grad(o, rotated_x);
}

std::string apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                           const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                                           const at::Tensor& query_out, const at::Tensor& key_out) {
  const labelled_tensor q{query, "query"}, k{key, "key"}, sin{sin_cache, "sin_cache"}, cos{cos_cache, "cos_cache"},
      qo{query_out, "query_out"}, ko{key_out, "key_out"};
  const std::initializer_list<labelled_tensor> tensors = {q, k, sin, cos, qo, ko};
  // One number of dimensions: the tensors that differ from the one most of them have, or every tensor's.
  if (std::any_of(tensors.begin(), tensors.end(),
                  [&](const labelled_tensor& tensor) { return tensor.tensor.dim() != query.dim(); })) {
    std::vector<held_value> ranks;
    for (const labelled_tensor& tensor : tensors) ranks.push_back({tensor.label, tensor.tensor.dim()});
    return first_of({odd_values(ranks, ranks, "number of dimensions"),
                     ranks_line(tensors, "have one number of dimensions", true)});
  }
  // The last dimension holds the head vectors, one head size for all six.
  if (query.dim() == 0) return ranks_line(tensors, "have at least one dimension", false);
  const int64_t d = query.dim() - 1;
  const std::vector<held_value> head_sizes = {{"query", query.size(d)},         {"key", key.size(d)},
                                              {"sin_cache", sin_cache.size(d)}, {"cos_cache", cos_cache.size(d)},
                                              {"query_out", query_out.size(d)}, {"key_out", key_out.size(d)}};
  const std::string head_size = c10::str("head size (size(", d, "))");
  if (std::string line = one_size({q, sin, cos, qo}, d, "head size"); !line.empty()) {
    return first_of({odd_values(head_sizes, {head_sizes[0], head_sizes[2], head_sizes[3], head_sizes[4]}, head_size),
                     line});
  }
  if (std::string line = one_size({k, sin, cos, ko}, d, "head size"); !line.empty()) {
    return first_of({odd_values(head_sizes, {head_sizes[1], head_sizes[2], head_sizes[3], head_sizes[5]}, head_size),
                     line});
  }
  if (std::string line = even_head_size(q, d); !line.empty()) return line;
  for (const labelled_tensor& input : {q, k}) {
    for (const labelled_tensor& cache : {sin, cos}) {
      if (std::string line = cache_within(cache, input); !line.empty()) return line;
    }
  }
  if (std::string line = typed(q, element_types::floating, floating_types); !line.empty()) return line;
  if (!query.device().is_xpu() || devices_differ(q, {k, sin, cos, qo, ko})) return "";
  if (std::string line = one_element_type(q, {&k, &sin, &cos, &qo, &ko}); !line.empty()) return line;
  for (const labelled_tensor& tensor : tensors) {
    if (std::string line = indexable(tensor); !line.empty()) return line;
  }
  const output_side query_side{qo, q, {&query, &sin_cache, &cos_cache}, "query, sin_cache and cos_cache"};
  const output_side key_side{ko, k, {&key, &sin_cache, &cos_cache}, "key, sin_cache and cos_cache"};
  if (const found_line line = output_lines({query_side, key_side}, {sin, cos}, last_dimension_innermost())) {
    return *line;
  }
  // Then each side's iterator is built, broadcasting the caches and resizing its output where it has another
  // shape, and its calculator made.
  for (const auto& [output, input, other_input] : {std::tuple{qo, q, k}, std::tuple{ko, k, q}}) {
    if (std::string line = first_of({positions_of_caches(q, k, sin, cos, broadcasts(sin, input, cos, other_input)),
                                     broadcasts(cos, input, sin, other_input), resized_with_grad(output, input)});
        !line.empty()) {
      return line;
    }
    if (std::string line = iterated_within_limit(output, input, sin, cos); !line.empty()) return line;
  }
  return "";
}

std::string rotary_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                            const at::Tensor& key) {
  const labelled_tensor f{inv_freq, "inv_freq"}, p{position_ids, "position_ids"}, q{query, "query"}, k{key, "key"};
  const int64_t head_dim = size_or(query, 3);
  // The sizes of query and key are read first; the element types are checked together, the unserved ones
  // after the head size, and the position ids' type when their stride and data are read (their rank beyond
  // two after key's sizes, by a text that says it).
  if (std::string line = first_of(
          {rank(q, 4, 4, "a four-dimensional tensor [bsz, num_heads, seq_len, head_dim]"),
           rank(k, 4, 4, "a four-dimensional tensor [bsz, num_kv_heads, seq_len, head_dim]"), on_xpu(f), on_xpu(p),
           inplaced_types(f, q, k), contiguous(f), frequencies(inv_freq, query, key),
           head_size_among(q.label, head_dim, inplaced_head_sizes()),
           typed(k, element_types::float32_or_float16, float32_or_float16),
           rank(p, 1, std::numeric_limits<int64_t>::max(), "a two-dimensional tensor [bsz, seq_len]"),
           typed(p, element_types::int64, "an int64 tensor [bsz, seq_len]")});
      !line.empty()) {
    return line;
  }
  if (std::string line = inplaced_key(position_ids, query, key); !line.empty()) return line;
  // 1-D position ids for more than one batch: a text that names them and the batches.
  const int64_t bsz = query.size(0);
  const bool one_batch_row = position_ids.dim() == 1 && bsz <= 1;
  if (position_ids.dim() != 2 && !one_batch_row) return "";
  // The checks after it (layouts, devices, alignment, memory shared) name their tensors with what they must be.
  return covers_positions(position_ids, one_batch_row ? 1 : position_ids.size(0), -1, q, false);
}

}  // namespace argument_lines
