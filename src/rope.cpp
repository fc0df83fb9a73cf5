// Rotary embedding in place: rotary_half_inplaced and rotary_two_inplaced rotate every head vector of a query
// and a key by the angles inv_freq[i] × position, one explicit-SIMD work-item a head vector. The two operators
// are one body; they differ in the pairing of the elements that turn together, which is a parameter of the
// one kernel template.

#include <cstdint>
#include <memory>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/work_groups.hpp>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "includes/attention/position_rows.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace {

namespace esimd = sycl::ext::common::esimd;

enum class pairing {
  rotary_half,       // element i with element i + HD/2
  rotary_every_two,  // element 2i with element 2i + 1
};

// The signature every launcher shares, so that an operator picks one from its table and calls it once.
using rotary_launcher = void (*)(const void* inv_freq, const int64_t* position_ids, void* query, void* key,
                                 uint64_t position_ids_stride0, uint64_t query_stride0, uint64_t query_stride1,
                                 uint64_t query_stride2, uint64_t key_stride0, uint64_t key_stride1,
                                 uint64_t key_stride2, uint64_t bsz, uint64_t num_heads, uint64_t num_kv_heads,
                                 uint64_t seq_len, const c10::Device& device);

// Work-item (b, h, s) rotates the query row (b, h, s) when h < num_heads, else the key row (b, h - num_heads, s):
// one block load of the row and of inv_freq, the HD/2 angles inv_freq[i] × position in float, their cosines
// and sines as one vector each, and one block store. Half rows round cosine and sine to half and rotate in
// half arithmetic.
template <pairing P, typename T, int HD>
struct rotary_inplaced_rows {
  static constexpr int pairs = HD / 2;
  using angle_vector = esimd::simd<float, pairs>;

  uint64_t num_heads;
  void* query;
  uint64_t query_stride0, query_stride1, query_stride2;
  void* key;
  uint64_t key_stride0, key_stride1, key_stride2;
  const int64_t* position_ids;
  uint64_t position_ids_stride0;
  const void* inv_freq;
  uint64_t seq_len;
  // For the work-group form only (or none): the cosines and then the sines of position row b × seq_len + s.
  position_rows turns;

  T* row(uint64_t b, uint64_t h, uint64_t s) const {
    return h < num_heads ? static_cast<T*>(query) + b * query_stride0 + h * query_stride1 + s * query_stride2
                         : static_cast<T*>(key) + b * key_stride0 + (h - num_heads) * key_stride1 + s * key_stride2;
  }

  // The angles of position (b, s).
  angle_vector angles(uint64_t b, uint64_t s) const {
    const float position = static_cast<float>(position_ids[b * position_ids_stride0 + s]);
    const angle_vector frequencies =
        esimd::block_load<T, pairs>(static_cast<const T*>(inv_freq), esimd::vector_aligned);
    return frequencies * position;
  }

  static void rotate(T* row, const angle_vector& cosines, const angle_vector& sines) {
    // The two elements of pair i: lane i of the first and of the second region of the row.
    constexpr int first = 0;
    constexpr int second = P == pairing::rotary_half ? pairs : 1;
    constexpr int stride = P == pairing::rotary_half ? 1 : 2;
    esimd::simd<T, HD> x = esimd::block_load<T, HD>(row, esimd::vector_aligned);
    const esimd::simd<T, pairs> x1 = x.template select<pairs, stride>(first);
    const esimd::simd<T, pairs> x2 = x.template select<pairs, stride>(second);
    // Float rows rotate in float; half rows with cosine and sine rounded to half, in half.
    const esimd::simd<T, pairs> c(cosines);
    const esimd::simd<T, pairs> sn(sines);
    x.template select<pairs, stride>(first) = x1 * c - x2 * sn;
    x.template select<pairs, stride>(second) = x2 * c + x1 * sn;
    esimd::block_store<T, HD>(row, x, esimd::vector_aligned);
  }

  void operator()(sycl::nd_item<3> item) const SYCL_ESIMD_KERNEL {
    const uint64_t b = item.get_global_id(0);
    const uint64_t s = item.get_global_id(2);
    const angle_vector position_angles = angles(b, s);
    rotate(row(b, item.get_global_id(1), s), esimd::cos(position_angles), esimd::sin(position_angles));
  }

  // The work-group form (a work-group is one work-item): the cosines and sines of a position formed once for
  // the rows of every head there, from the table where the launch has one, each as its work-items form it.
  // A position's cosines and sines, where the launch has no table of them.
  static constexpr size_t form_scratch_bytes = HD * sizeof(float);
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<3>&) const {
    return {form_scratch_bytes, 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<3>& groups) const {
    float* const own = static_cast<float*>(groups.scratch(form_scratch_bytes));
    const auto form = [&](uint64_t b, uint64_t s, float* formed) {
      const angle_vector position_angles = angles(b, s);
      esimd::block_store<float, pairs>(formed, esimd::cos(position_angles));
      esimd::block_store<float, pairs>(formed + pairs, esimd::sin(position_angles));
    };
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<3> group = groups.get_group_id(linear);
      const uint64_t b = group[0];
      const uint64_t s = group[2];
      const float* entry = nullptr;
      if (turns.values != nullptr) {
        entry = turns.row(b * seq_len + s, [&](float* formed) { form(b, s, formed); });
      }
      if (entry == nullptr) {
        form(b, s, own);
        entry = own;
      }
      rotate(row(b, group[1], s), esimd::block_load<float, pairs>(entry),
             esimd::block_load<float, pairs>(entry + pairs));
    }
  }
};

template <pairing P, typename T, int HD>
void rotary_inplaced_kernel(const void* inv_freq, const int64_t* position_ids, void* query, void* key,
                            uint64_t position_ids_stride0, uint64_t query_stride0, uint64_t query_stride1,
                            uint64_t query_stride2, uint64_t key_stride0, uint64_t key_stride1, uint64_t key_stride2,
                            uint64_t bsz, uint64_t num_heads, uint64_t num_kv_heads, uint64_t seq_len,
                            const c10::Device& device) {
  const sycl::nd_range<3> range{sycl::range<3>(bsz, num_heads + num_kv_heads, seq_len), sycl::range<3>(1, 1, 1)};
  rotary_inplaced_rows<P, T, HD> kernel{num_heads,   query,        query_stride0,        query_stride1,
                                        query_stride2, key,        key_stride0,          key_stride1,
                                        key_stride2, position_ids, position_ids_stride0, inv_freq,
                                        seq_len,     {}};
  // With more than one head, the positions' cosines and sines are formed once for all of them.
  std::unique_ptr<position_table> table;
  const uint64_t rows = bsz * seq_len;
  if (num_heads + num_kv_heads > 1 && rows * HD * sizeof(float) <= max_position_table_bytes) {
    table = std::make_unique<position_table>(rows, HD);
    kernel.turns = table->rows();
  }
  submit_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range, sycl::ext::common::experimental::properties{esimd::esimd_kernel}, kernel);
      },
      device, P == pairing::rotary_half ? "rotary half" : "rotary every two");
}

}  // namespace

template <typename T, int HD>
constexpr rotary_launcher rotary_half_inplaced_kernel = &rotary_inplaced_kernel<pairing::rotary_half, T, HD>;
template <typename T, int HD>
constexpr rotary_launcher rotary_two_inplaced_kernel = &rotary_inplaced_kernel<pairing::rotary_every_two, T, HD>;

namespace {

// The instances of one pairing, by head dimension: the float launcher and the sycl::half launcher.
struct rotary_instance {
  int64_t head_dim;
  rotary_launcher float_launcher;
  rotary_launcher half_launcher;
};

constexpr rotary_instance rotary_half_instances[] = {
    {64, rotary_half_inplaced_kernel<float, 64>, rotary_half_inplaced_kernel<sycl::half, 64>},
    {96, rotary_half_inplaced_kernel<float, 96>, rotary_half_inplaced_kernel<sycl::half, 96>},
    {128, rotary_half_inplaced_kernel<float, 128>, rotary_half_inplaced_kernel<sycl::half, 128>},
};

constexpr rotary_instance rotary_two_instances[] = {
    {64, rotary_two_inplaced_kernel<float, 64>, rotary_two_inplaced_kernel<sycl::half, 64>},
    {96, rotary_two_inplaced_kernel<float, 96>, rotary_two_inplaced_kernel<sycl::half, 96>},
    {128, rotary_two_inplaced_kernel<float, 128>, rotary_two_inplaced_kernel<sycl::half, 128>},
};

template <size_t Count>
rotary_launcher choose_launcher(const rotary_instance (&instances)[Count], int64_t head_dim, at::ScalarType type) {
  const rotary_instance* chosen = nullptr;
  for (const rotary_instance& instance : instances) {
    if (instance.head_dim == head_dim) chosen = &instance;
  }
  if (chosen == nullptr) throw std::runtime_error("unsupported head_dim, only 128, 96 and 64 are supported");
  if (type == at::kFloat) return chosen->float_launcher;
  if (type == at::kHalf) return chosen->half_launcher;
  throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
}

// What the kernel relies on and the operators' own checks leave open, refused before the launch: 4-D query
// and key; a key of the query's head size holding at least its batches and positions (a longer cache serves);
// position ids covering [bsz, seq_len] with adjacent positions (a stride-0 batch serves, and 1-D positions
// when bsz is 1); one device; rows and inv_freq on 16-byte boundaries (block accesses); rows that overlap
// neither within a tensor nor between query and key (updated in place by different work-items), and query and
// key sharing no memory with inv_freq or position_ids (which every work-item reads).
void check_rotated_in_place(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                            const at::Tensor& key) {
  TORCH_CHECK(query.dim() == 4 && key.dim() == 4, "query and key must be 4-D [bsz, heads, seq_len, head_dim], got ",
              query.dim(), "-D and ", key.dim(), "-D tensors");
  const int64_t bsz = query.size(0);
  const int64_t seq_len = query.size(2);
  const int64_t head_dim = query.size(3);
  TORCH_CHECK(key.size(3) == head_dim && key.size(0) >= bsz && key.size(2) >= seq_len, "key of shape ", key.sizes(),
              " must have head size ", head_dim, " and at least the ", bsz, " batches and ", seq_len,
              " positions of query of shape ", query.sizes());
  const bool one_batch_row = position_ids.dim() == 1 && bsz <= 1;
  TORCH_CHECK(position_ids.dim() == 2 || one_batch_row,
              "position_ids must be 2-D [bsz, seq_len] (1-D only when bsz is 1), got a ", position_ids.dim(),
              "-D tensor for ", bsz, " batches");
  const int64_t rows = one_batch_row ? 1 : position_ids.size(0);
  TORCH_CHECK(rows >= bsz && position_ids.size(-1) >= seq_len, "position_ids of shape ", position_ids.sizes(),
              " must cover ", bsz, " batches of ", seq_len, " positions");
  check_layout({position_ids, "position_ids"}, tensor_layout());
  check_same_device({key, "key"}, {{query, "query"}, {inv_freq, "inv_freq"}, {position_ids, "position_ids"}});

  tensor_layout rows_layout;
  rows_layout.row_alignment = 16;
  rows_layout.no_internal_overlap = true;
  check_layout({query, "query"}, rows_layout);
  check_layout({key, "key"}, rows_layout);
  TORCH_CHECK(reinterpret_cast<uintptr_t>(inv_freq.data_ptr()) % 16 == 0,
              "inv_freq must start on a 16-byte boundary");
  check_disjoint({query, "query"}, {key, "key"});
  for (const labelled_tensor updated : {labelled_tensor{query, "query"}, labelled_tensor{key, "key"}}) {
    check_disjoint(updated, {inv_freq, "inv_freq"});
    check_disjoint(updated, {position_ids, "position_ids"});
  }
}

template <size_t Count>
void rotary_inplaced(const rotary_instance (&instances)[Count], const at::Tensor& inv_freq,
                     const at::Tensor& position_ids, const at::Tensor& query, const at::Tensor& key) {
  const int64_t bsz = query.size(0);
  const int64_t num_heads = query.size(1);
  const int64_t seq_len = query.size(2);
  const int64_t head_dim = query.size(3);
  const int64_t num_kv_heads = key.size(1);
  CHECK_AS_WRITTEN(inv_freq.device().is_xpu());
  CHECK_AS_WRITTEN(position_ids.device().is_xpu());
  CHECK_AS_WRITTEN(inv_freq.scalar_type() == query.scalar_type() && inv_freq.scalar_type() == key.scalar_type());
  CHECK_AS_WRITTEN(inv_freq.is_contiguous());
  CHECK_AS_WRITTEN(inv_freq.numel() == head_dim / 2);
  const rotary_launcher launcher = choose_launcher(instances, head_dim, key.scalar_type());
  const c10::Device device = key.device();
  const int64_t key_stride2 = key.stride(2);
  const int64_t key_stride1 = key.stride(1);
  const int64_t key_stride0 = key.stride(0);
  const int64_t query_stride2 = query.stride(2);
  const int64_t query_stride1 = query.stride(1);
  const int64_t query_stride0 = query.stride(0);
  const int64_t position_ids_stride0 = position_ids.stride(0);
  void* key_data = key.data_ptr();
  void* query_data = query.data_ptr();
  const int64_t* position_data = position_ids.data_ptr<int64_t>();
  const void* inv_freq_data = inv_freq.data_ptr();
  check_rotated_in_place(inv_freq, position_ids, query, key);
  launcher(inv_freq_data, position_data, query_data, key_data, position_ids_stride0, query_stride0, query_stride1,
           query_stride2, key_stride0, key_stride1, key_stride2, bsz, num_heads, num_kv_heads, seq_len, device);
}

}  // namespace

void rotary_half_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                          const at::Tensor& key) {
  rotary_inplaced(rotary_half_instances, inv_freq, position_ids, query, key);
}

void rotary_two_inplaced(const at::Tensor& inv_freq, const at::Tensor& position_ids, const at::Tensor& query,
                         const at::Tensor& key) {
  rotary_inplaced(rotary_two_instances, inv_freq, position_ids, query, key);
}
