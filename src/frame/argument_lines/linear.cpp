// The argument lines of forward_new, dequant, dequantize_rows and batch_forward.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "includes/formats/formats.h"
#include "includes/frame/line_formers.h"
#include "includes/linear/environment.h"
#include "includes/linear/forward.h"

using namespace lines;

namespace {

// ---- what the entries share ------------------------------------------------------------------------------

// The codes whose qtype rows name the route.
std::vector<int64_t> codes_of(qtype_table::route route) {
  std::vector<int64_t> codes;
  for (const qtype_table::row& row : qtype_table::rows) {
    if ((row.routes & route) != 0) codes.push_back(row.code);
  }
  return codes;
}

// "qtype 2 (q4_0)".
std::string qtype_label(int qtype) {
  const auto row = std::find_if(std::begin(qtype_table::rows), std::end(qtype_table::rows),
                                [&](const qtype_table::row& r) { return r.code == qtype; });
  return row == std::end(qtype_table::rows) ? c10::str("qtype ", qtype) : c10::str("qtype ", qtype, " (", row->name, ")");
}

// The device and contiguity checks of an entry, and the same-device check: their texts name the tensor and
// say what it must be.
bool on_xpu_and_contiguous(std::initializer_list<at::Tensor> tensors) {
  return std::all_of(tensors.begin(), tensors.end(),
                     [](const at::Tensor& t) { return t.device().is_xpu() && t.is_contiguous(); });
}

bool on_one_device(const at::Tensor& first, const at::Tensor& second) { return first.device() == second.device(); }

// A packed weight as check_packed_weight takes it: a contiguous one-dimensional uint8 tensor of whole blocks.
bool packed_in_blocks(const at::Tensor& weight, uint64_t block_bytes) {
  return weight.dim() == 1 && weight.scalar_type() == at::kByte && weight.is_contiguous() &&
         static_cast<uint64_t>(weight.numel()) % block_bytes == 0;
}

// The weight's blocks hold whole rows of k elements (check_whole_rows).
std::string whole_rows(const at::Tensor& weight, int qtype, int64_t k) {
  const uint64_t blocks = static_cast<uint64_t>(weight.numel()) / qtype_block_bytes[qtype];
  const uint64_t elements = blocks * static_cast<uint64_t>(qtype_block_elems[qtype]);
  if (elements % static_cast<uint64_t>(k) == 0) return "";
  return c10::str("weight's element count must be a multiple of input's in-features (input.size(1)), got ", elements,
                  " and ", k);
}

// The kernels' steps through a row: its in-features a multiple of `multiple`.
std::string in_features_multiple(const labelled_tensor& input, int64_t multiple) {
  return size_multiple(input, 1, multiple,
                       c10::str("a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of ", multiple));
}

std::string floating_input(const labelled_tensor& input) {
  return typed(input, element_types::floating, floating_types);
}

// ---- the tiling variables ----------------------------------------------------------------------------------

// The line of a variable that the conversion refuses (environment.h), "" when it is unset or converts.
template <class Parse>
std::string variable_line(const char* name, int qtype, Parse parse, const char* in_range) {
  const char* text = std::getenv(name);
  if (text == nullptr) return "";
  const std::string read = c10::str(name, ", read for a weight of ", qtype_label(qtype), ", must be a decimal integer");
  try {
    parse(text);
    return "";
  } catch (const std::invalid_argument&) {
    return c10::str(read, ", got '", text, "'");
  } catch (const std::out_of_range&) {
    return c10::str(read, " ", in_range, ", got '", text, "'");
  }
}

constexpr const char* signed_range = "from -9223372036854775808 to 9223372036854775807";
constexpr const char* unsigned_range = "of magnitude at most 18446744073709551615";

// The variables that the formats with a tiled path read at the start of every call on their own route, in the
// order they read them (read_tiling): TILE_THRESHOLD, KOTA_LLM_LOW_MEM (q4_0 only), TILE_SIZE.
std::string tiling_line(int qtype) {
  const auto signed_value = [](const char* text) { return parse_signed_decimal(text); };
  const auto unsigned_value = [](const char* text) { return parse_unsigned_decimal(text); };
  std::string line = variable_line("TILE_THRESHOLD", qtype, signed_value, signed_range);
  if (line.empty() && qtype == qtypes::q4_0) line = variable_line("KOTA_LLM_LOW_MEM", qtype, signed_value, signed_range);
  if (line.empty()) line = variable_line("TILE_SIZE", qtype, unsigned_value, unsigned_range);
  if (line.empty() && read_unsigned_variable("TILE_SIZE", 4096) == 0) {
    line = c10::str("TILE_SIZE, read for a weight of ", qtype_label(qtype), ", must be at least 1, got 0");
  }
  return line;
}

// ---- forward_new's routes --------------------------------------------------------------------------------

// The route qlinear_forward_new_dispatch takes for the module's GPU kind: the batch path, the XMX path or the
// per-format forward of the kind's table.
enum class linear_route { batch, xmx, per_format };

linear_route route_of(at::ScalarType type, int qtype, int64_t rows, int64_t k, uint64_t n, int kind) {
  const bool batch_kind = kind == 0 || kind == 1 || kind == 2 || kind == 4;
  const bool one_row_batch = (kind == 1 || kind == 2) && (qtype == qtypes::q8_0 || qtype == qtypes::fp4);
  if (k % 256 == 0 && n % 32 == 0 && (type == at::kHalf || type == at::kFloat) &&
      qtype_table::serves(qtype, qtype_table::batch) && rows <= 64 && batch_kind && (rows >= 2 || one_row_batch)) {
    return linear_route::batch;
  }
  const char* disabled = std::getenv("VEMRA_LLM_XMX_DISABLED");
  if ((disabled == nullptr || std::string(disabled) != "1") && rows >= 2 && n % 16 == 0 &&
      qtype_table::serves(qtype, qtype_table::xmx)) {
    if (kind == 0 && rows <= 16) return linear_route::xmx;
    const int64_t fewest_rows = qtype == qtypes::fp8_e4m3 ? 2 : 7;
    if ((kind == 1 || kind == 2) && rows >= fewest_rows && rows <= 64) return linear_route::xmx;
  }
  return linear_route::per_format;
}

// The rows up to which a format's per-format forward runs its few-row kernel (none: 0), for the sub-group size
// of the kind's build (32 on kind 0, 16 elsewhere).
int64_t few_row_limit(int qtype, bool sub_group_16) {
  switch (qtype) {
    case qtypes::q4_0: return sub_group_16 ? 20 : 0;
    case qtypes::q4_1: return 20;
    case qtypes::nf4: return 14;
    case qtypes::fp4: return sub_group_16 ? 7 : 0;
    case qtypes::q8_0:
    case qtypes::fp8_e5m2: return 7;
    default: return 0;
  }
}

// Whether the call takes the format's tiled path (read_tiling's values converted, as they were).
bool takes_tiles(int qtype, int kind, uint64_t n, int64_t tiling_hint) {
  const int64_t threshold = read_signed_variable("TILE_THRESHOLD", 50000);
  if (qtype == qtypes::q4_0) {
    const bool low_memory = read_signed_variable("KOTA_LLM_LOW_MEM", 0) == 1;
    return (kind == 4 || low_memory) && threshold < static_cast<int64_t>(n) && tiling_hint > 128;
  }
  const bool byte_tiles = qtype == qtypes::q8_0 || qtype == qtypes::fp8_e5m2;
  return byte_tiles && kind == 1 && static_cast<int64_t>(n) >= threshold;
}

// The per-format forward's checks, in their order: the tiling variables, then the element type and the
// in-features of the kernel the row count takes.
std::string per_format_line(const labelled_tensor& in, int qtype, int64_t rows, uint64_t n, int64_t tiling_hint) {
  const int kind = linear_gpu_kind();
  const at::ScalarType type = in.tensor.scalar_type();
  const int64_t k = in.tensor.size(1);
  // The 256-element formats: the GEMV checks its in-features first; the dequantiser of more rows, after the
  // element type.
  if (qtype_block_elems[qtype] == 256) {
    if (rows == 1) return first_of({in_features_multiple(in, 256), floating_input(in)});
    return first_of({floating_input(in), in_features_multiple(in, 256)});
  }
  const bool reads_tiling = qtype == qtypes::q4_0 || qtype == qtypes::q8_0 || qtype == qtypes::fp8_e5m2;
  if (reads_tiling) {
    const std::string line = tiling_line(qtype);
    if (!line.empty()) return line;
  }
  const std::string row_kernel = first_of({floating_input(in), in_features_multiple(in, 64)});
  if (rows == 1 || rows <= few_row_limit(qtype, kind != 0)) return row_kernel;
  if (reads_tiling && takes_tiles(qtype, kind, n, tiling_hint)) return row_kernel;
  // More rows: the dense weight and at::linear.
  const uint64_t blocks = n * static_cast<uint64_t>(k) / 64;
  const bool float_or_half = type == at::kFloat || type == at::kHalf;
  switch (qtype) {
    case qtypes::q4_0:
    case qtypes::q4_1:
    case qtypes::fp4:
      // The whole-weight dequantiser takes float32 and float16 for a weight of whole 8-block items.
      return float_or_half && blocks % 8 == 0 ? "" : row_kernel;
    case qtypes::q8_0:
    case qtypes::fp8_e5m2:
      return float_or_half && blocks % 4 == 0 ? "" : row_kernel;
    case qtypes::nf3:
      return floating_input(in);
    case qtypes::fp6:
      // A weight of blocks that are not whole 8-block items is refused in its own words.
      return typed(in, element_types::float32_or_float16,
                   "a float32 or float16 tensor when it has more than one row for a weight of qtype 29 (fp6)");
    default:
      return row_kernel;
  }
}

// ---- batch_forward ---------------------------------------------------------------------------------------

// The work-group size of batch_forward's launcher: the few-row kernel's for M rows on GPU kind 4 (int4
// formats 8 or 16 items, the staged formats 8, 16 or 32), else 16 on GPU kind 0 and 32 on the others.
int64_t batch_group_size(int qtype, int64_t batch, int gpu_kind) {
  if (gpu_kind == 4 && batch <= 8) {
    if (qtype == qtypes::q4_0 || qtype == qtypes::q4_1) return batch <= 4 ? 8 : 16;
    return batch <= 2 ? 8 : batch <= 4 ? 16 : 32;
  }
  return gpu_kind != 0 ? 32 : 16;
}

}  // namespace

namespace argument_lines {

std::string forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint) {
  const labelled_tensor in{input, "input"};
  // The texts of the device and contiguity checks call the weight "weights"; one device and the number of
  // dimensions are refused in words that say it all.
  if (!on_xpu_and_contiguous({input, weights})) return xpu_and_contiguous({in, {weights, "weights"}});
  if (!on_one_device(input, weights) || input.dim() != 2) return "";
  const std::string served = one_of("qtype", qtype, codes_of(qtype_table::per_format), true);
  if (!served.empty()) return served;
  const int64_t k = input.size(1);
  if (k <= 0 || !packed_in_blocks(weights, qtype_block_bytes[qtype])) return "";
  const std::string rows_line = whole_rows(weights, qtype, k);
  if (!rows_line.empty()) return rows_line;
  const uint64_t n = static_cast<uint64_t>(weights.numel()) / qtype_block_bytes[qtype] *
                     static_cast<uint64_t>(qtype_block_elems[qtype]) / static_cast<uint64_t>(k);
  const int64_t rows = input.size(0);
  switch (route_of(input.scalar_type(), qtype, rows, k, n, linear_gpu_kind())) {
    case linear_route::batch:
      return "";
    case linear_route::xmx:
      return first_of({typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                       in_features_multiple(in, 64)});
    case linear_route::per_format:
      break;
  }
  return per_format_line(in, qtype, rows, n, tiling_hint);
}

std::string dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  const labelled_tensor in{input, "input"};
  // The qtypes of the linear-path dequantisers and iq2_xxs; the refusal of any other lists them.
  static const std::vector<int64_t> expanded = {qtypes::q4_0,     qtypes::q4_1, qtypes::q8_0,     qtypes::nf4,
                                                qtypes::fp8_e4m3, qtypes::fp4,  qtypes::fp8_e5m2, qtypes::iq2_xxs};
  if (!on_xpu_and_contiguous({input, weight}) ||
      std::find(expanded.begin(), expanded.end(), qtype) == expanded.end()) {
    return "";
  }
  const std::string input_rank = rank(in, 2, INT64_MAX, "a tensor of at least two dimensions whose size(1) is K");
  if (!input_rank.empty()) return input_rank;
  const int64_t k = input.size(1);
  if (k <= 0 || !packed_in_blocks(weight, qtype_block_bytes[qtype])) return "";
  return first_of({whole_rows(weight, qtype, k), floating_input(in),
                   size_multiple(in, 1, 64, "a tensor whose size(1), K, is a multiple of 64")});
}

std::string dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  const labelled_tensor index{input, "input"};
  constexpr const char* row_numbers = "a two-dimensional int64 tensor of row numbers [B, T]";
  if (!on_xpu_and_contiguous({input, weight}) || !on_one_device(input, weight)) return "";
  const std::string index_rank = rank(index, 2, INT64_MAX, row_numbers);
  if (!index_rank.empty()) return index_rank;
  // An unserved qtype and a state_size below 1 are refused in words that say it all.
  if ((qtype != qtypes::q2_k && qtype != qtypes::q4_k) || state_size <= 0) return "";
  if (state_size % 256 != 0) {
    return argument_line("state_size", "a multiple of 256, whole blocks of the weight's rows", state_size);
  }
  const std::string index_type = typed(index, element_types::int64, row_numbers);
  if (!index_type.empty()) return index_type;
  const int64_t rows = input.size(0);
  const int64_t columns = input.size(1);
  if ((input.numel() != 0 && input.numel() != rows * columns) || !packed_in_blocks(weight, qtype_block_bytes[qtype])) {
    return "";
  }
  // Every entry names a row of the weight.
  const int64_t row_bytes = state_size / 256 * static_cast<int64_t>(qtype_block_bytes[qtype]);
  const int64_t weight_rows = weight.numel() / row_bytes;
  if (rows * columns == 0) return "";
  const at::Tensor named = input.to(at::kCPU).reshape({-1}).slice(0, 0, rows * columns);
  const int64_t smallest = named.min().item<int64_t>();
  const int64_t largest = named.max().item<int64_t>();
  if (smallest >= 0 && largest < weight_rows) return "";
  return c10::str("input must hold row numbers of weight, from 0 to ", weight_rows - 1, ", got ",
                  smallest < 0 ? smallest : largest);
}

std::string batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                          int64_t output_size, int qtype, int gpu_kind) {
  const std::string served = one_of("qtype", qtype, codes_of(qtype_table::batch), true);
  if (!served.empty()) return served;
  if (batch < 0) return argument_line("batch", "a positive row count", batch);
  const std::string x_type = typed({x, "x"}, element_types::float32_or_float16, float32_or_float16);
  if (!x_type.empty()) return x_type;
  if (batch == 0) return argument_line("batch", "a positive row count", batch);
  // q4_0's entry takes at most 64 rows itself; the others leave more to the launchers (below).
  if (qtype == qtypes::q4_0 && batch > 64) return argument_line("batch", "a row count of at most 64", batch);
  // The tensor checks of every format entry, refused in words that say it all.
  int64_t elements = 0;
  int64_t weights = 0;
  const int64_t block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
  if (!on_xpu_and_contiguous({x, weight}) || !on_one_device(x, weight) || state_size < 0 || output_size < 0 ||
      __builtin_mul_overflow(batch, state_size, &elements) || x.numel() != elements ||
      !packed_in_blocks(weight, static_cast<uint64_t>(block_bytes)) ||
      __builtin_mul_overflow(output_size, state_size, &weights) || weight.numel() / block_bytes != weights / 64 ||
      output_size == 0) {
    return "";
  }
  // The launchers step through whole 256-weight steps of a row, in work-groups of output columns, and stage at
  // most 64 rows.
  return first_of({integer_multiple("state_size", state_size, 256),
                   integer_multiple("output_size", output_size, batch_group_size(qtype, batch, gpu_kind)),
                   batch <= 64 ? "" : argument_line("batch", "a row count of at most 64", batch)});
}

}  // namespace argument_lines
