// The fused QKV and QK projections of one token (forward_qkv, forward_qkv_bias, forward_qk): the entries with
// their block sizes and function tables, one per-format function over the 64-element formats' kernel traits,
// the iq2_xxs functions, and the kernels. A work-group computes the two rows of one rotary pair of one
// projection (rows r and r + head_size/2), adds the biases, and its lane 0 stores the value pair as it is
// and rotates the query and key pairs: element i of a head turns with element i + head_size/2 by
// pown(theta_base, i)·position. Query rows go to a new tensor, key and value rows into the caches at
// position kv_seq_len; the caches are returned as views one position longer.
//
// Offsets and indices are 64-bit.

#include <ATen/Dispatch.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "includes/entries.h"
#include "includes/formats.h"
#include "includes/fused_readers.h"
#include "includes/gpu_kind.h"
#include "includes/kquant_kernels.h"
#include "includes/linear_kernels.h"
#include "includes/tensor_checks.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads (before the linear and MLP copies).
static int gpu_kind = init_gpu_kind();

namespace {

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
  static constexpr int dimensions = 2, work_group_size = WG, rows = 2, inputs = 1;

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

// ---- host side shared by every format ---------------------------------------------------------------------

// A cache seen one position longer in dimension 2: its strides and storage offset, its storage.
at::Tensor grown_view(const at::Tensor& cache) {
  return cache.as_strided({cache.size(0), cache.size(1), cache.size(2) + 1, cache.size(3)},
                          {cache.stride(0), cache.stride(1), cache.stride(2), cache.stride(3)});
}

// The new query [1, n_q / head_size, 1, head_size] in the input's element type on the weights' device; a
// head_size of 0 or less is refused before it divides.
at::Tensor query_out_of(const at::Tensor& input, const at::Tensor& weight_q, int64_t n_q, int64_t head_size) {
  TORCH_CHECK(head_size > 0, "head_size must be positive, got ", head_size);
  return at::empty({1, n_q / head_size, 1, head_size}, weight_q.options().dtype(input.scalar_type()));
}

float theta_base_of(float rope_base, int64_t head_size) {
  return std::pow(rope_base, -2.0f / static_cast<float>(static_cast<uint64_t>(head_size)));
}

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

// Each packed weight a contiguous one-dimensional uint8 tensor of whole blocks holding at least one row; the
// bytes after its last whole row are not read.
void check_projection_weights(std::initializer_list<projection_weight> weights, std::initializer_list<int64_t> rows,
                              int64_t state_size) {
  const int64_t* row_count = rows.begin();
  for (const projection_weight& projection : weights) {
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[projection.qtype]);
    check_packed_weight({projection.weight, projection.label}, block_bytes);
    TORCH_CHECK(*row_count++ > 0, projection.label, " must hold at least one row of ", state_size, " weights (",
                state_size / qtype_block_elems[projection.qtype] * block_bytes, " bytes), got ",
                projection.weight.numel(), " bytes");
  }
}

// The caches the kernel writes: neither may overlap itself (heads of stride 0) or the other. When the call
// writes position size(2), the view one position longer must keep apart too: where caches are slabs of one
// buffer, that position is the next head's position 0, or for the last head the next tensor's.
void check_caches_apart(std::initializer_list<written_cache> caches, int64_t kv_seq_len) {
  tensor_layout apart{};
  apart.no_internal_overlap = true;
  for (const written_cache& written : caches) check_layout({written.cache, written.label}, apart);
  const written_cache* key = caches.begin();
  const written_cache* value = caches.size() > 1 ? key + 1 : nullptr;
  if (value != nullptr) {
    check_disjoint({key->cache, key->label}, {value->cache, value->label});
  }
  // A cache grows when the call writes its position size(2): it is written through the longer view.
  const auto grows = [kv_seq_len](const written_cache& written) { return kv_seq_len == written.cache.size(2); };
  const auto written_memory = [&grows](const written_cache& written) -> const at::Tensor& {
    return grows(written) ? written.view : written.cache;
  };
  for (const written_cache& written : caches) {
    TORCH_CHECK(!grows(written) || layout_fault(written.view, apart) == nullptr, written.label,
                " has no room for position ", kv_seq_len, " (kv_seq_len == ", written.label,
                ".size(2)): one position longer it overlaps itself");
  }
  if (value != nullptr && (grows(*key) || grows(*value))) {
    TORCH_CHECK(shared_memory(written_memory(*key), written_memory(*value)) == memory_sharing::none, key->label,
                " and ", value->label, " have no room for position ", kv_seq_len, " (kv_seq_len): one position longer they share memory");
  }
}

// What the kernels address besides the input, refused before anything is written when it would take a store
// or a read outside its tensor: a head_size that is odd or leaves a partial head; a cache that is not 4-D on
// the weights' device with batch 0, room for its projection's heads, head_size unit-stride elements per head
// and kv_seq_len within the grown view; an empty position_ids or one on another device; a bias that is not
// contiguous on the weights' device with one element per row; then the packed weights and the caches' memory.
void check_kernel_operands(const at::Tensor& weight_q, std::initializer_list<projection_weight> weights,
                           std::initializer_list<written_cache> caches, const at::Tensor& position_ids,
                           const std::vector<at::Tensor>& biases, std::initializer_list<int64_t> rows,
                           int64_t state_size, int64_t head_size, int64_t kv_seq_len) {
  TORCH_CHECK(head_size % 2 == 0, "head_size must be even, got ", head_size);
  for (int64_t projection_rows : rows) {
    TORCH_CHECK(projection_rows % head_size == 0, "head_size ", head_size,
                " must divide the rows of every projection, got ", projection_rows);
  }
  for (const written_cache& written : caches) {
    const at::Tensor& cache = written.cache;
    TORCH_CHECK(cache.dim() == 4, written.label, " must be a 4-D tensor [batch, heads, positions, head_size], got ",
                cache.dim(), " dimensions");
    check_same_device({weight_q, "weight_q"}, {{cache, written.label}});
    TORCH_CHECK(cache.size(0) >= 1, written.label, " must hold batch 0, got an empty batch dimension");
    TORCH_CHECK(cache.size(1) >= written.rows / head_size, written.label, " holds ", cache.size(1),
                " heads, fewer than the ", written.rows / head_size, " of its projection");
    TORCH_CHECK(cache.size(3) == head_size, written.label, " must have size(3) == head_size (", head_size,
                "), got ", cache.size(3));
    // An empty cache is written through its one-position-longer view: its strides count all the same.
    tensor_layout written_layout;
    written_layout.grown_view = true;
    check_layout({cache, written.label}, written_layout);
    TORCH_CHECK(kv_seq_len >= 0 && kv_seq_len <= cache.size(2), "kv_seq_len must lie in [0, ", cache.size(2),
                "] of ", written.label, ", got ", kv_seq_len);
  }
  TORCH_CHECK(position_ids.numel() > 0, "position_ids must hold at least one element");
  check_same_device({weight_q, "weight_q"}, {{position_ids, "position_ids"}});
  const char* bias_labels[3] = {"bias_q", "bias_k", "bias_v"};
  const int64_t* row_count = rows.begin();
  for (size_t c = 0; c < biases.size() && c < rows.size(); ++c) {
    TORCH_CHECK(biases[c].is_contiguous(), bias_labels[c], " must be contiguous");
    check_same_device({weight_q, "weight_q"}, {{biases[c], bias_labels[c]}});
    TORCH_CHECK(biases[c].numel() == row_count[c], bias_labels[c], " must hold one element per row (",
                row_count[c], "), got ", biases[c].numel());
  }
  check_projection_weights(weights, rows, state_size);
  check_caches_apart(caches, kv_seq_len);
}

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
void finish_store(rotary_pair_store<T, HAS_BIAS>& store, const at::Tensor& weight_q,
                  std::initializer_list<projection_weight> weights, std::initializer_list<written_cache> caches,
                  const at::Tensor& position_ids, const std::vector<at::Tensor>& biases,
                  std::initializer_list<int64_t> rows, int64_t state_size, int64_t head_size, int64_t kv_seq_len,
                  float rope_base) {
  check_kernel_operands(weight_q, weights, caches, position_ids, biases, rows, state_size, head_size, kv_seq_len);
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

// One work-group per rotary pair of the largest projection, `projections` work-groups in dimension 1.
sycl::nd_range<2> pair_range(uint64_t most_rows, int projections, int sub_group_size, int work_group_size) {
  return {sycl::range<2>((most_rows * sub_group_size) & ~uint64_t(work_group_size - 1), projections),
          sycl::range<2>(work_group_size, 1)};
}

// ---- per-format functions ---------------------------------------------------------------------------------

using qkv_function = std::vector<at::Tensor> (*)(const at::Tensor& input, const at::Tensor& weight_q,
                                                 const at::Tensor& weight_k, const at::Tensor& weight_v,
                                                 const std::vector<at::Tensor>& biases,
                                                 const at::Tensor& position_ids, const at::Tensor& cache_k,
                                                 const at::Tensor& cache_v, int64_t batch_size, int64_t state_size,
                                                 int64_t n_q, int64_t n_k, int64_t n_v, int64_t kv_seq_len,
                                                 int64_t head_size, float rope_base);
using qk_function = std::vector<at::Tensor> (*)(const at::Tensor& input, const at::Tensor& weight_q,
                                                const at::Tensor& weight_k, const at::Tensor& position_ids,
                                                const at::Tensor& cache_k, int64_t batch_size, int64_t state_size,
                                                int64_t n_q, int64_t n_k, int64_t kv_seq_len, int64_t head_size,
                                                float rope_base);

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
  const at::Tensor key_view = grown_view(cache_k);
  const at::Tensor value_view = grown_view(cache_v);
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  DISPATCH_FUSED_ELEMENT_TYPE(input, Format::name, [&] {
    with_bias_variant(biases, [&](auto has_bias) {
      constexpr bool HAS_BIAS = decltype(has_bias)::value;
      const uint8_t* weights[3];
      auto store = typed_store<scalar_t, HAS_BIAS>(query_out, key_view, &value_view, position_ids, biases, &weight_v,
                                                   weight_k, weight_q, weights);
      const scalar_t* x = input.data_ptr<scalar_t>();
      check_multiple(state_size, Format::sub_block_height, Format::name, source_file);
      quantised_linear::check_whole_blocks(static_cast<uint64_t>(state_size), Format::name, source_file);
      finish_store(store, weight_q,
                   {{weight_q, "weight_q", Format::qtype}, {weight_k, "weight_k", Format::qtype},
                    {weight_v, "weight_v", Format::qtype}},
                   {{cache_k, key_view, "cache_k", n_k}, {cache_v, value_view, "cache_v", n_v}}, position_ids, biases, {n_q, n_k, n_v},
                   state_size, head_size, kv_seq_len, rope_base);
      launch_fused_qkv<Format, scalar_t, SG, WG, HAS_BIAS>(store, weights, static_cast<uint64_t>(state_size), x,
                                                           weight_q.device());
    });
  });
  return {query_out, key_view, value_view};
}

// ---- iq2_xxs ------------------------------------------------------------------------------------------------

template <typename T, typename S, bool HAS_BIAS>
void launch_iq2_xxs(const char* name, const rotary_pair_store<T, HAS_BIAS>& store,
                    const uint8_t* const (&weights)[3], int projections, const uint8_t* input_q8_1,
                    uint64_t state_size, c10::Device device) {
  using A = typename arithmetic<T>::type;
  using kernel = iq2_xxs_qkv_kernel<T, S, HAS_BIAS>;
  const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1);
  // The value projection (c = 2) reads q2_k blocks.
  const typename kernel::reader readers[3] = {{weights[0], false}, {weights[1], false}, {weights[2], true}};
  const uint64_t most_rows = static_cast<uint64_t>(*std::max_element(store.rows, store.rows + projections));
  const sycl::nd_range<2> range = pair_range(most_rows, projections, 16, 32);
  launch_kernel(
      [=](sycl::handler& handler) {
        sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(64), handler);
        handler.parallel_for(
            range, required_sub_group_size<32>(),
            kernel{{{readers[0], readers[1], readers[2]}, store, state_size, records, partial_sums}});
      },
      device, "dpcpp_kernel", sycl::code_location(source_file, name, 0, 23));
}

// iq2_xxs query and key, q2_k value: the input row is quantised to q8_1 records first (which refuses a
// state_size that is not a multiple of 256 and an unsupported element type); the records stay held until
// the projection is submitted.
std::vector<at::Tensor> qlinear_xpu_kernel_iq2_xxs_qkv(
    const at::Tensor& input, const at::Tensor& weight_q, const at::Tensor& weight_k, const at::Tensor& weight_v,
    const std::vector<at::Tensor>& biases, const at::Tensor& position_ids, const at::Tensor& cache_k,
    const at::Tensor& cache_v, int64_t batch_size, int64_t state_size, int64_t n_q, int64_t n_k, int64_t n_v,
    int64_t kv_seq_len, int64_t head_size, float rope_base) {
  constexpr const char* name = "qlinear_xpu_kernel_iq2_xxs_qkv";
  CHECK_AS_WRITTEN(batch_size == 1);
  const at::Tensor key_view = grown_view(cache_k);
  const at::Tensor value_view = grown_view(cache_v);
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, state_size);
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  DISPATCH_FUSED_ELEMENT_TYPE(input, name, [&] {
    with_bias_variant(biases, [&](auto has_bias) {
      constexpr bool HAS_BIAS = decltype(has_bias)::value;
      using A = typename arithmetic<scalar_t>::type;
      const uint8_t* weights[3];
      auto store = typed_store<scalar_t, HAS_BIAS>(query_out, key_view, &value_view, position_ids, biases, &weight_v,
                                                   weight_k, weight_q, weights);
      const uint8_t* records = input_q8_1.data_ptr<uint8_t>();
      finish_store(store, weight_q,
                   {{weight_q, "weight_q", qtypes::iq2_xxs}, {weight_k, "weight_k", qtypes::iq2_xxs},
                    {weight_v, "weight_v", qtypes::q2_k}},
                   {{cache_k, key_view, "cache_k", n_k}, {cache_v, value_view, "cache_v", n_v}}, position_ids, biases, {n_q, n_k, n_v},
                   state_size, head_size, kv_seq_len, rope_base);
      launch_iq2_xxs<scalar_t, A, HAS_BIAS>(name, store, weights, 3, records, static_cast<uint64_t>(state_size),
                                            weight_q.device());
    });
  });
  return {query_out, key_view, value_view};
}

// iq2_xxs query and key only, the lane sums in float.
std::vector<at::Tensor> qlinear_xpu_kernel_iq2_xxs_qk(const at::Tensor& input, const at::Tensor& weight_q,
                                                      const at::Tensor& weight_k, const at::Tensor& position_ids,
                                                      const at::Tensor& cache_k, int64_t batch_size,
                                                      int64_t state_size, int64_t n_q, int64_t n_k,
                                                      int64_t kv_seq_len, int64_t head_size, float rope_base) {
  constexpr const char* name = "qlinear_xpu_kernel_iq2_xxs_qk";
  CHECK_AS_WRITTEN(batch_size == 1);
  const at::Tensor key_view = grown_view(cache_k);
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(input, 1, state_size);
  const at::Tensor query_out = query_out_of(input, weight_q, n_q, head_size);
  DISPATCH_FUSED_ELEMENT_TYPE(input, name, [&] {
    const uint8_t* weights[3];
    auto store = typed_store<scalar_t, false>(query_out, key_view, nullptr, position_ids, {}, nullptr, weight_k,
                                              weight_q, weights);
    const uint8_t* records = input_q8_1.data_ptr<uint8_t>();
    finish_store(store, weight_q, {{weight_q, "weight_q", qtypes::iq2_xxs}, {weight_k, "weight_k", qtypes::iq2_xxs}},
                 {{cache_k, key_view, "cache_k", n_k}}, position_ids, {}, {n_q, n_k}, state_size, head_size, kv_seq_len,
                 rope_base);
    launch_iq2_xxs<scalar_t, float, false>(name, store, weights, 2, records, static_cast<uint64_t>(state_size),
                                           weight_q.device());
  });
  return {query_out, key_view};
}

// ---- tables --------------------------------------------------------------------------------------------------

// The codes the fused projection sizes weights of (their sizes are the shared ones): q4_0, fp4, fp8_e5m2,
// iq2_xxs, q2_k (a value weight only) and fp6.
constexpr bool has_qkv_block_size(int qtype) {
  return qtype == qtypes::q4_0 || qtype == qtypes::fp4 || qtype == qtypes::fp8_e5m2 || qtype == qtypes::iq2_xxs ||
         qtype == qtypes::q2_k || qtype == qtypes::fp6;
}

// qtype, kernel traits, the build of GPU kind 0 (sub-group, work-group) and that of the other kinds.
#define FOR_EACH_FUSED_QKV_FORMAT(ROW)                    \
  ROW(qtypes::q4_0, q4_0_2x16_qkv, 32, 64, 16, 32)         \
  ROW(qtypes::fp4, fp4_2x16_qkv, 32, 64, 16, 32)           \
  ROW(qtypes::fp8_e5m2, fp8_e5m2_2x8_qkv, 32, 64, 16, 32)  \
  ROW(qtypes::fp6, fp6_qkv, 32, 64, 32, 64)

constexpr std::array<qkv_function, 30> qkv_table(bool kind_0) {
  std::array<qkv_function, 30> table{};
#define ROW(QTYPE, FORMAT, SG0, WG0, SG, WG) \
  table[QTYPE] = kind_0 ? &fused_qkv<FORMAT, SG0, WG0> : &fused_qkv<FORMAT, SG, WG>;
  FOR_EACH_FUSED_QKV_FORMAT(ROW)
#undef ROW
  table[qtypes::iq2_xxs] = &qlinear_xpu_kernel_iq2_xxs_qkv;
  return table;
}

constexpr std::array<qkv_function, 30> qkv_kernels_sg32 = qkv_table(true);
constexpr std::array<qkv_function, 30> qkv_kernels_sg16 = qkv_table(false);

constexpr std::array<qk_function, 30> qk_table() {
  std::array<qk_function, 30> table{};
  table[qtypes::iq2_xxs] = &qlinear_xpu_kernel_iq2_xxs_qk;
  return table;
}

constexpr std::array<qk_function, 30> qk_kernels = qk_table();

// ---- entry helpers ------------------------------------------------------------------------------------------

// Rows of a packed weight: its whole blocks' elements divided by state_size, in unsigned 64-bit arithmetic.
int64_t rows_of(const at::Tensor& weight, int qtype, int64_t state_size) {
  return static_cast<int64_t>(static_cast<uint64_t>(weight.size(0)) / qtype_block_bytes[qtype] *
                              static_cast<uint64_t>(qtype_block_elems[qtype]) / static_cast<uint64_t>(state_size));
}

}  // namespace

std::vector<at::Tensor> qlinear_qkv_forward_xpu(const at::Tensor& input, const at::Tensor& weight_q,
                                                const at::Tensor& weight_k, const at::Tensor& weight_v,
                                                const std::vector<at::Tensor>& biases, const at::Tensor& position_ids,
                                                const at::Tensor& cache_k, const at::Tensor& cache_v, int src_0_qtype,
                                                int src_0_vtype, int64_t kv_seq_len, int64_t head_size,
                                                float rope_base) {
  const std::array<qkv_function, 30>& table = gpu_kind == 0 ? qkv_kernels_sg32 : qkv_kernels_sg16;
  TORCH_CHECK(src_0_qtype >= 0 && src_0_qtype < 30 && table[src_0_qtype] != nullptr,
              "forward_qkv: no fused QKV kernel for qtype ", src_0_qtype);
  TORCH_CHECK(src_0_vtype >= 0 && src_0_vtype < 30 && has_qkv_block_size(src_0_vtype),
              "forward_qkv: no block size for the value weight's qtype ", src_0_vtype);
  const int64_t batch_size = input.size(0);
  const int64_t state_size = input.size(1);
  TORCH_CHECK(state_size > 0, "input must have at least one column, got ", state_size);
  const int64_t n_q = rows_of(weight_q, src_0_qtype, state_size);
  const int64_t n_k = rows_of(weight_k, src_0_qtype, state_size);
  const int64_t n_v = rows_of(weight_v, src_0_vtype, state_size);
  CHECK_AS_WRITTEN(batch_size == 1);
  // The kernels read weight_v in the format of src_0_qtype (q2_k for iq2_xxs) over the rows src_0_vtype gives.
  const int value_qtype = src_0_qtype == qtypes::iq2_xxs ? qtypes::q2_k : src_0_qtype;
  TORCH_CHECK(src_0_vtype == value_qtype, "forward_qkv: src_0_vtype must name the format weight_v is read in, ",
              value_qtype, " for qtype ", src_0_qtype, ", got ", src_0_vtype);
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy.
  return table[src_0_qtype](input, with_aligned_data(weight_q, 16), with_aligned_data(weight_k, 16),
                            with_aligned_data(weight_v, 16), biases, position_ids, cache_k, cache_v, batch_size,
                            state_size, n_q, n_k, n_v, kv_seq_len, head_size, rope_base);
}

std::vector<at::Tensor> qlinear_qk_forward_xpu(const at::Tensor& input, const at::Tensor& weight_q,
                                               const at::Tensor& weight_k, const at::Tensor& position_ids,
                                               const at::Tensor& cache_k, int src_0_qtype, int64_t kv_seq_len,
                                               int64_t head_size, float rope_base) {
  TORCH_CHECK(src_0_qtype >= 0 && src_0_qtype < 30 && qk_kernels[src_0_qtype] != nullptr,
              "forward_qk: no fused QK kernel for qtype ", src_0_qtype);
  const int64_t batch_size = input.size(0);
  const int64_t state_size = input.size(1);
  TORCH_CHECK(state_size > 0, "input must have at least one column, got ", state_size);
  const int64_t n_q = rows_of(weight_q, src_0_qtype, state_size);
  const int64_t n_k = rows_of(weight_k, src_0_qtype, state_size);
  CHECK_AS_WRITTEN(batch_size == 1);
  return qk_kernels[src_0_qtype](input, with_aligned_data(weight_q, 16), with_aligned_data(weight_k, 16),
                                 position_ids, cache_k, batch_size, state_size, n_q, n_k, kv_seq_len, head_size,
                                 rope_base);
}
