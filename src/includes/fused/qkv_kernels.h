#pragma once

// The fused QKV and QK projections of one token: the kernels, one per-format function over the 64-element
// formats' kernel traits, the iq2_xxs functions, and the instance table of the per-format function. A
// work-group computes the two rows of one rotary pair of one projection (rows r and r + head_size/2), adds the
// biases, and its lane 0 stores the value pair as it is and rotates the query and key pairs: element i of a
// head turns with element i + head_size/2 by pown(theta_base, i)·position. Query rows go to a new tensor, key
// and value rows into the caches at position kv_seq_len; the caches are returned as views one position longer.
//
// Offsets and indices are 64-bit.

#include <ATen/Dispatch.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/fused/readers.h"
#include "includes/kquant/gemv.h"
#include "includes/rows/linear_kernels.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace qkv_projection {

constexpr const char* source_file = "linear_xpu_fused_qkv_kernel";

using row_kernels::arithmetic;

// ---- rotation and store ---------------------------------------------------------------------------------

// The rotary pair of work-group g: pair `index` of head `head`, whose rows are `row` and row + head_size/2.
struct rotary_pair {
  int64_t head;
  int64_t index;
  int64_t row;
};

// What a work-group's lane 0 needs to finish its pair: per projection c (0 query, 1 key, 2 value) its output
// (element j of head e at outs[c][out_offsets[c] + e·head_strides[c] + j]), its bias and its rows.
template <typename T, bool HAS_BIAS>
struct rotary_pair_store {
  using A = typename arithmetic<T>::type;

  T* outs[3];
  const T* biases[3];
  int64_t rows[3];
  int64_t out_offsets[3];
  int64_t head_strides[3];
  int64_t half_head;
  int64_t head_size;
  const int64_t* position_ids;
  float theta_base;

  rotary_pair pair_of(int64_t group) const {
    const int64_t head = group / half_head;
    const int64_t index = group - head * half_head;
    return {head, index, head * head_size + index};
  }

  // Whether the pair lies within projection c; a smaller projection leaves the later work-groups idle.
  bool holds(int c, const rotary_pair& pair) const { return pair.row + half_head < rows[c]; }

  // The pair's two sums over K: biased in T's arithmetic, then stored (value) or rotated in float and stored.
  void operator()(int c, const rotary_pair& pair, A first, A second) const {
    if constexpr (HAS_BIAS) {
      first = first + arithmetic<T>::in(biases[c][pair.row]);
      second = second + arithmetic<T>::in(biases[c][pair.row + half_head]);
    }
    T* out = outs[c] + out_offsets[c] + pair.head * head_strides[c] + pair.index;
    if (c == 2) {
      out[0] = arithmetic<T>::out(first);
      out[half_head] = arithmetic<T>::out(second);
      return;
    }
    const float angle = sycl::pown(theta_base, static_cast<int>(pair.index)) * static_cast<float>(position_ids[0]);
    const float sine = sycl::native::sin(angle);
    const float cosine = sycl::native::cos(angle);
    const float a = static_cast<float>(first);
    const float b = static_cast<float>(second);
    out[0] = static_cast<T>(a * cosine - b * sine);
    out[half_head] = static_cast<T>(b * cosine + a * sine);
  }
};

// ---- kernels ----------------------------------------------------------------------------------------------

// Work-group (g, c) sums rows r and r + head_size/2 of projection c over the row kernels' frame, WG lanes,
// summing as Summation says (partial_sums: 2·WG elements, the tree in T's arithmetic), and lane 0 finishes the
// pair. A work-group whose pair lies beyond its projection's rows does nothing.
template <class Summation, typename T, int WG, bool HAS_BIAS>
struct fused_qkv_layout {
  using summation = Summation;
  using reader = typename Summation::reader;
  using A = typename arithmetic<T>::type;
  using partial_sum = A;
  using rows_type = row_kernels::group_rows<reader, typename Summation::input, 2, 1>;
  static constexpr int dimensions = 2, work_group_size = WG, rows = 2, inputs = 1, slots = 1;

  reader readers[3];
  rotary_pair_store<T, HAS_BIAS> pairs;
  uint64_t k;
  const typename Summation::input* input;
  sycl::local_accessor<A, 1> local_sums;

  uint64_t state_size() const { return k; }
  A* partial_sums() const { return &local_sums[0]; }

  bool rows_of(const sycl::id<2>& group, rows_type& rows) const {
    const int c = static_cast<int>(group[1]);
    const rotary_pair pair = pairs.pair_of(static_cast<int64_t>(group[0]));
    if (!pairs.holds(c, pair)) return false;
    const int64_t blocks_per_row = static_cast<int64_t>(k / Summation::block_elements);
    rows.weights.readers[0] = rows.weights.readers[1] = readers[c];
    rows.weights.first_block[0] = pair.row * blocks_per_row;
    rows.weights.first_block[1] = (pair.row + pairs.half_head) * blocks_per_row;
    rows.inputs[0] = input;
    rows.input_count = 1;
    return true;
  }

  void store(const sycl::id<2>& group, const rows_type&, const A* sums) const {
    pairs(static_cast<int>(group[1]), pairs.pair_of(static_cast<int64_t>(group[0])), sums[0], sums[WG]);
  }
};

// The 64-element formats: their readers' chunk products in T's arithmetic.
template <class Reader, typename T, int WG, bool HAS_BIAS>
using fused_qkv_kernel =
    row_kernels::row_group_kernel<fused_qkv_layout<row_kernels::chunk_products<Reader, T>, T, WG, HAS_BIAS>>;

// iq2_xxs over the input's q8_1 records, work-groups of 32: query and key rows of iq2_xxs blocks (lane l takes
// sub-block l mod 8 of blocks l/8, l/8 + 4, ...), value rows of q2_k blocks (part l mod 16 of blocks l/16,
// l/16 + 2, ...). A lane sums its float dot products in S (T's arithmetic for the QKV kernel, float for the
// QK kernel); the tree adds in T's arithmetic.
template <typename T, typename S, bool HAS_BIAS>
using iq2_xxs_qkv_kernel = row_kernels::row_group_kernel<fused_qkv_layout<
    kquant::q8_1_sums<kquant::q8_1_either_rows<kquant::iq2_xxs_part, kquant::q2_k_part>, S>, T, 32, HAS_BIAS>>;

// ---- the 64-element formats ------------------------------------------------------------------------------

// A kernel family of the 64-element formats: its format (qtype, reader and SUB_BLK_H), its name (dispatch name
// and code location) and the line of its submission.
struct q4_0_2x16_qkv : fused_format<qtypes::q4_0> {
  static constexpr int qtype = qtypes::q4_0;
  static constexpr const char* name = "qlinear_xpu_kernel_q4_0_2x16_qkv";
  static constexpr int line = 325;
};
struct fp4_2x16_qkv : fused_format<qtypes::fp4> {
  static constexpr int qtype = qtypes::fp4;
  static constexpr const char* name = "qlinear_xpu_kernel_fp4_2x16_qkv";
  static constexpr int line = 0;
};
struct fp8_e5m2_2x8_qkv : fused_format<qtypes::fp8_e5m2> {
  static constexpr int qtype = qtypes::fp8_e5m2;
  static constexpr const char* name = "qlinear_xpu_kernel_fp8_e5m2_2x8_qkv";
  static constexpr int line = 727;
};
struct fp6_qkv : fused_format<qtypes::fp6> {
  static constexpr int qtype = qtypes::fp6;
  static constexpr const char* name = "qlinear_xpu_kernel_fp6_qkv";
  static constexpr int line = 1283;
};

// ---- host side shared by every format (linear_xpu_fused_qkv_kernel.cpp) ---------------------------------

at::Tensor grown_view(const at::Tensor& cache, const char* label);
at::Tensor query_out_of(const at::Tensor& input, const at::Tensor& weight_q, int64_t n_q, int64_t head_size);
float theta_base_of(float rope_base, int64_t head_size);

// A cache whose position kv_seq_len the kernel writes for a projection of `rows` rows, through `view`, the
// cache one position longer.
struct written_cache {
  const at::Tensor& cache;
  const at::Tensor& view;
  const char* label;
  int64_t rows;
};

// The packed weight of a projection and the format the kernel reads it in.
struct projection_weight {
  const at::Tensor& weight;
  const char* label;
  int qtype;
};

void check_kernel_operands(const at::Tensor& input, const at::Tensor& weight_q,
                           std::initializer_list<projection_weight> weights,
                           std::initializer_list<written_cache> caches, const at::Tensor& position_ids,
                           const std::vector<at::Tensor>& biases, std::initializer_list<int64_t> rows,
                           int64_t state_size, int64_t head_size, int64_t kv_seq_len);
sycl::nd_range<2> pair_range(uint64_t most_rows, int projections, int sub_group_size, int work_group_size);

// The typed data of a call, taken in the order the functions specify: the value view, the key view and the
// query output, the positions, the value, key and query biases, then the value, key and query weights (a
// tensor of another element type is refused by PyTorch's typed access).
template <typename T, bool HAS_BIAS>
rotary_pair_store<T, HAS_BIAS> typed_store(const at::Tensor& query_out, const at::Tensor& key_view,
                                           const at::Tensor* value_view, const at::Tensor& position_ids,
                                           const std::vector<at::Tensor>& biases, const at::Tensor* weight_v,
                                           const at::Tensor& weight_k, const at::Tensor& weight_q,
                                           const uint8_t* (&weights)[3]) {
  rotary_pair_store<T, HAS_BIAS> store{};
  store.outs[2] = value_view ? value_view->data_ptr<T>() : nullptr;
  store.outs[1] = key_view.data_ptr<T>();
  store.outs[0] = query_out.data_ptr<T>();
  store.position_ids = position_ids.data_ptr<int64_t>();
  if constexpr (HAS_BIAS) {
    for (int c = 2; c >= 0; --c) store.biases[c] = biases[c].data_ptr<T>();
  }
  weights[2] = weight_v ? weight_v->data_ptr<uint8_t>() : nullptr;
  weights[1] = weight_k.data_ptr<uint8_t>();
  weights[0] = weight_q.data_ptr<uint8_t>();
  return store;
}

// The operands checked (check_kernel_operands), then the store's sizes: rows, where each projection writes
// (the query into its own tensor, key and value at position kv_seq_len of their caches), the rotary pairing
// and the angle base.
template <typename T, bool HAS_BIAS>
void finish_store(rotary_pair_store<T, HAS_BIAS>& store, const at::Tensor& input, const at::Tensor& weight_q,
                  std::initializer_list<projection_weight> weights, std::initializer_list<written_cache> caches,
                  const at::Tensor& position_ids, const std::vector<at::Tensor>& biases,
                  std::initializer_list<int64_t> rows, int64_t state_size, int64_t head_size, int64_t kv_seq_len,
                  float rope_base) {
  check_kernel_operands(input, weight_q, weights, caches, position_ids, biases, rows, state_size, head_size,
                        kv_seq_len);
  std::copy(rows.begin(), rows.end(), store.rows);
  store.out_offsets[0] = 0;
  store.head_strides[0] = head_size;
  int c = 1;
  for (const written_cache& written : caches) {
    store.out_offsets[c] = kv_seq_len * written.cache.stride(2);
    store.head_strides[c] = written.cache.stride(1);
    ++c;
  }
  store.half_head = head_size >> 1;
  store.head_size = head_size;
  store.theta_base = theta_base_of(rope_base, head_size);
}

// Runs body(std::integral_constant<bool, HAS_BIAS>{}) for the call's variant: with biases when it has them.
template <class Body>
void with_bias_variant(const std::vector<at::Tensor>& biases, const Body& body) {
  if (biases.empty()) {
    body(std::false_type{});
  } else {
    body(std::true_type{});
  }
}

// ---- per-format functions ---------------------------------------------------------------------------------

using qkv_signature = std::vector<at::Tensor>(const at::Tensor& input, const at::Tensor& weight_q,
                                              const at::Tensor& weight_k, const at::Tensor& weight_v,
                                              const std::vector<at::Tensor>& biases,
                                              const at::Tensor& position_ids, const at::Tensor& cache_k,
                                              const at::Tensor& cache_v, int64_t batch_size, int64_t state_size,
                                              int64_t n_q, int64_t n_k, int64_t n_v, int64_t kv_seq_len,
                                              int64_t head_size, float rope_base);
using qk_signature = std::vector<at::Tensor>(const at::Tensor& input, const at::Tensor& weight_q,
                                             const at::Tensor& weight_k, const at::Tensor& position_ids,
                                             const at::Tensor& cache_k, int64_t batch_size, int64_t state_size,
                                             int64_t n_q, int64_t n_k, int64_t kv_seq_len, int64_t head_size,
                                             float rope_base);
using qkv_function = qkv_signature*;
using qk_function = qk_signature*;

template <class Format, typename T, int SG, int WG, bool HAS_BIAS>
void launch_fused_qkv(const rotary_pair_store<T, HAS_BIAS>& store, const uint8_t* const (&weights)[3],
                      uint64_t state_size, const T* input, c10::Device device) {
  using A = typename arithmetic<T>::type;
  typename Format::reader readers[3];
  for (int c = 0; c < 3; ++c) {
    readers[c] = Format::reader_of(weights[c], static_cast<uint64_t>(store.rows[c]) * state_size / 64);
  }
  const uint64_t most_rows = static_cast<uint64_t>(std::max({store.rows[0], store.rows[1], store.rows[2]}));
  const sycl::nd_range<2> range = pair_range(most_rows, 3, SG, WG);
  launch_kernel(
      [=](sycl::handler& handler) {
        sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(2 * WG), handler);
        handler.parallel_for(range, required_sub_group_size<SG>(),
                             fused_qkv_kernel<typename Format::reader, T, WG, HAS_BIAS>{
                                 {{readers[0], readers[1], readers[2]}, store, state_size, input, partial_sums}});
      },
      device, "dpcpp_kernel", sycl::code_location(source_file, Format::name, Format::line, 23));
}

// The fused QKV function of a 64-element format, sub-group size SG and work-groups of WG.
template <class Format, int SG, int WG>
std::vector<at::Tensor> fused_qkv(const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k,
                                  const at::Tensor& weight_v, const std::vector<at::Tensor>& biases,
                                  const at::Tensor& position_ids, const at::Tensor& cache_k,
                                  const at::Tensor& cache_v, int64_t batch_size, int64_t state_size, int64_t n_q,
                                  int64_t n_k, int64_t n_v, int64_t kv_seq_len, int64_t head_size,
                                  float rope_base) {
  CHECK_AS_WRITTEN(batch_size == 1);
  const at::Tensor key_view = grown_view(cache_k, "cache_k");
  const at::Tensor value_view = grown_view(cache_v, "cache_v");
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  // The results are made before the kernel writes the caches: nothing is allocated after it.
  std::vector<at::Tensor> results{query_out, key_view, value_view};
  DISPATCH_FUSED_ELEMENT_TYPE(input, Format::name, [&] {
    with_bias_variant(biases, [&](auto has_bias) {
      constexpr bool HAS_BIAS = decltype(has_bias)::value;
      const uint8_t* weights[3];
      auto store = typed_store<scalar_t, HAS_BIAS>(query_out, key_view, &value_view, position_ids, biases, &weight_v,
                                                   weight_k, weight_q, weights);
      const scalar_t* x = input.data_ptr<scalar_t>();
      check_row_kernel(static_cast<uint64_t>(state_size), Format::sub_block_height, Format::name, source_file);
      finish_store(store, input, weight_q,
                   {{weight_q, "weight_q", Format::qtype}, {weight_k, "weight_k", Format::qtype},
                    {weight_v, "weight_v", Format::qtype}},
                   {{cache_k, key_view, "cache_k", n_k}, {cache_v, value_view, "cache_v", n_v}}, position_ids, biases, {n_q, n_k, n_v},
                   state_size, head_size, kv_seq_len, rope_base);
      launch_fused_qkv<Format, scalar_t, SG, WG, HAS_BIAS>(store, weights, static_cast<uint64_t>(state_size), x,
                                                           weight_q.device());
    });
  });
  return results;
}

// ---- iq2_xxs (qkv/iq2_xxs.cpp) -------------------------------------------------------------------------

qkv_signature qlinear_xpu_kernel_iq2_xxs_qkv;
qk_signature qlinear_xpu_kernel_iq2_xxs_qk;

// ---- instances -------------------------------------------------------------------------------------------

// The GPU-kind tables an instance serves: kind 0, and kinds 1 to 5.
enum qkv_tables : unsigned { kind_0 = 1, other_kinds = 2 };

// The instances of fused_qkv, one row each: kernel traits, <SG, WG>, the tables that hold it. Rows are grouped
// by the unit that instantiates them, src/qkv/<format>.cpp; the dispatch in linear_xpu_fused_qkv_kernel.cpp
// fills its tables from every row.
#define QKV_INSTANCES_q4_0(ROW)      \
  ROW(q4_0_2x16_qkv, 32, 64, kind_0) \
  ROW(q4_0_2x16_qkv, 16, 32, other_kinds)
#define QKV_INSTANCES_fp4(ROW)      \
  ROW(fp4_2x16_qkv, 32, 64, kind_0) \
  ROW(fp4_2x16_qkv, 16, 32, other_kinds)
#define QKV_INSTANCES_fp8_e5m2(ROW)     \
  ROW(fp8_e5m2_2x8_qkv, 32, 64, kind_0) \
  ROW(fp8_e5m2_2x8_qkv, 16, 32, other_kinds)
#define QKV_INSTANCES_fp6(ROW) ROW(fp6_qkv, 32, 64, kind_0 | other_kinds)
#define QKV_INSTANCES(ROW) \
  QKV_INSTANCES_q4_0(ROW) QKV_INSTANCES_fp4(ROW) QKV_INSTANCES_fp8_e5m2(ROW) QKV_INSTANCES_fp6(ROW)

// Every other unit takes the instances from their own unit.
#define QKV_EXTERN_INSTANCE(FORMAT, SG, WG, TABLES) extern template qkv_signature fused_qkv<FORMAT, SG, WG>;
QKV_INSTANCES(QKV_EXTERN_INSTANCE)
#undef QKV_EXTERN_INSTANCE

#define QKV_INSTANCE(FORMAT, SG, WG, TABLES) template qkv_signature fused_qkv<FORMAT, SG, WG>;

}  // namespace qkv_projection
