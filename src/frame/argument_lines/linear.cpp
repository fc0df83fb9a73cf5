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
#include "includes/frame/size_products.h"
#include "includes/kquant/forward.h"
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

// " (q4_0)": the name of the code's format, "" for a code without a row.
std::string format_suffix(int64_t qtype) {
  const char* name = format_name(qtype);
  return name == nullptr ? "" : c10::str(" (", name, ")");
}

// "qtype 2 (q4_0)".
std::string qtype_label(int qtype) { return c10::str("qtype ", qtype_named(qtype)); }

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

// ---- which argument a size fault lies in ----------------------------------------------------------------

// The rows a packed weight must form: of `length` weights, where that length comes from (`label`), and for
// batch_forward exactly `rows` of them (`rows_label`; 0 for any whole number).
struct row_shape {
  const char* label;
  int64_t length;
  const char* rows_label = nullptr;
  int64_t rows = 0;
};

std::string rows_phrase(const row_shape& shape) {
  if (shape.rows == 0) return c10::str("whole blocks and rows of ", shape.label, " (", shape.length, ") weights");
  return c10::str(shape.rows_label, " (", shape.rows, ") rows of ", shape.label, " (", shape.length, ") weights");
}

// Another format of `codes` whose blocks the weight's bytes fill, making the rows of `shape`: a weight of that
// format given with the wrong qtype. `rows` is the number of rows they make.
struct fitting_format {
  int64_t code;
  int64_t rows;
};

// The formats of `codes` but `qtype` that fit `bytes` to `shape`; `format_steps`: the row length must also be a
// multiple of the format's own steps (forward_new's kernels step through whole blocks of their format).
std::vector<fitting_format> formats_fitting(int64_t bytes, const row_shape& shape, const std::vector<int64_t>& codes,
                                            int qtype, bool format_steps) {
  std::vector<fitting_format> fits;
  if (bytes <= 0 || shape.length <= 0) return fits;
  for (const int64_t code : codes) {
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[code]);
    if (code == qtype || bytes % block_bytes != 0) continue;
    const int64_t elements = bytes / block_bytes * qtype_block_elems[code];
    if (elements % shape.length != 0 || (format_steps && shape.length % columns_multiple(code) != 0)) continue;
    const int64_t rows = elements / shape.length;
    if (shape.rows == 0 || rows == shape.rows) fits.push_back({code, rows});
  }
  return fits;
}

// "2 (q4_0), 10 (nf4) or 16 (fp4), as 64 rows, or of 8 (q8_0) or 19 (fp8_e5m2), as 32 rows": the formats by the
// rows they make, in the order of their codes (without the rows where the shape fixes them).
std::string fitting_list(const std::vector<fitting_format>& fits, const row_shape& shape) {
  std::vector<int64_t> row_counts;
  for (const fitting_format& fit : fits) {
    if (!among(row_counts, fit.rows)) row_counts.push_back(fit.rows);
  }
  std::string text;
  for (const int64_t rows : row_counts) {
    std::vector<std::string> codes;
    for (const fitting_format& fit : fits) {
      if (fit.rows == rows) codes.push_back(qtype_named(fit.code));
    }
    text += c10::str(text.empty() ? "" : ", or of ", listing(codes, "or"));
    if (shape.rows == 0) text += c10::str(", as ", rows, rows == 1 ? " row" : " rows");
  }
  return text;
}

// qtype names another format than the weight's: "qtype must be weight's format, got 3 (q4_1): weight's 34816
// bytes are not whole 36-byte blocks of it, but whole blocks and rows of input.size(1) (1024) weights of ...".
std::string format_line(int qtype, int64_t bytes, const std::string& not_of_qtype, const row_shape& shape,
                        const std::vector<fitting_format>& fits) {
  return c10::str("qtype must be weight's format, got ", qtype_named(qtype), ": weight's ", bytes, " bytes are ",
                  not_of_qtype, ", but ", rows_phrase(shape), " of ", fitting_list(fits, shape));
}

// The weight's bytes not whole blocks of the qtype (check_packed_weight): qtype is at fault where they fit another
// format the operator serves, the weight where they fit none.
std::string whole_blocks(const at::Tensor& weight, int qtype, const row_shape& shape, const std::vector<int64_t>& codes,
                         bool format_steps, const char* operator_name) {
  const int64_t bytes = weight.numel();
  const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
  if (bytes % block_bytes == 0) return "";
  const std::vector<fitting_format> fits = formats_fitting(bytes, shape, codes, qtype, format_steps);
  if (!fits.empty()) {
    return format_line(qtype, bytes, c10::str("not whole ", block_bytes, "-byte blocks of it"), shape, fits);
  }
  return c10::str("weight's bytes must be whole ", block_bytes, "-byte blocks of ", qtype_label(qtype), ", got ", bytes,
                  ", which make ", rows_phrase(shape), " in no format ", operator_name, " serves");
}

// The weight's blocks hold whole rows of `shape` (check_whole_rows): qtype is at fault where the bytes make whole
// rows of another format the operator serves; otherwise the weight or the row length, both named (`length_from`:
// the argument the row length comes from, input for input.size(1)).
std::string whole_rows(const at::Tensor& weight, int qtype, const row_shape& shape, const char* length_from,
                       const std::vector<int64_t>& codes, bool format_steps) {
  const int64_t bytes = weight.numel();
  const int64_t elements = bytes / static_cast<int64_t>(qtype_block_bytes[qtype]) * qtype_block_elems[qtype];
  if (elements % shape.length == 0) return "";
  const std::vector<fitting_format> fits = formats_fitting(bytes, shape, codes, qtype, format_steps);
  if (!fits.empty()) {
    return format_line(qtype, bytes, c10::str(elements, " weights of it, not whole rows"), shape, fits);
  }
  return c10::str("weight and ", length_from, " must agree on the row length, weight's weights being whole rows of ",
                  shape.label, ", got ", elements, " weights of ", qtype_label(qtype), " (", bytes, " bytes) and ",
                  shape.label, " ", shape.length, ": weight holds part of a row, or ", shape.label,
                  " is not its row length");
}

// The kernels' steps through a row: its in-features a multiple of `multiple`, the block of the qtype's format.
std::string in_features_multiple(const labelled_tensor& input, int64_t multiple, int qtype) {
  return size_multiple(input, 1, multiple,
                       c10::str("a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of ", multiple,
                                ", the block of ", qtype_label(qtype)));
}

// A 256-element format's in-features: whole super-blocks. Where the weight's bytes are also whole blocks and rows of
// K of a 64-element format that serves K, the qtype may be the fault instead: both are named.
std::string super_block_features(const labelled_tensor& input, const at::Tensor& weight, int qtype) {
  const std::string line = in_features_multiple(input, 256, qtype);
  if (line.empty()) return line;
  const row_shape shape{"input.size(1)", input.tensor.size(1)};
  const std::vector<fitting_format> fits =
      formats_fitting(weight.numel(), shape, codes_of(qtype_table::per_format), qtype, true);
  if (fits.empty()) return line;
  return c10::str(line, "; or qtype is not weight's format: weight's ", weight.numel(), " bytes are also ",
                  rows_phrase(shape), " of ", fitting_list(fits, shape));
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
std::string per_format_line(const labelled_tensor& in, const at::Tensor& weight, int qtype, int64_t rows, uint64_t n,
                            int64_t tiling_hint) {
  const int kind = linear_gpu_kind();
  const at::ScalarType type = in.tensor.scalar_type();
  const int64_t k = in.tensor.size(1);
  // The 256-element formats: the GEMV checks its in-features first; the dequantiser of more rows, after the
  // element type.
  if (qtype_block_elems[qtype] == 256) {
    if (rows == 1) return first_of({super_block_features(in, weight, qtype), floating_input(in)});
    return first_of({floating_input(in), super_block_features(in, weight, qtype)});
  }
  const bool reads_tiling = qtype == qtypes::q4_0 || qtype == qtypes::q8_0 || qtype == qtypes::fp8_e5m2;
  if (reads_tiling) {
    const std::string line = tiling_line(qtype);
    if (!line.empty()) return line;
  }
  const std::string row_kernel = first_of({floating_input(in), in_features_multiple(in, 64, qtype)});
  // Zero rows take the few-row kernel where the format has one, else the dense weight.
  const int64_t few_rows = few_row_limit(qtype, kind != 0);
  if (rows == 1 || (few_rows > 0 && rows <= few_rows)) return row_kernel;
  // Beyond the row kernels, in-features of part of a block are refused first for an input of a floating type
  // (fp6 checks its input's type and its weight's items before).
  const bool part_blocks = k % 64 != 0 && takes(element_types::floating, type);
  if (part_blocks && qtype != qtypes::fp6) return row_kernel;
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
      // The dequantiser expands whole 8-block items; a single row needs none.
      if (const std::string line = typed(in, element_types::float32_or_float16,
                                         c10::str("a float32 or float16 tensor when it has ",
                                                  rows == 0 ? "no rows" : "more than one row",
                                                  " for a weight of qtype 29 (fp6)"));
          !line.empty()) {
        return line;
      }
      // In-features of part of a block make the blocks no rows: the input's line, whichever check refused.
      if (part_blocks) return row_kernel;
      if (blocks % 8 == 0) return "";
      return c10::str("weight must hold a multiple of 8 blocks of qtype 29 (fp6) for input's ", rows,
                      " rows (input.size(0)), got ", blocks, " blocks (", weight.numel(),
                      " bytes): forward_new serves it a row at a time");
    default:
      return row_kernel;
  }
}

// ---- the expanding operators ----------------------------------------------------------------------------

// The formats dequant expands (its linear-path dequantisers and iq2_xxs), and those dequantize_rows gathers: made on
// first use, since an exception out of a static initializer would end the process.
const std::vector<int64_t>& dequant_codes() {
  static const std::vector<int64_t> values{qtypes::q4_0,     qtypes::q4_1, qtypes::q8_0,     qtypes::nf4,
                                           qtypes::fp8_e4m3, qtypes::fp4,  qtypes::fp8_e5m2, qtypes::iq2_xxs};
  return values;
}
const std::vector<int64_t>& dequantize_rows_codes() {
  static const std::vector<int64_t> values{qtypes::q2_k, qtypes::q4_k};
  return values;
}

// A qtype that one expanding operator refuses: the other one's, or forward_new's, which multiplies by the weight as
// it stands. "" for a code of no format, whose refusal lists the codes.
std::string unexpanded_line(int qtype, const std::vector<int64_t>& served) {
  if (among(served, qtype)) return "";
  const std::string line = one_of("qtype", qtype, served, true);
  const std::string name = format_suffix(qtype);
  if (among(dequantize_rows_codes(), qtype)) {
    return c10::str(line, name, ": dequantize_rows expands rows of a weight of this format, by row number");
  }
  if (among(dequant_codes(), qtype)) return c10::str(line, name, ": dequant expands a whole weight of this format");
  if (qtype_table::serves(qtype, qtype_table::per_format)) {
    return c10::str(line, name, ", which no operator expands: forward_new multiplies by its weight as it stands");
  }
  return "";
}

// ---- batch_forward ---------------------------------------------------------------------------------------

// x against batch × state_size: x's last dimension is its row length, the rest its rows. Two of the three that
// agree point at the third; x's row length equal to output_size, at state_size and output_size swapped; a weight
// of output_size rows of x's row length, at state_size.
std::string batch_x_line(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                         int64_t output_size, int64_t block_bytes) {
  const std::string expected = c10::str("x must hold batch × state_size (", batch, " × ", state_size, ") values, got ",
                                        tensor_description(x));
  if (x.dim() == 0 || x.size(-1) == 0) return expected;
  const int64_t length = x.size(-1);
  const int64_t rows = x.numel() / length;
  if (length == state_size) {
    return c10::str("batch must be x's rows of state_size (", state_size, ") values, ", rows, ", got ", batch);
  }
  if (rows != batch) return expected;
  if (length == output_size) {
    return c10::str("state_size and output_size must be x's row length (x.size(-1)) and weight's rows, got ",
                    state_size, " and ", output_size, ", swapped: x's rows hold ", length, " values");
  }
  const bool packed_weight = packed_in_blocks(weight, static_cast<uint64_t>(block_bytes));
  const int64_t blocks = weight.numel() / block_bytes;
  int64_t weights = 0;
  if (packed_weight && size_products::shape_product({output_size, length}, weights) && weights % 64 == 0 &&
      blocks == weights / 64) {
    return c10::str("state_size must be x's row length (x.size(-1)), ", length, ", got ", state_size,
                    ": weight holds output_size (", output_size, ") rows of ", length, " weights too");
  }
  return expected;
}

// The weight's blocks against output_size × state_size: qtype is at fault where the bytes are those weights in
// another format batch_forward serves, and output_size too where they are whole rows of state_size in the qtype
// (x has confirmed state_size); weight or output_size where only the latter; the weight where they are neither.
std::string batch_weight_line(const at::Tensor& weight, int qtype, int64_t state_size, int64_t output_size) {
  const int64_t bytes = weight.numel();
  const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
  const int64_t blocks = bytes / block_bytes;
  const size_products::wide needed =
      size_products::product({static_cast<uint64_t>(output_size), static_cast<uint64_t>(state_size)}) / 64;
  if (size_products::equals(blocks, needed)) return "";
  const bool holds_whole_rows = state_size > 0 && blocks * 64 % state_size == 0;
  const int64_t rows = holds_whole_rows ? blocks * 64 / state_size : 0;
  const row_shape shape{"state_size", state_size, "output_size", output_size};
  const std::vector<fitting_format> fits =
      formats_fitting(bytes, shape, codes_of(qtype_table::batch), qtype, false);
  if (!fits.empty()) {
    const std::string not_of_qtype = c10::str(blocks, " blocks of it, not the ", size_products::decimal(needed),
                                              " of output_size × state_size (", output_size, " × ", state_size,
                                              ") weights");
    const std::string format = format_line(qtype, bytes, not_of_qtype, shape, fits);
    if (rows == 0) return format;
    // The reading in the given qtype first, as mlp_forward_xpu's line offers both.
    return c10::str("output_size must be the ", rows, " rows of state_size (", state_size, ") weights that weight "
                    "holds in ", qtype_label(qtype), ", ", bytes, " bytes, got ", output_size, "; or ", format);
  }
  const size_products::wide needed_bytes = size_products::product({needed, static_cast<uint64_t>(block_bytes)});
  const std::string expected = c10::str("weight must hold output_size × state_size (", output_size, " × ", state_size,
                                        ") weights, ", size_products::decimal(needed), " blocks of ",
                                        qtype_label(qtype), " (", size_products::decimal(needed_bytes),
                                        " bytes), got ", blocks, " blocks (", bytes, " bytes)");
  if (holds_whole_rows) {
    return c10::str(expected, ", ", rows, " rows of state_size weights: weight or output_size is wrong");
  }
  return c10::str(expected, ", not whole rows of state_size weights");
}

// The work-group size of batch_forward's launcher: the few-row kernel's for M rows on GPU kind 4 (int4
// formats 8 or 16 items, the staged formats 8, 16 or 32), else 16 on GPU kind 0 and 32 on the others.
int64_t batch_group_size(int qtype, int64_t batch, int gpu_kind) {
  if (gpu_kind == 4 && batch <= 8) {
    if (qtype == qtypes::q4_0 || qtype == qtypes::q4_1) return batch <= 4 ? 8 : 16;
    return batch <= 2 ? 8 : batch <= 4 ? 16 : 32;
  }
  return gpu_kind != 0 ? 32 : 16;
}

// Where the work-group size comes from.
std::string group_size_source(int qtype, int64_t batch, int gpu_kind) {
  if (gpu_kind == 4 && batch <= 8) {
    return c10::str("the work-group of the few-row kernels for batch (", batch, ") rows of ", qtype_label(qtype),
                    " on gpu_kind 4");
  }
  return c10::str("the work-group of the kernels on gpu_kind ", gpu_kind);
}

std::string at_most_64_rows(int64_t batch) {
  return c10::str(argument_line("batch", "a row count of at most 64", batch), ": forward_new serves more rows");
}

// ---- dequantize_rows -------------------------------------------------------------------------------------

// The row numbers against the weight's rows of state_size: where the weight's bytes are not whole rows of
// state_size (or no row), state_size or the weight is the likelier fault; otherwise the row number.
std::string row_numbers_line(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  const int64_t entries = input.size(0) * input.size(1);
  if (entries == 0) return "";
  const int64_t bytes = weight.numel();
  const int64_t row_bytes = state_size / 256 * static_cast<int64_t>(qtype_block_bytes[qtype]);
  const int64_t weight_rows = bytes / row_bytes;
  const at::Tensor named = input.to(at::kCPU).reshape({-1}).slice(0, 0, entries);
  const int64_t smallest = named.min().item<int64_t>();
  const int64_t largest = named.max().item<int64_t>();
  if (smallest >= 0 && largest < weight_rows) return "";
  const int64_t got = smallest < 0 ? smallest : largest;
  const int64_t first = named.eq(got).nonzero().select(1, 0)[0].item<int64_t>();
  const std::string where = c10::str(got, " at [", first / input.size(1), ", ", first % input.size(1), "]");
  const std::string rows_of = c10::str("rows of state_size (", state_size, ") weights of ", qtype_label(qtype), ", ",
                                       row_bytes, " bytes a row");
  if (bytes == 0) {
    return c10::str("weight must hold the rows of state_size (", state_size, ") weights that input names, up to row ",
                    got, ", got 0 bytes");
  }
  if (bytes % row_bytes != 0) {
    return c10::str("weight must hold whole ", rows_of, ", got ", bytes, " bytes, and input's row numbers reach ",
                    where, ": state_size or weight is the likelier fault");
  }
  return c10::str("input must hold row numbers of weight, from 0 to ", weight_rows - 1, ", weight's ", bytes,
                  " bytes being ", weight_rows, " ", rows_of, ", got ", where);
}

// ---- what the linear operators allocate -------------------------------------------------------------------

// A packed weight's rows of k weights in its qtype, for arguments the operator takes; 0 for others.
uint64_t packed_rows(const at::Tensor& weight, int qtype, int64_t k) {
  if (qtype < 0 || qtype >= 30 || qtype_block_bytes[qtype] == 0 || k <= 0 || weight.dim() != 1) return 0;
  return static_cast<uint64_t>(weight.numel()) / qtype_block_bytes[qtype] *
         static_cast<uint64_t>(qtype_block_elems[qtype]) / static_cast<uint64_t>(k);
}

// Floats the host layer's product widens an operand of `elements` into: a region of whole 16-float lines.
int64_t widened_floats(int64_t elements) { return (elements + 15) / 16 * 16; }

// The product at::linear makes of input [M, K] and `rows` rows of the dense weight, `rows_text`: its result
// [M, rows] in the input's element type (`what`), then, for a 16-bit input, the float copies of the three the host
// layer multiplies in.
void add_linear_product(made& allocations, const at::Tensor& input, const std::string& what,
                        const std::string& rows_text, int64_t rows, const std::string& weight_text) {
  const int64_t m = input.size(0);
  const int64_t k = input.size(1);
  const at::ScalarType type = input.scalar_type();
  allocations.push_back(values_of(what, c10::str(extent("input.size(0)", m), " by ", rows_text), {m, rows}, type));
  if (type != at::kHalf && type != at::kBFloat16) return;
  const int64_t floats[] = {widened_floats(m * k), widened_floats(rows * k), widened_floats(m * rows)};
  allocations.push_back(values_of(c10::str("float copies of input, ", weight_text, " and its product for at::linear"),
                                  c10::str(floats[0], " + ", floats[1], " + ", floats[2]),
                                  {floats[0] + floats[1] + floats[2]}, at::kFloat));
}

// The 256-element formats whose one-row kernel multiplies the input's q8_1 records.
bool takes_q8_1_records(int qtype) {
#define TAKES(NAME, INPUT, SUB_GROUP, SUMS, DEQUANTIZER) \
  if (qtype == qtypes::NAME) return kquant::forward_row<qtypes::NAME>::input == kquant::gemv_input::q8_1_records;
  KQUANT_FORWARDS(TAKES)
#undef TAKES
  return false;
}

// What forward_new's per-format forward allocates for `rows` rows: one or a few rows, the output (after the input's
// q8_1 records for the formats whose one-row kernel reads them); more, the output, each size of tile and its product
// where the format tiles the call, else the weight expanded whole and its product, the output.
void add_per_format(made& allocations, const at::Tensor& input, int qtype, int64_t rows, uint64_t n,
                    int64_t tiling_hint, const allocation& output) {
  const int64_t k = input.size(1);
  const at::ScalarType type = input.scalar_type();
  const auto weight_rows = static_cast<int64_t>(n);
  const std::string rows_of_weight = c10::str("weight's ", weight_rows, " rows");
  const bool super_blocks = qtype_block_elems[qtype] == 256;
  const int64_t few_rows = super_blocks ? 0 : few_row_limit(qtype, linear_gpu_kind() != 0);
  if (rows == 1 || (few_rows > 0 && rows <= few_rows)) {
    if (super_blocks && takes_q8_1_records(qtype)) allocations.push_back(q8_1_records("input", "input.size(1)", k));
    allocations.push_back(output);
    return;
  }
  const bool reads_tiling = qtype == qtypes::q4_0 || qtype == qtypes::q8_0 || qtype == qtypes::fp8_e5m2;
  if (reads_tiling && takes_tiles(qtype, linear_gpu_kind(), n, tiling_hint)) {
    const auto tile = static_cast<int64_t>(read_unsigned_variable("TILE_SIZE", 4096));
    allocations.push_back(output);
    // Whole tiles of TILE_SIZE rows, then the rest of the weight's rows.
    const int64_t whole_tile = std::min(tile, weight_rows);
    const int64_t last_tile = weight_rows > tile ? weight_rows % tile : 0;
    for (const int64_t tile_rows : {whole_tile, last_tile}) {
      if (tile_rows == 0) continue;
      const std::string tile_text = tile_rows == tile ? extent("TILE_SIZE", tile) + " rows"
                                    : tile_rows == weight_rows ? rows_of_weight
                                                               : c10::str("the last ", tile_rows, " rows of weight");
      allocations.push_back(values_of("tile of weight", c10::str(tile_text, " by ", extent("input.size(1)", k)),
                                      {tile_rows, k}, type));
      add_linear_product(allocations, input, "product of a tile from at::linear", tile_text, tile_rows, "the tile");
    }
    return;
  }
  allocations.push_back(values_of("expanded weight", c10::str(rows_of_weight, " by ", extent("input.size(1)", k)),
                                  {weight_rows, k}, type));
  add_linear_product(allocations, input, "output from at::linear", rows_of_weight, weight_rows,
                     "the expanded weight");
}

}  // namespace

namespace allocations_of {

// The weight's aligned copy, then what the route the call takes allocates: the batch path its output and the input's
// copy on a 4-byte boundary, the XMX path the copy and the output, the per-format forward add_per_format's.
made forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint) {
  const std::vector<int64_t> served = codes_of(qtype_table::per_format);
  if (input.dim() != 2 || !among(served, qtype)) return {};
  const int64_t rows = input.size(0);
  const uint64_t n = packed_rows(weights, qtype, input.size(1));
  made allocations;
  add_aligned_copy(allocations, {weights, "weight"}, 16);
  const at::ScalarType type = input.scalar_type();
  const allocation output = values_of("output", c10::str(extent("input.size(0)", rows), " by weight's ", n, " rows"),
                                      {rows, static_cast<int64_t>(n)}, type);
  switch (route_of(type, qtype, rows, input.size(1), n, linear_gpu_kind())) {
    case linear_route::batch:
      allocations.push_back(output);
      add_aligned_copy(allocations, {input, "input"}, 4);
      break;
    case linear_route::xmx:
      add_aligned_copy(allocations, {input, "input"}, 4);
      allocations.push_back(output);
      break;
    case linear_route::per_format:
      add_per_format(allocations, input, qtype, rows, n, tiling_hint, output);
      break;
  }
  return allocations;
}

// The weight's aligned copy, then the output [rows, K] in the input's element type.
made dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  if (input.dim() < 2 || !among(dequant_codes(), qtype)) return {};
  const int64_t k = input.size(1);
  const auto n = static_cast<int64_t>(packed_rows(weight, qtype, k));
  made allocations;
  add_aligned_copy(allocations, {weight, "weight"}, 16);
  allocations.push_back(values_of("output", c10::str("weight's ", n, " rows by ", extent("input.size(1)", k)), {n, k},
                                  input.scalar_type()));
  return allocations;
}

// The weight's aligned copy, the host copy of input whose row numbers are checked there, then the output [B, T,
// state_size] of float32.
made dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int, int64_t state_size) {
  if (input.dim() < 2) return {};
  made allocations;
  add_aligned_copy(allocations, {weight, "weight"}, 16);
  allocations.push_back(shaped_like("copy of input on the host", {input, "input"}, input.scalar_type()));
  allocations.push_back(values_of(
      "output", {{"input.size(0)", input.size(0)}, {"input.size(1)", input.size(1)}, {"state_size", state_size}},
      at::kFloat));
  return allocations;
}

// The output [batch, output_size] in x's element type, then the copies of x and the weight whose data starts off a
// 4-byte boundary (the kernels move 32-bit words).
made batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t, int64_t output_size, int,
                   int) {
  made allocations{values_of("output", {{"batch", batch}, {"output_size", output_size}}, x.scalar_type())};
  add_aligned_copy(allocations, {x, "x"}, 4);
  add_aligned_copy(allocations, {weight, "weight"}, 4);
  return allocations;
}

}  // namespace allocations_of

namespace argument_lines {

std::string forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint) {
  const labelled_tensor in{input, "input"};
  // The texts of the device and contiguity checks call the weight "weights"; one device and the number of
  // dimensions are refused in words that say it all.
  if (!on_xpu_and_contiguous({input, weights})) return xpu_and_contiguous({in, {weights, "weights"}});
  if (!on_one_device(input, weights) || input.dim() != 2) return "";
  const std::vector<int64_t> served = codes_of(qtype_table::per_format);
  const std::string served_line = one_of("qtype", qtype, served, true);
  if (!served_line.empty()) return served_line;
  const int64_t k = input.size(1);
  if (k <= 0 || !packed({weights, "weight"}).empty()) return "";
  const std::string bytes_line =
      first_of({whole_blocks(weights, qtype, {"input.size(1)", k}, served, true, "forward_new"),
                whole_rows(weights, qtype, {"input.size(1)", k}, "input", served, true)});
  if (!bytes_line.empty()) return bytes_line;
  const uint64_t n = static_cast<uint64_t>(weights.numel()) / qtype_block_bytes[qtype] *
                     static_cast<uint64_t>(qtype_block_elems[qtype]) / static_cast<uint64_t>(k);
  const int64_t rows = input.size(0);
  switch (route_of(input.scalar_type(), qtype, rows, k, n, linear_gpu_kind())) {
    case linear_route::batch:
      return "";
    case linear_route::xmx:
      return first_of({typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                       in_features_multiple(in, 64, qtype)});
    case linear_route::per_format:
      break;
  }
  return per_format_line(in, weights, qtype, rows, n, tiling_hint);
}

std::string dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  const labelled_tensor in{input, "input"};
  if (!on_xpu_and_contiguous({input, weight})) return "";
  const std::string served_line = unexpanded_line(qtype, dequant_codes());
  if (!among(dequant_codes(), qtype)) return served_line;
  const std::string input_rank = rank(in, 2, INT64_MAX, "a tensor of at least two dimensions whose size(1) is K");
  if (!input_rank.empty()) return input_rank;
  const int64_t k = input.size(1);
  if (k <= 0 || !packed({weight, "weight"}).empty()) return "";
  return first_of({whole_blocks(weight, qtype, {"input.size(1)", k}, dequant_codes(), false, "dequant"),
                   whole_rows(weight, qtype, {"input.size(1)", k}, "input", dequant_codes(), false), floating_input(in),
                   size_multiple(in, 1, 64, "a tensor whose size(1), K, is a multiple of 64")});
}

std::string dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  const labelled_tensor index{input, "input"};
  constexpr const char* row_numbers = "a two-dimensional int64 tensor of row numbers [B, T]";
  if (!on_xpu_and_contiguous({input, weight}) || !on_one_device(input, weight)) return "";
  const std::string index_rank = rank(index, 2, INT64_MAX, row_numbers);
  if (!index_rank.empty()) return index_rank;
  if (!among(dequantize_rows_codes(), qtype)) return unexpanded_line(qtype, dequantize_rows_codes());
  // A state_size below 1 is refused in words that say it all.
  if (state_size <= 0) return "";
  if (state_size % 256 != 0) {
    return argument_line("state_size",
                         c10::str("a multiple of 256, the block of ", qtype_label(qtype),
                                  ", so that weight's rows are whole blocks"),
                         state_size);
  }
  const std::string index_type = typed(index, element_types::int64, row_numbers);
  if (!index_type.empty()) return index_type;
  const int64_t rows = input.size(0);
  const int64_t columns = input.size(1);
  if ((input.numel() != 0 && input.numel() != rows * columns) || !packed({weight, "weight"}).empty()) return "";
  const std::string blocks_line =
      whole_blocks(weight, qtype, {"state_size", state_size}, dequantize_rows_codes(), false, "dequantize_rows");
  if (!blocks_line.empty()) return blocks_line;
  return first_of({row_numbers_line(input, weight, qtype, state_size),
                   whole_rows(weight, qtype, {"state_size", state_size}, "state_size", dequantize_rows_codes(),
                              false)});
}

std::string batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                          int64_t output_size, int qtype, int gpu_kind) {
  const std::vector<int64_t> served = codes_of(qtype_table::batch);
  const std::string served_line = one_of("qtype", qtype, served, true);
  if (!served_line.empty()) {
    if (!qtype_table::serves(qtype, qtype_table::per_format)) return served_line;
    return c10::str(served_line, format_suffix(qtype), ", which forward_new serves");
  }
  if (batch < 0) return argument_line("batch", "a positive row count", batch);
  const std::string x_type = typed({x, "x"}, element_types::float32_or_float16, float32_or_float16);
  if (!x_type.empty()) return x_type;
  if (batch == 0) return argument_line("batch", "a positive row count", batch);
  // q4_0's entry takes at most 64 rows itself; the others leave more to the launchers (below).
  if (qtype == qtypes::q4_0 && batch > 64) return at_most_64_rows(batch);
  // The tensor checks of every format entry: devices, contiguity, negative sizes and a packed weight are refused
  // in words that say it all.
  int64_t elements = 0;
  const int64_t block_bytes = static_cast<int64_t>(qtype_block_bytes[qtype]);
  if (!on_xpu_and_contiguous({x, weight}) || !on_one_device(x, weight) || state_size < 0 || output_size < 0) return "";
  if (!size_products::shape_product({batch, state_size}, elements)) return "";
  if (x.numel() != elements) return batch_x_line(x, weight, batch, state_size, output_size, block_bytes);
  if (!packed({weight, "weight"}).empty()) return "";
  const std::string blocks_line =
      whole_blocks(weight, qtype, {"state_size", state_size, "output_size", output_size}, served, false,
                   "batch_forward");
  if (!blocks_line.empty()) return blocks_line;
  const std::string weight_line = batch_weight_line(weight, qtype, state_size, output_size);
  if (!weight_line.empty() || output_size == 0) return weight_line;
  // The launchers step through whole 256-weight steps of a row, in work-groups of output columns, and stage at
  // most 64 rows.
  const int64_t group = batch_group_size(qtype, batch, gpu_kind);
  if (state_size % 256 != 0) {
    return c10::str(argument_line("state_size", "a multiple of 256, the batch kernels' step", state_size),
                    ": forward_new serves in-features of whole 64-weight blocks");
  }
  if (output_size % group != 0) {
    return c10::str(argument_line("output_size",
                                  c10::str("a multiple of ", group, ", ", group_size_source(qtype, batch, gpu_kind)),
                                  output_size),
                    ": forward_new serves any output size");
  }
  return batch <= 64 ? "" : at_most_64_rows(batch);
}

}  // namespace argument_lines
