#include "tensor_checks.h"

#include <limits>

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

void check_same_device(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  for (const labelled_tensor& other : others) {
    TORCH_CHECK(first.tensor.device() == other.tensor.device(), first.label, " and ", other.label,
                " must be on the same XPU device, got ", first.tensor.device(), " and ", other.tensor.device());
  }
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

bool row_major(const at::Tensor& tensor) {
  int64_t covered = 1;  // elements spanned by the dimensions after d
  for (int64_t d = tensor.dim() - 1; d >= 0; --d) {
    if (tensor.size(d) == 1) continue;
    if (tensor.stride(d) < covered) return false;
    covered = tensor.stride(d) * tensor.size(d);
  }
  return true;
}

}  // namespace

const char* layout_fault(const at::Tensor& tensor, const tensor_layout& layout) {
  if (layout.unit_last_stride && tensor.dim() > 0 && tensor.size(-1) > 1 && tensor.stride(-1) != 1) {
    return "must have a contiguous last dimension";
  }
  if (layout.row_major && !row_major(tensor)) return "must be in row-major order";
  if (layout.row_alignment > 0 && !rows_aligned(tensor, layout.row_alignment)) {
    return layout.row_alignment == 16 ? "must have rows aligned to 16 bytes" : "must have aligned rows";
  }
  if (layout.no_internal_overlap && at::has_internal_overlap(tensor) != at::MemOverlap::No) {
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
