// The argument lines of the fused projections (forward_qkv, forward_qkv_bias, forward_qk) and the fused MLP.

#include <algorithm>
#include <optional>
#include <vector>

#include "includes/formats/formats.h"
#include "includes/frame/gpu_kind.h"
#include "includes/frame/line_formers.h"
#include "includes/fused/mlp_kernels.h"
#include "includes/fused/qkv_kernels.h"

using namespace lines;

namespace {

// A condition the operator checks: holds (nullopt), or fails with its line, which is empty where the refusal's
// own text already says which argument, what it must be and what it got.
using outcome = std::optional<std::string>;
const outcome said{std::string()};

bool serves(const std::vector<int64_t>& codes, int64_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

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

// The codes the fused projection sizes a value weight of.
const std::vector<int64_t> value_codes{qtypes::q4_0,    qtypes::fp4,  qtypes::fp8_e5m2,
                                       qtypes::iq2_xxs, qtypes::q2_k, qtypes::fp6};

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

// What the kernels address (check_kernel_operands), in its order: the input's rank, the head size against the
// projections' rows, each cache, the positions, the biases, the packed weights, the caches' memory and the
// rows the call writes.
outcome kernel_operands(const projection& call, const std::vector<int64_t>& rows,
                        const std::vector<at::Tensor>& views, int64_t state_size) {
  const at::Tensor& weight_q = call.weights.front().tensor;
  const int64_t head_size = call.head_size;
  if (call.input.dim() != 2 || head_size % 2 != 0) return said;
  for (size_t c = 0; c < rows.size(); ++c) {
    if (rows[c] % head_size != 0) {
      return c10::str(call.weights[c].label, " must hold a multiple of head_size (", head_size,
                      ") rows of input.size(1) (", state_size, ") weights, got ", rows[c], " rows");
    }
  }
  for (size_t c = 0; c < call.caches.size(); ++c) {
    const at::Tensor& cache = call.caches[c].tensor;
    const int64_t heads = rows[c + 1] / head_size;
    if (cache.dim() != 4 || cache.device() != weight_q.device() || cache.size(0) < 1) return said;
    if (cache.size(1) < heads) {
      return c10::str(call.caches[c].label, " must have at least the ", heads, " heads (size(1)) of ",
                      call.weights[c + 1].label, "'s ", rows[c + 1], " rows of head_size ", head_size, ", got ",
                      cache.size(1));
    }
    tensor_layout written;
    written.grown_view = true;
    if (cache.size(3) != head_size || layout_fault(cache, written) != nullptr) return said;
    if (call.kv_seq_len < 0 || call.kv_seq_len > cache.size(2)) return said;
  }
  if (call.position_ids.numel() == 0 || call.position_ids.device() != weight_q.device()) return said;
  for (size_t c = 0; c < call.biases.size() && c < rows.size(); ++c) {
    const at::Tensor& bias = call.biases[c].tensor;
    if (!bias.is_contiguous() || bias.device() != weight_q.device()) return said;
    if (bias.numel() != rows[c]) {
      return c10::str(call.weights[c].label, " and ", call.biases[c].label, " must have one number of rows (",
                      call.weights[c].label, "'s rows of input.size(1) weights, ", call.biases[c].label,
                      ".numel()), got ", rows[c], " and ", bias.numel());
    }
  }
  const std::vector<int> formats =
      call.qtype == qtypes::iq2_xxs ? std::vector<int>{qtypes::iq2_xxs, qtypes::iq2_xxs, qtypes::q2_k}
                                    : std::vector<int>(3, call.qtype);
  for (size_t c = 0; c < call.weights.size(); ++c) {
    const at::Tensor& weight = call.weights[c].tensor;
    const int format = formats[c];
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[format]);
    const int64_t block_elements = qtype_block_elems[format];
    if (!packed(call.weights[c]).empty() || weight.numel() % block_bytes != 0 || rows[c] <= 0) return said;
    if (weight.numel() / block_bytes * block_elements % state_size != 0) {
      return c10::str(call.weights[c].label, " must hold whole rows of input.size(1) (", state_size, ") weights, ",
                      state_size / block_elements * block_bytes, " bytes a row, got ", weight.numel(), " bytes");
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
    if (grows(c) && layout_fault(views[c], apart) != nullptr) return said;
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
  // The entry: XPU tensors, contiguous, on one device (their texts name the tensor; the module describes it).
  std::vector<const at::Tensor*> entry_tensors{&input};
  for (const labelled_tensor& weight : call.weights) entry_tensors.push_back(&weight.tensor);
  for (const at::Tensor* tensor : entry_tensors) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != input.device()) return "";
  }
  if (std::string line = ranks_and_types(call); !line.empty()) return line;
  // The dispatch: a served qtype, a sized value format, one row of at least one column, the value weight's
  // format named.
  const bool qkv = call.vtype.has_value();
  const std::vector<int64_t> served = qkv ? qkv_codes() : std::vector<int64_t>{qtypes::iq2_xxs};
  if (!serves(served, call.qtype)) return one_of(call.qtype_label, call.qtype, served, true);
  if (qkv && !serves(value_codes, *call.vtype)) return one_of("src_0_vtype", *call.vtype, value_codes, true);
  const int64_t state_size = size_or(input, 1, 0);
  if (state_size <= 0) return "";
  std::vector<int64_t> rows;
  for (size_t c = 0; c < call.weights.size(); ++c) {
    rows.push_back(rows_of(call.weights[c].tensor, c == 2 ? *call.vtype : call.qtype, state_size));
  }
  if (input.size(0) != 1) return c10::str("input must have one row (size(0)), got ", input.size(0));
  if (qkv && *call.vtype != (call.qtype == qtypes::iq2_xxs ? qtypes::q2_k : call.qtype)) return "";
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
    if (std::string line = state_size_line(input, columns_multiple(call.qtype)); !line.empty()) return line;
  }
  if (call.head_size <= 0) return "";
  if (!iq2_xxs) {
    if (std::string line = state_size_line(input, columns_multiple(call.qtype)); !line.empty()) return line;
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

// check_input: state_size not negative, XPU tensors, contiguous, on one device (each text names its argument and
// value), x holding the state_size values of its one row.
outcome mlp_input(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t state_size) {
  if (state_size < 0) return said;
  for (const at::Tensor* tensor : {&x, &w_gate, &w_up}) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != x.device()) return said;
  }
  if (x.numel() != state_size) {
    return c10::str("x must hold batch_size × state_size (1 × ", state_size, ") values, got ",
                    tensor_description(x));
  }
  return std::nullopt;
}

// check_weights: packed weights of whole blocks holding exactly output_size rows of state_size weights.
outcome mlp_weights(const at::Tensor& w_gate, const at::Tensor& w_up, int qtype, int64_t state_size,
                    int64_t output_size) {
  const uint64_t needed = static_cast<uint64_t>(output_size) * static_cast<uint64_t>(state_size) /
                          static_cast<uint64_t>(qtype_block_elems[qtype]) * qtype_block_bytes[qtype];
  for (const labelled_tensor& weight : {labelled_tensor{w_gate, "w_gate"}, labelled_tensor{w_up, "w_up"}}) {
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
    if (!packed(weight).empty() || weight.tensor.numel() % block_bytes != 0) return said;
    if (static_cast<uint64_t>(weight.tensor.numel()) != needed) {
      return c10::str(weight.label, " must hold output_size (", output_size, ") rows of state_size (", state_size,
                      ") weights, ", needed, " bytes, got ", weight.tensor.numel());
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

}  // namespace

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

// The MLP's checks in the order its dispatch and its format's function make them: the 64-element formats
// allocate the output and take their typed data before the row kernels' steps and check_input; iq2_xxs checks
// x before it quantises it (the quantiser asks for whole 256-element blocks), then allocates and takes its data.
std::string mlp_forward_xpu(const at::Tensor& x, const at::Tensor& w_gate, const at::Tensor& w_up, int64_t batch_size,
                            int64_t state_size, int64_t output_size, int act, int qtype) {
  const std::vector<int64_t> served = mlp_codes(module_gpu_kind());
  if (!serves(served, qtype)) return one_of("qtype", qtype, served, true);
  if (batch_size != 1) return argument_line("batch_size", "1", batch_size);
  const std::string x_type = typed({x, "x"}, element_types::floating, floating_types);
  if (qtype == qtypes::iq2_xxs) {
    if (outcome input = mlp_input(x, w_gate, w_up, state_size)) return *input;
    return first_of({integer_multiple("state_size", state_size, columns_multiple(qtype)), x_type,
                     output_size_line(output_size), bytes({w_gate, "w_gate"}), bytes({w_up, "w_up"}),
                     mlp_weights(w_gate, w_up, qtype, state_size, output_size).value_or("")});
  }
  if (std::string line = first_of({output_size_line(output_size), x_type, bytes({w_up, "w_up"}),
                                   bytes({w_gate, "w_gate"}),
                                   integer_multiple("state_size", state_size, columns_multiple(qtype))});
      !line.empty()) {
    return line;
  }
  if (outcome input = mlp_input(x, w_gate, w_up, state_size)) return *input;
  return mlp_weights(w_gate, w_up, qtype, state_size, output_size).value_or("");
}

}  // namespace argument_lines
