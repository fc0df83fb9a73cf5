// The argument lines of the norms.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "includes/frame/line_formers.h"
#include "includes/frame/size_products.h"

using namespace lines;

namespace {

// rms_norm's rows wait in 32 KiB of shared local memory as float products: at most this many columns.
constexpr int64_t rms_norm_most_columns = 32 * 1024 / sizeof(float);
// Its rows go in blocks of this many elements, a work-item a block, and the launch of all rows' work-items is
// refused beyond the runtime's limit.
constexpr int64_t rms_norm_block = 32;
constexpr int64_t launch_limit = std::numeric_limits<int32_t>::max();
constexpr int64_t rms_norm_most_rows = launch_limit / rms_norm_block;

// The elements of a row made of the input's last `dims` sizes.
int64_t row_elements(const at::Tensor& input, int64_t dims) {
  int64_t elements = 1;
  for (int64_t d = input.dim() - dims; d < input.dim(); ++d) elements *= input.size(d);
  return elements;
}

// "input [2, 64]'s last 1 size" (a row of it), for the lines that say where a row's elements come from.
std::string last_sizes(const at::Tensor& input, int64_t dims) {
  return c10::str("input ", input.sizes(), "'s last ", dims, dims == 1 ? " size" : " sizes");
}

// normalized_shape as the caller wrote it: "()", "(64,)", "(4, 64)".
std::string written(at::IntArrayRef shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += c10::str(i == 0 ? "" : ", ", shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// Whether normalized_shape's values are the input's last sizes, as a caller who wrote the row's shape writes
// them (the kernel reads only the length).
bool names_last_sizes(const at::Tensor& input, at::IntArrayRef normalized_shape) {
  const int64_t dims = static_cast<int64_t>(normalized_shape.size());
  return dims >= 1 && input.sizes().slice(input.dim() - dims) == normalized_shape;
}

// The weight's or bias's elements against a row's (check_row_parameter), naming where the fault most likely lies.
// A parameter whose elements are a row of another number of the input's last sizes points at normalized_shape's
// length, unless normalized_shape's values are the input's last sizes (then both); one whose elements are
// normalized_shape's values' but whose input ends otherwise points at the input; one that fits no row, or a bias
// beside a weight that fits the row, points at itself.
std::string row_parameter(const labelled_tensor& parameter, const at::Tensor& input, at::IntArrayRef normalized_shape,
                          bool weight_fits_row) {
  const int64_t dims = static_cast<int64_t>(normalized_shape.size());
  const int64_t elements = row_elements(input, dims);
  const int64_t held = parameter.tensor.numel();
  if (held == elements) return "";
  const std::string length = c10::str("len(normalized_shape) is ", dims);
  if (weight_fits_row) {
    return c10::str(parameter.label, ".numel() must be ", elements, ", the elements of a row that weight holds (",
                    last_sizes(input, dims), ", as ", length, "), got ", held);
  }
  int64_t written_elements = 1;
  if (dims >= 1 && size_products::shape_product(normalized_shape, written_elements) && written_elements == held &&
      !names_last_sizes(input, normalized_shape)) {
    return c10::str("input must end in normalized_shape's sizes ", normalized_shape, ", a row of ", parameter.label,
                    "'s ", held, " elements, got ", tensor_description(input));
  }
  // The number of last sizes whose row the parameter holds: its own rank where its shape is theirs, else the
  // fewest.
  const int64_t own = parameter.tensor.dim();
  int64_t fitting = own >= 1 && own <= input.dim() && input.sizes().slice(input.dim() - own) == parameter.tensor.sizes()
                        ? own
                        : 0;
  for (int64_t d = 1; fitting == 0 && d <= input.dim(); ++d) {
    if (d != dims && row_elements(input, d) == held) fitting = d;
  }
  if (fitting == 0) {
    return c10::str(parameter.label, ".numel() must be ", elements, ", the elements of a row (",
                    last_sizes(input, dims), ", as ", length, "), got ", held);
  }
  if (names_last_sizes(input, normalized_shape)) {
    return c10::str("normalized_shape and ", parameter.label, " must make one row of input ", input.sizes(),
                    " (only normalized_shape's length counts), got ", written(normalized_shape), " of length ", dims,
                    ", a row of ", elements, " elements, and ", held, " elements, a row of input's last ", fitting,
                    fitting == 1 ? " size" : " sizes");
  }
  return c10::str("normalized_shape must have length ", fitting, " for rows of ", parameter.label, "'s ", held,
                  " elements (", last_sizes(input, fitting), "; only its length counts), got ",
                  written(normalized_shape), " of length ", dims, ", rows of ", elements,
                  elements == 1 ? " element" : " elements");
}

// Whether rms_norm serves rows of this many elements.
bool rms_norm_row(int64_t hidden_size) {
  return hidden_size > 0 && hidden_size % rms_norm_block == 0 && hidden_size <= rms_norm_most_columns;
}

// rms_norm's weight against the input's hidden size. A size rms_norm serves no row of points at the argument
// that has it; an input whose size(0) is the weight's holds its rows transposed; otherwise either may be wrong.
std::string hidden_sizes(const labelled_tensor& w, const labelled_tensor& in) {
  const int64_t weight_size = w.tensor.size(0), hidden_size = in.tensor.size(1);
  const std::string rows = c10::str("no rms_norm row has (a multiple of ", rms_norm_block, ", at most ",
                                    rms_norm_most_columns, ")");
  if (rms_norm_row(weight_size) && !rms_norm_row(hidden_size)) {
    if (in.tensor.size(0) == weight_size) {
      return c10::str("input must be [rows, hidden_size] with weight's hidden size (weight.size(0) = ", weight_size,
                      ") in size(1), got ", tensor_description(in.tensor),
                      ", which holds it in size(0) as [hidden_size, rows] does: pass input.t()");
    }
    return c10::str("input.size(1) must be weight's hidden size (weight.size(0) = ", weight_size, "), got ",
                    hidden_size, ", which ", rows);
  }
  if (rms_norm_row(hidden_size) && !rms_norm_row(weight_size)) {
    return c10::str("weight.size(0) must be input's hidden size (input.size(1) = ", hidden_size, "), got ",
                    weight_size, ", which ", rows);
  }
  return one_size({w, in}, {0, 1}, "hidden size");
}

}  // namespace

namespace allocations_of {

// The output, of the input's shape and element type; the contiguous copies of input, weight and bias that are not
// contiguous, and copies of a weight and a bias whose data starts off a 16-byte boundary, which the vector kernels
// read from memory aligned to their vectors.
made fused_norm(const at::Tensor& input, at::IntArrayRef, const c10::optional<at::Tensor>& weight,
                const c10::optional<at::Tensor>& bias, double) {
  made allocations{shaped_like("output", {input, "input"}, input.scalar_type())};
  tensor_layout contiguous;
  contiguous.contiguous = true;
  add_layout_copy(allocations, {input, "input"}, contiguous);
  for (const auto& [parameter, label] : {std::pair{&weight, "weight"}, std::pair{&bias, "bias"}}) {
    if (!*parameter || !(*parameter)->defined()) continue;
    const labelled_tensor given{**parameter, label};
    if (given.tensor.is_contiguous()) {
      add_aligned_copy(allocations, given, 16);
    } else {
      add_layout_copy(allocations, given, contiguous);
    }
  }
  return allocations;
}

// bfloat16 runs through float32: the input's and the weight's float copies first. Then the output, [rows,
// hidden_size] in the type the kernel runs in; the dense copies of weight and input that are not contiguous with
// rows on 16-byte boundaries; and for bfloat16 the result rounded back.
made rms_norm(const at::Tensor& weight, const at::Tensor& input, float) {
  if (input.dim() != 2 || weight.dim() != 1) return {};
  const bool through_float = input.scalar_type() == at::kBFloat16;
  const at::ScalarType type = through_float ? at::kFloat : input.scalar_type();
  made allocations;
  if (through_float) {
    allocations.push_back(shaped_like("float copy of input", {input, "input"}, at::kFloat));
    allocations.push_back(shaped_like("float copy of weight", {weight, "weight"}, at::kFloat));
  }
  allocations.push_back(shaped_like("output", {input, "input"}, type));
  tensor_layout dense;
  dense.contiguous = true;
  dense.row_alignment = 16;
  for (const labelled_tensor read : {labelled_tensor{weight, "weight"}, labelled_tensor{input, "input"}}) {
    // A float copy keeps the layout of a contiguous original, on the allocator's boundary.
    const bool copied = through_float ? !read.tensor.is_contiguous() : layout_fault(read.tensor, dense) != nullptr;
    if (copied) allocations.push_back(shaped_like(c10::str("contiguous copy of ", read.label), read, type));
  }
  if (through_float) allocations.push_back(shaped_like("bfloat16 result", {input, "input"}, at::kBFloat16));
  return allocations;
}

}  // namespace allocations_of

namespace argument_lines {

// fused_rms_norm and fused_layer_norm: the input on the XPU device and normalized_shape within its dimensions
// (texts that say it all), the input's element type at the dispatch, the weight's and the bias's at their typed
// access, then their elements against a row's; their devices are checked after, with texts that say it all. An
// input without elements is returned before any of these.
std::string fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                       const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps) {
  const labelled_tensor in{input, "input"};
  const at::Tensor none;
  const labelled_tensor w{weight && weight->defined() ? *weight : none, "weight"};
  const labelled_tensor b{bias && bias->defined() ? *bias : none, "bias"};
  if (!input.device().is_xpu() || static_cast<int64_t>(normalized_shape.size()) > input.dim() ||
      input.numel() == 0) {
    return "";
  }
  return first_of({typed(in, element_types::floating, floating_types),
                   // The input is the one apart where weight and bias share a floating type.
                   w.tensor.defined() && b.tensor.defined() ? type_apart(in, {w, b}, element_types::floating) : "",
                   w.tensor.defined() ? same_type(w, in) : "", b.tensor.defined() ? same_type(b, in) : "",
                   w.tensor.defined() ? row_parameter(w, input, normalized_shape, false) : "",
                   b.tensor.defined() ? row_parameter(b, input, normalized_shape, w.tensor.defined()) : ""});
}

// rms_norm checks the element types first, then reads the input's two sizes, then the ranks, the weight's
// length, the devices (texts that say it all), the element type it serves and, in the kernel's launcher, the
// row length and the launch's extent. A weight [rows, hidden_size] beside an input [hidden_size] is the two
// given in each other's places.
std::string rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps) {
  constexpr const char* activation = "a two-dimensional tensor [rows, hidden_size]";
  constexpr const char* hidden = "a one-dimensional tensor [hidden_size]";
  const labelled_tensor in{input, "input"}, w{weight, "weight"};
  const bool exchanged = weight.dim() == 2 && input.dim() == 1 && weight.size(1) == input.size(0);
  // An input of fewer than two dimensions meets its missing size first, one of more than two its rank check.
  const std::string ranks =
      first_of({same_type(w, in),
                exchanged ? swapped(w, hidden, in, activation) + " (rms_norm takes the weight first)" : "",
                rank(in, 2, std::numeric_limits<int64_t>::max(), activation), rank(w, 1, 1, hidden),
                rank(in, 2, 2, activation)});
  if (!ranks.empty()) return ranks;
  const int64_t hidden_size = input.size(1);
  if (weight.size(0) != hidden_size) return hidden_sizes(w, in);
  if (!input.device().is_xpu() || weight.device() != input.device()) return "";
  return first_of({typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                   hidden_size % rms_norm_block == 0
                       ? ""
                       : c10::str(argument_line(in, c10::str(activation, " whose hidden_size is a multiple of ",
                                                             rms_norm_block)),
                                  ": fused_rms_norm(input, (hidden_size,), weight, None, eps) serves rows of other "
                                  "lengths"),
                   hidden_size > rms_norm_most_columns
                       ? argument_line("input.size(1)", c10::str("at most ", rms_norm_most_columns), hidden_size)
                       : "",
                   input.size(0) > rms_norm_most_rows
                       ? argument_line("input.size(0)",
                                       c10::str("at most ", rms_norm_most_rows, ", the rows of a launch of at most ",
                                                launch_limit, " work-items, ", rms_norm_block, " a row"),
                                       input.size(0))
                       : ""});
}

}  // namespace argument_lines
