#pragma once

// The one-row GEMV kernels of the 256-element formats: the lane sums of the row kernels' frame
// (includes/rows/linear_kernels.h) over q8_1 records (q2_k, iq2_xxs, iq1_s, and the fused iq2_xxs kernels' rows)
// or over the unquantised row (q4_k, q5_k, q6_k), met in the frame's tree or in a butterfly; their launcher is
// in includes/kquant/launch.h. Every kernel is a template over the element type T (double, float,
// c10::Half, c10::BFloat16) of the activations and results.
//
// Block numbers, element offsets and sizes are 64-bit, so weights of 2^31 values and more are addressed
// correctly; launch ranges stay below the runtime's limit of 2^31 work-items.

#include <sycl/sycl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "includes/formats/kquant.h"
#include "includes/kquant/q8_1.h"
#include "includes/rows/linear_kernels.h"
#include "utils.h"

namespace kquant {

// ---- one-row GEMV kernels -----------------------------------------------------------------------------
//
// The lane sums of the row kernels' frame (includes/rows/linear_kernels.h) for the 256-element formats: chunk p of
// a row is part p mod parts of block p div parts (32 lanes: lane L takes part L mod parts of blocks L div
// parts, + 32 / parts, ...), and a part adds a float, its dot product with the input, to the lane's sum of
// each row, as Sum. A Reader gives parts() and dots(rows, staged, block, part, products), the part's products
// of every row: one lane's (float products) or, in the work-group form, W consecutive lanes' (float lanes,
// lane e taking chunk e after the first). Readers of unquantised inputs stage them (staged_value, the
// inputs of a part `inputs_per_part`, summand j of part p at block position position(p, j)), so that the W
// lanes' summand j lies in one run (the others' staged_value is void). A Reader's lane_width is the most lanes
// its dots take at once, and `provides` its capabilities (includes/rows/row_contract.h).
template <class Reader, typename Input, typename Sum>
struct block_dots {
  static constexpr int lane_width = std::min(Reader::lane_width, sycl::ext::host::widest_float_lanes);
  static constexpr row_kernels::capabilities provides{};
  using reader = Reader;
  using input = Input;
  using accumulator = Sum;
  static constexpr int block_elements = formats::kquant_block_elements;
  template <int W>
  static constexpr bool in_lanes = true;
  using staged_value = typename Reader::staged_value;
  static constexpr bool staged = !std::is_void_v<staged_value>;

  static int parts(const Reader& reader) { return reader.parts(); }

  static size_t staged_values(int64_t count) { return static_cast<size_t>(count) * Reader::inputs_per_part; }

  // An input row's values in the order the lanes of W read them: summand j of chunk c (the c-th of the row)
  // at staged[C·(c − c mod W) + W·j + c mod W], for the first `count` chunks.
  template <int W>
  static void stage(const Input* in, int64_t count, staged_value* values) {
    constexpr int C = Reader::inputs_per_part;
    const int parts = Reader::parts();
    for (int64_t chunk = 0; chunk < count; ++chunk) {
      const int part = static_cast<int>(chunk % parts);
      const Input* block_input = in + block_elements * (chunk / parts);
      staged_value* chunk_values = values + C * (chunk - chunk % W) + chunk % W;
      for (int j = 0; j < C; ++j) chunk_values[W * j] = Reader::staged_of(block_input[Reader::position(part, j)]);
    }
  }

  template <class V, int R, int USED>
  static void step(const row_kernels::group_rows<Reader, Input, R, USED>& rows,
                   const staged_value* const* staged_rows, int64_t block, int part, V acc[USED][R]) {
    static_assert(USED == 1, "one input row");
    if constexpr (row_kernels::is_lanes<V>) {
      constexpr int W = row_kernels::value_traits<V>::width;
      sycl::ext::host::vector_of<float, W> products[R];
      if constexpr (block_dots::staged) {
        const int64_t first = Reader::inputs_per_part * (block * Reader::parts() + part);
        Reader::template dots<W>(rows, staged_rows[0] + first, block, part, products);
      } else {
        Reader::template dots<W>(rows, nullptr, block, part, products);
      }
      for (int r = 0; r < R; ++r) acc[0][r] = acc[0][r] + V::of_floats(products[r]);
    } else {
      float products[R];
      Reader::template dots<1>(rows, nullptr, block, part, products);
      for (int r = 0; r < R; ++r) acc[0][r] = acc[0][r] + Sum(products[r]);
    }
  }
};

// The parts of the q8_1 formats: a block's part against the records of the block's 256 inputs, and
// products<W>(blocks, records, part), those of W lanes from part `part` of blocks[0] on (lane e: chunk part
// + e, of block blocks[(part + e) / parts] against its records at records + 8·((part + e) / parts)). q2_k's
// lanes work in integer and float lanes throughout; iq2_xxs forms each lane's integer sum in lanes of its 32
// products, iq1_s gathers the lanes' grid entries and forms their integer sums in byte dot products against the
// records' codes; then both the lanes' float products side by side.
struct iq2_xxs_part {
  static constexpr int lane_width = sycl::ext::host::widest_float_lanes;
  using block = block_iq2_xxs;
  static constexpr int parts = 8;  // group g of the block against record g
  static float dot(const block* b, const block_q8_1* records, int g) { return vec_dot_iq2_xxs_q8_1(b, records, g); }
  template <int W>
  static auto products(const block* blocks, const block_q8_1* records, int part) {
    using I = typename lane_values<W>::integers;
    if constexpr (W == 8 || W == 16) {
      // Whole blocks of lanes (part 0): lane e takes group e mod 8 of blocks[e / 8] against records[e].
      const I controls = formats::iq2_xxs_control_words<W>(blocks, std::make_index_sequence<W>());
      const I ls = (controls >> 28) & 15;
      const auto d = float_runs<W>([&](int b) { return float(blocks[b].d); });
      const auto d8 = half_value(record_words<W>(records));
      return iq2_xxs_group_product(ls, d, d8, iq2_xxs_group_sums<W>(blocks, records, controls));
    } else if constexpr (W % parts == 0) {
      const I lane = part_indices<W>(0);
      const auto* block_bytes = reinterpret_cast<const uint8_t*>(blocks);
      const I block_offset = (lane >> 3) * static_cast<int32_t>(sizeof(block));
      const I control_offset = block_offset + static_cast<int32_t>(offsetof(block, qs)) + 8 * (lane & 7) + 4;
      const I ls = (word_at(block_bytes, control_offset) >> 28) & 15;
      const auto d = half_value(word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, d))));
      const auto d8 = half_value(word_at(reinterpret_cast<const uint8_t*>(records),
                                         static_cast<int32_t>(sizeof(block_q8_1)) * lane));
      const I sumi = part_sums<W>(
          [&](int e) { return code_products(blocks[e / parts].signed_grid(e % parts), records[e].qs); });
      return iq2_xxs_group_product(ls, d, d8, sumi);
    } else {
      I ls{}, sumi{};
      typename lane_values<W>::floats d{}, d8{};
      for (int e = 0; e < W; ++e) {
        const int c = part + e, b = c / parts, g = c % parts;
        const block& x = blocks[b];
        const block_q8_1& y = records[8 * b + g];
        ls[e] = static_cast<int32_t>(block::control_word(x.group(g)) >> 28);
        d[e] = float(x.d);
        d8[e] = float(y.d);
        sumi[e] = iq2_xxs_group_sum(x, y.qs, g);
      }
      return iq2_xxs_group_product(ls, d, d8, sumi);
    }
  }
};
struct q2_k_part {
  static constexpr int lane_width = sycl::ext::host::widest_float_lanes;
  using block = block_q2_K;
  static constexpr int parts = 16;  // 32-bit word w of the codes
  static float dot(const block* b, const block_q8_1* records, int w) { return vec_dot_q2_k_q8_1(b, records, w); }
  template <int W>
  static auto products(const block* blocks, const block_q8_1* records, int part) {
    static_assert(W <= parts, "the lanes' words lie in one block");
    return q2_k_word_products<W>(blocks[0], records, part);
  }
};
struct iq1_s_part {
  // Eight lanes at once where the CPU has sixteen too: the sixteen-lane form, whose grid entries are looked up
  // one by one, measured slower.
  static constexpr int lane_width = 8;
  using block = block_iq1_s;
  static constexpr int parts = 8;  // sub-block s against record s
  static float dot(const block* b, const block_q8_1* records, int s) { return vec_dot_iq1_s_q8_1(b, records, s); }
  template <int W>
  static auto products(const block* blocks, const block_q8_1* records, int part) {
    using I = typename lane_values<W>::integers;
    using F = typename lane_values<W>::floats;
    if constexpr (W == 8 || W == 16) {
      // Whole blocks of lanes (part 0): lane e takes sub-block e mod 8 of blocks[e / 8] against records[e].
      using eight = sycl::ext::host::vector_of<int32_t, 8>;
      const auto words = [&](int b) {
        return __builtin_convertvector(sycl::ext::host::load_vector<uint16_t, 8>(blocks[b].qh), eight);
      };
      I qh;  // qh[e mod 8] of blocks[e / 8]
      if constexpr (W == 8) {
        qh = words(0);
      } else {
        qh = sycl::ext::host::joined(words(0), words(1));
      }
      const F d = float_runs<W>([&](int b) { return float(blocks[b].d); });
      const F dl = d * float_of(2 * ((qh >> 12) & 7) + 1);
      const F delta = (qh & 0x8000) != 0 ? F{} - 1.125f : F{} - 0.875f;
      const I record = record_words<W>(records);
      return iq1_s_sub_block_product(dl, half_value(record), half_value(record >> 16), delta,
                                     iq1_s_sub_block_sums<W>(blocks, records));
    } else if constexpr (W % parts == 0) {
      const I lane = part_indices<W>(0);
      const auto* block_bytes = reinterpret_cast<const uint8_t*>(blocks);
      const I block_offset = (lane >> 3) * static_cast<int32_t>(sizeof(block));
      // qh[iqs], the top half of the word that ends with it.
      const I qh = (word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, qh)) - 2 + 2 * (lane & 7)) >>
                    16) & 0xFFFF;
      const F d = half_value(word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, d))));
      const F dl = d * float_of(2 * ((qh >> 12) & 7) + 1);
      const F delta = (qh & 0x8000) != 0 ? F{} - 1.125f : F{} - 0.875f;
      const auto* record_bytes = reinterpret_cast<const uint8_t*>(records);
      const I record_offset = static_cast<int32_t>(sizeof(block_q8_1)) * lane;
      const I record = word_at(record_bytes, record_offset);
      // Each lane's four groups: the grid entries gathered by their 11-bit indices, and their eight fields
      // (the low nibbles of the entry's bytes, then the high ones) against the codes in byte dot products.
      const I indices = word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, qs)) + 4 * (lane & 7));
      const auto* grid = reinterpret_cast<const uint8_t*>(formats::iq1s_grid);
      I sumi = I{} + 0;
      for (int l = 0; l < 4; ++l) {
        const I entry =
            sycl::ext::host::gather_words<W>(grid, (((indices >> (8 * l)) & 0xFF) | (((qh >> (3 * l)) & 7) << 8)) * 4);
        const I code_offset = record_offset + static_cast<int32_t>(offsetof(block_q8_1, qs)) + 8 * l;
        sumi = sumi + sycl::ext::host::byte_dot_products(entry & 0x0F0F0F0F, word_at(record_bytes, code_offset)) +
               sycl::ext::host::byte_dot_products((entry >> 4) & 0x0F0F0F0F, word_at(record_bytes, code_offset + 4));
      }
      return iq1_s_sub_block_product(dl, half_value(record), half_value(record >> 16), delta, sumi);
    }
    I sumi{};
    F dl{}, d8{}, input_sum{}, delta{};
    for (int e = 0; e < W; ++e) {
      const int c = part + e, b = c / parts, iqs = c % parts;
      const block& x = blocks[b];
      const block_q8_1& y = records[8 * b + iqs];
      dl[e] = x.sub_block_scale(iqs);
      d8[e] = float(y.d);
      input_sum[e] = float(y.s);
      delta[e] = x.delta(iqs);
      sumi[e] = iq1_s_sub_block_sum(x, y.qs, iqs);
    }
    return iq1_s_sub_block_product(dl, d8, input_sum, delta, sumi);
  }
};

// A part's products: one lane's by its dot, W lanes' by the part's lane form.
template <class Part, int W, class Products>
inline void part_products(const typename Part::block* blocks, const block_q8_1* records, int part,
                          Products& products) {
  if constexpr (W == 1) {
    products = Part::dot(blocks, records, part);
  } else {
    products = Part::template products<W>(blocks, records, part);
  }
}

// Weight rows of one q8_1 format, and (q8_1_either_rows) rows of one of two, chosen per work-group.
template <class Part>
struct q8_1_rows : row_kernels::block_records<typename Part::block> {
  static constexpr int lane_width = Part::lane_width;
  using staged_value = void;

  static constexpr int parts() { return Part::parts; }
  template <int W, int R, int USED, class Products>
  static void dots(const row_kernels::group_rows<q8_1_rows, block_q8_1, R, USED>& rows, const void*, int64_t block,
                   int part, Products (&products)[R]) {
    const block_q8_1* records = rows.inputs[0] + 8 * block;
    for (int r = 0; r < R; ++r) {
      part_products<Part, W>(&rows.weights.readers[r].blocks[rows.weights.first_block[r] + block], records, part,
                             products[r]);
    }
  }
};

template <class First, class Second>
struct q8_1_either_rows {
  static constexpr row_kernels::capabilities provides{row_kernels::capability::prefetch};
  static constexpr int lane_width = sycl::ext::host::widest_float_lanes;
  using staged_value = void;
  const uint8_t* weight;
  bool second;

  int parts() const { return second ? Second::parts : First::parts; }
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t count) const {
    const int64_t block_bytes = second ? sizeof(typename Second::block) : sizeof(typename First::block);
    row_kernels::prefetch_span(weight + first_block * block_bytes, count * block_bytes);
  }
  template <int W, int R, int USED, class Products>
  static void dots(const row_kernels::group_rows<q8_1_either_rows, block_q8_1, R, USED>& rows, const void*,
                   int64_t block, int part, Products (&products)[R]) {
    const block_q8_1* records = rows.inputs[0] + 8 * block;
    for (int r = 0; r < R; ++r) {
      const q8_1_either_rows& reader = rows.weights.readers[r];
      const int64_t b = rows.weights.first_block[r] + block;
      if (reader.second) {
        part_products<Second, W>(reinterpret_cast<const typename Second::block*>(reader.weight) + b, records, part,
                                 products[r]);
      } else {
        part_products<First, W>(reinterpret_cast<const typename First::block*>(reader.weight) + b, records, part,
                                products[r]);
      }
    }
  }
};

// The lane sums of q8_1 rows, in Sum (float unless said).
template <class Rows, typename Sum = float>
using q8_1_sums = block_dots<Rows, block_q8_1, Sum>;

// iq2_xxs: two output rows per work-group of {32, 2} (work-item (lane, r) sums row r of the pair); the 32
// partial sums of each row meet in a tree in local memory, in T.
template <typename T>
using iq2_xxs_gemv =
    row_kernels::row_group_kernel<row_kernels::gemv_layout<q8_1_sums<q8_1_rows<iq2_xxs_part>>, T, 32, 2, 2, 2, T>>;

// q2_k: one output row per work-group of 32; lanes 0-15 take the even blocks, 16-31 the odd ones, each lane
// one 32-bit word of codes (16 weights) per block; the partial sums meet in a tree in local memory, in T.
template <typename T>
using q2_k_gemv =
    row_kernels::row_group_kernel<row_kernels::gemv_layout<q8_1_sums<q8_1_rows<q2_k_part>>, T, 32, 1, 2, 1, T>>;

// A one-row GEMV whose 32 lanes (one sub-group) meet through the butterfly: one output row per work-group (row
// = the group id of dimension 0), the lanes summing as Summation says, lane 0's sum stored in T. Its
// work-group form sums the 32 lanes W at a time where the summation takes lanes, all their runs in one pass
// over the row (independent chains of sums, each lane's in its own order), and runs the same butterfly over
// their sums.
template <class Summation, typename T, int D>
struct butterfly_gemv {
  using reader = typename Summation::reader;
  using input_type = typename Summation::input;
  using loop = row_kernels::lane_loop<Summation, 32>;
  using rows_type = row_kernels::group_rows<reader, input_type, 1, 1>;

  uint64_t k;
  reader weight_reader;
  const input_type* input;
  T* output;

  rows_type rows_of(int64_t row) const {
    return {{{weight_reader}, {row * static_cast<int64_t>(k / Summation::block_elements)}}, {input}, 1};
  }

  void operator()(sycl::nd_item<D> item) const {
    const int lane = static_cast<int>(item.get_local_id(0));
    const int64_t row = static_cast<int64_t>(item.get_group(0));
    float acc[1][1];
    loop::template sums<1, 1>(rows_of(row), loop::chunks(weight_reader, k), lane, acc);
    const float sum = butterfly_sum(item.get_sub_group(), acc[0][0]);
    if (lane == 0) output[row] = T(sum);
  }

  struct no_staging {
    explicit no_staging(const sycl::ext::host::work_groups<D>&) {}
  };
  using staging = std::conditional_t<Summation::staged,
                                     row_kernels::staged_inputs<Summation, loop::L::width, 1, D>, no_staging>;

  // The staged input row, where the summation stages it.
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<D>&) const {
    if constexpr (Summation::staged) {
      constexpr int W = loop::L::width;
      return {0, staging::launch_bytes(loop::chunks(weight_reader, k) / W * W)};
    }
    return {};
  }

  void run_work_groups(const sycl::ext::host::work_groups<D>& groups) const {
    staging staged_input{groups};
    const int64_t chunks = loop::chunks(weight_reader, k);
    const int64_t blocks = static_cast<int64_t>(k / Summation::block_elements);
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const int64_t row = static_cast<int64_t>(groups.get_group_id(linear)[0]);
      // The row prefetch_distance_rows rows on, asked for as the row's steps go (includes/rows/row_readers.h).
      const size_t ahead_group = linear + row_kernels::prefetch_distance_rows;
      const bool asks = ahead_group < groups.last();
      const auto ahead = rows_of(asks ? static_cast<int64_t>(groups.get_group_id(ahead_group)[0]) : row).weights;
      float sums[32];
      if constexpr (Summation::template in_lanes<loop::L::width>) {
        constexpr int W = loop::L::width, PARTS = 32 / W;
        const typename loop::staged_value* staged[1] = {nullptr};
        if constexpr (Summation::staged) staged[0] = staged_input.row(input, chunks / W * W);
        typename loop::L acc[PARTS][1][1];
        loop::template parts_sums<1, 1, PARTS>(rows_of(row), staged, chunks, 0, acc, asks ? &ahead : nullptr);
        for (int a = 0; a < PARTS; ++a) acc[a][0][0].store(sums + a * W);
      } else {
        if (asks) row_kernels::prefetch_rows(ahead, blocks);
        for (int lane = 0; lane < 32; ++lane) {
          float acc[1][1];
          loop::template sums<1, 1>(rows_of(row), chunks, lane, acc);
          sums[lane] = acc[0][0];
        }
      }
      output[row] = T(butterfly_sum(sums));
    }
  }
};

// iq1_s: one output row per sub-group of 32; lane L takes sub-block L mod 8 of blocks L/8, L/8 + 4, ...; the
// sum leaves the sub-group through the butterfly.
template <typename T>
using iq1_s_gemv = butterfly_gemv<q8_1_sums<q8_1_rows<iq1_s_part>>, T, 2>;

// Helpers of the lane sums written once over their value types: A, float and int32_t for one work-item, or
// row_kernels::lanes<A, W>, float lanes and int32 lanes for W work-items.

// An integer (or integer lanes) in V, exactly.
template <class V, class I>
inline V integer_value(const I& value) {
  if constexpr (row_kernels::is_lanes<V>) {
    return V::of_integers(value);
  } else {
    return integer_in<V>(value);
  }
}

// Adds a value formed in V to a float sum: taken in the wider of the two and rounded to float.
template <class F, class V>
inline void accumulate(F& sum, const V& value) {
  if constexpr (!row_kernels::is_lanes<V>) {
    sum = static_cast<float>(sum + value);
  } else if constexpr (std::is_same_v<typename V::held, double>) {
    using doubles = typename V::vector;
    sum = __builtin_convertvector(__builtin_convertvector(sum, doubles) + value.v, F);
  } else {
    sum = sum + value.v;
  }
}

// q6_k on the unquantised row: one output row per sub-group of 32; lanes 0-15 take the even blocks, 16-31 the
// odd ones, each lane 16 weights of its block (part u: 4 positions of each quarter of half u / 8). Terms are
// formed in double for T = double (block sums rounded to float), in float otherwise.
template <typename T>
struct q6_k_rows : row_kernels::block_records<block_q6_K> {
  static constexpr int lane_width = sycl::ext::host::widest_float_lanes;
  using compute_type = std::conditional_t<std::is_same_v<T, double>, double, float>;
  using staged_value = compute_type;
  static constexpr int inputs_per_part = 16;

  static constexpr int parts() { return 16; }
  // Summand j = 4l + q of part u: position l of quarter q of the lane's half.
  static int position(int u, int j) { return 128 * (u / 8) + 4 * (u % 8) + j / 4 + 32 * (j % 4); }
  static compute_type staged_of(T value) { return element_in<compute_type>(value); }

  template <int W, int R, int USED, class Products>
  static void dots(const row_kernels::group_rows<q6_k_rows, T, R, USED>& rows, const compute_type* staged,
                   int64_t b, int part, Products (&products)[R]) {
    using I = typename lane_values<W>::integers;
    using C = std::conditional_t<W == 1, compute_type, sycl::ext::host::vector_of<compute_type, W>>;
    C x[16];
    if constexpr (W == 1) {
      const T* block_input = rows.inputs[0] + formats::kquant_block_elements * b;
      for (int j = 0; j < 16; ++j) x[j] = element_in<compute_type>(block_input[position(part, j)]);
    } else {
      for (int j = 0; j < 16; ++j) x[j] = sycl::ext::host::load_vector<compute_type, W>(staged + W * j);
    }
    for (int r = 0; r < R; ++r) {
      const block_q6_K& block = rows.weights.readers[r].blocks[rows.weights.first_block[r] + b];
      I ql_near, ql_far, qh;
      C scale[4];  // the signed scales of quarters 0-3 (bytes 8h + m/4 + 2q)
      if constexpr (W % 8 == 0) {
        // The frame's runs of lanes start at parts 0 or 8: lanes 8g on read half h0 + g, in runs of words.
        const int h0 = part / 8;
        ql_near = word_runs<W>(block.ql + 64 * h0, 64);
        ql_far = word_runs<W>(block.ql + 32 + 64 * h0, 64);
        qh = word_runs<W>(block.qh + 32 * h0, 32);
        const I scale_bytes = sycl::ext::host::integers_of_bytes<int8_t, W>(block.scales + 8 * h0);
        for (int q = 0; q < 4; ++q) scale[q] = convert<C>(quarter_scales(scale_bytes, q));
      } else {
        const I u = part_indices<W>(part);
        const I h = u >> 3, m = u & 7;
        const I first = 4 * m;  // the lane's first position in each quarter
        ql_near = word_at(block.ql, 64 * h + first);
        ql_far = word_at(block.ql + 32, 64 * h + first);
        qh = word_at(block.qh, 32 * h + first);
        // Each scale the top byte of the word that ends there.
        for (int q = 0; q < 4; ++q) {
          const I scale_word = word_at(reinterpret_cast<const uint8_t*>(block.scales) - 3, 8 * h + (m >> 2) + 2 * q);
          scale[q] = convert<C>(scale_word >> 24);
        }
      }
      const compute_type d = compute_type(float(block.d));
      auto block_sum = typename lane_values<W>::floats{} + 0.0f;
      const formats::q6_k_quarter_codes<I> quarters(ql_near, ql_far, qh);
      for (int l = 0; l < 4; ++l) {
        I values[4];
        quarters.values(l, values);
        C terms[4];
        for (int q = 0; q < 4; ++q) terms[q] = x[4 * l + q] * d * scale[q] * convert<C>(values[q]);
        block_sum = convert<decltype(block_sum)>(convert<C>(block_sum) + (((terms[0] + terms[1]) + terms[2]) + terms[3]));
      }
      products[r] = block_sum;
    }
  }

  // A value or lanes converted to To (scalars by their own conversion, lanes element by element).
  template <class To, class From>
  static To convert(const From& value) {
    if constexpr (std::is_arithmetic_v<From>) {
      return static_cast<To>(value);
    } else {
      return __builtin_convertvector(value, To);
    }
  }
};

template <typename T>
using q6_k_gemv = butterfly_gemv<block_dots<q6_k_rows<T>, T, float>, T, 1>;

// The lanes' count for integers I (int32_t: one work-item) and their float lanes.
template <class I>
inline constexpr int width_of = sycl::ext::host::lane_count_v<I>;
template <>
inline constexpr int width_of<int32_t> = 1;
template <class I>
using floats_of_t = typename lane_values<width_of<I>>::floats;

// Byte B of each lane of integers I (int32_t, or int32 lanes), zero-extended.
template <int B, class I>
inline I byte_lanes(const I& words) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return (words >> (8 * B)) & 0xFF;
  } else {
    return sycl::ext::host::word_byte<B>(words);
  }
}

// The two bytes at base + offset (of each lane), read as the top half of the word that ends there.
template <class I>
inline I pair_at(const uint8_t* base, const I& offset) {
  return (word_at(base - 2, offset) >> 16) & 0xFFFF;
}

// The 6-bit scales' and mins' values as floats.
inline constexpr auto six_bit_floats = [] {
  std::array<float, 64> values{};
  for (int i = 0; i < 64; ++i) values[i] = static_cast<float>(i);
  return values;
}();

// The scale multipliers (as floats) and the mins (in V) of the lanes' sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5.
template <class V, class I>
struct lane_scales {
  floats_of_t<I> scale[4];
  V min[4];
  lane_scales(const uint8_t* packed, const I& a) {
    constexpr int sub_block_of[4] = {0, 1, 4, 5};  // sub-block 2a + sub_block_of[i]
    if constexpr (width_of<I> == 8) {
      if constexpr (std::is_same_v<typename V::held, float>) {
        // A run of eight lanes takes one pair a (the frame's runs start at parts 0 or 8): its values are the
        // same in every lane, decoded by scalar integer operations (on units the lanes' float work leaves
        // free) and broadcast from a table of their floats (a load, no conversion).
        for (int i = 0; i < 4; ++i) {
          int sub_block_scale, sub_block_min;
          const int j = 2 * a[0] + sub_block_of[i];  // below 4 for i < 2 (a is 0 or 1)
          if (i < 2) {
            formats::low_scale_and_min(packed, j, sub_block_scale, sub_block_min);
          } else {
            formats::high_scale_and_min(packed, j, sub_block_scale, sub_block_min);
          }
          scale[i] = six_bit_floats[sub_block_scale] - floats_of_t<I>{};  // (x - 0 is x: a broadcast)
          min[i] = V{six_bit_floats[sub_block_min] - floats_of_t<I>{}};
        }
      } else {
        // The block's scales (bytes 0-7) and mins (8-15) decoded once. Each half widens from the bytes on its
        // own: a vector of 16 integers lanes would go through memory lane by lane.
        const formats::bytes16 decoded = formats::scale_and_min_bytes(packed);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&decoded);
        const I scales = formats::lane_bytes<8>(bytes), mins = formats::lane_bytes<8>(bytes + 8);
        for (int i = 0; i < 4; ++i) {
          const I sub_block = 2 * a + sub_block_of[i];
          scale[i] = float_of(__builtin_shuffle(scales, sub_block));
          min[i] = integer_value<V>(__builtin_shuffle(mins, sub_block));
        }
      }
    } else if constexpr (width_of<I> == 16) {
      // The block's scales and mins decoded once in 16 lanes, then each lane's taken from them.
      const formats::sixteen_integers decoded = formats::sixteen_scales_and_mins(packed);
      for (int i = 0; i < 4; ++i) {
        const I sub_block = 2 * a + sub_block_of[i];
        scale[i] = float_of(lanes_of(decoded, sub_block));
        min[i] = integer_value<V>(lanes_of(decoded, sub_block + 8));
      }
    } else {
      for (int i = 0; i < 4; ++i) {
        int first_scale, first_min, second_scale, second_min;  // of pair a = 0 and a = 1
        formats::scale_and_min(packed, sub_block_of[i], first_scale, first_min);
        formats::scale_and_min(packed, 2 + sub_block_of[i], second_scale, second_min);
        scale[i] = float_of(either(a, first_scale, second_scale));
        min[i] = integer_value<V>(either(a, first_min, second_min));
      }
    }
  }

  // Lane index[e] of the 16 decoded values in lane e (16 lanes).
  static I lanes_of(const formats::sixteen_integers& values, const I& index) { return __builtin_shuffle(values, index); }
};

// The 16-bit pairs of q5_k's lanes joined, for W = sizeof...(E) / 2 lanes (8 or 16) from the runs of 32 bytes
// at run0 and run1 (run1 = run0 where both runs read the same bytes; eight lanes read run0 alone): int32 lane e
// holds the pair of run e / 8 at 4(e mod 4) + 2((e mod 8) / 4) below and the pair 16 bytes on above (the lane's
// positions o, o + 1 and o + 16, o + 17), all chosen by one word permute.
template <size_t... E>
inline sycl::ext::host::vector_of<int32_t, sizeof...(E) / 2> joined_pair_runs(const uint8_t* run0, const uint8_t* run1,
                                                                              std::index_sequence<E...>) {
  namespace host = sycl::ext::host;
  using words = host::vector_of<uint16_t, 16>;
  // Word w of the result: word 2(e mod 4) + (e mod 8) / 4 + 8(w mod 2) of run e / 8, e = w / 2.
  constexpr auto source = [](size_t w) {
    const size_t e = w / 2;
    return 16 * (e / 8) + 2 * (e % 4) + (e % 8) / 4 + 8 * (w % 2);
  };
  const words first = host::load_vector<uint16_t, 16>(run0), second = host::load_vector<uint16_t, 16>(run1);
  return (host::vector_of<int32_t, sizeof...(E) / 2>)__builtin_shufflevector(first, second, source(E)...);
}

// Block position of entry 0 of quarter q of the k-quants' lanes (sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5 at 0,
// 32, 128 and 160 from 64a).
inline int quarter_position(int q) { return 32 * (q % 2) + 128 * (q / 2); }

// q4_k: a lane takes four consecutive values of each of its sub-blocks; high-nibble codes enter unshifted
// (16 times the code) and are corrected by 0.0625 once per block.
struct q4_k_gemv_format {
  using block = block_q4_K;
  // Whether the lanes read their binary16 inputs again for each row, whose roundings take the registers that
  // the inputs kept for every row would (q5_k forms sums of its inputs once for all rows, and keeps them).
  static constexpr bool rereads_half_inputs = true;

  template <class I>
  static I lane_offset(const I& u) {
    return 4 * (2 * (u & 3) + ((u >> 2) & 1));
  }
  // Summand j = 4q + l: value l of quarter q.
  static int position(int u, int j) { return 64 * (u / 8) + lane_offset(u) + quarter_position(j / 4) + j % 4; }

  // What the lanes' block dots of every row take of their inputs: the inputs themselves.
  template <class V>
  struct inputs {
    const V (&x)[16];
    explicit inputs(const V (&values)[16]) : x(values) {}
  };

  // Inline in the lanes' loop, which keeps its masks and tables in registers across blocks.
  template <class V, class I>
  __attribute__((always_inline)) static floats_of_t<I> block_dot(const block_q4_K& block, const I& u,
                                                                 const inputs<V>& in) {
    using F = floats_of_t<I>;
    const V(&x)[16] = in.x;
    const I a = u >> 3;
    const lane_scales<V, I> s(block.scales, a);
    I low_pair, high_pair;
    if constexpr (width_of<I> % 8 == 0) {
      // The frame's runs of lanes start at parts 0 or 8: lanes 8g on read pair a0 + g, word 2(m mod 4) + m / 4
      // of its 32 bytes for lane m of the run.
      const int a0 = u[0] >> 3;
      I index;
      for (int e = 0; e < width_of<I>; ++e) index[e] = 8 * (e / 8) + 2 * (e % 4) + (e % 8) / 4;
      low_pair = __builtin_shuffle(word_runs<width_of<I>>(block.qs + 32 * a0, 32), index);
      high_pair = __builtin_shuffle(word_runs<width_of<I>>(block.qs + 64 + 32 * a0, 32), index);
    } else {
      const I offset = 32 * a + lane_offset(u);
      low_pair = word_at(block.qs, offset);
      high_pair = word_at(block.qs + 64, offset);
    }
    // The code of position l of each sub-block: nibble i % 2 (the high one unshifted) of byte l of pair i / 2.
    // Float and binary16 lanes take it by a shift and a mask, which the CPU runs beside their float operations;
    // bfloat16 lanes, whose roundings are integer operations, by a byte shuffle of the masked pair (one
    // operation, on units those leave free).
    const I pairs[2] = {low_pair, high_pair};
    auto code = [&](int i, auto position) __attribute__((always_inline)) {
      constexpr int l = decltype(position)::value;
      if constexpr (std::is_same_v<typename row_kernels::value_traits<V>::scalar, c10::BFloat16>) {
        return byte_lanes<l>(pairs[i / 2] & (i % 2 == 0 ? 0x0F0F0F0F : static_cast<int32_t>(0xF0F0F0F0u)));
      } else {
        return (pairs[i / 2] >> (8 * l)) & (i % 2 == 0 ? 0x0F : 0xF0);
      }
    };
    // The sums start at -0, the identity of addition, so that their first additions fold away (a zero's sign
    // does not reach the results: the lane sums the block's dot enters start at +0).
    F sx = -(F{} + 0.0f), sy = sx, sz = sx, sw = sx, smin = sx;
    auto position = [&](auto value) __attribute__((always_inline)) {
      constexpr int l = decltype(value)::value;
      accumulate(sx, x[l] * integer_value<V>(code(0, value)));
      accumulate(sy, x[4 + l] * integer_value<V>(code(1, value)));
      accumulate(sz, x[8 + l] * integer_value<V>(code(2, value)));
      accumulate(sw, x[12 + l] * integer_value<V>(code(3, value)));
      accumulate(smin, ((x[l] * s.min[0] + x[4 + l] * s.min[1]) + x[8 + l] * s.min[2]) + x[12 + l] * s.min[3]);
    };
    position(std::integral_constant<int, 0>());
    position(std::integral_constant<int, 1>());
    position(std::integral_constant<int, 2>());
    position(std::integral_constant<int, 3>());
    const float d = float(block.d), dmin = float(block.dmin);
    return d * (((sx * s.scale[0] + (sy * s.scale[1]) * 0.0625f) + sz * s.scale[2]) + (sw * s.scale[3]) * 0.0625f) -
           dmin * smin;
  }
};

// q5_k: a lane takes the positions o, o + 1, o + 16, o + 17 of each of its sub-blocks; the fifth code bit
// of position P of sub-block j is bit j of qh[P].
struct q5_k_gemv_format {
  using block = block_q5_K;
  static constexpr bool rereads_half_inputs = false;  // as q4_k's

  template <class I>
  static I lane_offset(const I& u) {
    return 4 * (u & 3) + 2 * ((u >> 2) & 1);
  }
  // Summand j = 4q + i: entry i of quarter q, at o, o + 1, o + 16, o + 17.
  static int position(int u, int j) {
    return 64 * (u / 8) + lane_offset(u) + quarter_position(j / 4) + (j % 2) + 16 * ((j % 4) / 2);
  }

  // What the lanes' block dots of every row take of their inputs, formed once for all rows: the inputs and
  // the sums of the two positions l and l + 2 of each quarter q that share a code's min, pair[2q + l].
  template <class V>
  struct inputs {
    const V (&x)[16];
    V pair[8];
    explicit inputs(const V (&values)[16]) : x(values) {
      for (int q = 0; q < 4; ++q) {
        for (int l = 0; l < 2; ++l) pair[2 * q + l] = x[4 * q + l] + x[4 * q + l + 2];
      }
    }
  };

  // Bytes o, o + 1 of the lane's first run and o + 16, o + 17 of its second in one word (I: int32_t, or int32
  // lanes), the second run's above.
  template <class I>
  static I joined_runs(const I& first, const I& second) {
    if constexpr (std::is_same_v<I, int32_t>) {
      return static_cast<int32_t>(static_cast<uint32_t>(first) | (static_cast<uint32_t>(second) << 16));
    } else {
      return first | (second << 16);
    }
  }

  // Inline in the lanes' loop, which keeps its masks and tables in registers across blocks.
  template <class V, class I>
  __attribute__((always_inline)) static floats_of_t<I> block_dot(const block_q5_K& block, const I& u,
                                                                 const inputs<V>& in) {
    using F = floats_of_t<I>;
    const V(&x)[16] = in.x;
    const I a = u >> 3;
    const lane_scales<V, I> s(block.scales, a);
    // The code bytes and fifth bits of the lane's positions o, o + 1 (run 0: bytes 0, 1 of each word) and
    // o + 16, o + 17 (run 1: bytes 2, 3).
    I low, high, fifth;
    if constexpr (width_of<I> % 8 == 0) {
      // The frame's runs of lanes start at parts 0 or 8: eight lanes read pair a0, sixteen pairs 0 and 1.
      const int a0 = u[0] >> 3, next = width_of<I> == 16 ? 1 : 0;
      const auto words = std::make_index_sequence<2 * width_of<I>>();
      low = joined_pair_runs(block.qs + 32 * a0, block.qs + 32 * (a0 + next), words);
      high = joined_pair_runs(block.qs + 64 + 32 * a0, block.qs + 64 + 32 * (a0 + next), words);
      fifth = joined_pair_runs(block.qh, block.qh, words);
    } else {
      const I offset = lane_offset(u);
      low = joined_runs(pair_at(block.qs, 32 * a + offset), pair_at(block.qs, 32 * a + offset + 16));
      high = joined_runs(pair_at(block.qs + 64, 32 * a + offset), pair_at(block.qs + 64, 32 * a + offset + 16));
      fifth = joined_runs(pair_at(block.qh, offset), pair_at(block.qh, offset + 16));
    }
    // The codes of sub-blocks 2a + o, o = 0, 1, 4, 5 (codes[i]), one a byte, a word at a time: a nibble and bit
    // 2a + o of the fifth-bit byte, moved to bit 4 (the word shifted down by 2a once, then by o - 4 for each).
    const I pair_fifth = fifth >> (2 * a);
    const I codes[4] = {(low & 0x0F0F0F0F) | (shifted_up(pair_fifth, 4) & 0x10101010),
                        ((low >> 4) & 0x0F0F0F0F) | (shifted_up(pair_fifth, 3) & 0x10101010),
                        (high & 0x0F0F0F0F) | (pair_fifth & 0x10101010),
                        ((high >> 4) & 0x0F0F0F0F) | ((pair_fifth >> 1) & 0x10101010)};
    // The codes at byte B (position l of run B / 2) in V (each byte is a whole code).
    auto byte_codes = [&](auto b, V q[4]) __attribute__((always_inline)) {
      for (int i = 0; i < 4; ++i) q[i] = integer_value<V>(byte_lanes<decltype(b)::value>(codes[i]));
    };
    F sx = -(F{} + 0.0f), sy = sx, sz = sx, sw = sx, smin = sx;  // from -0, as q4_k's
    auto position_pair = [&](auto position) __attribute__((always_inline)) {
      constexpr int l = decltype(position)::value;
      V near[4], far[4];  // positions o + l and o + 16 + l
      byte_codes(std::integral_constant<int, l>(), near);
      byte_codes(std::integral_constant<int, 2 + l>(), far);
      accumulate(sx, x[l] * near[0] + x[l + 2] * far[0]);
      accumulate(sy, x[4 + l] * near[1] + x[6 + l] * far[1]);
      accumulate(sz, x[8 + l] * near[2] + x[10 + l] * far[2]);
      accumulate(sw, x[12 + l] * near[3] + x[14 + l] * far[3]);
      accumulate(smin, ((in.pair[l] * s.min[0] + in.pair[2 + l] * s.min[1]) + in.pair[4 + l] * s.min[2]) +
                           in.pair[6 + l] * s.min[3]);
    };
    position_pair(std::integral_constant<int, 0>());
    position_pair(std::integral_constant<int, 1>());
    const float d = float(block.d), dmin = float(block.dmin);
    return (((sx * s.scale[0] + sy * s.scale[1]) + sz * s.scale[2]) + sw * s.scale[3]) *
               d -
           smin * dmin;
  }
};

// q4_k and q5_k on the unquantised row: two output rows per work-group of 32 (sub-groups of 8); lanes 0-15
// take the even blocks, 16-31 the odd ones; within a block lane u takes four sub-blocks (pairs a and a + 2,
// a = u/8) at the offset `Format::lane_offset(u)`. Products of inputs with codes and the min sums are formed
// in T, the block sums in float; the 32 partial sums of each row meet in a tree of floats in local memory.
template <class Format, typename T>
struct k_quant_rows : row_kernels::block_records<typename Format::block> {
  static constexpr int lane_width = sycl::ext::host::widest_float_lanes;
  using A = arithmetic_t<T>;
  using staged_value = typename row_kernels::lanes<A>::held;
  static constexpr int inputs_per_part = 16;

  static constexpr int parts() { return 16; }
  static int position(int u, int j) { return Format::position(u, j); }
  static staged_value staged_of(T value) {
    return row_kernels::lane_representation<A>::type::held_of(arithmetic<T>::in(value));
  }

  template <int W, int R, int USED, class Products>
  __attribute__((always_inline)) static void dots(const row_kernels::group_rows<k_quant_rows, T, R, USED>& rows,
                                                  const staged_value* staged, int64_t block, int u,
                                                  Products (&products)[R]) {
    using V = std::conditional_t<W == 1, A, row_kernels::lanes<A, W>>;
    // The lanes' inputs of the block, read once for every row.
    V x[16];
    if constexpr (W == 1) {
      const T* block_input = rows.inputs[0] + formats::kquant_block_elements * block;
      for (int j = 0; j < 16; ++j) x[j] = arithmetic<T>::in(block_input[position(u, j)]);
    } else {
      for (int j = 0; j < 16; ++j) x[j] = V::load_held(staged + W * j);
    }
    const typename lane_values<W>::integers parts = part_indices<W>(u);
    const auto row_dot = [&](int r, const typename Format::template inputs<V>& prepared)
                             __attribute__((always_inline)) {
      const typename Format::block& weights = rows.weights.readers[r].blocks[rows.weights.first_block[r] + block];
      products[r] = Format::block_dot(weights, parts, prepared);
    };
    if constexpr (W > 1 && std::is_same_v<A, sycl::half> && Format::rereads_half_inputs) {
      for (int r = 0; r < R; ++r) {
        // Read again for this row (memory may have changed, for all the compiler knows), not kept from the
        // row before: kept, they would spill.
        asm volatile("" ::: "memory");
        for (int j = 0; j < 16; ++j) x[j] = V::load_held(staged + W * j);
        row_dot(r, typename Format::template inputs<V>(x));
      }
    } else {
      const typename Format::template inputs<V> prepared(x);
      for (int r = 0; r < R; ++r) row_dot(r, prepared);
    }
  }
};

template <class Format, typename T>
using k_gemv = row_kernels::row_group_kernel<
    row_kernels::gemv_layout<block_dots<k_quant_rows<Format, T>, T, float>, T, 32, 2, 1, 1, float>>;
template <typename T>
using q4_k_gemv = k_gemv<q4_k_gemv_format, T>;
template <typename T>
using q5_k_gemv = k_gemv<q5_k_gemv_format, T>;

}  // namespace kquant

