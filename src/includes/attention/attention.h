#pragma once

// What the attention, key/value cache and fp8 matmul operators share. On the host: the sizes and shape
// checks of attention tensors, the layouts their kernels read (inputs that break one are replaced by their
// contiguous copies), the choice of a launcher by head size and element type, and the launch. In the
// kernels: the split of the keys over a work-group, dot products summed by halving, and the exchange of
// partial rows through local memory.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include "includes/dequantize/whole_weight.h"
#include "includes/elements/float_elements.h"
#include "includes/elements/lane_sums.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace attention {

namespace esimd = sycl::ext::common::esimd;

// ---- sizes and checks -----------------------------------------------------------------------------------

// The six sizes of query [bsz, num_heads, input_size, head_dim] and key/value
// [bsz, num_kv_heads, context_length, head_dim], under the names the check texts use.
struct sizes {
  int64_t bsz;
  int64_t num_heads;
  int64_t input_size;
  int64_t head_dim;
  int64_t num_kv_heads;
  int64_t context_length;
};

inline sizes sizes_of(const at::Tensor& query, const at::Tensor& key) {
  return {query.size(0), query.size(1), query.size(2), query.size(3), key.size(1), key.size(2)};
}

// The four shape conditions of every attention operator, in order (a key without heads fails the third
// before any remainder is taken); with `same_element_types` also the fifth, that key and value have the
// query's element type (the fp8 operators take uint8 caches instead).
inline void check_shapes(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                         bool same_element_types) {
  TORCH_CHECK(query.size(0) == key.size(0) && key.size(0) == value.size(0),
              "query.size(0) == key.size(0) && key.size(0) == value.size(0)");
  TORCH_CHECK(query.size(3) == key.size(3) && key.size(3) == value.size(3),
              "query.size(3) == key.size(3) && key.size(3) == value.size(3)");
  TORCH_CHECK(key.size(1) != 0 && query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1),
              "query.size(1) % key.size(1) == 0 && key.size(1) == value.size(1)");
  TORCH_CHECK(key.size(2) == value.size(2), "key.size(2) == value.size(2)");
  if (same_element_types) {
    TORCH_CHECK(query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type(),
                "query.scalar_type() == key.scalar_type() && query.scalar_type() == value.scalar_type()");
  }
}

// The output of an attention operator: the query's sizes, device and element type, contiguous.
inline at::Tensor empty_output(const sizes& shape, const at::Tensor& query) {
  return at::empty({shape.bsz, shape.num_heads, shape.input_size, shape.head_dim},
                   at::TensorOptions().device(query.device()).dtype(query.scalar_type()));
}

// The four mask conditions, then a one-head mask expanded over the heads (a view whose head stride is 0).
inline at::Tensor checked_mask(const at::Tensor& mask, const sizes& shape) {
  TORCH_CHECK(mask.size(0) == shape.bsz, "mask->size(0) == bsz");
  TORCH_CHECK(mask.size(1) == shape.num_heads || mask.size(1) == 1, "mask->size(1) == num_heads || mask->size(1) == 1");
  TORCH_CHECK(mask.size(2) == shape.input_size, "mask->size(2) == input_size");
  TORCH_CHECK(mask.size(3) == shape.context_length, "mask->size(3) == context_length");
  return mask.size(1) == 1 ? mask.expand({-1, shape.num_heads, -1, -1}) : mask;
}

// The first tensor must be an XPU tensor, the others on its device (undefined ones are skipped), and none
// may have more than the four dimensions the entries read ("<label> must be a four-dimensional tensor, got
// 5 dimensions").
inline void check_operands(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  check_xpu_tensor(first);
  for (const labelled_tensor& other : others) {
    if (other.tensor.defined()) check_same_device(first, {other});
  }
  const auto check_dimensions = [](const labelled_tensor& checked) {
    TORCH_CHECK(!checked.tensor.defined() || checked.tensor.dim() <= 4, checked.label,
                " must be a four-dimensional tensor, got ", checked.tensor.dim(), " dimensions");
  };
  check_dimensions(first);
  for (const labelled_tensor& other : others) check_dimensions(other);
}

// ---- layouts --------------------------------------------------------------------------------------------

// Query rows and cache head vectors: read as whole vectors from 16-byte boundaries.
inline const tensor_layout row_vectors = [] {
  tensor_layout layout;
  layout.row_alignment = 16;
  return layout;
}();
// Keys and values of the attention kernels: also row j of a (batch, head) slab at j · head_dim elements.
inline const tensor_layout slab_rows = [] {
  tensor_layout layout = row_vectors;
  layout.back_to_back_rows = true;
  return layout;
}();
// Masks and attention weights: read one element at a time along the last dimension.
inline const tensor_layout element_rows{};
// Outputs of the cache operators, written as whole head vectors; refused, never copied, when broken.
inline const tensor_layout written_vectors = [] {
  tensor_layout layout = row_vectors;
  layout.no_internal_overlap = true;
  return layout;
}();

// A four-dimensional tensor as the kernels address it: element e of row (b, h, r) lies at
// b·stride[0] + h·stride[1] + r·stride[2] + e elements of `data` (the slab kernels use row (b, h, 0)).
struct tensor_rows {
  void* data = nullptr;
  uint64_t stride[3] = {0, 0, 0};

  template <typename E>
  E* row(uint64_t b, uint64_t h, uint64_t r) const {
    return static_cast<E*>(data) + b * stride[0] + h * stride[1] + r * stride[2];
  }
};

inline tensor_rows rows_of(const at::Tensor& tensor) {
  if (!tensor.defined()) return {};
  return {tensor.data_ptr(),
          {static_cast<uint64_t>(tensor.stride(0)), static_cast<uint64_t>(tensor.stride(1)),
           static_cast<uint64_t>(tensor.stride(2))}};
}

// What every attention launcher takes: the four tensors (the mask's data null when there is none) and the
// sizes that shape its launch.
struct arguments {
  tensor_rows query;
  tensor_rows key;
  tensor_rows value;
  tensor_rows mask;
  tensor_rows output;
  uint64_t bsz;
  uint64_t num_heads;
  uint64_t num_kv_heads;
  uint64_t input_size;
  uint64_t context_length;
};

using launcher = void (*)(const arguments& args, const c10::Device& device);

// The tensors an attention launch reads: each the caller's, or its contiguous copy when it breaks the
// layout the kernels read. They must live until the kernel has been submitted.
struct operands {
  at::Tensor query;
  at::Tensor key;
  at::Tensor value;
  at::Tensor mask;  // undefined without a mask
};

inline operands conforming_operands(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                                    const at::Tensor& mask) {
  return {with_layout(query, row_vectors), with_layout(key, slab_rows), with_layout(value, slab_rows),
          mask.defined() ? with_layout(mask, element_rows) : mask};
}

inline arguments arguments_of(const operands& inputs, const at::Tensor& output, const sizes& shape) {
  return {rows_of(inputs.query),
          rows_of(inputs.key),
          rows_of(inputs.value),
          rows_of(inputs.mask),
          rows_of(output),
          static_cast<uint64_t>(shape.bsz),
          static_cast<uint64_t>(shape.num_heads),
          static_cast<uint64_t>(shape.num_kv_heads),
          static_cast<uint64_t>(shape.input_size),
          static_cast<uint64_t>(shape.context_length)};
}

// ---- launcher choice ------------------------------------------------------------------------------------

// The head sizes every kernel family is built for, in the order the entries test them, and the element
// types of queries, outputs, masks and cache values with the kernel type each selects.
#define FOR_EACH_HEAD_DIM(INSTANCE) INSTANCE(64) INSTANCE(96) INSTANCE(128)
#define FOR_EACH_ELEMENT_TYPE(INSTANCE) INSTANCE(at::kFloat, float) INSTANCE(at::kHalf, sycl::half)

template <typename T>
struct type_tag {
  using type = T;
};

[[noreturn]] inline void unsupported_head_dim() {
  throw std::runtime_error("unsupported head_dim, only 128, 96 and 64 are supported");
}

[[noreturn]] inline void unsupported_dtype() {
  throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
}

// choose(std::integral_constant<int, HD>) for the head size, or the head-size error.
template <class Choose>
auto choose_head_dim(int64_t head_dim, const Choose& choose) {
#define ATTENTION_HEAD_DIM_CASE(HD) \
  if (head_dim == HD) return choose(std::integral_constant<int, HD>{});
  FOR_EACH_HEAD_DIM(ATTENTION_HEAD_DIM_CASE)
#undef ATTENTION_HEAD_DIM_CASE
  unsupported_head_dim();
}

// choose(type_tag<T>) for the element type, or the element-type error.
template <class Choose>
auto choose_element_type(at::ScalarType type, const Choose& choose) {
#define ATTENTION_ELEMENT_TYPE_CASE(SCALAR_TYPE, T) \
  if (type == SCALAR_TYPE) return choose(type_tag<T>{});
  FOR_EACH_ELEMENT_TYPE(ATTENTION_ELEMENT_TYPE_CASE)
#undef ATTENTION_ELEMENT_TYPE_CASE
  unsupported_dtype();
}

// Family::instance<T, HD>: the launcher of a family for the head size, then the element type.
template <class Family>
auto choose_launcher(int64_t head_dim, at::ScalarType type) {
  return choose_head_dim(head_dim, [&](auto hd) {
    return choose_element_type(type, [&](auto t) {
      return Family::template instance<typename decltype(t)::type, decltype(hd)::value>;
    });
  });
}

// Family::masked<Tq, Tmask, HD>: by head size, then the mask's element type, then the query's.
template <class Family>
auto choose_masked_launcher(int64_t head_dim, at::ScalarType query_type, at::ScalarType mask_type) {
  return choose_head_dim(head_dim, [&](auto hd) {
    return choose_element_type(mask_type, [&](auto m) {
      return choose_element_type(query_type, [&](auto q) {
        return Family::template masked<typename decltype(q)::type, typename decltype(m)::type, decltype(hd)::value>;
      });
    });
  });
}

// ---- launch ---------------------------------------------------------------------------------------------

// Every block access of these kernels is declared 16-byte aligned, as the whole-weight kernels' are.
using whole_weight::aligned;

// Submits `kernel` as an explicit-SIMD kernel over `range` through submit_kernel under `record_name`; an
// empty range submits nothing.
template <class Kernel>
void submit(const sycl::nd_range<3>& range, const c10::Device& device, const char* record_name,
            const Kernel& kernel) {
  if (range.get_global_range().size() == 0) return;
  submit_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range, sycl::ext::common::experimental::properties{esimd::esimd_kernel}, kernel);
      },
      device, record_name);
}

// The float whose bit pattern is `bits`.
inline float float_of_bits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The float nearest 1/sqrt(HD): a constant of every attention instance.
template <int HD>
inline float scale() {
  static_assert(HD == 64 || HD == 96 || HD == 128, "a supported head size");
  return float_of_bits(HD == 128 ? 0x3db504f3u : HD == 96 ? 0x3dd105ecu : 0x3e000000u);
}

// log2 e rounded to float: the weight of a score x is 2^(x · log2 e).
inline float log2e() { return float_of_bits(0x3fb8aa3bu); }

// ---- in the kernels -------------------------------------------------------------------------------------

// The keys of work-item t of a group of 32: `count` keys from `first`; the first `extra` work-items take
// `per_item` + 1 keys, the others `per_item`, so the 32 ranges cover the keys once, in order.
struct key_range {
  uint64_t first;
  uint64_t end;
};

inline key_range keys_of(uint64_t t, uint64_t per_item, uint64_t extra) {
  const uint64_t first = t * per_item + (t < extra ? t : extra);
  return {first, first + per_item + (t < extra ? 1 : 0)};
}

// Dot product of two rows of HD elements of E: products in E, summed by halving in E; 96 products are
// first folded into 32 as (p[k] + p[k + 32]) + p[k + 64].
template <int HD, typename E>
inline E dot(const esimd::simd<E, HD>& a, const esimd::simd<E, HD>& b) {
  const esimd::simd<E, HD> products = a * b;
  if constexpr (HD == 96) {
    const esimd::simd<E, 32> folded = (products.template select<32, 1>(0) + products.template select<32, 1>(32)) +
                                      products.template select<32, 1>(64);
    return halving_sum<E, 32>(folded);
  } else {
    return halving_sum<E, HD>(products);
  }
}

// Local memory holding the partial rows of the 32 work-items of a group transposed: element e of work-item
// t at byte e · 32 · sizeof(E) + t · sizeof(E), so the 32 partials of one element are one block.
template <typename E>
inline constexpr uint32_t partial_line_bytes = 32 * sizeof(E);

// Writes work-item t's partial row in scatters of 32 lanes, lowest elements first.
template <typename E, int N>
inline void publish_partials(const esimd::simd<E, N>& partial, uint32_t t) {
  static_assert(N % 32 == 0, "partial rows are whole scatters of 32 lanes");
  const esimd::simd<uint32_t, 32> lines(t * sizeof(E), partial_line_bytes<E>);
  for (int p = 0; p < N / 32; ++p) {
    const esimd::simd<uint32_t, 32> offsets = lines + uint32_t(32 * p * partial_line_bytes<E>);
    esimd::slm_scatter<E, 32>(offsets, partial.template select<32, 1>(32 * p));
  }
}

// The halving sum of the 32 partials in the line at `byte_offset`, in work-item order.
template <typename E>
inline E sum_of_line(uint32_t byte_offset) {
  return halving_sum<E, 32>(esimd::slm_block_load<E, 32>(byte_offset));
}


// ---- in the work-group forms ----------------------------------------------------------------------------

namespace host_form {

namespace host = sycl::ext::host;

// Values of element type E side by side, W = the widest float register's lanes, each operation rounded as E.
template <typename E>
using element_lanes = host::lanes<typename row_kernels::lane_representation<E>::type>;

// The halvings of dot<HD> for two rows of HD held values of E, down to the register's W lanes: the products
// (a's lane first), the fold of 96 products into 32, then the halvings of whole vectors. fold_each finishes
// W such results at once.
template <int HD, class L>
inline __attribute__((always_inline)) L dot_lanes(const float* a, const float* b) {
  constexpr int W = L::width;
  static_assert(32 % W == 0, "whole vectors down to 32 elements");
  L p[HD / W];
  for (int v = 0; v < HD / W; ++v) p[v] = L::load_held(a + W * v) * L::load_held(b + W * v);
  int count = HD / W;
  if constexpr (HD == 96) {
    constexpr int third = 32 / W;
    for (int v = 0; v < third; ++v) p[v] = (p[v] + p[v + third]) + p[v + 2 * third];
    count = third;
  }
  for (; count > 1; count /= 2) {
    for (int v = 0; v < count / 2; ++v) p[v] = p[v] + p[v + count / 2];
  }
  return p[0];
}

}  // namespace host_form

}  // namespace attention
