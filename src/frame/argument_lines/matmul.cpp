// The argument lines of bmm and get_moe_indexes.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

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

// A and B of different batch sizes: where C's agrees with one of them, the other is the odd one out.
std::string batch_sizes(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  if (A.size(0) == B.size(0)) return "";
  const bool three = C.dim() == 3;
  if (three && C.size(0) == A.size(0)) {
    return c10::str("B must have the batch size b (size(0)) of A and C, ", A.size(0), ", got ", B.size(0));
  }
  if (three && C.size(0) == B.size(0)) {
    return c10::str("A must have the batch size b (size(0)) of B and C, ", B.size(0), ", got ", A.size(0));
  }
  return three ? one_size({{A, "A"}, {B, "B"}, {C, "C"}}, 0, "batch size b")
               : one_size({{A, "A"}, {B, "B"}}, 0, "batch size b");
}

// ": its last two sizes are swapped" where they are the two expected ones the other way round.
std::string swapped(const at::Tensor& tensor, int64_t first, int64_t second) {
  const bool is_swapped = first != second && tensor.size(1) == second && tensor.size(2) == first;
  return is_swapped ? ": its last two sizes are swapped" : "";
}

// A's k and B's k differ: C, [b, m, n], agreeing with A's m but not B's n points at B, with B's n but not A's m at
// A; agreeing with both or neither leaves both named.
std::string inner_sizes(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  if (A.size(2) == B.size(1)) return "";
  const bool three = C.dim() == 3;
  const bool m_agrees = three && A.size(1) == C.size(1);
  const bool n_agrees = three && B.size(2) == C.size(2);
  if (m_agrees && !n_agrees) {
    const std::vector<int64_t> expected{B.size(0), A.size(2), C.size(2)};
    return c10::str("B must have shape [b, k, n] = ", at::IntArrayRef(expected), ", A's k (A.size(2)) and C's n ",
                    "(C.size(2)), got ", B.sizes(), swapped(B, A.size(2), C.size(2)));
  }
  if (n_agrees && !m_agrees) {
    const std::vector<int64_t> expected{A.size(0), C.size(1), B.size(1)};
    return c10::str("A must have shape [b, m, k] = ", at::IntArrayRef(expected), ", C's m (C.size(1)) and B's k ",
                    "(B.size(1)), got ", A.sizes(), swapped(A, C.size(1), B.size(1)));
  }
  return one_size({{A, "A"}, {B, "B"}}, {2, 1}, "inner size k");
}

// C not [b, m, n] of A and B, which agree: the sizes of C that differ, with where each comes from.
std::string product_shape(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  if (C.dim() != 3) return "";  // the refusal's text gives C's shape
  const int64_t expected[] = {A.size(0), A.size(1), B.size(2)};
  const char* sources[] = {"the batch size b of A and B (size(0))", "the m of A (A.size(1))", "the n of B (B.size(2))"};
  std::vector<std::string> wanted, dims, values, got;
  for (int64_t d = 0; d < 3; ++d) {
    if (C.size(d) == expected[d]) continue;
    wanted.push_back(sources[d]);
    dims.push_back(c10::str("size(", d, ")"));
    values.push_back(c10::str(expected[d]));
    got.push_back(c10::str(C.size(d)));
  }
  return c10::str("C must have ", listing(wanted), " as its ", listing(dims), ", ", listing(values), ", got ",
                  listing(got), swapped(C, expected[1], expected[2]));
}

}  // namespace

namespace allocations_of {

// bmm writes C as it stands, and refuses the layouts its kernel does not read.
made bmm(const at::Tensor&, const at::Tensor&, const at::Tensor&) { return {}; }

// The expert lists, two lists of n lists: their bytes are the host's lists', then Python's.
made get_moe_indexes(const at::Tensor&, int n) {
  return {{"result", c10::str("two lists of ", extent("n", n), " lists"), 0}};
}

}  // namespace allocations_of

namespace argument_lines {

// The entry's devices and contiguity (texts that say it all); then the ranks of A and B, their batch and inner
// sizes, the element types at their typed access, C's shape, the overlaps and the launch's extent. Where two of A,
// B and C agree on a size and the third does not, the line names the third.
std::string bmm(const at::Tensor& A, const at::Tensor& B, const at::Tensor& C) {
  constexpr const char* float32 = "a float32 tensor";
  for (const at::Tensor* tensor : {&A, &B, &C}) {
    if (!tensor->device().is_xpu() || !tensor->is_contiguous() || tensor->device() != A.device()) return "";
  }
  const std::string ranks = first_of({rank({A, "A"}, 3, 3, "a three-dimensional tensor [b, m, k]"),
                                      rank({B, "B"}, 3, 3, "a three-dimensional tensor [b, k, n]")});
  if (!ranks.empty()) return ranks;
  const std::string checked =
      first_of({batch_sizes(A, B, C), inner_sizes(A, B, C), typed({A, "A"}, element_types::float32, float32),
                typed({B, "B"}, element_types::float32, float32), typed({C, "C"}, element_types::float32, float32)});
  if (!checked.empty()) return checked;
  if (C.sizes() != at::IntArrayRef{A.size(0), A.size(1), B.size(2)}) return product_shape(A, B, C);
  // The launch runs a work-item an element of C: its extents, rows and elements within the runtime's limit.
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  const int64_t rows = C.size(0) * C.size(1);
  return first_of({overlap(C, A, "A"), overlap(C, B, "B"),
                   rows > limit ? argument_line("C.size(0) * C.size(1)", c10::str("at most ", limit), rows) : "",
                   rows <= limit && C.numel() > limit
                       ? argument_line("C.numel()", c10::str("at most ", limit), C.numel())
                       : ""});
}

// selected_experts' rank, contiguity and element type; the expert count; then the tensor's memory and its sizes,
// with texts that say it all; then its ids against n. A negative id is selected_experts' fault. An id of n or more
// is n's where every row names distinct experts, as a top-k choice does; a row naming one id twice points at
// selected_experts as well, and both are named.
std::string get_moe_indexes(const at::Tensor& selected_experts, int n) {
  const bool taken = selected_experts.dim() == 2 && selected_experts.is_contiguous() &&
                     takes(element_types::int32, selected_experts.scalar_type());
  if (!taken) {
    const std::string got = selected_experts.is_contiguous() ? tensor_description(selected_experts)
                                                             : strided_description(selected_experts);
    return c10::str("selected_experts must be a contiguous two-dimensional int32 tensor [rows, k], got ", got);
  }
  if (n < 0) return argument_line("n", "a non-negative number of experts", n);
  constexpr int64_t largest_size = std::numeric_limits<int32_t>::max();
  const int64_t rows = selected_experts.size(0);
  const int64_t k = selected_experts.size(1);
  if (!selected_experts.device().is_cpu()) {
    return c10::str("selected_experts is ", tensor_description(selected_experts), " on ", selected_experts.device(),
                    ": pass selected_experts.cpu()");
  }
  // With every id in range, what is left to refuse is the lists themselves: two of n lists, which the host
  // allocates before it fills them.
  const std::string lists =
      c10::str("n must be a number of experts whose two lists of n lists the host can hold, got ", n);
  if (rows > largest_size || k > largest_size) return "";
  if (rows * k == 0) return lists;
  const int* ids = selected_experts.data_ptr<int>();
  int64_t smallest = 0;
  int64_t largest = 0;
  for (int64_t index = 0; index < rows * k; ++index) {
    if (ids[index] < ids[smallest]) smallest = index;
    if (ids[index] > ids[largest]) largest = index;
  }
  const auto placed = [&](int64_t index) { return c10::str(ids[index], " at row ", index / k, ", slot ", index % k); };
  if (ids[smallest] < 0) {
    return c10::str("selected_experts must hold expert ids from 0 to n - 1 (", n - 1, "), got ", placed(smallest),
                    ": no expert has a negative id");
  }
  if (ids[largest] < n) return lists;
  for (int64_t row = 0; row < rows; ++row) {
    std::vector<int> chosen(ids + row * k, ids + (row + 1) * k);
    std::sort(chosen.begin(), chosen.end());
    const auto twice = std::adjacent_find(chosen.begin(), chosen.end());
    if (twice == chosen.end()) continue;
    return c10::str("n and selected_experts must agree, n above every expert id, got n = ", n, " and id ",
                    placed(largest), ": n is too small, or selected_experts is no choice of distinct experts, its row ",
                    row, " naming expert ", *twice, " more than once");
  }
  return c10::str("n must be more than selected_experts' largest expert id, ", placed(largest), ", got ", n);
}

}  // namespace argument_lines
