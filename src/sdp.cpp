// Scaled dot-product attention: sdp and sdp_causal over float or half keys and values, sdp_fp8 and
// sdp_fp8_causal over fp8 key/value caches. Two kernel bodies serve all four: attention of one query row
// over every key (32 work-items share the keys) and causal attention (16 query rows share staged blocks of
// 16 keys). Each body reads its keys and values through a row source, which says how row j of a (batch,
// key/value head) slab reaches the dot product: stored as its element type, or decoded from fp8 codes.
//
// No maximum is subtracted before the exponentials: a scaled score from about 88.72 makes its row
// non-finite, and a row whose weights all underflow is 0/0 (the causal kernels shift every score by
// ln(seq_len²), which cancels in the division).

#include <algorithm>
#include <cmath>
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

// ---- row sources: row j of the (batch, key/value head) slab of keys and of values ----------------------

// Keys and values stored as E, the element type of the dot product.
template <typename E, int HD>
struct stored_rows {
  using element = E;
  using stored = E;
  const E* keys;
  const E* values;

  esimd::simd<E, HD> key(uint64_t j) const { return esimd::block_load<E, HD>(keys + j * HD, aligned); }
  esimd::simd<E, HD> value(uint64_t j) const { return esimd::block_load<E, HD>(values + j * HD, aligned); }

  // For the work-group forms: `count` key or value rows from row `first` on as floats, widened where they lie,
  // the rows after them asked for meanwhile.
  static void widen_rows(const E* rows, uint64_t first, uint64_t count, float* out) {
    sycl::ext::host::prefetch_lines<2>(rows + (first + count) * HD, count * HD * sizeof(E));
    widen_elements(rows + first * HD, out, count * HD);
  }
  void stage(uint64_t first, uint64_t count, float* key_rows, float* value_rows) const {
    widen_rows(keys, first, count, key_rows);
    widen_rows(values, first, count, value_rows);
  }
};

// Keys and values stored as fp8 cache codes, decoded to fp16 as they are read and taken to E.
template <typename E, int HD>
struct decoded_rows {
  using element = E;
  using stored = uint8_t;
  const uint8_t* keys;
  const uint8_t* values;

  esimd::simd<E, HD> key(uint64_t j) const {
    return esimd::simd<E, HD>(fp8_cache_code::decode<fp8_cache_code::key_offset>(
        esimd::block_load<uint8_t, HD>(keys + j * HD, aligned)));
  }
  esimd::simd<E, HD> value(uint64_t j) const {
    return esimd::simd<E, HD>(fp8_cache_code::decode<fp8_cache_code::value_offset>(
        esimd::block_load<uint8_t, HD>(values + j * HD, aligned)));
  }

  // For the work-group forms: `count` rows' codes from row `first` on decoded to fp16 values held as floats, a
  // register at a time, the rows after them asked for meanwhile.
  template <int D>
  static void decode_rows(const uint8_t* rows, uint64_t first, uint64_t count, float* out) {
    namespace host = sycl::ext::host;
    constexpr int W = host::widest_float_lanes;
    static_assert(HD % W == 0, "whole registers of a row");
    host::prefetch_lines<2>(rows + (first + count) * HD, count * HD);
    for (uint64_t e = 0; e < count * HD; e += W) {
      const auto words = host::integers_of_bytes<int8_t, W>(rows + first * HD + e);
      host::store_vector(host::floats_of_half_bits(fp8_cache_code::bits_of_signed_codes<D>(words)), out + e);
    }
  }
  void stage(uint64_t first, uint64_t count, float* key_rows, float* value_rows) const {
    decode_rows<fp8_cache_code::key_offset>(keys, first, count, key_rows);
    decode_rows<fp8_cache_code::value_offset>(values, first, count, value_rows);
  }
};

template <class Rows>
Rows slab(const attention::arguments& args, uint64_t b, uint64_t kv_head) {
  using stored = typename Rows::stored;
  return Rows{args.key.row<const stored>(b, kv_head, 0), args.value.row<const stored>(b, kv_head, 0)};
}

// ---- masks: what is added to a scaled score ---------------------------------------------------------

struct no_mask {
  no_mask(const attention::arguments&, uint64_t, uint64_t, uint64_t) {}
  float added(float score, uint64_t) const { return score; }
};

// Mask row (b, h, i) of TM elements, one per key.
template <typename TM>
struct additive_mask {
  const TM* row;
  additive_mask(const attention::arguments& args, uint64_t b, uint64_t h, uint64_t i)
      : row(args.mask.row<const TM>(b, h, i)) {}
  float added(float score, uint64_t j) const { return score + static_cast<float>(row[j]); }
};

// The weight of a scaled score: 2^(x · log2 e), e^x without any shift.
inline float weight(float x) {
  return esimd::exp2(esimd::simd<float, 1>(x * attention::log2e()))[0];
}

// ---- work-group forms: the work-items' steps for several query rows of one (batch, head) at once ----------

// On the host both kernels also run a worker's work-groups as loops: the query rows of consecutive groups of
// one (batch, head) are weighed together against blocks of staged key and value rows, each row with the
// operations of its work-item in the same order (dot products through the same halvings in the rows' element
// type, W keys finished at once by fold_each; weights and sums in float). No local memory is used; the forms
// reserve the work-items' bytes for the launch's record.
namespace host = sycl::ext::host;

// Key and value rows staged per block, and query rows weighed together.
constexpr uint64_t staged_keys = 16;
constexpr uint64_t form_rows = 16;

// Key and value rows first to first + count of a row source as held floats (the values of its element type,
// and the values widened as the work-items widen them), the key slots up to the next whole fold of W zero: the
// fold reads them, and its scores past count are never used.
template <class Rows, int HD>
void stage_block(const Rows& rows, uint64_t first, uint64_t count, float* keys, float* values) {
  constexpr uint64_t W = attention::host_form::element_lanes<typename Rows::element>::width;
  rows.stage(first, count, keys, values);
  std::fill(keys + count * HD, keys + (count + W - 1) / W * W * HD, 0.0f);
}

// Where the weighing of query row r accumulates: HD floats at weighted + r · stride · HD and a weight sum at
// weight_sums[r · stride].
struct row_sums {
  float* weighted;
  float* weight_sums;
  uint64_t stride;
};

// Weighs keys first to end - 1 for `count` query rows (HD held values of the rows' element type each, at
// queries + r · HD): row r takes the keys below end_of(r), in increasing order, each with the weight
// w = weight_of(r, j, score), adding w · value row j to its weighted sum and w to its weight sum. `stage`
// holds 2 · staged_keys · HD floats.
template <class Rows, int HD, class EndOf, class WeightOf>
void weigh_keys(const Rows& rows, uint64_t first, uint64_t end, const float* queries, uint64_t count,
                const EndOf& end_of, const WeightOf& weight_of, const row_sums& sums, float* stage) {
  using L = attention::host_form::element_lanes<typename Rows::element>;
  using F = attention::host_form::element_lanes<float>;
  constexpr int W = L::width;
  constexpr int part = 32 / W;  // vectors of the weighted sum held at once
  static_assert(staged_keys % W == 0, "whole folds of W keys");
  float* keys = stage;
  float* values = stage + staged_keys * HD;
  alignas(64) float scores[staged_keys];
  float weights[staged_keys];
  for (uint64_t block = first; block < end; block += staged_keys) {
    const uint64_t staged = std::min(staged_keys, end - block);
    stage_block<Rows, HD>(rows, block, staged, keys, values);
    for (uint64_t r = 0; r < count; ++r) {
      const uint64_t row_end = std::min(block + staged, end_of(r));
      if (row_end <= block) continue;
      const uint64_t taken = row_end - block;
      for (uint64_t s = 0; s < taken; s += W) {
        L partial[W];
        for (int k = 0; k < W; ++k) partial[k] = attention::host_form::dot_lanes<HD, L>(queries + r * HD, keys + (s + k) * HD);
        lane_sums::fold_each(partial).store_held(scores + s);
      }
      float& weight_sum = sums.weight_sums[r * sums.stride];
      for (uint64_t s = 0; s < taken; ++s) {
        weights[s] = weight_of(r, block + s, scores[s]);
        weight_sum += weights[s];
      }
      float* weighted = sums.weighted + r * sums.stride * HD;
      for (int e = 0; e < HD; e += 32) {
        F sum[part];
        for (int v = 0; v < part; ++v) sum[v] = F::load_held(weighted + e + W * v);
        for (uint64_t s = 0; s < taken; ++s) {
          const F w = F::broadcast(weights[s]);
          for (int v = 0; v < part; ++v) sum[v] = sum[v] + w * F::load_held(values + s * HD + e + W * v);
        }
        for (int v = 0; v < part; ++v) sum[v].store_held(weighted + e + W * v);
      }
    }
  }
}

// The consecutive work-groups from `group` on (below `last`) whose rows, `rows_per_group` a group from row
// `row` of `rows_in_head`, share the group's (batch, head): at most form_rows rows.
inline uint64_t groups_of_head(uint64_t group, uint64_t last, uint64_t row, uint64_t rows_per_group,
                               uint64_t rows_in_head) {
  const uint64_t rows = std::min({form_rows, (last - group) * rows_per_group, rows_in_head - row});
  return std::max<uint64_t>(1, rows / rows_per_group);
}

// ---- attention of one query row over every key -------------------------------------------------------

// One work-group of 32 work-items per output row (b, h, i). Work-item t weighs its range of the keys of
// key/value head h / heads_per_kv_head: the dot product of the query row (taken to the rows' element type)
// with key row j, in that type, then w = e^(score · scale + mask) in float, summing w · value row j into HD
// floats and w into a weight sum. The 32 partial rows meet in local memory (transposed, one 128-byte line per
// element, the weight sums behind them), and work-item t divides the sums of elements t · HD/32 onwards by
// the total weight.
template <typename Tq, class Rows, class Mask, int HD>
struct all_keys_kernel {
  using E = typename Rows::element;
  static constexpr uint32_t weight_sums_at = HD * attention::partial_line_bytes<float>;
  static constexpr uint32_t local_memory = weight_sums_at + attention::partial_line_bytes<float>;
  static constexpr int elements_per_item = HD / 32;
  attention::arguments args;
  uint64_t heads_per_kv_head;
  uint64_t keys_per_item;
  uint64_t extra_keys;
  float score_scale;

  void operator()(sycl::nd_item<3> item) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<local_memory>();
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint64_t i = item.get_group(2);
    const uint32_t t = static_cast<uint32_t>(item.get_local_id(2));
    const Rows rows = slab<Rows>(args, b, h / heads_per_kv_head);
    const Mask mask(args, b, h, i);
    const esimd::simd<E, HD> query(esimd::block_load<Tq, HD>(args.query.row<const Tq>(b, h, i), aligned));

    esimd::simd<float, HD> weighted_sum = 0.0f;
    float weight_sum = 0.0f;
    const attention::key_range keys = attention::keys_of(t, keys_per_item, extra_keys);
    for (uint64_t j = keys.first; j < keys.end; ++j) {
      const float score = static_cast<float>(attention::dot<HD>(query, rows.key(j)));
      const float w = weight(mask.added(score * score_scale, j));
      weighted_sum += w * esimd::simd<float, HD>(rows.value(j));
      weight_sum += w;
    }

    attention::publish_partials<float, HD>(weighted_sum, t);
    esimd::slm_block_store<float, 1>(weight_sums_at + t * sizeof(float), esimd::simd<float, 1>(weight_sum),
                                     esimd::element_aligned);
    esimd::barrier();

    const float total = attention::sum_of_line<float>(weight_sums_at);
    Tq* out = args.output.row<Tq>(b, h, i);
    for (uint32_t e = elements_per_item * t; e < elements_per_item * (t + 1); ++e) {
      out[e] = static_cast<Tq>(attention::sum_of_line<float>(e * attention::partial_line_bytes<float>) / total);
    }
  }

  // Up to form_rows consecutive groups (rows i to i + count - 1 of one (b, h)) at a time: for each work-item t
  // its keys weighed for all the rows, its partial rows kept apart, then each row's 32 partials halved as
  // the work-items halve them in local memory (element by element, W elements at once).
  // The form's rows of queries, its staged keys and values, and each row's 32 partial rows and sums.
  static constexpr size_t form_scratch_bytes =
      (form_rows * HD + 2 * staged_keys * HD + form_rows * 32 * (HD + 1)) * sizeof(float);
  host::form_memory memory_of_form(const host::work_groups<3>&) const { return {form_scratch_bytes, 0}; }

  void run_work_groups(const host::work_groups<3>& groups) const {
    using F = attention::host_form::element_lanes<float>;
    constexpr int W = F::width;
    groups.reserve_slm(local_memory);
    float* queries = static_cast<float*>(groups.scratch(form_scratch_bytes));
    float* stage = queries + form_rows * HD;
    float* partials = stage + 2 * staged_keys * HD;      // row r, work-item t: HD floats at (32r + t) · HD
    float* partial_sums = partials + form_rows * 32 * HD;  // row r, work-item t: at 32r + t
    for (uint64_t group = groups.first(); group < groups.last();) {
      const sycl::id<3> id = groups.get_group_id(group);
      const uint64_t b = id[0], h = id[1], i = id[2];
      const uint64_t count = groups_of_head(group, groups.last(), i, 1, args.input_size);
      const Rows rows = slab<Rows>(args, b, h / heads_per_kv_head);
      for (uint64_t r = 0; r < count; ++r) {
        const esimd::simd<E, HD> query(esimd::block_load<Tq, HD>(args.query.row<const Tq>(b, h, i + r), aligned));
        esimd::block_store<float, HD>(queries + r * HD, esimd::simd<float, HD>(query), aligned);
      }
      // The sums of the run's rows only (a run of one row, as in decoding, clears one row's).
      std::fill(partials, partials + count * 32 * HD, 0.0f);
      std::fill(partial_sums, partial_sums + count * 32, 0.0f);
      const auto weight_of = [&](uint64_t r, uint64_t j, float score) {
        const Mask mask(args, b, h, i + r);
        return weight(mask.added(score * score_scale, j));
      };
      for (uint32_t t = 0; t < 32; ++t) {
        const attention::key_range keys = attention::keys_of(t, keys_per_item, extra_keys);
        weigh_keys<Rows, HD>(rows, keys.first, keys.end, queries, count, [&](uint64_t) { return keys.end; },
                             weight_of, row_sums{partials + t * HD, partial_sums + t, 32}, stage);
      }
      for (uint64_t r = 0; r < count; ++r) {
        const float total = halving_sum<float, 32>(esimd::block_load<float, 32>(partial_sums + 32 * r, aligned));
        Tq* out = args.output.row<Tq>(b, h, i + r);
        for (int e = 0; e < HD; e += W) {
          F line[32];
          for (int t = 0; t < 32; ++t) line[t] = F::load_held(partials + (32 * r + t) * HD + e);
          for (int half = 16; half > 0; half /= 2) {
            for (int t = 0; t < half; ++t) line[t] = line[t] + line[t + half];
          }
          for (int k = 0; k < W; ++k) out[e + k] = static_cast<Tq>(line[0].v[k] / total);
        }
      }
      group += count;
    }
  }
};

template <typename Tq, class Rows, class Mask, int HD>
void attend_to_all_keys(const attention::arguments& args, const c10::Device& device, const char* record_name) {
  const sycl::nd_range<3> range({args.bsz, args.num_heads, args.input_size * 32}, {1, 1, 32});
  attention::submit(range, device, record_name,
                    all_keys_kernel<Tq, Rows, Mask, HD>{args, args.num_heads / args.num_kv_heads,
                                                        args.context_length >> 5, args.context_length & 31,
                                                        attention::scale<HD>()});
}

// ---- causal attention ---------------------------------------------------------------------------------

// Query and keys of one length seq_len; output row r weighs keys 0 to r. Work-group g of 16 work-items holds
// rows 16g to 16g + 15 (those beyond seq_len read the last query row, take part in every barrier and write
// nothing). Blocks of 16 key and value rows are staged in local memory as T, one row per work-item, and each
// work-item weighs them in order: the dot product in T, then w = e^(score · scale - score_offset) in float,
// with score_offset = ln(seq_len²) the one shift of the exponents. Rows reach the stage through the row
// source, once per work-group (fp8 rows are decoded as they are staged).
template <class Rows, int HD>
struct causal_kernel {
  using T = typename Rows::element;
  static constexpr uint32_t slot_bytes = HD * sizeof(T);
  static constexpr uint32_t value_slots_at = 16 * slot_bytes;
  attention::arguments args;
  uint64_t heads_per_kv_head;
  float score_scale;
  float score_offset;

  void operator()(sycl::nd_item<3> item) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<2 * value_slots_at>();
    const uint64_t seq_len = args.input_size;
    const uint64_t b = item.get_global_id(0);
    const uint64_t h = item.get_global_id(1);
    const uint64_t r = item.get_global_id(2);
    const uint32_t lid = static_cast<uint32_t>(item.get_local_id(2));
    const uint64_t g = item.get_group(2);
    const Rows rows = slab<Rows>(args, b, h / heads_per_kv_head);
    const esimd::simd<T, HD> query =
        esimd::block_load<T, HD>(args.query.row<const T>(b, h, std::min(r, seq_len - 1)), aligned);

    esimd::simd<float, HD> weighted_sum = 0.0f;
    float weight_sum = 0.0f;
    const auto stage = [&](uint64_t row) {
      esimd::slm_block_store<T, HD>(lid * slot_bytes, rows.key(row));
      esimd::slm_block_store<T, HD>(value_slots_at + lid * slot_bytes, rows.value(row));
    };
    const auto weigh = [&](uint32_t slot) {
      const esimd::simd<T, HD> key = esimd::slm_block_load<T, HD>(slot * slot_bytes);
      const float score = static_cast<float>(attention::dot<HD>(query, key));
      const float w = weight(score * score_scale - score_offset);
      weighted_sum += w * esimd::simd<float, HD>(esimd::slm_block_load<T, HD>(value_slots_at + slot * slot_bytes));
      weight_sum += w;
    };

    for (uint64_t block = 0; block < g; ++block) {
      stage(16 * block + lid);
      esimd::barrier();
      for (uint32_t slot = 0; slot < 16; ++slot) weigh(slot);
      esimd::barrier();
    }
    if (r < seq_len) stage(r);
    esimd::barrier();
    if (r >= seq_len) return;
    for (uint32_t slot = 0; slot <= lid; ++slot) weigh(slot);
    esimd::block_store<T, HD>(args.output.row<T>(b, h, r), esimd::simd<T, HD>(weighted_sum / weight_sum), aligned);
  }

  // The rows (below seq_len) of up to form_rows / 16 consecutive groups of one (b, h) at a time, each
  // weighing keys 0 to r against the blocks staged for all of them.
  // The form's rows of queries, its staged keys and values, and each row's weighted values and weight sum.
  static constexpr size_t form_scratch_bytes =
      (form_rows * HD + 2 * staged_keys * HD + form_rows * (HD + 1)) * sizeof(float);
  host::form_memory memory_of_form(const host::work_groups<3>&) const { return {form_scratch_bytes, 0}; }

  void run_work_groups(const host::work_groups<3>& groups) const {
    groups.reserve_slm(2 * value_slots_at);
    const uint64_t seq_len = args.input_size;
    float* queries = static_cast<float*>(groups.scratch(form_scratch_bytes));
    float* stage = queries + form_rows * HD;
    float* weighted = stage + 2 * staged_keys * HD;
    float* weight_sums = weighted + form_rows * HD;
    for (uint64_t group = groups.first(); group < groups.last();) {
      const sycl::id<3> id = groups.get_group_id(group);
      const uint64_t b = id[0], h = id[1], first = 16 * id[2];
      const uint64_t taken_groups = groups_of_head(group, groups.last(), first, 16, seq_len);
      const uint64_t count = std::min(16 * taken_groups, seq_len - first);
      const Rows rows = slab<Rows>(args, b, h / heads_per_kv_head);
      for (uint64_t r = 0; r < count; ++r) {
        const esimd::simd<T, HD> query = esimd::block_load<T, HD>(args.query.row<const T>(b, h, first + r), aligned);
        esimd::block_store<float, HD>(queries + r * HD, esimd::simd<float, HD>(query), aligned);
      }
      std::fill(weighted, weighted + form_rows * (HD + 1), 0.0f);
      weigh_keys<Rows, HD>(
          rows, 0, first + count, queries, count, [&](uint64_t r) { return first + r + 1; },
          [&](uint64_t, uint64_t, float score) { return weight(score * score_scale - score_offset); },
          row_sums{weighted, weight_sums, 1}, stage);
      for (uint64_t r = 0; r < count; ++r) {
        const esimd::simd<float, HD> weighted_sum = esimd::block_load<float, HD>(weighted + r * HD, aligned);
        esimd::block_store<T, HD>(args.output.row<T>(b, h, first + r), esimd::simd<T, HD>(weighted_sum / weight_sums[r]),
                                  aligned);
      }
      group += taken_groups;
    }
  }
};

template <class Rows, int HD>
void attend_causally(const attention::arguments& args, const c10::Device& device, const char* record_name) {
  const uint64_t seq_len = args.input_size;
  const sycl::nd_range<3> range({args.bsz, args.num_heads, (seq_len + 15) & ~uint64_t(15)}, {1, 1, 16});
  attention::submit(range, device, record_name,
                    causal_kernel<Rows, HD>{args, args.num_heads / args.num_kv_heads, attention::scale<HD>(),
                                            std::log(static_cast<float>(seq_len * seq_len))});
}

// ---- launchers ----------------------------------------------------------------------------------------

// sdp_kernel<Tq, Tmask, 32, HD> and sdp_kernel<T, 32, HD>: keys and values of the query's type.
template <typename Tq, typename Tmask, int WG, int HD>
void sdp_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 32, "one work-group of 32 work-items per output row");
  attend_to_all_keys<Tq, stored_rows<Tq, HD>, additive_mask<Tmask>, HD>(args, device, "sdp");
}

template <typename T, int WG, int HD>
void sdp_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 32, "one work-group of 32 work-items per output row");
  attend_to_all_keys<T, stored_rows<T, HD>, no_mask, HD>(args, device, "sdp");
}

// sdp_fp8_kernel<Tq, Tmask, 32, HD> and sdp_fp8_kernel<T, 32, HD>: fp8 caches; the query is rounded to fp16
// once, and the dot products are fp16 for both query types.
template <typename Tq, typename Tmask, int WG, int HD>
void sdp_fp8_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 32, "one work-group of 32 work-items per output row");
  attend_to_all_keys<Tq, decoded_rows<sycl::half, HD>, additive_mask<Tmask>, HD>(args, device, "sdp fp8");
}

template <typename T, int WG, int HD>
void sdp_fp8_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 32, "one work-group of 32 work-items per output row");
  attend_to_all_keys<T, decoded_rows<sycl::half, HD>, no_mask, HD>(args, device, "sdp fp8");
}

// sdp_causal_kernel<T, 16, HD> and sdp_fp8_causal_kernel<T, 16, HD>: the float instances of the fp8 form
// widen the decoded rows and form the dot products in float from the query as it is.
template <typename T, int WG, int HD>
void sdp_causal_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 16, "sixteen query rows and sixteen staged keys per work-group");
  attend_causally<stored_rows<T, HD>, HD>(args, device, "sdp causal");
}

template <typename T, int WG, int HD>
void sdp_fp8_causal_kernel(const attention::arguments& args, const c10::Device& device) {
  static_assert(WG == 16, "sixteen query rows and sixteen staged keys per work-group");
  attend_causally<decoded_rows<T, HD>, HD>(args, device, "sdp fp8 causal");
}

// The launcher tables: every head size of FOR_EACH_HEAD_DIM with every element type of
// FOR_EACH_ELEMENT_TYPE for the query and, in the masked forms, for the mask (18 launchers each for sdp
// and sdp_fp8, 6 each for the causal forms), and whether the caches are fp8 codes (bytes, of any element
// type the query has) or values of the query's element type.
struct sdp_launchers {
  static constexpr bool fp8_caches = false;
  template <typename T, int HD>
  static constexpr attention::launcher instance = &sdp_kernel<T, 32, HD>;
  template <typename Tq, typename Tmask, int HD>
  static constexpr attention::launcher masked = &sdp_kernel<Tq, Tmask, 32, HD>;
};

struct sdp_fp8_launchers {
  static constexpr bool fp8_caches = true;
  template <typename T, int HD>
  static constexpr attention::launcher instance = &sdp_fp8_kernel<T, 32, HD>;
  template <typename Tq, typename Tmask, int HD>
  static constexpr attention::launcher masked = &sdp_fp8_kernel<Tq, Tmask, 32, HD>;
};

struct sdp_causal_launchers {
  static constexpr bool fp8_caches = false;
  template <typename T, int HD>
  static constexpr attention::launcher instance = &sdp_causal_kernel<T, 16, HD>;
};

struct sdp_fp8_causal_launchers {
  static constexpr bool fp8_caches = true;
  template <typename T, int HD>
  static constexpr attention::launcher instance = &sdp_fp8_causal_kernel<T, 16, HD>;
};

// The launcher of a non-causal entry: by head size, then the mask's and the query's element types.
template <class Launchers>
attention::launcher non_causal_launcher(const attention::sizes& shape, const at::Tensor& query,
                                        const at::Tensor& mask) {
  if (mask.defined()) {
    return attention::choose_masked_launcher<Launchers>(shape.head_dim, query.scalar_type(), mask.scalar_type());
  }
  return attention::choose_launcher<Launchers>(shape.head_dim, query.scalar_type());
}

// The steps every entry ends with: tensors off the query's device or of more than four dimensions are
// refused, inputs that break the kernels' layout are replaced by their contiguous copies, and the launcher
// enqueues the kernel on the query's device.
at::Tensor launch(attention::launcher launcher, const attention::sizes& shape, const at::Tensor& query,
                  const at::Tensor& key, const at::Tensor& value, const at::Tensor& mask, const at::Tensor& output) {
  attention::check_operands({query, "query"}, {{key, "key"}, {value, "value"}, {mask, "mask"}});
  const attention::operands inputs = attention::conforming_operands(query, key, value, mask);
  launcher(attention::arguments_of(inputs, output, shape), query.device());
  return output;
}

// The steps of the non-causal entries over their launcher table.
template <class Launchers>
at::Tensor non_causal_entry(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                            const c10::optional<at::Tensor>& mask) {
  const attention::sizes shape = attention::sizes_of(query, key);
  attention::check_shapes(query, key, value, /*same_element_types=*/!Launchers::fp8_caches);
  at::Tensor output = attention::empty_output(shape, query);
  const at::Tensor heads_mask = mask ? attention::checked_mask(*mask, shape) : at::Tensor();
  const attention::launcher launcher = non_causal_launcher<Launchers>(shape, query, heads_mask);
  if constexpr (Launchers::fp8_caches) check_byte_elements({value, key});
  return launch(launcher, shape, query, key, value, heads_mask, output);
}

// The steps of the causal entries over their launcher table.
template <class Launchers>
at::Tensor causal_entry(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value) {
  const attention::sizes shape = attention::sizes_of(query, key);
  TORCH_CHECK(shape.input_size == shape.context_length, "input_size == context_length");
  attention::check_shapes(query, key, value, /*same_element_types=*/!Launchers::fp8_caches);
  at::Tensor output = attention::empty_output(shape, query);
  const attention::launcher launcher = attention::choose_launcher<Launchers>(shape.head_dim, query.scalar_type());
  if constexpr (Launchers::fp8_caches) check_byte_elements({value, key});
  return launch(launcher, shape, query, key, value, at::Tensor(), output);
}

}  // namespace

at::Tensor sdp(at::Tensor query, at::Tensor key, at::Tensor value, const c10::optional<at::Tensor>& mask) {
  return non_causal_entry<sdp_launchers>(query, key, value, mask);
}

at::Tensor sdp_fp8(const at::Tensor& query, const at::Tensor& key, const at::Tensor& value,
                   const c10::optional<at::Tensor>& mask) {
  return non_causal_entry<sdp_fp8_launchers>(query, key, value, mask);
}

at::Tensor sdp_causal(at::Tensor query, at::Tensor key, at::Tensor value) {
  return causal_entry<sdp_causal_launchers>(query, key, value);
}

at::Tensor sdp_fp8_causal(at::Tensor query, at::Tensor key, at::Tensor value) {
  return causal_entry<sdp_fp8_causal_launchers>(query, key, value);
}
