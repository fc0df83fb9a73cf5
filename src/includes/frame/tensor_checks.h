#pragma once

// Checks that op entries share: device and contiguity, same device, the layout a kernel reads, and the
// profiling record an entry opens.

#include <cstdint>
#include <initializer_list>

#include <ATen/ATen.h>
#include <ATen/record_function.h>
#include <c10/util/Exception.h>

// A tensor an entry checks, with the name its messages give it.
struct labelled_tensor {
  const at::Tensor& tensor;
  const char* label;
};

// Device check, then contiguity check, of each tensor in turn ("<label> must be a XPU tensor", "<label> must
// be contiguous"). A failure is reported from the calling entry's own source location.
void check_xpu_contiguous(const char* entry, const char* file, uint32_t line,
                          std::initializer_list<labelled_tensor> tensors);
#define CHECK_XPU_CONTIGUOUS(...) check_xpu_contiguous(__func__, __FILE__, __LINE__, {__VA_ARGS__})

// The device check alone: "<label> must be a XPU tensor".
void check_xpu_tensor(const labelled_tensor& checked);

// Tensors that one kernel reads must live on the same device as the first, checked in turn:
// "<first> and <other> must be on the same XPU device, got xpu:0 and xpu:1".
void check_same_device(const labelled_tensor& first, std::initializer_list<labelled_tensor> others);

// Sizes that an operator holds as 32-bit signed integers: size `dim` of the tensor, refused when it is 2^31 or
// more ("<label>.size(1) is 2147483648, above the largest size 2147483647 this operator takes").
int32_t int32_size(const labelled_tensor& checked, int64_t dim);

// The sizes a kernel addresses a tensor by: "<label> must have shape [2, 32] (<meaning>), got [2, 16]",
// where `meaning` says where the sizes come from ("[B, C]", "hidden's shape").
void check_sizes(const labelled_tensor& checked, at::IntArrayRef expected, const char* meaning);

// A packed weight (or cache of codes) is a contiguous one-dimensional uint8 tensor of whole blocks:
// "<label> must be a contiguous one-dimensional uint8 tensor, got a 2-D Byte tensor of shape [4, 34]",
// "<label> must hold whole 34-byte blocks, got 33 bytes". Every entry that reads a packed weight calls it
// after its own argument checks and before it allocates or launches anything.
void check_packed_weight(const labelled_tensor& weight, int64_t block_bytes);

// The elements of a packed weight's blocks form whole rows of k (the planes after the codes are found from the
// row count): "<label> of qtype 2 holds 32832 elements, which is not a whole number of rows of 256 elements".
void check_whole_rows(const char* label, int qtype, uint64_t elements, int64_t k);

// Tensors that one kernel reads or writes as one element type must have that of the first, checked in turn:
// "<first> and <other> must have the same element type, got Float and Half".
void check_same_dtype(const labelled_tensor& first, std::initializer_list<labelled_tensor> others);

// Caches of codes hold bytes, checked in turn with the text of PyTorch's typed access:
// "expected scalar type Byte but found Half".
void check_byte_elements(std::initializer_list<at::Tensor> caches);

// Two tensors one kernel writes (or writes one and reads the other) must not share memory, as ATen's overlap
// test between two tensors finds it (full or partial overlap): "<first> and <second> must not share memory".
void check_no_overlap(const labelled_tensor& first, const labelled_tensor& second);

// How two tensors share memory, found for any strides from the bytes their elements occupy: not at all; as the
// very same elements (same first byte, element type, sizes and the strides of every dimension above size 1),
// which an operator that updates its input in place allows; or otherwise, in part. Interleaved views of one
// buffer (every other row, alternate heads) that hold no byte in common share nothing.
enum class memory_sharing { none, same_elements, partial };
memory_sharing shared_memory(const at::Tensor& first, const at::Tensor& second);

// check_no_overlap for strided views too: "<first> and <second> must not share memory" unless the two tensors
// hold no byte in common (shared_memory).
void check_disjoint(const labelled_tensor& first, const labelled_tensor& second);

// The same for an output and the input it is computed from, which may also be the very same elements (an
// update in place).
void check_disjoint_or_same(const labelled_tensor& output, const labelled_tensor& input);

// Whether every element of the tensor lies less than 2^31 - 1 elements from its first one (and it has fewer
// than 2^31 - 1 elements), so that 32-bit indices address it.
bool can_use_32bit_index_math(const at::Tensor& tensor);

// The memory layout a kernel addresses a tensor by. Dimensions of size 1 never break a requirement, nor does
// a tensor without elements unless the kernel writes through a longer view of it (`grown_view`).
struct tensor_layout {
  bool unit_last_stride = true;      // elements of the last dimension adjacent
  bool row_major = false;            // each dimension's stride covers the dimensions after it
  bool broadcast = false;            // with row_major: dimensions of stride 0 pass too
  bool last_innermost = false;       // the last dimension's stride below every other's of size above 1
  bool contiguous = false;           // row-major without gaps (ATen's is_contiguous)
  bool back_to_back_rows = false;    // rows (last-dimension vectors) of the last two dimensions follow one
                                     // another: the stride of dimension -2 is the row length
  int64_t row_alignment = 0;         // bytes every row (last-dimension vector) starts on; 0 for none
  bool no_internal_overlap = false;  // no two elements share memory (see layout_fault)
  bool grown_view = false;           // written through a view one position longer: strides count when empty
};

// What `tensor` breaks of `layout`, as the end of a message ("must have a contiguous last dimension",
// "must be in row-major order", "must keep its last dimension innermost", "must be contiguous", "must have its
// rows back to back", "must have rows aligned to 16 bytes", "must not overlap itself"), or nullptr. The
// overlap test is ATen's internal-overlap test; where that cannot tell (a strided view), a search for two
// index tuples of one offset, like shared_memory's.
const char* layout_fault(const at::Tensor& tensor, const tensor_layout& layout);

// Raises c10::Error "<label> <fault>" when the tensor breaks the layout.
void check_layout(const labelled_tensor& checked, const tensor_layout& layout);

// The tensor itself when it keeps the layout, else its contiguous copy (which keeps every requirement).
at::Tensor with_layout(const at::Tensor& tensor, const tensor_layout& layout);

// The tensor itself when its data starts on a multiple of `bytes`, else its contiguous copy in new storage
// (the allocator starts every block on a wider boundary): for data a kernel moves in aligned words or vectors,
// such as a contiguous view at an odd offset into a larger buffer.
at::Tensor with_aligned_data(const at::Tensor& tensor, int64_t bytes);

// TORCH_CHECK whose message is the checked condition as written: CHECK_AS_WRITTEN(head_dim % 2 == 0) raises
// c10::Error "head_dim % 2 == 0".
#define CHECK_AS_WRITTEN(condition) TORCH_CHECK(condition, #condition)

// A profiling record of function scope, opened as PyTorch's record-function macro opens one; the recorded
// input is handed over only when the record asks for inputs. The record closes when this object dies.
class OperatorRecord {
 public:
  OperatorRecord(const char* name, const at::Tensor& recorded_input);

 private:
  c10::IValue input_;  // declared first: it must outlive the record, whose end may read it
  at::RecordFunction record_;
};
