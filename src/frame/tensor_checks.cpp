#include "includes/frame/tensor_checks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

void check_xpu_contiguous(const char* entry, const char* file, uint32_t line,
                          std::initializer_list<labelled_tensor> tensors) {
  for (const labelled_tensor& checked : tensors) {
    if (!checked.tensor.device().is_xpu()) {
      c10::detail::torchCheckFail(entry, file, line, c10::str(checked.label, " must be a XPU tensor"));
    }
    if (!checked.tensor.is_contiguous()) {
      c10::detail::torchCheckFail(entry, file, line, c10::str(checked.label, " must be contiguous"));
    }
  }
}

void check_xpu_tensor(const labelled_tensor& checked) {
  TORCH_CHECK(checked.tensor.device().is_xpu(), checked.label, " must be a XPU tensor");
}

void check_same_device(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  for (const labelled_tensor& other : others) {
    TORCH_CHECK(first.tensor.device() == other.tensor.device(), first.label, " and ", other.label,
                " must be on the same XPU device, got ", first.tensor.device(), " and ", other.tensor.device());
  }
}

void check_same_dtype(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  for (const labelled_tensor& other : others) {
    TORCH_CHECK(first.tensor.scalar_type() == other.tensor.scalar_type(), first.label, " and ", other.label,
                " must have the same element type, got ", first.tensor.scalar_type(), " and ",
                other.tensor.scalar_type());
  }
}

void check_byte_elements(std::initializer_list<at::Tensor> caches) {
  for (const at::Tensor& cache : caches) {
    TORCH_CHECK(cache.scalar_type() == at::kByte, "expected scalar type Byte but found ", cache.scalar_type());
  }
}

void check_no_overlap(const labelled_tensor& first, const labelled_tensor& second) {
  const at::MemOverlapStatus status = at::get_overlap_status(first.tensor, second.tensor);
  TORCH_CHECK(status != at::MemOverlapStatus::Full && status != at::MemOverlapStatus::Partial, first.label, " and ",
              second.label, " must not share memory");
}

namespace {

// The offsets c · stride, for c from `low` to `high`, that one dimension adds to the byte distance between an
// element of one tensor and an element of another.
struct offset_term {
  int64_t stride;
  int64_t low;
  int64_t high;
};

bool larger_stride_first(const offset_term& a, const offset_term& b) { return a.stride > b.stride; }

// Search steps spent before two tensors are taken to share memory. Dimensions that nest leave each term a few
// candidates; only contrived strides come near this.
constexpr int64_t search_budget = int64_t(1) << 16;

int64_t floor_division(int64_t numerator, int64_t divisor) {
  const int64_t quotient = numerator / divisor;
  return quotient * divisor > numerator ? quotient - 1 : quotient;
}

int64_t ceil_division(int64_t numerator, int64_t divisor) {
  const int64_t quotient = numerator / divisor;
  return quotient * divisor < numerator ? quotient + 1 : quotient;
}

// Whether terms k onwards (largest stride first) reach a sum in [low, high]. reach[k] is the range of sums of
// terms k onwards, which leaves term k only the candidates from which the rest can still get there. Spending
// the whole budget answers yes.
bool reaches_range(const std::vector<offset_term>& terms, const std::vector<std::pair<int64_t, int64_t>>& reach,
                   size_t k, int64_t low, int64_t high, int64_t& steps) {
  if (--steps < 0) return true;
  if (k == terms.size()) return low <= 0 && 0 <= high;
  const offset_term& term = terms[k];
  const auto [rest_low, rest_high] = reach[k + 1];
  const int64_t first = std::max(term.low, ceil_division(low - rest_high, term.stride));
  const int64_t last = std::min(term.high, floor_division(high - rest_low, term.stride));
  for (int64_t c = first; c <= last; ++c) {
    if (reaches_range(terms, reach, k + 1, low - c * term.stride, high - c * term.stride, steps)) return true;
  }
  return false;
}

// The least and greatest sums of terms k onwards, for every k (reach of reaches_range).
std::vector<std::pair<int64_t, int64_t>> sum_ranges(const std::vector<offset_term>& terms) {
  std::vector<std::pair<int64_t, int64_t>> reach(terms.size() + 1, {0, 0});
  for (size_t k = terms.size(); k-- > 0;) {
    reach[k] = {reach[k + 1].first + terms[k].low * terms[k].stride,
                reach[k + 1].second + terms[k].high * terms[k].stride};
  }
  return reach;
}

// Bytes from the first element's first byte to the last element's, for non-negative strides.
int64_t byte_span(const at::Tensor& tensor) {
  const at::IntArrayRef sizes = tensor.sizes();
  const at::IntArrayRef strides = tensor.strides();
  int64_t span = 0;
  for (size_t d = 0; d < sizes.size(); ++d) span += (sizes[d] - 1) * strides[d];
  return span * static_cast<int64_t>(tensor.element_size());
}

// The very same elements: the same first byte (`same_start`), element type, sizes, and strides of every
// dimension above size 1.
bool same_elements(const at::Tensor& first, const at::Tensor& second, bool same_start) {
  if (!same_start || first.scalar_type() != second.scalar_type() || first.sizes() != second.sizes()) return false;
  for (int64_t d = 0; d < first.dim(); ++d) {
    if (first.sizes()[d] > 1 && first.strides()[d] != second.strides()[d]) return false;
  }
  return true;
}

int64_t start_of(const at::Tensor& tensor) {
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(tensor.unsafeGetTensorImpl()->data()));
}

}  // namespace

memory_sharing shared_memory(const at::Tensor& first, const at::Tensor& second) {
  if (first.numel() == 0 || second.numel() == 0) return memory_sharing::none;
  const int64_t first_item = first.element_size();
  const int64_t second_item = second.element_size();
  const int64_t first_start = start_of(first);
  const int64_t second_start = start_of(second);
  if (first_start + byte_span(first) + first_item <= second_start ||
      second_start + byte_span(second) + second_item <= first_start) {
    return memory_sharing::none;
  }
  if (same_elements(first, second, first_start == second_start)) return memory_sharing::same_elements;

  // Element x of the first (at first_start + X, first_item bytes) and element y of the second (second_start
  // + Y) share a byte when X − Y lies within (distance − first_item, distance + second_item). X − Y is a sum
  // of c · stride over the dimensions of both, the first's c from 0 to size − 1, the second's from
  // −(size − 1) to 0; dimensions of equal stride add their ranges.
  std::vector<offset_term> terms;
  const auto add_terms = [&terms](const at::Tensor& tensor, bool negated) {
    for (int64_t d = 0; d < tensor.dim(); ++d) {
      if (tensor.size(d) <= 1 || tensor.stride(d) == 0) continue;
      const int64_t stride = tensor.stride(d) * tensor.element_size();
      const int64_t extent = tensor.size(d) - 1;
      terms.push_back({stride, negated ? -extent : 0, negated ? 0 : extent});
    }
  };
  add_terms(first, false);
  add_terms(second, true);
  std::sort(terms.begin(), terms.end(), larger_stride_first);
  std::vector<offset_term> merged;
  for (const offset_term& term : terms) {
    if (!merged.empty() && merged.back().stride == term.stride) {
      merged.back().low += term.low;
      merged.back().high += term.high;
    } else {
      merged.push_back(term);
    }
  }
  const int64_t distance = second_start - first_start;
  int64_t steps = search_budget;
  return reaches_range(merged, sum_ranges(merged), 0, distance - first_item + 1, distance + second_item - 1, steps)
             ? memory_sharing::partial
             : memory_sharing::none;
}

void check_disjoint(const labelled_tensor& first, const labelled_tensor& second) {
  TORCH_CHECK(shared_memory(first.tensor, second.tensor) == memory_sharing::none, first.label, " and ",
              second.label, " must not share memory");
}

void check_disjoint_or_same(const labelled_tensor& output, const labelled_tensor& input) {
  TORCH_CHECK(shared_memory(output.tensor, input.tensor) != memory_sharing::partial, output.label, " and ",
              input.label, " must not share memory");
}

bool can_use_32bit_index_math(const at::Tensor& tensor) {
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  const int64_t elements = tensor.numel();
  if (elements == 0) return true;
  if (elements >= limit) return false;
  // Offset of the last element: the one farthest from the first for non-negative strides.
  int64_t remaining = elements - 1;
  int64_t offset = 0;
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    offset += (remaining % tensor.size(d)) * tensor.stride(d);
    remaining /= tensor.size(d);
  }
  return offset < limit;
}

int32_t int32_size(const labelled_tensor& checked, int64_t dim) {
  const int64_t size = checked.tensor.size(dim);
  constexpr int64_t largest = std::numeric_limits<int32_t>::max();
  TORCH_CHECK(size <= largest, checked.label, ".size(", dim, ") is ", size, ", above the largest size ", largest,
              " this operator takes");
  return static_cast<int32_t>(size);
}

void check_sizes(const labelled_tensor& checked, at::IntArrayRef expected, const char* meaning) {
  TORCH_CHECK(checked.tensor.sizes() == expected, checked.label, " must have shape ", expected, " (", meaning,
              "), got ", checked.tensor.sizes());
}

void check_packed_weight(const labelled_tensor& weight, int64_t block_bytes) {
  const at::Tensor& tensor = weight.tensor;
  TORCH_CHECK(tensor.dim() == 1 && tensor.scalar_type() == at::kByte && tensor.is_contiguous(), weight.label,
              " must be a contiguous one-dimensional uint8 tensor, got a ", tensor.dim(), "-D ",
              tensor.scalar_type(), tensor.is_contiguous() ? "" : " non-contiguous", " tensor of shape ",
              tensor.sizes());
  TORCH_INTERNAL_ASSERT(block_bytes > 0, "check_packed_weight needs a positive block size");
  TORCH_CHECK(tensor.numel() % block_bytes == 0, weight.label, " must hold whole ", block_bytes,
              "-byte blocks, got ", tensor.numel(), " bytes");
}

void check_whole_rows(const char* label, int qtype, uint64_t elements, int64_t k) {
  TORCH_CHECK(elements % static_cast<uint64_t>(k) == 0, label, " of qtype ", qtype, " holds ", elements,
              " elements, which is not a whole number of rows of ", k, " elements");
}

namespace {

bool rows_aligned(const at::Tensor& tensor, int64_t alignment) {
  if (tensor.numel() == 0) return true;
  if (reinterpret_cast<uintptr_t>(tensor.data_ptr()) % alignment != 0) return false;
  const int64_t item = tensor.element_size();
  for (int64_t d = 0; d + 1 < tensor.dim(); ++d) {
    if (tensor.size(d) > 1 && (tensor.stride(d) * item) % alignment != 0) return false;
  }
  return true;
}

bool row_major(const at::Tensor& tensor, bool broadcast) {
  int64_t covered = 1;  // elements spanned by the dimensions after d
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    if (tensor.size(d) == 1 || (broadcast && tensor.stride(d) == 0)) continue;
    if (tensor.stride(d) < covered) return false;
    covered = tensor.stride(d) * tensor.size(d);
  }
  return true;
}

bool last_innermost(const at::Tensor& tensor) {
  if (tensor.dim() == 0 || tensor.size(-1) <= 1) return true;
  for (int64_t d = 0; d + 1 < tensor.dim(); ++d) {
    if (tensor.size(d) > 1 && tensor.stride(d) <= tensor.stride(-1)) return false;
  }
  return true;
}

// Whether two elements of the tensor share memory: some nonzero c, each c_d within ±(size_d − 1), gives
// Σ c_d · stride_d = 0. Ordered by stride, the first nonzero c_d may be taken positive; each choice of that
// dimension is one search (reaches_range), and spending the budget answers yes. Views whose dimensions nest
// (slices, transposes, views into larger tensors) leave every search no candidate.
bool elements_meet(const at::Tensor& tensor) {
  std::vector<offset_term> terms;
  for (int64_t d = 0; d < tensor.dim(); ++d) {
    if (tensor.size(d) <= 1) continue;
    if (tensor.stride(d) == 0) return true;
    terms.push_back({tensor.stride(d), -(tensor.size(d) - 1), tensor.size(d) - 1});
  }
  std::sort(terms.begin(), terms.end(), larger_stride_first);
  int64_t steps = search_budget;
  for (size_t first = 0; first < terms.size(); ++first) {
    std::vector<offset_term> rest(terms.begin() + first, terms.end());
    rest.front().low = 1;
    if (reaches_range(rest, sum_ranges(rest), 0, 0, 0, steps)) return true;
  }
  return false;
}

bool overlaps_itself(const at::Tensor& tensor) {
  switch (at::has_internal_overlap(tensor)) {
    case at::MemOverlap::No:
      return false;
    case at::MemOverlap::Yes:
      return true;
    default:
      return elements_meet(tensor);
  }
}

}  // namespace

const char* layout_fault(const at::Tensor& tensor, const tensor_layout& layout) {
  // A tensor without elements breaks no layout, whatever strides it carries (from_numpy gives it zeros).
  if (tensor.numel() == 0 && !layout.grown_view) return nullptr;
  if (layout.unit_last_stride && tensor.dim() > 0 && tensor.size(-1) > 1 && tensor.stride(-1) != 1) {
    return "must have a contiguous last dimension";
  }
  if (layout.row_major && !row_major(tensor, layout.broadcast)) return "must be in row-major order";
  if (layout.last_innermost && !last_innermost(tensor)) return "must keep its last dimension innermost";
  if (layout.contiguous && !tensor.is_contiguous()) return "must be contiguous";
  if (layout.back_to_back_rows && tensor.dim() >= 2 && tensor.size(-2) > 1 &&
      tensor.stride(-2) != tensor.size(-1)) {
    return "must have its rows back to back";
  }
  if (layout.row_alignment > 0 && !rows_aligned(tensor, layout.row_alignment)) {
    return layout.row_alignment == 16 ? "must have rows aligned to 16 bytes" : "must have aligned rows";
  }
  if (layout.no_internal_overlap && overlaps_itself(tensor)) {
    return "must not overlap itself";
  }
  return nullptr;
}

void check_layout(const labelled_tensor& checked, const tensor_layout& layout) {
  const char* fault = layout_fault(checked.tensor, layout);
  TORCH_CHECK(fault == nullptr, checked.label, " ", fault);
}

at::Tensor with_layout(const at::Tensor& tensor, const tensor_layout& layout) {
  if (layout_fault(tensor, layout) == nullptr) return tensor;
  at::Tensor copy = at::empty(tensor.sizes(), tensor.options().memory_format(at::MemoryFormat::Contiguous));
  copy.copy_(tensor);
  return copy;
}

at::Tensor with_aligned_data(const at::Tensor& tensor, int64_t bytes) {
  if (tensor.numel() == 0 || reinterpret_cast<uintptr_t>(tensor.data_ptr()) % bytes == 0) return tensor;
  return tensor.clone(at::MemoryFormat::Contiguous);
}

OperatorRecord::OperatorRecord(const char* name, const at::Tensor& recorded_input)
    : record_(at::RecordScope::FUNCTION) {
  if (!record_.isActive()) return;
  if (record_.needsInputs()) {
    input_ = recorded_input;
    record_.before(name, c10::ArrayRef<const c10::IValue>(&input_, 1));
  } else {
    record_.before(name);
  }
}
