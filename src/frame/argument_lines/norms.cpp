// The argument lines of the norms.

#include <limits>

#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// rms_norm's rows wait in 32 KiB of shared local memory as float products: at most this many columns.
constexpr int64_t rms_norm_most_columns = 32 * 1024 / sizeof(float);
// Its rows go in blocks of this many elements, a work-item a block, and the launch of all rows' work-items is
// refused beyond the runtime's limit.
constexpr int64_t rms_norm_block = 32;
constexpr int64_t launch_limit = std::numeric_limits<int32_t>::max();
constexpr int64_t rms_norm_most_rows = launch_limit / rms_norm_block;

}  // namespace

namespace argument_lines {

// fused_rms_norm and fused_layer_norm: the input on the XPU device and normalized_shape within its dimensions
// (texts that say it all), the input's element type at the dispatch, the weight's and the bias's at their typed
// access; their lengths and devices are checked after, with texts that say it all.
std::string fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                       const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps) {
  const labelled_tensor in{input, "input"};
  const at::Tensor none;
  const labelled_tensor w{weight && weight->defined() ? *weight : none, "weight"};
  const labelled_tensor b{bias && bias->defined() ? *bias : none, "bias"};
  if (!input.device().is_xpu() || static_cast<int64_t>(normalized_shape.size()) > input.dim()) return "";
  return first_of({typed(in, element_types::floating, floating_types), w.tensor.defined() ? same_type(w, in) : "",
                   b.tensor.defined() ? same_type(b, in) : ""});
}

// rms_norm checks the element types first, then reads the input's two sizes, then the ranks, the weight's
// length, the devices (texts that say it all), the element type it serves and, in the kernel's launcher, the
// row length and the launch's extent.
std::string rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps) {
  constexpr const char* activation = "a two-dimensional tensor [rows, hidden_size]";
  const labelled_tensor in{input, "input"}, w{weight, "weight"};
  // An input of fewer than two dimensions meets its missing size first, one of more than two its rank check.
  const std::string ranks =
      first_of({same_type(w, in), rank(in, 2, std::numeric_limits<int64_t>::max(), activation),
                rank(w, 1, 1, "a one-dimensional tensor [hidden_size]"), rank(in, 2, 2, activation)});
  if (!ranks.empty()) return ranks;
  const int64_t hidden_size = input.size(1);
  if (weight.size(0) != hidden_size) {
    return c10::str("weight.size(0) must be input's hidden size (input.size(1)), got ", weight.size(0), " and ",
                    hidden_size);
  }
  if (!input.device().is_xpu() || weight.device() != input.device()) return "";
  return first_of({typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                   size_multiple(in, 1, rms_norm_block,
                                 c10::str(activation, " whose hidden_size is a multiple of ", rms_norm_block)),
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
