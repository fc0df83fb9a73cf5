#pragma once

// The pieces each operator's argument-line function is made of (frame/argument_lines/). A line says which
// argument (for a relation, each argument in it), what it must be and what it got: "<names> must <requirement>,
// got <values>". Each former gives its line when the arguments break what it tests, else "". Formers are total:
// they run while a refusal is being handled, on whatever the caller passed, so they read a size only where the
// tensor has that dimension and leave a relation to the rank formers when it does not.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/StringUtil.h>

#include "includes/frame/argument_lines.h"
#include "includes/frame/tensor_checks.h"

namespace lines {

// ---- what an argument must be ----------------------------------------------------------------------------

inline constexpr const char* four_dimensional = "a four-dimensional tensor";
inline constexpr const char* floating_types = "a float64, float32, float16 or bfloat16 tensor";
inline constexpr const char* float32_or_float16 = "a float32 or float16 tensor";
inline constexpr const char* fp8_cache_codes = "a uint8 tensor of fp8 cache codes";
inline constexpr const char* packed_weight_requirement = "a contiguous one-dimensional uint8 tensor";

// The element types an operator takes for an argument.
enum class element_types { floating, float32_or_float16, float32_float16_or_bfloat16, float32, int64, int32, uint8 };
bool takes(element_types types, at::ScalarType type);

// ---- one argument ----------------------------------------------------------------------------------------

// Its number of dimensions outside [fewest, most].
std::string rank(const labelled_tensor& argument, int64_t fewest, int64_t most, const std::string& requirement);

// Its element type not among `types`.
std::string typed(const labelled_tensor& argument, element_types types, const std::string& requirement);

// Its element type not that of `other` ("a tensor of query's element type (Float)").
std::string same_type(const labelled_tensor& argument, const labelled_tensor& other);

// `argument` the one apart: the others share an element type of `types` that is not its own, "hidden must be a
// tensor of shifted's and mix's element type (Half), got ..."; "" otherwise.
std::string type_apart(const labelled_tensor& argument, std::initializer_list<labelled_tensor> others,
                       element_types types);

// Not uint8 cache codes.
std::string codes(const labelled_tensor& cache);

// Two arguments in each other's places, where the caller has found each to be what the other's place takes:
// "query must be a float32 or float16 tensor and key a uint8 tensor of fp8 cache codes, got <query> and <key>: the
// two are in each other's places, swap them".
std::string swapped(const labelled_tensor& first, const std::string& first_requirement, const labelled_tensor& second,
                    const std::string& second_requirement);

// The first of the tensors off the XPU device or not contiguous, in the order CHECK_XPU_CONTIGUOUS checks them, as
// placement_line gives its refusal's line: for the texts that name an argument otherwise than its parameter
// (forward_new's "weights"), which the module's fallback cannot find.
std::string xpu_and_contiguous(std::initializer_list<labelled_tensor> tensors);

// Not contiguous: "state must be contiguous, got a 4-D Float non-contiguous tensor of shape [...] and strides [...]
// on xpu:0", as placement_line says it.
std::string contiguous(const labelled_tensor& argument);

// Not a contiguous one-dimensional uint8 tensor.
std::string packed(const labelled_tensor& weight);

// Size `dim` not a multiple of `multiple` (a tensor without that dimension is left to rank).
std::string size_multiple(const labelled_tensor& argument, int64_t dim, int64_t multiple,
                          const std::string& requirement);

// An integer argument not a multiple of `multiple`: "state_size must be a multiple of 64, got 96".
std::string integer_multiple(const char* label, int64_t value, int64_t multiple);

// An integer argument not among `taken`: "qtype must be one of 2 (q4_0), 16 (fp4) and 29 (fp6), got 5", each
// code with its format's name where `qtype_names` is set.
std::string one_of(const char* label, int64_t value, const std::vector<int64_t>& taken, bool qtype_names = false);

// Whether `code` is among `codes`.
bool among(const std::vector<int64_t>& codes, int64_t code);

// A head size without a kernel: "query must have a head size (size(3)) of 64, 96 or 128, got 80"; "" for one of
// `sizes`.
std::string head_size_among(const char* label, int64_t head_dim, const std::vector<int64_t>& sizes);

// The in-features a format's kernels step through: whole 64-element blocks, whole 256-element super-blocks.
int64_t columns_multiple(int qtype);

// ---- relations -------------------------------------------------------------------------------------------

// The tensors' sizes in `dims` (one dimension per tensor, in their order) not all equal: "query, key and value
// must have one head size (size(3)), got 64, 128 and 64"; where the dimensions differ, each is named: "attn and
// value must have one number of keys (attn.size(3) and value.size(2)), got 4 and 5".
std::string one_size(std::initializer_list<labelled_tensor> tensors, std::initializer_list<int64_t> dims,
                     const char* meaning);
// The same dimension of every tensor.
std::string one_size(std::initializer_list<labelled_tensor> tensors, int64_t dim, const char* meaning);

// ---- what a call allocates (allocations_of) ---------------------------------------------------------------

using allocations_of::made;

// The bytes of `extents` elements of `element_bytes` each: UINT64_MAX where they overflow, 0 for a negative extent.
uint64_t bytes_of(std::initializer_list<int64_t> extents, uint64_t element_bytes);

// An extent by the argument it comes from: "input.size(1) (4096)".
std::string extent(const char* source, int64_t value);

// `extents` elements of `type`, the size read "<extents_text> <Type> values": "weight's 16384 rows by input.size(1)
// (4096) Float values".
allocation values_of(const std::string& what, const std::string& extents_text, std::initializer_list<int64_t> extents,
                     at::ScalarType type);

// An extent and the argument it comes from.
struct named_extent {
  const char* source;
  int64_t value;
};

// `extents` elements of `type`, each extent named by its argument: "batch (64) by output_size (131072) Float values".
allocation values_of(const std::string& what, std::initializer_list<named_extent> extents, at::ScalarType type);

// A tensor of `shaped`'s sizes in `type`: "query's shape [1, 32, 1024, 128] of Half values", or for one dimension
// "weight's 37748736 Byte values".
allocation shaped_like(const std::string& what, const labelled_tensor& shaped, at::ScalarType type);

// The contiguous copy of `copied` that a kernel reads where `copied` breaks `layout` (with_layout): "contiguous copy
// of key, key's shape [...] of Half values"; nothing where it keeps the layout.
void add_layout_copy(made& allocations, const labelled_tensor& copied, const tensor_layout& layout);

// The copy of `copied` in new memory where its data does not start on a multiple of `bytes` (with_aligned_data):
// "aligned copy of weight, weight's 37748736 Byte values"; nothing where it does.
void add_aligned_copy(made& allocations, const labelled_tensor& copied, int64_t bytes);

// The q8_1 records a row of `k` activations of `label` is quantised to, 36 bytes a record of 32: "q8_1 records of
// input, input.size(1) (4096) / 32 records of 36 bytes".
allocation q8_1_records(const char* label, const char* k_label, int64_t k);

// ---- wording ---------------------------------------------------------------------------------------------

// "a", "a and b", "a, b and c"; with the conjunction "or", "a, b or c".
std::string listing(const std::vector<std::string>& items, const char* conjunction = "and");

// The name of a code's format, "fp8_e5m2"; nullptr where no format has the code.
const char* format_name(int64_t code);

// The numbers listed: "64, 96 or 128" with the conjunction "or".
std::string listing_numbers(const std::vector<int64_t>& values, const char* conjunction = "and");

// A code with its format's name, "19 (fp8_e5m2)"; the code alone where no format has it.
std::string qtype_named(int64_t code);

// Size `dim` of the tensor, or `fallback` when it has no such dimension.
int64_t size_or(const at::Tensor& tensor, int64_t dim, int64_t fallback = -1);

// The first line that is not empty, or "".
std::string first_of(std::initializer_list<std::string> lines);

}  // namespace lines
