// The fused QKV and QK projections' entries (forward_qkv, forward_qkv_bias, forward_qk) with their block sizes
// and function tables, and the host side every format's function shares. The kernels and per-format functions
// are in includes/fused/qkv_kernels.h, their instances in src/qkv/<format>.cpp.

#include <c10/util/Exception.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <typeinfo>
#include <vector>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/frame/gpu_kind.h"
#include "includes/fused/qkv_kernels.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads (before the linear and MLP copies).
static int gpu_kind = init_gpu_kind();

namespace qkv_projection {

// ---- host side shared by every format ---------------------------------------------------------------------

// A cache seen one position longer in dimension 2: its strides and storage offset, its storage. Where the
// storage has no room for that position, as_strided refuses; its text stays the message's first line, and the
// next names the cache and what it needs.
at::Tensor grown_view(const at::Tensor& cache, const char* label) {
  const std::array<int64_t, 4> sizes{cache.size(0), cache.size(1), cache.size(2) + 1, cache.size(3)};
  const std::array<int64_t, 4> strides{cache.stride(0), cache.stride(1), cache.stride(2), cache.stride(3)};
  try {
    return cache.as_strided(sizes, strides);
  } catch (const c10::Error& refusal) {
    if (typeid(refusal) != typeid(c10::Error)) throw;
    throw c10::Error(c10::str(refusal.what_without_backtrace(), "\n", label, " has no room in its storage for ",
                              "position ", cache.size(2), ", the one after its size(2): a cache must be a view of ",
                              "a buffer with a free position after it, whatever kv_seq_len is"),
                     refusal.backtrace(), refusal.caller());
  }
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

// Each packed weight a contiguous one-dimensional uint8 tensor of whole blocks holding whole rows, at least
// one: the planar formats find their scale planes from the row count, so a weight of partial rows would have
// its scales read from other bytes.
void check_projection_weights(std::initializer_list<projection_weight> weights, std::initializer_list<int64_t> rows,
                              int64_t state_size) {
  const int64_t* row_count = rows.begin();
  for (const projection_weight& projection : weights) {
    const auto block_bytes = static_cast<int64_t>(qtype_block_bytes[projection.qtype]);
    check_packed_weight({projection.weight, projection.label}, block_bytes);
    TORCH_CHECK(*row_count++ > 0, projection.label, " must hold at least one row of ", state_size, " weights (",
                state_size / qtype_block_elems[projection.qtype] * block_bytes, " bytes), got ",
                projection.weight.numel(), " bytes");
    const uint64_t blocks = static_cast<uint64_t>(projection.weight.numel()) / qtype_block_bytes[projection.qtype];
    check_whole_rows(projection.label, projection.qtype,
                     blocks * static_cast<uint64_t>(qtype_block_elems[projection.qtype]), state_size);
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

// What the kernels address, refused before anything is written when it would take a store or a read outside
// its tensor or leave part of the input unread: an input of other than two dimensions; a head_size that is odd
// or leaves a partial head; a cache that is not 4-D with batch 0, room for its projection's heads, head_size
// unit-stride elements per head and kv_seq_len within the grown view (the entry checked its device); an empty
// position_ids or one on another device; a bias that is not contiguous on the weights' device with one element
// per row; then the packed weights and the caches' memory, and any operand in the rows the call writes (the
// kernels would read it as they overwrite it).
void check_kernel_operands(const at::Tensor& input, const at::Tensor& weight_q,
                           std::initializer_list<projection_weight> weights,
                           std::initializer_list<written_cache> caches, const at::Tensor& position_ids,
                           const std::vector<at::Tensor>& biases, std::initializer_list<int64_t> rows,
                           int64_t state_size, int64_t head_size, int64_t kv_seq_len) {
  TORCH_CHECK(input.dim() == 2, "input must be a two-dimensional tensor [1, state_size], got ", input.dim(),
              " dimensions");
  TORCH_CHECK(head_size % 2 == 0, "head_size must be even, got ", head_size);
  for (int64_t projection_rows : rows) {
    TORCH_CHECK(projection_rows % head_size == 0, "head_size ", head_size,
                " must divide the rows of every projection, got ", projection_rows);
  }
  for (const written_cache& written : caches) {
    const at::Tensor& cache = written.cache;
    TORCH_CHECK(cache.dim() == 4, written.label, " must be a 4-D tensor [batch, heads, positions, head_size], got ",
                cache.dim(), " dimensions");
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
  for (const written_cache& written : caches) {
    // Position kv_seq_len of the projection's heads in batch 0, through the view one position longer.
    const at::Tensor rows_written =
        written.view.select(0, 0).narrow(0, 0, written.rows / head_size).select(1, kv_seq_len);
    const labelled_tensor target{rows_written, written.label};
    check_disjoint(target, {input, "input"});
    for (const projection_weight& projection : weights) check_disjoint(target, {projection.weight, projection.label});
    for (size_t c = 0; c < biases.size() && c < rows.size(); ++c) check_disjoint(target, {biases[c], bias_labels[c]});
    check_disjoint(target, {position_ids, "position_ids"});
  }
}

// One work-group per rotary pair of the largest projection, `projections` work-groups in dimension 1.
sycl::nd_range<2> pair_range(uint64_t most_rows, int projections, int sub_group_size, int work_group_size) {
  return {sycl::range<2>((most_rows * sub_group_size) & ~uint64_t(work_group_size - 1), projections),
          sycl::range<2>(work_group_size, 1)};
}

}  // namespace qkv_projection

namespace {

using namespace qkv_projection;

// ---- tables --------------------------------------------------------------------------------------------------

// The codes the fused projection sizes weights of (their sizes are the shared ones): q4_0, fp4, fp8_e5m2,
// iq2_xxs, q2_k (a value weight only) and fp6.
constexpr bool has_qkv_block_size(int qtype) {
  return qtype == qtypes::q4_0 || qtype == qtypes::fp4 || qtype == qtypes::fp8_e5m2 || qtype == qtypes::iq2_xxs ||
         qtype == qtypes::q2_k || qtype == qtypes::fp6;
}

// The two tables (GPU kind 0, kinds 1 to 5), each filled from the instance rows that name it.
constexpr std::array<qkv_function, 30> qkv_table(unsigned which) {
  std::array<qkv_function, 30> table{};
#define ROW(FORMAT, SG, WG, TABLES) \
  if ((TABLES) & which) table[FORMAT::qtype] = &fused_qkv<FORMAT, SG, WG>;
  QKV_INSTANCES(ROW)
#undef ROW
  table[qtypes::iq2_xxs] = &qlinear_xpu_kernel_iq2_xxs_qkv;
  return table;
}

constexpr std::array<qkv_function, 30> qkv_kernels_sg32 = qkv_table(kind_0);
constexpr std::array<qkv_function, 30> qkv_kernels_sg16 = qkv_table(other_kinds);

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
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy,
  // the copies made in the weights' order.
  const at::Tensor aligned_q = with_aligned_data(weight_q, 16);
  const at::Tensor aligned_k = with_aligned_data(weight_k, 16);
  const at::Tensor aligned_v = with_aligned_data(weight_v, 16);
  return table[src_0_qtype](input, aligned_q, aligned_k, aligned_v, biases, position_ids, cache_k, cache_v,
                            batch_size, state_size, n_q, n_k, n_v, kv_seq_len, head_size, rope_base);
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
  const at::Tensor aligned_q = with_aligned_data(weight_q, 16);
  const at::Tensor aligned_k = with_aligned_data(weight_k, 16);
  return qk_kernels[src_0_qtype](input, aligned_q, aligned_k, position_ids, cache_k, batch_size, state_size, n_q, n_k,
                                 kv_seq_len, head_size, rope_base);
}
