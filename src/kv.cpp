// The fp8 key/value cache: quantize_key_value and dequantize_key_value between float or half head vectors
// and the one-byte cache code, and the fp8 attention matmuls of one query row against such caches,
// query_key_fp8_matmul (raw scores) and attn_value_fp8_matmul (weights times decoded values). The matmuls
// compute in fp16 for float32 tensors too: float inputs are rounded to fp16, fp16 results widened.

#include <algorithm>
#include <cstdint>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/attention/attention.h"
#include "includes/frame/entries.h"
#include "includes/formats/fp8_cache_code.h"

namespace {

namespace esimd = sycl::ext::common::esimd;
using attention::aligned;
using attention::tensor_rows;

using key_role = std::integral_constant<int, fp8_cache_code::key_offset>;
using value_role = std::integral_constant<int, fp8_cache_code::value_offset>;

// ---- cache operators --------------------------------------------------------------------------------

// The four tensors of a cache operator, each addressed as head vectors (b, h, s) through its strides.
struct cache_arguments {
  tensor_rows key;
  tensor_rows value;
  tensor_rows key_output;
  tensor_rows value_output;
  uint64_t bsz;
  uint64_t num_heads;
  uint64_t seq_len;
};

using cache_launcher = void (*)(const cache_arguments& args, const c10::Device& device);

// One work-item per head position (b, h, s): it converts the key head vector of In elements into Out
// elements, then the value head vector, each as one block of HD elements; convert(role, row) applies the
// role's code.
template <typename In, typename Out, int HD, class Convert>
void convert_head_vectors(const cache_arguments& args, const c10::Device& device, const char* record_name,
                          Convert convert) {
  const sycl::nd_range<3> range({args.bsz, args.num_heads, args.seq_len}, {1, 1, 1});
  attention::submit(range, device, record_name, [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint64_t s = item.get_global_id(2);
    const esimd::simd<In, HD> keys = esimd::block_load<In, HD>(args.key.row<const In>(b, h, s), aligned);
    esimd::block_store<Out, HD>(args.key_output.row<Out>(b, h, s), convert(key_role{}, keys), aligned);
    const esimd::simd<In, HD> values = esimd::block_load<In, HD>(args.value.row<const In>(b, h, s), aligned);
    esimd::block_store<Out, HD>(args.value_output.row<Out>(b, h, s), convert(value_role{}, values), aligned);
  });
}

// quantize_key_value_kernel<T, HD>: T head vectors into cache codes.
template <typename T, int HD>
void quantize_key_value_kernel(const cache_arguments& args, const c10::Device& device) {
  convert_head_vectors<T, uint8_t, HD>(args, device, "quantize kv cache",
                                       [](auto role, const esimd::simd<T, HD>& row) {
                                         return fp8_cache_code::encode<decltype(role)::value>(row);
                                       });
}

// dequantize_key_value_kernel<T, HD>: cache codes into their fp16 values, widened exactly for float.
template <typename T, int HD>
void dequantize_key_value_kernel(const cache_arguments& args, const c10::Device& device) {
  convert_head_vectors<uint8_t, T, HD>(
      args, device, "dequantize kv cache", [](auto role, const esimd::simd<uint8_t, HD>& codes) {
        return esimd::simd<T, HD>(fp8_cache_code::decode<decltype(role)::value>(codes));
      });
}

// The launcher tables: every head size of FOR_EACH_HEAD_DIM with every element type of
// FOR_EACH_ELEMENT_TYPE (of the inputs when quantising, of the outputs when dequantising).
struct quantize_launchers {
  template <typename T, int HD>
  static constexpr cache_launcher instance = &quantize_key_value_kernel<T, HD>;
};

struct dequantize_launchers {
  template <typename T, int HD>
  static constexpr cache_launcher instance = &dequantize_key_value_kernel<T, HD>;
};

// The size conditions of both cache operators: value, key_output and value_output have the key's sizes.
void check_cache_sizes(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_output,
                       const at::Tensor& value_output) {
  const int64_t bsz = key.size(0);
  const int64_t num_heads = key.size(1);
  const int64_t seq_len = key.size(2);
  const int64_t head_dim = key.size(3);
  TORCH_CHECK(value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz,
              "value.size(0) == bsz && key_output.size(0) == bsz && value_output.size(0) == bsz");
  TORCH_CHECK(value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads,
              "value.size(1) == num_heads && key_output.size(1) == num_heads && value_output.size(1) == num_heads");
  TORCH_CHECK(value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len,
              "value.size(2) == seq_len && key_output.size(2) == seq_len && value_output.size(2) == seq_len");
  TORCH_CHECK(value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim,
              "value.size(3) == head_dim && key_output.size(3) == head_dim && value_output.size(3) == head_dim");
}

// The steps both cache operators end with: the tensors must be on the key's XPU device with at most four
// dimensions; outputs that their head vectors cannot be written into as blocks, or that share memory with
// each other or with an input (the work-items of other positions would overwrite what one still reads), are
// refused before anything is written; inputs that break the layout are replaced by their contiguous copies;
// then one launch.
void launch_cache_operator(cache_launcher launcher, const at::Tensor& key, const at::Tensor& value,
                           const at::Tensor& key_output, const at::Tensor& value_output) {
  attention::check_operands({key, "key"},
                            {{value, "value"}, {key_output, "key_output"}, {value_output, "value_output"}});
  check_layout({key_output, "key_output"}, attention::written_vectors);
  check_layout({value_output, "value_output"}, attention::written_vectors);
  check_disjoint({key_output, "key_output"}, {value_output, "value_output"});
  for (const labelled_tensor output : {labelled_tensor{key_output, "key_output"},
                                       labelled_tensor{value_output, "value_output"}}) {
    check_disjoint(output, {key, "key"});
    check_disjoint(output, {value, "value"});
  }
  const at::Tensor key_input = with_layout(key, attention::row_vectors);
  const at::Tensor value_input = with_layout(value, attention::row_vectors);
  launcher({attention::rows_of(key_input), attention::rows_of(value_input), attention::rows_of(key_output),
            attention::rows_of(value_output), static_cast<uint64_t>(key.size(0)), static_cast<uint64_t>(key.size(1)),
            static_cast<uint64_t>(key.size(2))},
           key.device());
}

// ---- fp8 attention matmuls ------------------------------------------------------------------------------

// One query row (or weight row) per (batch, head) against a cache slab per (batch, key/value head).
struct fp8_matmul_arguments {
  tensor_rows input;
  tensor_rows cache;
  tensor_rows output;
  uint64_t bsz;
  uint64_t num_heads;
  uint64_t num_kv_heads;
  uint64_t kv_len;
};

using fp8_matmul_launcher = void (*)(const fp8_matmul_arguments& args, const c10::Device& device);

// query_key_fp8_matmul_kernel<T, 16, HD>: work-item (b, h, g) scores the query row, rounded to fp16 once,
// against key rows 16g to 16g + 15 (fewer in the last block) of key/value head h / heads_per_kv_head: fp16
// products summed by halving in fp16, stored as fp16 or widened to float.
template <typename T, int BLOCK, int HD>
void query_key_fp8_matmul_kernel(const fp8_matmul_arguments& args, const c10::Device& device) {
  const uint64_t heads_per_kv_head = args.num_heads / args.num_kv_heads;
  const uint64_t kv_len = args.kv_len;
  const uint64_t key_blocks = (kv_len + BLOCK - 1) / BLOCK;
  const sycl::nd_range<3> range({args.bsz, args.num_heads, key_blocks}, {1, 1, 1});
  attention::submit(range, device, "query key fp8 matmul", [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint64_t g = item.get_global_id(2);
    const uint8_t* keys = args.cache.row<const uint8_t>(b, h / heads_per_kv_head, 0);
    T* scores = args.output.row<T>(b, h, 0);
    const esimd::simd<sycl::half, HD> query(esimd::block_load<T, HD>(args.input.row<const T>(b, h, 0), aligned));
    const uint64_t end = std::min<uint64_t>(BLOCK * g + BLOCK, kv_len);
    for (uint64_t j = std::min<uint64_t>(BLOCK * g, kv_len); j < end; ++j) {
      const esimd::simd<sycl::half, HD> key =
          fp8_cache_code::decode<fp8_cache_code::key_offset>(esimd::block_load<uint8_t, HD>(keys + j * HD, aligned));
      scores[j] = static_cast<T>(attention::dot<HD>(query, key));
    }
  });
}

// attn_value_fp8_matmul_kernel<T, 32, HD>: one work-group of 32 per (b, h). Work-item t adds weight j
// (rounded to fp16) times decoded value row j of its range of the positions into HD fp16 sums; the 32
// partial rows meet in local memory (transposed, one 64-byte line per element) and work-item t sums elements
// t · HD/32 onwards by halving in fp16. Neither scaled nor normalised.
template <typename T, int WG, int HD>
void attn_value_fp8_matmul_kernel(const fp8_matmul_arguments& args, const c10::Device& device) {
  static_assert(WG == 32, "one work-group of 32 work-items per (batch, head)");
  constexpr int elements_per_item = HD / 32;
  const uint64_t heads_per_kv_head = args.num_heads / args.num_kv_heads;
  const uint64_t keys_per_item = args.kv_len >> 5;
  const uint64_t extra_keys = args.kv_len & 31;
  const sycl::nd_range<3> range({args.bsz, args.num_heads, 32}, {1, 1, 32});
  attention::submit(range, device, "attn value fp8 matmul", [=](sycl::nd_item<3> item) SYCL_ESIMD_KERNEL {
    esimd::slm_init<HD * attention::partial_line_bytes<sycl::half>>();
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint32_t t = static_cast<uint32_t>(item.get_local_id(2));
    const T* weights = args.input.row<const T>(b, h, 0);
    const uint8_t* values = args.cache.row<const uint8_t>(b, h / heads_per_kv_head, 0);

    esimd::simd<sycl::half, HD> sums = 0;
    const attention::key_range keys = attention::keys_of(t, keys_per_item, extra_keys);
    for (uint64_t j = keys.first; j < keys.end; ++j) {
      const sycl::half w(weights[j]);
      sums += w * fp8_cache_code::decode<fp8_cache_code::value_offset>(
                      esimd::block_load<uint8_t, HD>(values + j * HD, aligned));
    }

    attention::publish_partials<sycl::half, HD>(sums, t);
    esimd::barrier();

    T* out = args.output.row<T>(b, h, 0);
    for (uint32_t e = elements_per_item * t; e < elements_per_item * (t + 1); ++e) {
      out[e] = static_cast<T>(attention::sum_of_line<sycl::half>(e * attention::partial_line_bytes<sycl::half>));
    }
  });
}

struct query_key_launchers {
  template <typename T, int HD>
  static constexpr fp8_matmul_launcher instance = &query_key_fp8_matmul_kernel<T, 16, HD>;
};

struct attn_value_launchers {
  template <typename T, int HD>
  static constexpr fp8_matmul_launcher instance = &attn_value_fp8_matmul_kernel<T, 32, HD>;
};

// The grouping and single-row conditions of both matmuls; a cache without heads fails the first before any
// remainder is taken.
void check_grouping(int64_t num_heads, int64_t num_kv_heads, int64_t input_size) {
  TORCH_CHECK(num_kv_heads != 0 && num_heads % num_kv_heads == 0, "num_heads % num_kv_heads == 0");
  TORCH_CHECK(input_size == 1, "input_size == 1");
}

// The steps both matmuls end with: the tensors on the input's XPU device with at most four dimensions,
// inputs that break the layout replaced by their contiguous copies, one launch.
at::Tensor launch_fp8_matmul(fp8_matmul_launcher launcher, const labelled_tensor& input,
                             const tensor_layout& input_layout, const labelled_tensor& cache, const at::Tensor& output,
                             int64_t num_kv_heads, int64_t kv_len) {
  attention::check_operands(input, {cache});
  const at::Tensor input_rows = with_layout(input.tensor, input_layout);
  const at::Tensor cache_rows = with_layout(cache.tensor, attention::slab_rows);
  launcher({attention::rows_of(input_rows), attention::rows_of(cache_rows), attention::rows_of(output),
            static_cast<uint64_t>(output.size(0)), static_cast<uint64_t>(output.size(1)),
            static_cast<uint64_t>(num_kv_heads), static_cast<uint64_t>(kv_len)},
           input.tensor.device());
  return output;
}

at::TensorOptions options_of(const at::Tensor& tensor) {
  return at::TensorOptions().device(tensor.device()).dtype(tensor.scalar_type());
}

}  // namespace

void quantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output) {
  TORCH_CHECK(key.scalar_type() == value.scalar_type(), "key.scalar_type() == value.scalar_type()");
  check_cache_sizes(key, value, key_output, value_output);
  const cache_launcher launcher = attention::choose_launcher<quantize_launchers>(key.size(3), key.scalar_type());
  check_byte_elements({value_output, key_output});
  launch_cache_operator(launcher, key, value, key_output, value_output);
}

void dequantize_key_value(at::Tensor key, at::Tensor value, at::Tensor key_output, at::Tensor value_output) {
  TORCH_CHECK(key_output.scalar_type() == value_output.scalar_type(),
              "key_output.scalar_type() == value_output.scalar_type()");
  check_cache_sizes(key, value, key_output, value_output);
  const cache_launcher launcher =
      attention::choose_launcher<dequantize_launchers>(key.size(3), key_output.scalar_type());
  check_byte_elements({value, key});
  launch_cache_operator(launcher, key, value, key_output, value_output);
}

at::Tensor query_key_fp8_matmul(const at::Tensor& query, const at::Tensor& key) {
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t input_size = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  const int64_t kv_len = key.size(2);
  TORCH_CHECK(query.size(0) == key.size(0), "query.size(0) == key.size(0)");
  TORCH_CHECK(query.size(3) == key.size(3), "query.size(3) == key.size(3)");
  check_grouping(num_heads, num_kv_heads, input_size);
  at::Tensor output = at::empty({bsz, num_heads, 1, kv_len}, options_of(query));
  const fp8_matmul_launcher launcher = attention::choose_launcher<query_key_launchers>(head_dim, query.scalar_type());
  check_byte_elements({key});
  return launch_fp8_matmul(launcher, {query, "query"}, attention::row_vectors, {key, "key"}, output, num_kv_heads,
                           kv_len);
}

at::Tensor attn_value_fp8_matmul(const at::Tensor& attn, const at::Tensor& value) {
  const int64_t bsz = attn.size(0);
  const int64_t num_heads = attn.size(1);
  const int64_t input_size = attn.size(2);
  const int64_t kv_len = attn.size(3);
  const int64_t num_kv_heads = value.size(1);
  const int64_t head_dim = value.size(3);
  TORCH_CHECK(attn.size(0) == value.size(0), "attn.size(0) == value.size(0)");
  TORCH_CHECK(attn.size(3) == value.size(2), "attn.size(3) == value.size(2)");
  check_grouping(num_heads, num_kv_heads, input_size);
  at::Tensor output = at::empty({bsz, num_heads, 1, head_dim}, options_of(attn));
  const fp8_matmul_launcher launcher = attention::choose_launcher<attn_value_launchers>(head_dim, attn.scalar_type());
  check_byte_elements({value});
  return launch_fp8_matmul(launcher, {attn, "attn"}, attention::element_rows, {value, "value"}, output, num_kv_heads,
                           kv_len);
}
