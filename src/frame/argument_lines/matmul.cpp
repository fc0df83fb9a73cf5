// The argument lines of bmm and get_moe_indexes.

#include "includes/frame/line_formers.h"

using namespace lines;

namespace argument_lines {

std::string bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  constexpr const char* float32 = "a float32 tensor";
  return first_of({rank({A, "A"}, 3, 3, "a three-dimensional tensor [b, m, k]"),
                   rank({B, "B"}, 3, 3, "a three-dimensional tensor [b, k, n]"),
                   rank({C, "C"}, 3, 3, "a three-dimensional tensor [b, m, n]"),
                   typed({A, "A"}, element_types::float32, float32), typed({B, "B"}, element_types::float32, float32),
                   typed({C, "C"}, element_types::float32, float32)});
}

std::string get_moe_indexes(const at::Tensor& selected_experts, int n) {
  const bool taken = selected_experts.dim() == 2 && selected_experts.is_contiguous() &&
                     takes(element_types::int32, selected_experts.scalar_type());
  return taken ? ""
               : argument_line({selected_experts, "selected_experts"},
                               "a contiguous two-dimensional int32 tensor [rows, k]");
}

}  // namespace argument_lines
