// The argument lines of bmm and get_moe_indexes.

#include <cstdint>
#include <limits>

#include <ATen/MemoryOverlap.h>

#include "includes/frame/line_formers.h"

using namespace lines;

namespace {

// The line of C sharing memory with `read` (at::assert_no_overlap, whose text names neither), or "".
std::string overlap(const at::Tensor& C, const at::Tensor& read, const char* label) {
  const at::MemOverlapStatus status = at::get_overlap_status(C, read);
  if (status != at::MemOverlapStatus::Full && status != at::MemOverlapStatus::Partial) return "";
  return c10::str("C and ", label, " must not share memory, got C of shape ", C.sizes(), " and ", label, " of shape ",
                  read.sizes(), status == at::MemOverlapStatus::Full ? " over the same elements" : " that overlap");
}

}  // namespace

namespace argument_lines {

// The entry's devices and contiguity (texts that say it all); then the ranks of A and B, their batch and inner
// sizes, the element types at their typed access, C's shape (a text that says it all), the overlaps and the
// launch's extent.
std::string bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  constexpr const char* float32 = "a float32 tensor";
  for (const at::Tensor* tensor : {&A, &B, &C}) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != A.device()) return "";
  }
  const std::string checked =
      first_of({rank({A, "A"}, 3, 3, "a three-dimensional tensor [b, m, k]"),
                rank({B, "B"}, 3, 3, "a three-dimensional tensor [b, k, n]"),
                one_size({{A, "A"}, {B, "B"}}, 0, "batch size b"),
                one_size({{A, "A"}, {B, "B"}}, {2, 1}, "inner size k"),
                typed({A, "A"}, element_types::float32, float32), typed({B, "B"}, element_types::float32, float32),
                typed({C, "C"}, element_types::float32, float32)});
  if (!checked.empty() || C.sizes() != at::IntArrayRef{A.size(0), A.size(1), B.size(2)}) return checked;
  // The launch runs a work-item an element of C: its extents, rows and elements within the runtime's limit.
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  const int64_t rows = C.size(0) * C.size(1);
  return first_of({overlap(C, A, "A"), overlap(C, B, "B"),
                   rows > limit ? argument_line("C.size(0) * C.size(1)", c10::str("at most ", limit), rows) : "",
                   rows <= limit && C.numel() > limit
                       ? argument_line("C.numel()", c10::str("at most ", limit), C.numel())
                       : ""});
}

// selected_experts' rank, contiguity and element type; the expert count; then the tensor's memory, its sizes and
// its ids, with texts that say it all.
std::string get_moe_indexes(const at::Tensor& selected_experts, int n) {
  const bool taken = selected_experts.dim() == 2 && selected_experts.is_contiguous() &&
                     takes(element_types::int32, selected_experts.scalar_type());
  if (!taken) {
    return argument_line({selected_experts, "selected_experts"}, "a contiguous two-dimensional int32 tensor [rows, k]");
  }
  return n < 0 ? argument_line("n", "a non-negative number of experts", n) : "";
}

}  // namespace argument_lines
