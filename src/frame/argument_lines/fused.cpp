// The argument lines of the fused projections (forward_qkv, forward_qkv_bias, forward_qk) and the fused MLP.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <vector>

#include "includes/formats/formats.h"
#include "includes/frame/gpu_kind.h"
#include "includes/frame/line_formers.h"
#include "includes/frame/size_products.h"
#include "includes/fused/mlp_kernels.h"
#include "includes/fused/qkv_kernels.h"

using namespace lines;

namespace {

// A condition the operator checks: holds (nullopt), or fails with its line, which is empty where the refusal's
// own text already says which argument, what it must be and what it got.
using outcome = std::optional<std::string>;
const outcome said{std::string()};

std::vector<int64_t> ascending(std::vector<int64_t> codes) {
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  return codes;
}

// ---- the fused projections --------------------------------------------------------------------------------

// The GPU kind the kernel library chose its tables by (the device's name, fixed while the process runs).
int module_gpu_kind() {
  static const int kind = detect_gpu_kind();
  return kind;
}

// The codes of the fused QKV table of the module's GPU kind (kind 0, kinds 1 to 5): the instance rows and
// iq2_xxs.
std::vector<int64_t> qkv_codes() {
  using namespace qkv_projection;
  const unsigned which = module_gpu_kind() == 0 ? kind_0 : other_kinds;
  std::vector<int64_t> codes{qtypes::iq2_xxs};
#define ROW(FORMAT, SG, WG, TABLES) \
  if ((TABLES) & which) codes.push_back(FORMAT::qtype);
  QKV_INSTANCES(ROW)
#undef ROW
  return ascending(codes);
}

// The codes the fused projection sizes a value weight of. Made on first use, as the other lists of this module: an
// exception out of a static initializer (memory running out as the module loads) would end the process.
const std::vector<int64_t>& value_codes() {
  static const std::vector<int64_t> values{qtypes::q4_0,    qtypes::fp4,  qtypes::fp8_e5m2,
                                           qtypes::iq2_xxs, qtypes::q2_k, qtypes::fp6};
  return values;
}

// Rows of a packed weight as the projection counts them: its whole blocks' elements divided by state_size.
int64_t rows_of(const at::Tensor& weight, int qtype, int64_t state_size) {
  if (weight.dim() < 1 || qtype < 0 || qtype >= 30 || qtype_block_bytes[qtype] == 0 || state_size <= 0) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(weight.size(0)) / qtype_block_bytes[qtype] *
                              static_cast<uint64_t>(qtype_block_elems[qtype]) / static_cast<uint64_t>(state_size));
}

// A cache seen one position longer in dimension 2, as the projection writes it; nullopt where its storage has
// no room for that position.
std::optional<at::Tensor> grown(const at::Tensor& cache) {
  if (cache.dim() < 4) return std::nullopt;
  try {
    return cache.as_strided({cache.size(0), cache.size(1), cache.size(2) + 1, cache.size(3)},
                            {cache.stride(0), cache.stride(1), cache.stride(2), cache.stride(3)});
  } catch (const c10::Error&) {
    return std::nullopt;
  }
}

// ---- what the weights' bytes show -----------------------------------------------------------------------

// The format the projection reads its value weight in for a qtype: q2_k for iq2_xxs, the qtype's own otherwise.
int value_format(int64_t code) { return code == qtypes::iq2_xxs ? qtypes::q2_k : static_cast<int>(code); }

// The bytes of one row of state_size weights in a format.
int64_t row_bytes(int format, int64_t state_size) {
  return state_size / qtype_block_elems[format] * static_cast<int64_t>(qtype_block_bytes[format]);
}

// A packed weight read in a format as rows of state_size weights: whether its bytes are whole blocks and the
// elements they hold, whether its blocks are whole rows that the row kernels step through, and the whole rows it
// holds (none for a state_size that is not positive).
struct reading {
  bool whole_blocks = false;
  bool whole_rows = false;
  int64_t elements = 0;
  int64_t rows = 0;
};

reading read_in(const at::Tensor& weight, int format, int64_t state_size) {
  reading read;
  if (weight.dim() != 1 || format < 0 || format >= static_cast<int>(qtype_block_bytes.size()) ||
      qtype_block_bytes[format] == 0) {
    return read;
  }
  const auto bytes = static_cast<uint64_t>(weight.numel());
  const uint64_t elements = bytes / qtype_block_bytes[format] * static_cast<uint64_t>(qtype_block_elems[format]);
  read.elements = static_cast<int64_t>(elements);
  read.whole_blocks = bytes % qtype_block_bytes[format] == 0;
  if (state_size <= 0) return read;
  read.whole_rows = read.whole_blocks && state_size % columns_multiple(format) == 0 &&
                    elements % static_cast<uint64_t>(state_size) == 0;
  read.rows = static_cast<int64_t>(elements / static_cast<uint64_t>(state_size));
  return read;
}

// The arguments of one fused projection, labelled; the weights' formats as the kernels read them.
struct projection {
  const at::Tensor& input;
  std::vector<labelled_tensor> weights;
  std::vector<labelled_tensor> caches;
  const at::Tensor& position_ids;
  std::vector<labelled_tensor> biases;
  const char* qtype_label;
  int qtype;
  std::optional<int> vtype;  // forward_qkv's and forward_qkv_bias's src_0_vtype
  int64_t kv_seq_len;
  int64_t head_size;
};

// The format the projection reads weight c in (0 query, 1 key, 2 value) when its qtype is `code`.
int format_of(size_t c, int64_t code) { return c == 2 ? value_format(code) : static_cast<int>(code); }

// The argument that names weight c's format and the format: "src_0_vtype 23 (q2_k)".
std::string format_named(const projection& call, size_t c) {
  return c10::str(c == 2 ? "src_0_vtype" : call.qtype_label, " ", qtype_named(format_of(c, call.qtype)));
}

std::vector<std::string> weight_labels(const projection& call) {
  std::vector<std::string> labels;
  for (const labelled_tensor& weight : call.weights) labels.push_back(weight.label);
  return labels;
}

std::vector<std::string> weight_bytes(const projection& call) {
  std::vector<std::string> bytes;
  for (const labelled_tensor& weight : call.weights) bytes.push_back(c10::str(weight.tensor.numel()));
  return bytes;
}

// Whether `rows` rows suit projection c: a multiple of head_size (where it is positive) within its cache's
// heads, and one per element of its bias.
bool rows_fit(const projection& call, size_t c, int64_t rows) {
  const int64_t head_size = call.head_size;
  if (rows <= 0 || (head_size > 0 && rows % head_size != 0)) return false;
  if (head_size > 0 && c >= 1 && c - 1 < call.caches.size()) {
    const at::Tensor& cache = call.caches[c - 1].tensor;
    if (cache.dim() == 4 && cache.size(1) < rows / head_size) return false;
  }
  return c >= call.biases.size() || call.biases[c].tensor.numel() == rows;
}

// Whether the projections' rows are those of one attention layer: the query's heads a whole multiple of the
// key's and of the value's (so not fewer), which holds or fails for every head size that divides them all.
bool groups_heads(const std::vector<int64_t>& rows) {
  if (rows.empty() || rows[0] <= 0) return false;
  for (size_t c = 1; c < rows.size(); ++c) {
    if (rows[c] <= 0 || rows[0] % rows[c] != 0) return false;
  }
  return true;
}

// Whether every weight read in the formats of qtype `code` holds whole rows that suit its projection, the
// query's heads grouping the others'; `rows` receives them.
bool reads_whole(const projection& call, int64_t code, int64_t state_size, std::vector<int64_t>& rows) {
  rows.clear();
  for (size_t c = 0; c < call.weights.size(); ++c) {
    const reading read = read_in(call.weights[c].tensor, format_of(c, code), state_size);
    if (!read.whole_rows || !rows_fit(call, c, read.rows)) return false;
    rows.push_back(read.rows);
  }
  return groups_heads(rows);
}

// The qtype the weights' bytes point at: another code of the fused QKV table in whose formats every weight holds
// whole rows that suit its projection, the query's heads grouping the others' (those of the same rows, such as
// q4_0 and fp4, named together). The weights then are whole, and the qtype is the argument at fault; forward_qk,
// which serves iq2_xxs only, says that forward_qkv serves them.
std::string format_line(const projection& call, int64_t state_size) {
  std::vector<int64_t> codes;
  std::vector<int64_t> shown_rows;
  std::vector<int64_t> rows;
  for (const int64_t code : qkv_codes()) {
    if (code == call.qtype || !reads_whole(call, code, state_size, rows)) continue;
    if (codes.empty()) shown_rows = rows;
    if (rows == shown_rows) codes.push_back(code);
  }
  if (codes.empty()) return "";
  const std::string held = c10::str(listing_numbers(shown_rows), " rows of input.size(1) (", state_size, ") weights");
  if (!call.vtype) {
    std::vector<std::string> names;
    for (const int64_t code : codes) names.push_back(qtype_named(code));
    return c10::str(listing(weight_labels(call)), " must be weights of ", call.qtype_label, " ",
                    qtype_named(call.qtype), ", the one format forward_qk serves, got ", listing(weight_bytes(call)),
                    " bytes, ", held, " in ", listing(names, "or"), ", which forward_qkv serves");
  }
  // "2 (q4_0) and 2 (q4_0), or 16 (fp4) and 16 (fp4)": each code with the value format it reads weight_v in.
  std::string pairs;
  for (const int64_t code : codes) {
    pairs += c10::str(pairs.empty() ? "" : ", or ", qtype_named(code), " and ", qtype_named(value_format(code)));
  }
  return c10::str("src_0_qtype and src_0_vtype must be ", pairs, ", the formats of ", listing(weight_labels(call)),
                  ", got ", qtype_named(call.qtype), " and ", qtype_named(*call.vtype), ": their ",
                  listing(weight_bytes(call)), " bytes are ", held, " in those formats");
}

// Whether the weights' rows group with weight c holding `held` rows, the others read in the call's formats.
bool groups_with(const projection& call, size_t c, int64_t held, int64_t state_size) {
  std::vector<int64_t> rows;
  for (size_t d = 0; d < call.weights.size(); ++d) {
    rows.push_back(d == c ? held : read_in(call.weights[d].tensor, format_of(d, call.qtype), state_size).rows);
  }
  return groups_heads(rows);
}

// The family's other formats in which weight c holds whole rows that suit its projection and group with the
// others: "; its 4352 bytes are 64 rows in 19 (fp8_e5m2), a weight of another format".
std::string other_formats(const projection& call, size_t c, int64_t state_size) {
  const at::Tensor& weight = call.weights[c].tensor;
  std::vector<std::string> found;
  int64_t rows = 0;
  for (const int64_t code : value_codes()) {
    const reading read = read_in(weight, static_cast<int>(code), state_size);
    if (code == format_of(c, call.qtype) || !read.whole_rows || !rows_fit(call, c, read.rows) ||
        !groups_with(call, c, read.rows, state_size)) {
      continue;
    }
    if (found.empty()) rows = read.rows;
    if (read.rows == rows) found.push_back(qtype_named(code));
  }
  if (found.empty()) return "";
  return c10::str("; its ", weight.numel(), " bytes are ", rows, " rows in ", listing(found, "or"),
                  ", a weight of another format");
}

// The head size the caches show, their one size(3); 0 where they show none or disagree.
int64_t caches_head_size(const projection& call) {
  int64_t shown = 0;
  for (const labelled_tensor& cache : call.caches) {
    if (cache.tensor.dim() != 4 || (shown != 0 && cache.tensor.size(3) != shown)) return 0;
    shown = cache.tensor.size(3);
  }
  return shown;
}

// head_size not the model's: the caches show another head size that divides the whole rows of every projection
// within the caches' heads, rows whose query heads group the others' (no head size mends rows that do not).
std::string head_size_line(const projection& call, const std::vector<int64_t>& rows, int64_t state_size) {
  const int64_t shown = caches_head_size(call);
  if (shown <= 0 || shown % 2 != 0 || shown == call.head_size || !groups_heads(rows)) return "";
  for (size_t c = 0; c < rows.size(); ++c) {
    if (!read_in(call.weights[c].tensor, format_of(c, call.qtype), state_size).whole_rows) return "";
    if (rows[c] <= 0 || rows[c] % shown != 0) return "";
    if (c >= 1 && call.caches[c - 1].tensor.size(1) < rows[c] / shown) return "";
  }
  const std::string whose = call.caches.size() == 1 ? "cache_k's" : "cache_k's and cache_v's";
  return c10::str("head_size must be ", whose, " head size (size(3), ", shown, "), which divides the rows of ",
                  listing(weight_labels(call)), " (", listing_numbers(rows), "), got ", call.head_size);
}

// No weight holds whole rows of input.size(1) weights: the input's width is not the weights' row length.
std::string input_width_line(const projection& call, int64_t state_size) {
  for (size_t c = 0; c < call.weights.size(); ++c) {
    if (read_in(call.weights[c].tensor, format_of(c, call.qtype), state_size).whole_rows) return "";
  }
  return c10::str("input must be a two-dimensional tensor [1, state_size] whose state_size is the length of the "
                  "weights' rows, got ", tensor_description(call.input), ": ", listing(weight_labels(call)), " (",
                  listing(weight_bytes(call)), " bytes) hold no whole rows of ", state_size,
                  " weights in the formats of ", call.qtype_label, " ", qtype_named(call.qtype));
}

// Projection c's rows not a multiple of head_size: head_size not the model's, the weights of another qtype, the
// input of another width, or the weight itself, with its bytes and what it should hold.
std::string head_rows_line(const projection& call, size_t c, const std::vector<int64_t>& rows, int64_t state_size) {
  if (std::string line = first_of({head_size_line(call, rows, state_size), format_line(call, state_size)});
      !line.empty()) {
    return line;
  }
  const labelled_tensor& weight = call.weights[c];
  const int format = format_of(c, call.qtype);
  const reading read = read_in(weight.tensor, format, state_size);
  const std::string held = c10::str(weight.label, " must hold a multiple of head_size (", call.head_size,
                                    ") rows of input.size(1) (", state_size, ") weights");
  std::string line;
  if (!read.whole_blocks) {
    line = c10::str(held, " in whole ", qtype_block_bytes[format], "-byte blocks of ", format_named(call, c), ", ",
                    size_products::decimal(size_products::product(
                        {static_cast<uint64_t>(call.head_size), static_cast<uint64_t>(row_bytes(format, state_size))})),
                    " bytes a head, got ", weight.tensor.numel(),
                    " bytes");
  } else if (!read.whole_rows) {
    if (std::string input = input_width_line(call, state_size); !input.empty()) return input;
    line = c10::str(held, " of ", format_named(call, c), ", ", row_bytes(format, state_size), " bytes a row, got ",
                    weight.tensor.numel(), " bytes");
  } else {
    line = c10::str(held, ", got ", rows[c], " rows");
  }
  return line + other_formats(call, c, state_size);
}

// "weight_k's and weight_v's": the key's and the value's weights, whose heads the query's group.
std::string grouped_labels(const projection& call) {
  std::vector<std::string> labels;
  for (size_t c = 1; c < call.weights.size(); ++c) labels.push_back(c10::str(call.weights[c].label, "'s"));
  return listing(labels);
}

// The heads of head_size that rows hold: "2 and 4".
std::string heads_of(const std::vector<int64_t>& rows, int64_t head_size) {
  std::vector<std::string> heads;
  for (const int64_t count : rows) heads.push_back(c10::str(count / head_size));
  return listing(heads);
}

// The rows the weights hold with weight_q and weight c exchanged, each read in the format of its new place;
// nothing where a weight then holds no whole rows of whole heads, one element a row in its bias, or where the
// query's heads then do not group the others'.
std::optional<std::vector<int64_t>> exchanged_rows(const projection& call, size_t c, int64_t state_size) {
  std::vector<int64_t> rows;
  for (size_t d = 0; d < call.weights.size(); ++d) {
    const size_t given = d == 0 ? c : d == c ? 0 : d;  // the weight passed in place d's
    const reading read = read_in(call.weights[given].tensor, format_of(d, call.qtype), state_size);
    if (!read.whole_rows || read.rows <= 0 || read.rows % call.head_size != 0 ||
        (d < call.biases.size() && call.biases[d].tensor.numel() != read.rows)) {
      return std::nullopt;
    }
    rows.push_back(read.rows);
  }
  return groups_heads(rows) ? std::optional<std::vector<int64_t>>(rows) : std::nullopt;
}

// The caches short of the heads of `rows`: "; cache_k and cache_v must then have at least 2 and 2 heads
// (size(1)), got 1 and 1", or "".
std::string short_caches(const projection& call, const std::vector<int64_t>& rows) {
  std::vector<std::string> labels, needed, held;
  for (size_t d = 0; d < call.caches.size(); ++d) {
    const at::Tensor& cache = call.caches[d].tensor;
    if (cache.dim() == 4 && cache.size(1) < rows[d + 1] / call.head_size) {
      labels.push_back(call.caches[d].label);
      needed.push_back(c10::str(rows[d + 1] / call.head_size));
      held.push_back(c10::str(cache.size(1)));
    }
  }
  if (labels.empty()) return "";
  return c10::str("; ", listing(labels), " must then have at least ", listing(needed), " heads (size(1)), got ",
                  listing(held));
}

// weight_q and the key's or the value's weight in each other's places: as given the query's heads do not group
// the others', and exchanged (each read in the other's place's format) every weight holds whole rows of whole
// heads that group, with one element a row in its bias. With `within_caches`, only where the caches hold those
// heads; otherwise the line says what the caches must then hold, so that following it leads to a call that is
// taken. (Another qtype is not tried: q4_0's bytes are always as many fp8_e5m2 rows of half the heads.)
std::string swapped_line(const projection& call, const std::vector<int64_t>& rows, int64_t state_size,
                         bool within_caches) {
  const int64_t head_size = call.head_size;
  if (head_size <= 0 || groups_heads(rows)) return "";
  for (size_t c = 1; c < call.weights.size(); ++c) {
    const std::optional<std::vector<int64_t>> exchanged = exchanged_rows(call, c, state_size);
    if (!exchanged) continue;
    const std::string caches = short_caches(call, *exchanged);
    if (within_caches && !caches.empty()) continue;
    const std::vector<int64_t> pair{(*exchanged)[0], (*exchanged)[c]};
    const std::vector<int64_t> given{rows[0], rows[c]};
    return c10::str(call.weights[0].label, " and ", call.weights[c].label, " must hold ", heads_of(pair, head_size),
                    " heads of head_size ", head_size, " (", listing_numbers(pair), " rows of input.size(1) (",
                    state_size, ") weights), the query's heads a multiple of ", grouped_labels(call), ", got ",
                    heads_of(given, head_size), " heads (", listing_numbers(given),
                    " rows): given in each other's places", caches);
  }
  return "";
}

// The query's heads not a multiple of the key's and the value's, and no two weights in each other's places: the
// weights are not one attention layer's, whatever the caches hold.
std::string grouping_line(const projection& call, const std::vector<int64_t>& rows) {
  if (call.head_size <= 0 || groups_heads(rows)) return "";
  return c10::str(listing(weight_labels(call)), " must hold heads of head_size ", call.head_size,
                  ", the query's a multiple of ", grouped_labels(call), ", got ", heads_of(rows, call.head_size),
                  " heads (", listing_numbers(rows), " rows)");
}

// Another input width at which the weights, read in the call's formats, hold whole rows that suit their
// projections, the key's and the value's exactly their caches' heads; 0 where there is none. `rows` receives
// the rows at that width.
int64_t caches_width(const projection& call, int64_t state_size, std::vector<int64_t>& rows) {
  const int64_t head_size = call.head_size;
  if (head_size <= 0) return 0;
  const auto holds_caches_heads = [&] {
    for (size_t d = 0; d < call.caches.size(); ++d) {
      if (rows[d + 1] % head_size != 0 || rows[d + 1] / head_size != call.caches[d].tensor.size(1)) return false;
    }
    return true;
  };
  for (size_t d = 0; d < call.caches.size(); ++d) {
    const at::Tensor& cache = call.caches[d].tensor;
    const reading read = read_in(call.weights[d + 1].tensor, format_of(d + 1, call.qtype), 0);
    const int64_t elements = read.whole_blocks ? read.elements : 0;
    if (cache.dim() != 4 || cache.size(1) <= 0 || elements <= 0 || cache.size(1) > elements / head_size) continue;
    const int64_t heads_rows = cache.size(1) * head_size;
    const int64_t width = elements / heads_rows;
    if (elements % heads_rows != 0 || width == state_size || !reads_whole(call, call.qtype, width, rows) ||
        !holds_caches_heads()) {
      continue;
    }
    return width;
  }
  rows.clear();
  return 0;
}

// The input of another width than the weights' rows: "input.size(1) must be 128, the length of the rows of
// weight_q, weight_k and weight_v, got 64: their ... bytes are 128, 64 and 64 rows of 128 weights in the formats
// of src_0_qtype 2 (q4_0), as many heads of head_size 64 for weight_k and weight_v as cache_k and cache_v have
// (1 and 1)".
std::string width_line(const projection& call, int64_t width, const std::vector<int64_t>& rows, int64_t state_size) {
  std::vector<std::string> weights, caches, heads;
  for (size_t d = 0; d < call.caches.size(); ++d) {
    weights.push_back(call.weights[d + 1].label);
    caches.push_back(call.caches[d].label);
    heads.push_back(c10::str(call.caches[d].tensor.size(1)));
  }
  return c10::str("input.size(1) must be ", width, ", the length of the rows of ", listing(weight_labels(call)),
                  ", got ", state_size, ": their ", listing(weight_bytes(call)), " bytes are ", listing_numbers(rows),
                  " rows of ", width, " weights in the formats of ", call.qtype_label, " ", qtype_named(call.qtype),
                  ", as many heads of head_size ", call.head_size, " for ", listing(weights), " as ", listing(caches),
                  caches.size() == 1 ? " has (" : " have (", listing(heads), ")");
}

// Whether the weights as given are one attention layer's: whole rows of whole heads, the query's grouping the
// others', one element a row in each bias.
bool layer_as_given(const projection& call, const std::vector<int64_t>& rows, int64_t state_size) {
  if (call.head_size <= 0 || !groups_heads(rows)) return false;
  for (size_t c = 0; c < call.weights.size(); ++c) {
    if (!read_in(call.weights[c].tensor, format_of(c, call.qtype), state_size).whole_rows ||
        rows[c] % call.head_size != 0 || (c < call.biases.size() && call.biases[c].tensor.numel() != rows[c])) {
      return false;
    }
  }
  return true;
}

// Whether cache d holds fewer heads than its projection's rows.
bool short_of_heads(const projection& call, const std::vector<int64_t>& rows, size_t d) {
  const at::Tensor& cache = call.caches[d].tensor;
  return cache.dim() == 4 && cache.size(1) < rows[d + 1] / call.head_size;
}

// Every cache of fewer heads than its projection's rows hold: "cache_k and cache_v must have at least the 2 and 2
// heads (size(1)) of weight_k's and weight_v's 128 and 128 rows of head_size 64, got 1 and 1".
std::string caches_short_line(const projection& call, const std::vector<int64_t>& rows) {
  std::vector<std::string> caches, needed, weights, held, got;
  for (size_t d = 0; d < call.caches.size(); ++d) {
    if (!short_of_heads(call, rows, d)) continue;
    const at::Tensor& cache = call.caches[d].tensor;
    caches.push_back(call.caches[d].label);
    needed.push_back(c10::str(rows[d + 1] / call.head_size));
    weights.push_back(c10::str(call.weights[d + 1].label, "'s"));
    held.push_back(c10::str(rows[d + 1]));
    got.push_back(c10::str(cache.size(1)));
  }
  if (caches.empty()) return "";
  return c10::str(listing(caches), " must have at least the ", listing(needed), " heads (size(1)) of ",
                  listing(weights), " ", listing(held), " rows of head_size ", call.head_size, ", got ", listing(got));
}

// A cache of fewer heads than its projection: head_size not the model's; where the same bytes are whole rows of
// the caches' heads at another input width in the call's formats, or at the input's width in another qtype's,
// each reading that one argument breaks (the caches first, as the weights hold them when they are one layer's;
// the bytes alone cannot tell these apart); weight_q and another weight in each other's places where the caches
// hold them so, the weight the odd one where the other cache holds as many heads and the other weight fits them,
// the two weights in each other's places and the caches short of their heads, weights whose heads do not group,
// or the caches.
std::string heads_line(const projection& call, size_t c, const std::vector<int64_t>& rows, int64_t state_size) {
  if (std::string line = head_size_line(call, rows, state_size); !line.empty()) return line;
  std::vector<int64_t> width_rows;
  const int64_t width = caches_width(call, state_size, width_rows);
  const std::string format = format_line(call, state_size);
  if (width != 0 || !format.empty()) {
    std::string readings = layer_as_given(call, rows, state_size) ? caches_short_line(call, rows) : "";
    for (const std::string& reading : {width != 0 ? width_line(call, width, width_rows, state_size) : "", format}) {
      if (!reading.empty()) readings += (readings.empty() ? "" : "; or ") + reading;
    }
    return readings;
  }
  if (std::string line = swapped_line(call, rows, state_size, true); !line.empty()) return line;
  const size_t w = c + 1;
  const labelled_tensor& cache = call.caches[c];
  const int64_t head_size = call.head_size;
  if (call.caches.size() == 2) {
    const size_t o = 1 - c;
    const at::Tensor& other = call.caches[o].tensor;
    const int64_t other_rows = rows[o + 1];
    std::vector<int64_t> mended = rows;
    mended[w] = other_rows;
    if (other.dim() == 4 && other.size(1) == cache.tensor.size(1) && other_rows != rows[w] &&
        rows_fit(call, w, other_rows) && groups_heads(mended)) {
      return c10::str(call.weights[w].label, " must hold at most the ",
                      size_products::decimal(size_products::product(
                          {static_cast<uint64_t>(cache.tensor.size(1)), static_cast<uint64_t>(head_size)})),
                      " rows of ",
                      cache.label, "'s ", cache.tensor.size(1), " heads (size(1)) of head_size ", head_size, ", as ",
                      call.weights[o + 1].label, "'s ", other_rows, " do, got ", rows[w], " rows",
                      rows[w] == rows[0] ? ", as many as weight_q" : "") +
             other_formats(call, w, state_size);
    }
  }
  if (std::string line = first_of({swapped_line(call, rows, state_size, false), grouping_line(call, rows)});
      !line.empty()) {
    return line;
  }
  // One cache short: the formats its weight's bytes are whole rows in, too.
  size_t short_caches = 0;
  for (size_t d = 0; d < call.caches.size(); ++d) short_caches += short_of_heads(call, rows, d);
  return caches_short_line(call, rows) + (short_caches == 1 ? other_formats(call, w, state_size) : "");
}

// A bias of other than its projection's rows: the weights of another qtype, weight_q and another weight in each
// other's places, two biases in each other's places (where the weights' heads group), the weight the odd one
// where its cache's heads and its bias agree, weights whose heads do not group, or the two named.
std::string bias_line(const projection& call, size_t c, const std::vector<int64_t>& rows, int64_t state_size) {
  if (std::string line = first_of({format_line(call, state_size), swapped_line(call, rows, state_size, false)});
      !line.empty()) {
    return line;
  }
  const labelled_tensor& bias = call.biases[c];
  const labelled_tensor& weight = call.weights[c];
  for (size_t d = 0; d < call.biases.size() && d < rows.size(); ++d) {
    if (d == c || rows[d] == rows[c] || bias.tensor.numel() != rows[d] ||
        call.biases[d].tensor.numel() != rows[c] || !groups_heads(rows)) {
      continue;
    }
    const size_t first = std::min(c, d), second = std::max(c, d);
    return c10::str(call.biases[first].label, " and ", call.biases[second].label, " must hold one element a row of ",
                    call.weights[first].label, " (", rows[first], ") and of ", call.weights[second].label, " (",
                    rows[second], "), got ", call.biases[first].tensor.numel(), " and ",
                    call.biases[second].tensor.numel(), ": given in each other's places");
  }
  if (c >= 1 && c - 1 < call.caches.size()) {
    const labelled_tensor& cache = call.caches[c - 1];
    int64_t cache_rows = 0;
    const bool fits = size_products::shape_product({cache.tensor.size(1), call.head_size}, cache_rows);
    std::vector<int64_t> mended = rows;
    mended[c] = cache_rows;
    if (fits && cache.tensor.size(3) == call.head_size && cache_rows == bias.tensor.numel() && rows[c] < cache_rows &&
        groups_heads(mended)) {
      return c10::str(weight.label, " must hold the ", cache_rows, " rows of ", cache.label, "'s ",
                      cache.tensor.size(1), " heads (size(1)) of head_size ", call.head_size, ", as ", bias.label,
                      "'s ", bias.tensor.numel(), " elements do, got ", rows[c], " rows (", weight.tensor.numel(),
                      " bytes)") +
             other_formats(call, c, state_size);
    }
  }
  if (std::string line = grouping_line(call, rows); !line.empty()) return line;
  return c10::str(weight.label, " and ", bias.label, " must have one number of rows (", weight.label,
                  "'s rows of input.size(1) weights, ", bias.label, ".numel()), got ", rows[c], " and ",
                  bias.tensor.numel());
}

// src_0_vtype of no format the projection sizes: the one it reads weight_v in for src_0_qtype, the only code it
// then takes, unless the weights' bytes are no whole rows in src_0_qtype's formats but are in another qtype's.
std::string vtype_code_line(const projection& call, int64_t state_size) {
  std::vector<int64_t> rows;
  if (!reads_whole(call, call.qtype, state_size, rows)) {
    if (std::string line = format_line(call, state_size); !line.empty()) return line;
  }
  return argument_line("src_0_vtype",
                       c10::str(qtype_named(value_format(call.qtype)), ", the format forward_qkv reads weight_v in for "
                                "src_0_qtype ", qtype_named(call.qtype)),
                       *call.vtype);
}

// src_0_vtype not the format weight_v is read in: where the weights hold whole rows as src_0_qtype reads them,
// src_0_vtype alone is wrong and the entry's text says so; else the weights of another qtype, or weight_v of
// src_0_vtype's format, which the projection does not read beside src_0_qtype's.
std::string vtype_line(const projection& call, int64_t state_size) {
  std::vector<int64_t> rows;
  if (reads_whole(call, call.qtype, state_size, rows)) return "";
  if (std::string line = format_line(call, state_size); !line.empty()) return line;
  const labelled_tensor& weight_v = call.weights[2];
  const reading named_read = read_in(weight_v.tensor, *call.vtype, state_size);
  if (!named_read.whole_rows || !rows_fit(call, 2, named_read.rows) ||
      !groups_with(call, 2, named_read.rows, state_size)) {
    return "";
  }
  return c10::str("weight_v must be a weight of ", qtype_named(value_format(call.qtype)),
                  ", the format forward_qkv reads it in for src_0_qtype ", qtype_named(call.qtype), ", got ",
                  weight_v.tensor.numel(), " bytes, ", named_read.rows, " rows of input.size(1) (", state_size,
                  ") weights in src_0_vtype's ", qtype_named(*call.vtype));
}

// The ranks and element types the projections read their arguments by: input [1, state_size], packed
// weights, 4-D caches of the input's element type, int64 positions and biases of the input's element type.
std::string ranks_and_types(const projection& call) {
  const labelled_tensor in{call.input, "input"};
  if (std::string line = rank(in, 2, 2, "a two-dimensional tensor [1, state_size]"); !line.empty()) return line;
  for (const labelled_tensor& weight : call.weights) {
    if (std::string line = packed(weight); !line.empty()) return line;
  }
  for (const labelled_tensor& cache : call.caches) {
    if (std::string line = rank(cache, 4, 4, "a four-dimensional tensor [batch, heads, positions, head_size]");
        !line.empty()) {
      return line;
    }
  }
  if (std::string line = typed(in, element_types::floating, floating_types); !line.empty()) return line;
  for (const labelled_tensor& cache : call.caches) {
    if (std::string line = same_type(cache, in); !line.empty()) return line;
  }
  if (std::string line = typed({call.position_ids, "position_ids"}, element_types::int64, "an int64 tensor");
      !line.empty()) {
    return line;
  }
  for (const labelled_tensor& bias : call.biases) {
    if (std::string line = same_type(bias, in); !line.empty()) return line;
  }
  return "";
}

// The state_size the kernels step through: whole blocks of the weights' format.
std::string state_size_line(const at::Tensor& input, int64_t multiple) {
  return size_multiple(
      {input, "input"}, 1, multiple,
      c10::str("a two-dimensional tensor [1, state_size] whose state_size is a multiple of ", multiple));
}

// The state_size check, unless the weights' bytes show another qtype whose blocks input.size(1) holds whole.
std::string state_size_lines(const projection& call, int64_t state_size) {
  const std::string line = state_size_line(call.input, columns_multiple(call.qtype));
  return line.empty() ? "" : first_of({format_line(call, state_size), line});
}

// Whether a cache for a projection of `heads` heads looks laid out [batch, positions, heads, head_size]: its
// size(2) is those heads where its size(1) is not, or its strides are those of such a buffer (heads one after
// the other, a position the heads' elements apart); and seen as cache.transpose(1, 2) it passes every check of
// its own: its heads, its head size, its layout and kv_seq_len within it, grown without overlapping itself.
bool positions_first(const projection& call, const at::Tensor& cache, int64_t heads) {
  if (cache.dim() != 4) return false;
  const bool sizes_swapped = cache.size(1) != heads && cache.size(2) == heads;
  const bool strides_swapped = cache.stride(2) == cache.size(3) && cache.stride(1) == cache.size(2) * cache.size(3);
  if (!sizes_swapped && !strides_swapped) return false;
  const at::Tensor transposed = cache.transpose(1, 2);
  tensor_layout written;
  written.grown_view = true;
  tensor_layout apart{};
  apart.no_internal_overlap = true;
  if (transposed.size(1) < heads || transposed.size(3) != call.head_size ||
      layout_fault(transposed, written) != nullptr || layout_fault(transposed, apart) != nullptr ||
      call.kv_seq_len < 0 || call.kv_seq_len > transposed.size(2)) {
    return false;
  }
  const std::optional<at::Tensor> view = grown(transposed);
  return view && (call.kv_seq_len < transposed.size(2) || layout_fault(*view, apart) == nullptr);
}

// Cache c laid out [batch, positions, heads, head_size] (positions_first), and with it every cache that is: each
// named with its shape and strides, then the views the projection takes.
std::string positions_first_line(const projection& call, const std::vector<int64_t>& rows, size_t c) {
  const auto heads = [&](size_t d) { return rows[d + 1] / call.head_size; };
  if (!positions_first(call, call.caches[c].tensor, heads(c))) return "";
  std::vector<size_t> shown;
  for (size_t d = 0; d < call.caches.size(); ++d) {
    if (d == c || positions_first(call, call.caches[d].tensor, heads(d))) shown.push_back(d);
  }
  const auto sizes_swapped = [&](size_t d) {
    return call.caches[d].tensor.size(1) != heads(d) && call.caches[d].tensor.size(2) == heads(d);
  };
  // What shows the layout: "whose size(2) is the 2 heads of weight_k's 128 rows", or its strides.
  const auto why = [&](const std::vector<size_t>& caches) {
    if (!sizes_swapped(caches.front())) {
      return std::string("whose strides are those of a [batch, positions, heads, head_size] buffer");
    }
    std::vector<std::string> weights;
    for (const size_t d : caches) weights.push_back(c10::str(call.weights[d + 1].label, "'s"));
    return c10::str("whose size(2) is the ", heads(caches.front()), " heads of ", listing(weights), " ",
                    rows[caches.front() + 1], " rows");
  };
  std::vector<std::string> labels, views;
  for (const size_t d : shown) {
    labels.push_back(call.caches[d].label);
    views.push_back(c10::str(call.caches[d].label, ".transpose(1, 2)"));
  }
  const std::string taken = c10::str(": a [batch, positions, heads, head_size] buffer's view is ", listing(views));
  const std::string requirement = " must be [batch, heads, positions, head_size], got ";
  // Two caches alike (one shape and strides, one reason) are said once.
  const size_t one = shown.front(), other = shown.back();
  const std::string described = strided_description(call.caches[one].tensor);
  if (shown.size() == 2 && described == strided_description(call.caches[other].tensor) &&
      sizes_swapped(one) == sizes_swapped(other) && rows[one + 1] == rows[other + 1]) {
    return c10::str(listing(labels), requirement, described, " each, ", why(shown), taken);
  }
  std::vector<std::string> clauses;
  for (const size_t d : shown) {
    clauses.push_back(c10::str(call.caches[d].label, requirement, strided_description(call.caches[d].tensor), ", ",
                               why({d})));
  }
  std::string joined;
  for (const std::string& clause : clauses) joined += (joined.empty() ? "" : "; ") + clause;
  return joined + taken;
}

// kv_seq_len beyond cache c's positions while the other cache holds them: the cache is the odd one; else the
// entry's text says it.
outcome positions_line(const projection& call, size_t c) {
  const labelled_tensor& cache = call.caches[c];
  for (const labelled_tensor& other : call.caches) {
    if (&other == &cache || other.tensor.dim() != 4 || call.kv_seq_len < 0 || other.tensor.size(2) < call.kv_seq_len) {
      continue;
    }
    return c10::str(cache.label, " must hold kv_seq_len (", call.kv_seq_len, ") positions (size(2)), as ",
                    other.label, "'s ", other.tensor.size(2), " do, got ", cache.tensor.size(2));
  }
  return said;
}

// A qtype the projection does not serve: src_0_qtype and src_0_vtype in each other's places (an iq2_xxs call's
// codes swapped; where the weights' bytes are no whole rows in those formats but are in another qtype's, that
// qtype), or the codes it serves, and for forward_qk the code forward_qkv serves.
std::string qtype_line(const projection& call, const std::vector<int64_t>& served, int64_t state_size) {
  if (call.vtype && among(served, *call.vtype) && *call.vtype != call.qtype &&
      value_format(*call.vtype) == call.qtype) {
    std::vector<int64_t> rows;
    if (!reads_whole(call, *call.vtype, state_size, rows)) {
      if (std::string line = format_line(call, state_size); !line.empty()) return line;
    }
    return c10::str("src_0_qtype and src_0_vtype must be ", qtype_named(*call.vtype), " and ", qtype_named(call.qtype),
                    ", got ", qtype_named(call.qtype), " and ", qtype_named(*call.vtype),
                    ": given in each other's places");
  }
  const std::string line = one_of(call.qtype_label, call.qtype, served, true);
  if (call.vtype || !among(qkv_codes(), call.qtype)) return line;
  return c10::str(line, ": forward_qkv serves ", qtype_named(call.qtype), " for query, key and value");
}

// What the kernels address (check_kernel_operands), in its order: the input's rank, the head size against the
// projections' rows, each cache, the positions, the biases, the packed weights, the caches' memory and the
// rows the call writes.
outcome kernel_operands(const projection& call, const std::vector<int64_t>& rows,
                        const std::vector<at::Tensor>& views, int64_t state_size) {
  const at::Tensor& weight_q = call.weights.front().tensor;
  const int64_t head_size = call.head_size;
  if (call.input.dim() != 2 || head_size % 2 != 0) return said;
  for (size_t c = 0; c < rows.size(); ++c) {
    if (rows[c] % head_size != 0) return head_rows_line(call, c, rows, state_size);
  }
  for (size_t c = 0; c < call.caches.size(); ++c) {
    const at::Tensor& cache = call.caches[c].tensor;
    const int64_t heads = rows[c + 1] / head_size;
    if (cache.dim() != 4 || cache.size(0) < 1) return said;
    if (cache.size(1) < heads) {
      return first_of({positions_first_line(call, rows, c), heads_line(call, c, rows, state_size)});
    }
    if (cache.size(3) != head_size) {
      const std::string line = head_size_line(call, rows, state_size);
      return line.empty() ? said : line;
    }
    tensor_layout written;
    written.grown_view = true;
    if (layout_fault(cache, written) != nullptr) return said;
    if (call.kv_seq_len < 0 || call.kv_seq_len > cache.size(2)) {
      const std::string line = positions_first_line(call, rows, c);
      return line.empty() ? positions_line(call, c) : line;
    }
  }
  if (call.position_ids.numel() == 0 || call.position_ids.device() != weight_q.device()) return said;
  for (size_t c = 0; c < call.biases.size() && c < rows.size(); ++c) {
    const at::Tensor& bias = call.biases[c].tensor;
    if (!bias.is_contiguous() || bias.device() != weight_q.device()) return said;
    if (bias.numel() != rows[c]) return bias_line(call, c, rows, state_size);
  }
  for (size_t c = 0; c < call.weights.size(); ++c) {
    const at::Tensor& weight = call.weights[c].tensor;
    const int format = format_of(c, call.qtype);
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[format]);
    const int64_t block_elements = qtype_block_elems[format];
    if (!packed(call.weights[c]).empty()) return said;
    // The entry's texts name the weight; the weights' bytes may show the qtype at fault instead.
    if (weight.numel() % block_bytes != 0) {
      const std::string line = format_line(call, state_size);
      return line.empty() ? said : line;
    }
    if (rows[c] <= 0) return said;
    if (weight.numel() / block_bytes * block_elements % state_size != 0) {
      return first_of({format_line(call, state_size), input_width_line(call, state_size),
                       c10::str(call.weights[c].label, " must hold whole rows of input.size(1) (", state_size,
                                ") weights, ", state_size / block_elements * block_bytes, " bytes a row, got ",
                                weight.numel(), " bytes")});
    }
  }
  tensor_layout apart{};
  apart.no_internal_overlap = true;
  for (const labelled_tensor& cache : call.caches) {
    if (layout_fault(cache.tensor, apart) != nullptr) return said;
  }
  const bool two = call.caches.size() == 2;
  if (two && shared_memory(call.caches[0].tensor, call.caches[1].tensor) != memory_sharing::none) return said;
  const auto grows = [&](size_t c) { return call.kv_seq_len == call.caches[c].tensor.size(2); };
  for (size_t c = 0; c < call.caches.size(); ++c) {
    if (grows(c) && layout_fault(views[c], apart) != nullptr) {
      const std::string line = positions_first_line(call, rows, c);
      return line.empty() ? said : line;
    }
  }
  if (two) {
    const at::Tensor& key = grows(0) ? views[0] : call.caches[0].tensor;
    const at::Tensor& value = grows(1) ? views[1] : call.caches[1].tensor;
    if ((grows(0) || grows(1)) && shared_memory(key, value) != memory_sharing::none) return said;
  }
  for (size_t c = 0; c < call.caches.size(); ++c) {
    const at::Tensor written = views[c].select(0, 0).narrow(0, 0, rows[c + 1] / head_size).select(1, call.kv_seq_len);
    std::vector<const at::Tensor*> read{&call.input, &call.position_ids};
    for (const labelled_tensor& weight : call.weights) read.push_back(&weight.tensor);
    for (const labelled_tensor& bias : call.biases) read.push_back(&bias.tensor);
    for (const at::Tensor* tensor : read) {
      if (shared_memory(written, *tensor) != memory_sharing::none) return said;
    }
  }
  return std::nullopt;
}

// The projection's checks in the order the entry, its dispatch and its format's function make them: the entry's
// tensor checks, the ranks and element types it reads its arguments by, then the rest.
std::string projection_lines(const projection& call) {
  const at::Tensor& input = call.input;
  // The entry: XPU tensors, contiguous, the weights and the caches on the input's device (their texts name the
  // tensor; the module describes it).
  std::vector<const at::Tensor*> entry_tensors{&input};
  for (const labelled_tensor& weight : call.weights) entry_tensors.push_back(&weight.tensor);
  for (const at::Tensor* tensor : entry_tensors) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != input.device()) return "";
  }
  for (const labelled_tensor& cache : call.caches) {
    if (cache.tensor.device() != input.device()) return "";
  }
  if (std::string line = ranks_and_types(call); !line.empty()) return line;
  // The dispatch: a served qtype, a sized value format, one row of at least one column, the value weight's
  // format named.
  const bool qkv = call.vtype.has_value();
  const std::vector<int64_t> served = qkv ? qkv_codes() : std::vector<int64_t>{qtypes::iq2_xxs};
  const int64_t state_size = size_or(input, 1, 0);
  if (!among(served, call.qtype)) return qtype_line(call, served, state_size);
  if (qkv && !among(value_codes(), *call.vtype)) return vtype_code_line(call, state_size);
  if (state_size <= 0) return "";
  std::vector<int64_t> rows;
  for (size_t c = 0; c < call.weights.size(); ++c) {
    rows.push_back(rows_of(call.weights[c].tensor, c == 2 ? *call.vtype : call.qtype, state_size));
  }
  if (input.size(0) != 1) return c10::str("input must have one row (size(0)), got ", input.size(0));
  if (qkv && *call.vtype != value_format(call.qtype)) return vtype_line(call, state_size);
  // The format's function: the caches one position longer, the input's q8_1 records (iq2_xxs), the query's
  // head size, the row kernels' steps (the 64-element formats), then the operands.
  std::vector<at::Tensor> views;
  for (const labelled_tensor& cache : call.caches) {
    std::optional<at::Tensor> view = grown(cache.tensor);
    if (!view) return "";
    views.push_back(*view);
  }
  const bool iq2_xxs = call.qtype == qtypes::iq2_xxs;
  if (iq2_xxs) {
    if (std::string line = state_size_lines(call, state_size); !line.empty()) return line;
  }
  if (call.head_size <= 0) return "";
  if (!iq2_xxs) {
    if (std::string line = state_size_lines(call, state_size); !line.empty()) return line;
  }
  return kernel_operands(call, rows, views, state_size).value_or("");
}

// ---- the fused MLP ----------------------------------------------------------------------------------------

// The codes of the MLP table of the module's GPU kind (kind 0, kind 5, kinds 1 to 4): the instance rows, and
// iq2_xxs but on kinds 1 to 4.
std::vector<int64_t> mlp_codes(int kind) {
  using namespace fused_mlp;
  const unsigned which = kind == 5 ? kind_5 : kind == 0 ? kind_0 : kinds_1_to_4;
  std::vector<int64_t> codes;
#define ROW(FAMILY, SG, WG, ROWS, TABLES) \
  if ((TABLES) & which) codes.push_back(FAMILY::qtype);
  MLP_INSTANCES(ROW)
#undef ROW
  if (which != kinds_1_to_4) codes.push_back(qtypes::iq2_xxs);
  return ascending(codes);
}

// The arguments of one MLP call that its sizes are checked by.
struct mlp_call {
  const at::Tensor& x;
  const at::Tensor& w_gate;
  const at::Tensor& w_up;
  int64_t state_size;
  int64_t output_size;
  int qtype;
};

// The bytes of `rows` rows of `columns` weights in a format, formed without wrapping; 0 where the format's blocks
// do not tile the rows (the row kernels step through whole 64-element blocks and whole 256-element super-blocks).
size_products::wide mlp_bytes(int format, int64_t rows, int64_t columns) {
  if (rows <= 0 || columns <= 0 || columns % columns_multiple(format) != 0) return 0;
  return size_products::block_bytes(static_cast<uint64_t>(rows), static_cast<uint64_t>(columns),
                                    static_cast<uint64_t>(qtype_block_elems[format]), qtype_block_bytes[format]);
}

// Whether both weights hold exactly `rows` rows of `columns` weights in a format.
bool mlp_holds(const mlp_call& call, int format, int64_t rows, int64_t columns) {
  const size_products::wide bytes = mlp_bytes(format, rows, columns);
  return bytes != 0 && call.w_gate.dim() == 1 && call.w_up.dim() == 1 &&
         size_products::equals(call.w_gate.numel(), bytes) && size_products::equals(call.w_up.numel(), bytes);
}

// The qtype the weights' bytes point at: another code of the GPU kind's MLP table in whose format both weights
// hold exactly output_size rows of state_size weights.
std::string mlp_format_line(const mlp_call& call) {
  std::vector<std::string> found;
  for (const int64_t code : mlp_codes(module_gpu_kind())) {
    if (code != call.qtype && mlp_holds(call, static_cast<int>(code), call.output_size, call.state_size)) {
      found.push_back(qtype_named(code));
    }
  }
  if (found.empty()) return "";
  return c10::str("qtype must name the weights' format, ", listing(found, "or"), ", got ", qtype_named(call.qtype),
                  ": w_gate's and w_up's ", call.w_gate.numel(), " bytes are output_size (", call.output_size,
                  ") rows of state_size (", call.state_size, ") weights in ", found.size() == 1 ? "it" : "either");
}

// state_size not a multiple of the format's step: the weights of another qtype, state_size other than x's
// values where the weights hold output_size rows of them (x's values alone may be a prompt's rows), or state_size
// alone.
std::string mlp_state_size_line(const mlp_call& call) {
  const int64_t multiple = columns_multiple(call.qtype);
  if (call.state_size % multiple == 0) return "";
  if (std::string line = mlp_format_line(call); !line.empty()) return line;
  const int64_t values = call.x.numel();
  if (values > 0 && values != call.state_size && mlp_holds(call, call.qtype, call.output_size, values)) {
    return c10::str("state_size must be x's ", values, " values, a multiple of ", multiple, " for qtype ",
                    qtype_named(call.qtype), ", got ", call.state_size);
  }
  return integer_multiple("state_size", call.state_size, multiple);
}

// What a caller with a prompt's rows does instead.
constexpr const char* one_row_a_call =
    "mlp_forward_xpu takes one row a call, so a prompt's rows take one call each, or forward_new with w_gate and w_up";

// batch_size 1: where x holds batch_size rows of state_size values, a prompt's rows, the line says what to do with
// them, as the same x with batch_size 1 does.
std::string mlp_batch_size_line(const mlp_call& call, int64_t batch_size) {
  const at::Tensor& x = call.x;
  if (batch_size > 1 && x.dim() >= 2 && call.state_size > 0 && x.size(-1) == call.state_size &&
      x.numel() / call.state_size == batch_size) {
    return c10::str("batch_size must be 1, got ", batch_size, ": x holds ", batch_size, " rows of state_size (",
                    call.state_size, ") values, and ", one_row_a_call);
  }
  return argument_line("batch_size", "1", batch_size);
}

// check_input: state_size not negative, XPU tensors, contiguous, on one device (each text names its argument and
// value), x holding the state_size values of its one row. An x of several rows of state_size values is a
// prompt's rows, whatever output_size is. Another x points at state_size where x's values are output_size and the
// weights hold the sizes either way (the two in each other's places), or where the weights hold output_size rows
// of x's values; else at x.
outcome mlp_input(const mlp_call& call) {
  const at::Tensor& x = call.x;
  if (call.state_size < 0) return said;
  for (const at::Tensor* tensor : {&x, &call.w_gate, &call.w_up}) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != x.device()) return said;
  }
  if (x.numel() == call.state_size) return std::nullopt;
  if (x.dim() >= 2 && call.state_size > 0 && x.size(-1) == call.state_size) {
    return c10::str("x must hold one row of state_size (", call.state_size, ") values (batch_size 1), got ",
                    tensor_description(x), ", ", x.numel() / call.state_size, " rows: ", one_row_a_call);
  }
  const bool as_sized = mlp_holds(call, call.qtype, call.output_size, call.state_size);
  if (x.numel() == call.output_size && as_sized && mlp_holds(call, call.qtype, call.state_size, call.output_size)) {
    return c10::str("state_size and output_size must be x's ", x.numel(), " values and the ", call.state_size,
                    " rows of them that w_gate's and w_up's ", call.w_gate.numel(), " bytes hold, got ",
                    call.state_size, " and ", call.output_size, ": given in each other's places");
  }
  if (!as_sized && mlp_holds(call, call.qtype, call.output_size, x.numel())) {
    return c10::str("state_size must be x's ", x.numel(), " values, as w_gate's and w_up's ", call.w_gate.numel(),
                    " bytes of output_size (", call.output_size, ") rows say, got ", call.state_size);
  }
  return c10::str("x must hold batch_size × state_size (1 × ", call.state_size, ") values, got ",
                  tensor_description(x));
}

// check_weights: packed weights of whole blocks holding exactly output_size rows of state_size weights. Where
// both hold the bytes of another format's output_size rows, the qtype is at fault; where both hold whole rows
// of state_size weights but another number of them, output_size.
outcome mlp_weights(const mlp_call& call) {
  const int qtype = call.qtype;
  const size_products::wide needed = size_products::block_bytes(
      static_cast<uint64_t>(call.output_size), static_cast<uint64_t>(call.state_size),
      static_cast<uint64_t>(qtype_block_elems[qtype]), qtype_block_bytes[qtype]);
  for (const labelled_tensor& weight :
       {labelled_tensor{call.w_gate, "w_gate"}, labelled_tensor{call.w_up, "w_up"}}) {
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
    if (!packed(weight).empty()) return said;
    if (weight.tensor.numel() % block_bytes != 0) {
      const std::string line = mlp_format_line(call);
      return line.empty() ? said : line;
    }
    if (!size_products::equals(weight.tensor.numel(), needed)) {
      const int64_t row = static_cast<int64_t>(mlp_bytes(qtype, 1, call.state_size));
      const int64_t held = call.w_gate.numel();
      std::string output_size;
      if (row > 0 && held == call.w_up.numel() && held % row == 0 && held > 0) {
        output_size = c10::str("output_size must be the ", held / row, " rows of state_size (", call.state_size,
                               ") weights that w_gate and w_up hold in ", qtype_named(qtype), ", ", held,
                               " bytes each, got ", call.output_size);
      }
      const std::string format = mlp_format_line(call);
      if (!format.empty()) return output_size.empty() ? format : c10::str(format, "; or ", output_size);
      if (!output_size.empty()) return output_size;
      return c10::str(weight.label, " must hold output_size (", call.output_size, ") rows of state_size (",
                      call.state_size, ") weights, ", size_products::decimal(needed), " bytes, got ",
                      weight.tensor.numel());
    }
  }
  return std::nullopt;
}

// A weight's typed access as bytes, which precedes the checks of its layout.
std::string bytes(const labelled_tensor& weight) {
  return typed(weight, element_types::uint8, packed_weight_requirement);
}

std::string output_size_line(int64_t output_size) {
  return output_size >= 0 ? "" : argument_line("output_size", "a row count, not negative", output_size);
}

// ---- what the fused operators allocate ---------------------------------------------------------------------

// A fused projection's allocations: the weights' aligned copies, in their order; for iq2_xxs the input row's q8_1
// records; then the query, [1, heads, 1, head_size] of weight_q's rows in the input's element type.
made projection_allocations(const at::Tensor& input, std::initializer_list<labelled_tensor> weights, int qtype,
                            int64_t head_size) {
  if (input.dim() != 2) return {};
  made allocations;
  for (const labelled_tensor& weight : weights) add_aligned_copy(allocations, weight, 16);
  const int64_t state_size = input.size(1);
  if (qtype == qtypes::iq2_xxs) allocations.push_back(q8_1_records("input", "input.size(1)", state_size));
  const int64_t heads = head_size > 0 ? rows_of(weights.begin()->tensor, qtype, state_size) / head_size : 0;
  allocations.push_back(values_of("query", c10::str("weight_q's ", heads, " heads of ", extent("head_size", head_size)),
                                  {heads, head_size}, input.scalar_type()));
  return allocations;
}

}  // namespace

namespace allocations_of {

made forward_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                 const at::Tensor& weight_v, const at::Tensor&, const at::Tensor&, const at::Tensor&, int src_0_qtype,
                 int, int64_t, int64_t head_size, float) {
  return projection_allocations(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                                src_0_qtype, head_size);
}

made forward_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                      const at::Tensor& weight_v, const at::Tensor&, const at::Tensor&, const at::Tensor&,
                      const at::Tensor&, const at::Tensor&, const at::Tensor&, int src_0_qtype, int, int64_t,
                      int64_t head_size, float) {
  return projection_allocations(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                                src_0_qtype, head_size);
}

made forward_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k, const at::Tensor&,
                const at::Tensor&, int qtype, int64_t, int64_t head_size, float) {
  return projection_allocations(input, {{weight_q, "weight_q"}, {weight_k, "weight_k"}}, qtype, head_size);
}

// The weights' aligned copies; for iq2_xxs x's q8_1 records; then the output, output_size values in x's type.
made mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t,
                     int64_t state_size, int64_t output_size, int, int qtype) {
  made allocations;
  add_aligned_copy(allocations, {w_gate, "w_gate"}, 16);
  add_aligned_copy(allocations, {w_up, "w_up"}, 16);
  if (qtype == qtypes::iq2_xxs) allocations.push_back(q8_1_records("x", "state_size", state_size));
  allocations.push_back(values_of("output", extent("output_size", output_size), {output_size}, x.scalar_type()));
  return allocations;
}

}  // namespace allocations_of

namespace argument_lines {

std::string forward_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                        const at::Tensor& weight_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                        const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                        int64_t head_size, float rope_base) {
  return projection_lines({input,
                           {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                           {{cache_k, "cache_k"}, {cache_v, "cache_v"}},
                           position_ids,
                           {},
                           "src_0_qtype",
                           src_0_qtype,
                           src_0_vtype,
                           kv_seq_len,
                           head_size});
}

std::string forward_qkv_bias(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                             const at::Tensor& weight_v, const at::Tensor& bias_q, const at::Tensor& bias_k,
                             const at::Tensor& bias_v, const at::Tensor& position_ids, const at::Tensor& cache_k,
                             const at::Tensor& cache_v, int src_0_qtype, int src_0_vtype, int64_t kv_seq_len,
                             int64_t head_size, float rope_base) {
  return projection_lines({input,
                           {{weight_q, "weight_q"}, {weight_k, "weight_k"}, {weight_v, "weight_v"}},
                           {{cache_k, "cache_k"}, {cache_v, "cache_v"}},
                           position_ids,
                           {{bias_q, "bias_q"}, {bias_k, "bias_k"}, {bias_v, "bias_v"}},
                           "src_0_qtype",
                           src_0_qtype,
                           src_0_vtype,
                           kv_seq_len,
                           head_size});
}

std::string forward_qk(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                       const at::Tensor& position_ids, const at::Tensor& cache_k, int qtype, int64_t kv_seq_len,
                       int64_t head_size, float rope_base) {
  return projection_lines({input,
                           {{weight_q, "weight_q"}, {weight_k, "weight_k"}},
                           {{cache_k, "cache_k"}},
                           position_ids,
                           {},
                           "qtype",
                           qtype,
                           std::nullopt,
                           kv_seq_len,
                           head_size});
}

// The MLP's checks in the order its dispatch and its format's function make them: the 64-element formats take
// their typed data before the row kernels' steps and check_input; iq2_xxs checks x before it quantises it (the
// quantiser asks for whole 256-element blocks), then takes its data. Both check output_size and the weights last,
// before they allocate the output.
std::string mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                            int64_t state_size, int64_t output_size, int act, int qtype) {
  const std::vector<int64_t> served = mlp_codes(module_gpu_kind());
  if (!among(served, qtype)) return one_of("qtype", qtype, served, true);
  const mlp_call call{x, w_gate, w_up, state_size, output_size, qtype};
  if (batch_size != 1) return mlp_batch_size_line(call, batch_size);
  const std::string x_type = typed({x, "x"}, element_types::floating, floating_types);
  if (qtype == qtypes::iq2_xxs) {
    if (outcome input = mlp_input(call)) return *input;
    return first_of({mlp_state_size_line(call), x_type, bytes({w_gate, "w_gate"}), bytes({w_up, "w_up"}),
                     output_size_line(output_size), mlp_weights(call).value_or("")});
  }
  if (std::string line =
          first_of({x_type, bytes({w_up, "w_up"}), bytes({w_gate, "w_gate"}), mlp_state_size_line(call)});
      !line.empty()) {
    return line;
  }
  if (outcome input = mlp_input(call)) return *input;
  return first_of({output_size_line(output_size), mlp_weights(call).value_or("")});
}

}  // namespace argument_lines
