// The argument lines of forward_new, dequant, dequantize_rows and batch_forward.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace argument_lines {

std::string forward_new(const at::Tensor& input, const at::Tensor& weights, int qtype, int64_t tiling_hint) {
  const labelled_tensor in{input, "input"};
  const int64_t multiple = columns_multiple(qtype);
  return first_of(
      {rank(in, 2, 2, "a two-dimensional tensor [rows, in-features]"), packed({weights, "weights"}),
       typed(in, element_types::floating, floating_types),
       size_multiple(in, 1, multiple,
                     c10::str("a two-dimensional tensor [rows, K] whose size(1), K, is a multiple of ", multiple))});
}

std::string dequant(const at::Tensor& input, const at::Tensor& weight, int qtype) {
  const labelled_tensor in{input, "input"};
  return first_of({rank(in, 2, INT64_MAX, "a tensor of at least two dimensions whose size(1) is K"),
                   packed({weight, "weight"}), typed(in, element_types::floating, floating_types),
                   size_multiple(in, 1, 64, "a tensor whose size(1), K, is a multiple of 64")});
}

std::string dequantize_rows(const at::Tensor& input, const at::Tensor& weight, int qtype, int64_t state_size) {
  const labelled_tensor index{input, "input"};
  constexpr const char* row_numbers = "a two-dimensional int64 tensor of row numbers [B, T]";
  return first_of(
      {rank(index, 2, INT64_MAX, row_numbers),
       state_size % 256 == 0
           ? ""
           : argument_line("state_size", "a multiple of 256, whole blocks of the weight's rows", state_size),
       typed(index, element_types::int64, row_numbers), packed({weight, "weight"})});
}

std::string batch_forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                          int64_t output_size, int qtype, int gpu_kind) {
  // The kernels step through whole 256-weight steps of a row, and the generic kernels (all but GPU kind 4's
  // for up to 8 rows) through work-groups of 16 output columns on GPU kind 0 and 32 on the others.
  const bool generic_kernels = gpu_kind != 4 || batch > 8;
  return first_of({batch >= 1 ? "" : argument_line("batch", "a positive row count", batch),
                   typed({x, "x"}, element_types::float32_or_float16, float32_or_float16), packed({weight, "weight"}),
                   integer_multiple("state_size", state_size, 256),
                   generic_kernels ? integer_multiple("output_size", output_size, gpu_kind == 0 ? 16 : 32) : ""});
}

}  // namespace argument_lines
