// The argument lines of the norms.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace argument_lines {

std::string fused_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                       const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias, double eps) {
  const labelled_tensor in{input, "input"};
  const at::Tensor none;
  const labelled_tensor w{weight && weight->defined() ? *weight : none, "weight"};
  const labelled_tensor b{bias && bias->defined() ? *bias : none, "bias"};
  return first_of({typed(in, element_types::floating, floating_types), w.tensor.defined() ? same_type(w, in) : "",
                   b.tensor.defined() ? same_type(b, in) : ""});
}

std::string rms_norm(const at::Tensor& weight, const at::Tensor& input, float eps) {
  const labelled_tensor in{input, "input"}, w{weight, "weight"};
  return first_of({rank(in, 2, 2, "a two-dimensional tensor [rows, hidden_size]"),
                   rank(w, 1, 1, "a one-dimensional tensor [hidden_size]"),
                   typed(in, element_types::float32_float16_or_bfloat16, "a float32, float16 or bfloat16 tensor"),
                   same_type(w, in)});
}

}  // namespace argument_lines
