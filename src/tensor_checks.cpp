/*
 * Guards operators against tensors they cannot take, testing device, element type, shape, shared
 * memory and strides. The check functions throw a c10 error that carries the caller's label for
 * the tensor, and return quietly otherwise. Stride and alignment rules meet in layout_fault, which
 * reports the first broken one as text: check_layout turns that text into an error, while
 * with_layout answers it with a contiguous copy. The free functions keep no state between calls.
 */
#include "tensor_checks.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

// Takes the entry, file and line from its caller and raises with them directly, because
// TORCH_CHECK would report this function as the place of the failure.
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

// Comparing each tensor with the first is enough, since equality carries over to the rest. Whether
// the shared device is an XPU is not tested here.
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

// Only a proven overlap throws: TooHard, ATen's status for layouts it does not analyse, passes
// like No.
void check_no_overlap(const labelled_tensor& first, const labelled_tensor& second) {
  const at::MemOverlapStatus status = at::get_overlap_status(first.tensor, second.tensor);
  TORCH_CHECK(status != at::MemOverlapStatus::Full && status != at::MemOverlapStatus::Partial, first.label, " and ",
              second.label, " must not share memory");
}

bool can_use_32bit_index_math(const at::Tensor& tensor) {
  constexpr int64_t limit = std::numeric_limits<int32_t>::max();
  const int64_t elements = tensor.numel();
  // Must come before the loop, where a dimension of size 0 would be a divisor.
  if (elements == 0) return true;
  if (elements >= limit) return false;
  // Offset of the last element: the one farthest from the first for non-negative strides.
  int64_t remaining = elements - 1;
  int64_t offset = 0;
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    // Peels off the last element's index per dimension, innermost first. Sizes {2, 3} with strides
    // {10, 1}: remaining 5 gives 5 % 3 = 2, then 1 % 2 = 1, so offset is 2 + 10 = 12 although
    // there are only 6 elements.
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
  // Guards the modulo below against a zero divisor. An empty weight passes that modulo, as zero
  // blocks.
  TORCH_INTERNAL_ASSERT(block_bytes > 0, "check_packed_weight needs a positive block size");
  TORCH_CHECK(tensor.numel() % block_bytes == 0, weight.label, " must hold whole ", block_bytes,
              "-byte blocks, got ", tensor.numel(), " bytes");
}

namespace {

// Looks at where rows start, so the last dimension's stride is left out. With 4-byte items and
// alignment 16, a row stride of 8 (32 bytes) passes and 6 (24 bytes) fails.
bool rows_aligned(const at::Tensor& tensor, int64_t alignment) {
  if (tensor.numel() == 0) return true;
  if (reinterpret_cast<uintptr_t>(tensor.data_ptr()) % alignment != 0) return false;
  const int64_t item = tensor.element_size();
  for (int64_t d = 0; d + 1 < tensor.dim(); ++d) {
    if (tensor.size(d) > 1 && (tensor.stride(d) * item) % alignment != 0) return false;
  }
  return true;
}

// Gaps are allowed, reordering is not. Sizes {2, 3} with strides {4, 1} pass, as 4 >= 3; strides
// {1, 2} fail, as the inner dimension already covers 6. Without broadcast, a zero stride on a size
// above 1 fails because covered is at least 1.
bool row_major(const at::Tensor& tensor, bool broadcast) {
  int64_t covered = 1;  // elements spanned by the dimensions after d
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    if (tensor.size(d) == 1 || (broadcast && tensor.stride(d) == 0)) continue;
    if (tensor.stride(d) < covered) return false;
    covered = tensor.stride(d) * tensor.size(d);
  }
  return true;
}

// Ordered by stride, every dimension's stride exceeds the last element offset the smaller ones reach, so no
// two elements share memory. Negative strides are not proven.
bool dimensions_nest(const at::Tensor& tensor) {
  std::vector<std::pair<int64_t, int64_t>> dimensions;  // (stride, size) of the dimensions of size above 1
  for (int64_t d = 0; d < tensor.dim(); ++d) {
    if (tensor.size(d) > 1) dimensions.emplace_back(tensor.stride(d), tensor.size(d));
  }
  std::sort(dimensions.begin(), dimensions.end());
  int64_t reach = 0;  // largest offset the dimensions so far span
  for (const auto& [stride, size] : dimensions) {
    // A false result means unproven, not overlapping: (2, 3) then (3, 2) reaches 4 and stops at
    // stride 3, though the offsets 0, 2, 4, 3, 5, 7 are distinct.
    if (stride <= reach) return false;
    reach += stride * (size - 1);
  }
  return true;
}

bool overlaps_itself(const at::Tensor& tensor) {
  switch (at::has_internal_overlap(tensor)) {
    case at::MemOverlap::No:
      return false;
    case at::MemOverlap::Yes:
      return true;
    // ATen could not decide, so a layout that dimensions_nest cannot prove counts as overlapping.
    default:
      return !dimensions_nest(tensor);
  }
}

}  // namespace

// Returns nullptr when every requested rule holds, otherwise a string literal the caller need not
// free. Rules whose flag is unset are skipped, and grown_view keeps them in force for empty
// tensors.
const char* layout_fault(const at::Tensor& tensor, const tensor_layout& layout) {
  // A tensor without elements breaks no layout, whatever strides it carries (from_numpy gives it zeros).
  if (tensor.numel() == 0 && !layout.grown_view) return nullptr;
  // The dim() test comes first because size(-1) throws on a zero-dimensional tensor. A last
  // dimension of size 1 is never stepped along, so its stride is free.
  if (layout.unit_last_stride && tensor.dim() > 0 && tensor.size(-1) > 1 && tensor.stride(-1) != 1) {
    return "must have a contiguous last dimension";
  }
  if (layout.row_major && !row_major(tensor, layout.broadcast)) return "must be in row-major order";
  if (layout.contiguous && !tensor.is_contiguous()) return "must be contiguous";
  // Compares only the two innermost dimensions: sizes {5, 3} need a row stride of 3, and 4 would
  // leave a gap.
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
  // The message is built only on failure, so a null fault is never printed.
  TORCH_CHECK(fault == nullptr, checked.label, " ", fault);
}

// The result shares memory with the argument when the layout already fits and is separate
// otherwise, so callers cannot count on writes to it reaching the argument.
at::Tensor with_layout(const at::Tensor& tensor, const tensor_layout& layout) {
  if (layout_fault(tensor, layout) == nullptr) return tensor;
  at::Tensor copy = at::empty(tensor.sizes(), tensor.options().memory_format(at::MemoryFormat::Contiguous));
  copy.copy_(tensor);
  return copy;
}

// Tests the address of the first element only. An aligned tensor comes back with its own strides,
// a cloned one with contiguous strides.
at::Tensor with_aligned_data(const at::Tensor& tensor, int64_t bytes) {
  if (tensor.numel() == 0 || reinterpret_cast<uintptr_t>(tensor.data_ptr()) % bytes == 0) return tensor;
  return tensor.clone(at::MemoryFormat::Contiguous);
}

OperatorRecord::OperatorRecord(const char* name, const at::Tensor& recorded_input)
    : record_(at::RecordScope::FUNCTION) {
  if (!record_.isActive()) return;
  if (record_.needsInputs()) {
    // ArrayRef does not own what it points to, so the input is kept in a member that outlives this
    // constructor instead of in a local.
    input_ = recorded_input;
    record_.before(name, c10::ArrayRef<const c10::IValue>(&input_, 1));
  } else {
    record_.before(name);
  }
}
