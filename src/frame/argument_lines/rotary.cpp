// The argument lines of the rotary operators.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ATen/TensorIterator.h>

#include "includes/OffsetCalculator.h"
#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

constexpr const char* rotated = "a four-dimensional tensor [bsz, heads, seq_len, head_dim]";
constexpr const char* positions = "a two-dimensional int64 tensor [bsz, seq_len]";

// The head sizes the in-place operators have kernels for (their launcher tables in rope.cpp).
constexpr int64_t inplaced_head_sizes[] = {64, 96, 128};

// A head size without a kernel: "query must have a head size (size(3)) of 64, 96 or 128, got 80".
std::string served_head_size(const labelled_tensor& query, int64_t head_dim) {
  std::string served;
  for (const int64_t size : inplaced_head_sizes) {
    if (size == head_dim) return "";
    served += c10::str(served.empty() ? "" : size == inplaced_head_sizes[std::size(inplaced_head_sizes) - 1]
                                                 ? " or "
                                                 : ", ",
                       size);
  }
  return c10::str(query.label, " must have a head size (size(3)) of ", served, ", got ", head_dim);
}

// Not on a XPU device: "inv_freq must be a XPU tensor, got a 1-D Float tensor of shape [32] on cpu".
std::string on_xpu(const labelled_tensor& argument) {
  if (argument.tensor.device().is_xpu()) return "";
  return c10::str(argument.label, " must be a XPU tensor, got ", tensor_description(argument.tensor), " on ",
                  argument.tensor.device());
}

std::string contiguous(const labelled_tensor& argument) {
  return argument.tensor.is_contiguous() ? "" : argument_line(argument, "a contiguous tensor");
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

// position_ids of the position-id forms, after the rotated tensors' checks: int64, covering `rotated`'s batches
// with exactly its positions, then within 32-bit indices. Off the device or out of row-major order, the refusal
// names them and what they must be.
found_line position_lines(const labelled_tensor& position_ids, const labelled_tensor& rotated) {
  if (devices_differ(rotated, {position_ids})) return "";
  const at::Tensor& tensor = position_ids.tensor;
  if (std::string line = first_of({typed(position_ids, element_types::int64, positions),
                                   covers_positions(tensor, size_or(tensor, 0), 1, rotated, true)});
      !line.empty()) {
    return line;
  }
  tensor_layout row_major;
  row_major.unit_last_stride = false;
  row_major.row_major = true;
  row_major.broadcast = true;
  if (layout_fault(tensor, row_major) != nullptr) return "";
  return found(indexable(position_ids));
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
// it ("The size of tensor a (3) must match the size of tensor b (5) at non-singleton dimension 2").
std::string broadcasts(const labelled_tensor& cache, const labelled_tensor& input) {
  const int64_t dims = std::min(cache.tensor.dim(), input.tensor.dim());
  for (int64_t d = 0; d < dims; ++d) {
    const int64_t size = cache.tensor.size(d);
    if (size != 1 && size != input.tensor.size(d)) {
      return c10::str(cache.label, ".size(", d, ") must be 1 or ", input.label, ".size(", d,
                      ") (a cache broadcasts to its input), got ", size, " and ", input.tensor.size(d));
    }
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

}  // namespace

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
  if (std::string line = first_of({same_type(k, q), same_type(qo, q), same_type(ko, q), indexable(q), indexable(k),
                                   indexable(qo), indexable(ko)});
      !line.empty()) {
    return line;
  }
  if (const found_line line = position_lines(p, q)) return *line;
  // The outputs' layouts and the memory they share are refused by texts that name them; then each side's
  // iterator is built, resizing its output where it has another shape.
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
  if (const found_line line = position_lines(p, rotated_x)) return *line;
  return resized_with_grad(o, rotated_x);
}

std::string apply_rotary_embedding_half_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                                           const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                                           const at::Tensor& query_out, const at::Tensor& key_out) {
  const labelled_tensor q{query, "query"}, k{key, "key"}, sin{sin_cache, "sin_cache"}, cos{cos_cache, "cos_cache"},
      qo{query_out, "query_out"}, ko{key_out, "key_out"};
  const std::initializer_list<labelled_tensor> tensors = {q, k, sin, cos, qo, ko};
  // Any of them may be the odd one: the line gives every tensor's number of dimensions.
  if (std::any_of(tensors.begin(), tensors.end(),
                  [&](const labelled_tensor& tensor) { return tensor.tensor.dim() != query.dim(); })) {
    return ranks_line(tensors, "have one number of dimensions", true);
  }
  // The last dimension holds the head vectors.
  if (query.dim() == 0) return ranks_line(tensors, "have at least one dimension", false);
  const int64_t d = query.dim() - 1;
  if (std::string line = first_of({one_size({q, sin, cos, qo}, d, "head size"),
                                   one_size({k, sin, cos, ko}, d, "head size"), even_head_size(q, d)});
      !line.empty()) {
    return line;
  }
  // A cache reaching beyond its input is refused by a text that names both and gives their shapes.
  for (const labelled_tensor& input : {q, k}) {
    for (const labelled_tensor& cache : {sin, cos}) {
      for (int64_t dim = 0; dim < input.tensor.dim(); ++dim) {
        if (input.tensor.size(dim) == 1 && cache.tensor.size(dim) != 1) return "";
      }
    }
  }
  if (std::string line = typed(q, element_types::floating, floating_types); !line.empty()) return line;
  if (!query.device().is_xpu() || devices_differ(q, {k, sin, cos, qo, ko})) return "";
  for (const labelled_tensor& tensor : tensors) {
    if (std::string line = same_type(tensor, q); !line.empty()) return line;
  }
  for (const labelled_tensor& tensor : tensors) {
    if (std::string line = indexable(tensor); !line.empty()) return line;
  }
  // The outputs' layouts and the memory they share are refused by texts that name them; then each side's
  // iterator is built, broadcasting the caches and resizing its output where it has another shape, and its
  // calculator made.
  for (const auto& [output, input] : {std::pair{qo, q}, std::pair{ko, k}}) {
    if (std::string line = first_of({broadcasts(sin, input), broadcasts(cos, input), resized_with_grad(output, input)});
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
  std::string frequencies;
  if (inv_freq.numel() != head_dim / 2) {
    frequencies = c10::str("inv_freq.numel() must be half of query's head size (query.size(3) / 2), got ",
                           inv_freq.numel(), " and ", head_dim / 2);
  }
  // The sizes of query and key are read first; the element types are checked together, the unserved ones
  // after the head size, and the position ids' rank and type when their stride and data are read.
  if (std::string line = first_of(
          {rank(q, 4, 4, "a four-dimensional tensor [bsz, num_heads, seq_len, head_dim]"),
           rank(k, 4, 4, "a four-dimensional tensor [bsz, num_kv_heads, seq_len, head_dim]"), on_xpu(f), on_xpu(p),
           typed(k, element_types::float32_or_float16, float32_or_float16), same_type(q, k), same_type(f, k),
           contiguous(f), frequencies, served_head_size(q, head_dim),
           rank(p, 1, 2, "a two-dimensional tensor [bsz, seq_len]"),
           typed(p, element_types::int64, "an int64 tensor [bsz, seq_len]")});
      !line.empty()) {
    return line;
  }
  // Texts that name the tensors and give their shapes: a key short of the query's batches, positions or head
  // size, and 1-D position ids for more than one batch.
  const int64_t bsz = query.size(0);
  if (key.size(3) != head_dim || key.size(0) < bsz || key.size(2) < query.size(2)) return "";
  const bool one_batch_row = position_ids.dim() == 1 && bsz <= 1;
  if (position_ids.dim() != 2 && !one_batch_row) return "";
  // The checks after it (layouts, devices, alignment, memory shared) name their tensors with what they must be.
  return covers_positions(position_ids, one_batch_row ? 1 : position_ids.size(0), -1, q, false);
}

}  // namespace argument_lines
