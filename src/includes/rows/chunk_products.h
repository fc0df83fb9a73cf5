#pragma once

// The lane sum of the row kernels for the 64-weight formats: chunk products over a reader of the formats'
// blocks, with the form that sums rows side by side by looking their products up by code.

#include <c10/util/BFloat16.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/elements/float_elements.h"
#include "includes/rows/row_contract.h"
#include "includes/rows/row_lanes.h"
#include "includes/rows/row_readers.h"

namespace row_kernels {

// ---- chunk products: the lane sum of the 64-weight formats ----------------------------------------------
//
// The columns of a weight row are split into chunks of Reader::chunk weights (64 / chunk per block), which
// go round-robin to the lanes (chunk p of a row to lane p mod WG in its step p div WG). In a step a lane
// decodes each row's chunk once, sums its products with the inputs from zero in the reader's order
// (Reader::position), scales the sum by the block's scale where the format has one, and adds it to that
// row's running sum. Every product and sum is an operation of T (of sycl::half for c10::Half).
//
// A Reader has: chunk (2, 8 or 16); scaled; sum_from_zero (false where a chunk's sum starts with its first
// product); position(chunk_in_block, j), the block column of summand j; decode<A>(block, chunk_in_block,
// values), the chunk's weight values in summation order; scale<A>(block); and `provides`, the capabilities it
// lists (row_contract.h). What the lists leave to say: lane e of a lane decode takes what decode<A> gives for
// the e-th chunk from the first (part_lane_decode serves blocks of more chunks than W lanes); scale<A> and
// minimum<A> convert the values that scale_floats and pair_floats give as lanes<A>::of_floats converts them;
// with input sums a chunk adds sum·scale + Σx·m (w = q·d + m).

// What the chunk products' two forms share: a chunk's shape in the arithmetic type, and the start of a sum.
template <class Reader, typename T>
struct chunk_shape {
  using accumulator = typename arithmetic<T>::type;
  using A = accumulator;
  static constexpr int C = Reader::chunk;
  static constexpr int chunks_per_block = 64 / C;
  static constexpr bool with_input_sums = Reader::provides[capability::input_sums];

  // zero + value: for lanes the sum as held, which is a value of the type (+0 where value is -0) and so needs
  // no rounding.
  template <class V>
  static V plus_zero(const V& value) {
    if constexpr (is_lanes<V>) {
      return V{V::zero().v + value.v};
    } else {
      return value_traits<V>::zero() + value;
    }
  }
};

// ---- rows side by side: lane e sums weight row e, every lane the same chunk of its row
//
// Where a chunk's values are a table's by code (code_index, code_value_table), each input value's products
// with the table's values are formed once (the products every row's lane forms), and a row's product is
// looked up by its code: each lane's operations and their order stay its work-item's. Taken for the types
// that float lanes round after every operation (a float product costs no more than its lookup). Readers
// with input sums give each row's scale and minimum as an fp16 pair (scale_address: the scale, the minimum
// after it).
template <class Reader, typename T>
struct side_by_side_products : chunk_shape<Reader, T> {
  using shape = chunk_shape<Reader, T>;
  using typename shape::A;
  using shape::C;
  using shape::chunks_per_block;
  using shape::plus_zero;
  using shape::with_input_sums;

  template <int W>
  static constexpr bool side_by_side = Reader::provides[capability::code_index] && Reader::scaled &&
                                       Reader::sum_from_zero &&
                                       std::is_same_v<typename lanes<A, W>::held, float> &&
                                       !std::is_same_v<A, float>;
  // Where W rows side by side sum in binary16 and the CPU's lookup of sixteen floats is more than one
  // instruction (two lane permutes, which take turns with the roundings' conversions), each summand's products
  // are held as the two byte planes of their binary16 patterns (exact: they are binary16 values) and looked up
  // by one in-lane byte lookup a plane.
  template <int W>
  static constexpr bool product_planes =
      W == 8 && std::is_same_v<A, sycl::half> && !host::one_instruction_lookup16<W>;
  // The products of an input row's first `chunks` chunks: summand j of chunk c with code v at
  // products[16·(C·c + j) + v] (as planes: 32 bytes from byte 32·(C·c + j)), the first summand's plus zero (the
  // sum a chunk starts from); where the reader has input sums, chunk c's sum Σx after all products.
  template <int W>
  static constexpr int64_t product_floats_per_summand = product_planes<W> ? 8 : 16;
  template <int W>
  static size_t product_values(int64_t chunks) {
    return static_cast<size_t>(chunks) * (C * product_floats_per_summand<W> + (with_input_sums ? 1 : 0));
  }
  template <int W>
  static void stage_products(const T* input, int64_t chunks, float* products) {
    // The sixteen code values in registers of the CPU's width, each input broadcast over them.
    constexpr int N = std::min(16, host::widest_float_lanes);
    using LN = lanes<A, N>;
    const float(&code_values)[16] = Reader::template code_value_table<LN>();
    LN values[16 / N];
    for (int i = 0; i < 16 / N; ++i) values[i] = LN{host::load_vector<float, N>(code_values + N * i)};
    for (int64_t chunk = 0; chunk < chunks; ++chunk) {
      const int part = static_cast<int>(chunk % chunks_per_block);
      const T* block_input = input + 64 * (chunk / chunks_per_block);
      [[maybe_unused]] A x_values[C];
      for (int j = 0; j < C; ++j) {
        const A x_value = arithmetic<T>::in(block_input[Reader::position(part, j)]);
        const LN spread{host::vector_of<float, N>{} + lane_representation<A>::type::held_of(x_value)};
        host::vector_of<float, 16> summand;
        for (int i = 0; i < 16 / N; ++i) {
          const LN product = spread * values[i];
          host::store_vector(j == 0 ? plus_zero(product).v : product.v, reinterpret_cast<float*>(&summand) + N * i);
        }
        float* at = products + product_floats_per_summand<W> * (C * chunk + j);
        if constexpr (product_planes<W>) {
          host::half_pattern_planes(host::half_bits_of_floats(summand), reinterpret_cast<uint8_t(&)[32]>(*at));
        } else {
          host::store_vector(summand, at);
        }
        if constexpr (with_input_sums) x_values[j] = x_value;
      }
      if constexpr (with_input_sums) {
        products[product_floats_per_summand<W> * C * chunks + chunk] =
            lane_representation<A>::type::held_of(Reader::input_sum(x_values));
      }
    }
  }

  // The lane sums of NR registers of W rows side by side over `chunks` chunks, chunk c into work-item c mod WG's
  // partial[c mod WG][q] (register q): lane e's row has its codes from codes[q][e] on (a chunk's word after the
  // previous one's) and its fp16 scales from scales[q][e] on (with input sums, its fp16 pairs of scale and
  // minimum).
  template <int WG, int W, int NR>
  static void side_by_side_sums(const uint8_t* const (&codes)[NR][W], const uint8_t* const (&scales)[NR][W],
                                const float* products, int64_t chunks, lanes<A, W> (*partial)[NR]) {
    static_assert(W >= 8 && Reader::code_block_bytes == 8 * chunks_per_block, "a register of words, a word a chunk");
    using L = lanes<A, W>;
    using words = host::vector_of<int32_t, W>;
    using table = const float(&)[16];
    // A block's scale record, its fp16 scale or its pair of scale and minimum; the chunks' input sums after
    // the products.
    constexpr int record_bytes = with_input_sums ? 4 : 2;
    [[maybe_unused]] const float* input_sums = products + product_floats_per_summand<W> * C * chunks;
    for (int l = 0; l < WG; ++l) {
      for (int q = 0; q < NR; ++q) partial[l][q] = L::zero();
    }
    // W / 2 chunks at a time: each row's 4·W code bytes loaded whole and turned so that words[q][2t] holds
    // the low halves of the rows' words of chunk t, words[q][2t + 1] the high ones (with product planes, kept
    // as they stand and turned chunk by chunk); the scales of their blocks.
    constexpr int RUN = W / 2;
    constexpr int RUN_BLOCKS = RUN / chunks_per_block;
    for (int64_t first = 0; first < chunks; first += RUN) {
      const int count = static_cast<int>(std::min<int64_t>(RUN, chunks - first));
      words run[NR][2 * RUN];
      L scale[NR][RUN_BLOCKS];
      [[maybe_unused]] L minimum[NR][RUN_BLOCKS];
      for (int q = 0; q < NR; ++q) {
        for (int e = 0; e < W; ++e) {
          if (count == RUN) {
            // Many rows' streams at once are more than the CPU's prefetchers follow: the codes two runs on.
            __builtin_prefetch(codes[q][e] + 8 * first + 16 * RUN);
            run[q][e] = host::load_vector<int32_t, W>(codes[q][e] + 8 * first);
          } else {
            run[q][e] = words{};
            std::memcpy(&run[q][e], codes[q][e] + 8 * first, 8 * count);
          }
        }
        if constexpr (!product_planes<W>) transpose_words(run[q]);
        const int blocks = (count + chunks_per_block - 1) / chunks_per_block;
        for (int b = 0; b < blocks; ++b) {
          // The rows' scale records: fp16 scales, or pairs of fp16 scale and minimum.
          const auto record = [&](int e) { return scales[q][e] + record_bytes * (first / chunks_per_block + b); };
          if constexpr (with_input_sums) {
            const words pairs = host::inserted_words<int32_t, W>(record);
            scale[q][b] = L::of_floats(host::floats_of_half_bits(pairs));
            minimum[q][b] = L::of_floats(host::floats_of_half_bits(pairs >> 16));
          } else {
            scale[q][b] = L::of_floats(host::floats_of_half_bits(host::inserted_words<uint16_t, W>(record)));
          }
        }
      }
      for (int t = 0; t < count; ++t) {
        const int64_t chunk = first + t;
        L sum[NR];
        if constexpr (product_planes<W>) {
          sum_planes<W, NR>(run, t, products + product_floats_per_summand<W> * C * chunk, sum);
        } else {
          const float* chunk_products = products + 16 * C * chunk;
          for (int q = 0; q < NR; ++q) {
            const host::word_bytes<W> bytes(run[q][2 * t], run[q][2 * t + 1]);
            sum[q] = L{host::lookup16_low_bits<W>(reinterpret_cast<table>(*chunk_products),
                                                  Reader::template code_index<W>(bytes, 0))};
          }
#pragma GCC unroll 16
          for (int j = 1; j < C; ++j) {
            table products_j = reinterpret_cast<table>(chunk_products[16 * j]);
            for (int q = 0; q < NR; ++q) {
              const host::word_bytes<W> bytes(run[q][2 * t], run[q][2 * t + 1]);
              sum[q] = sum[q] + L{host::lookup16_low_bits<W>(products_j, Reader::template code_index<W>(bytes, j))};
            }
          }
        }
        L* work_item = partial[chunk % WG];
        if constexpr (with_input_sums) {
          const L input_sum{host::vector_of<float, W>{} + input_sums[chunk]};
          for (int q = 0; q < NR; ++q) {
            const int b = t / chunks_per_block;
            work_item[q] = work_item[q] + (sum[q] * scale[q][b] + input_sum * minimum[q][b]);
          }
        } else {
          for (int q = 0; q < NR; ++q) work_item[q] = work_item[q] + sum[q] * scale[q][t / chunks_per_block];
        }
      }
    }
  }

  // The sums of chunk t of a run of NR registers of rows from their product planes (product_planes), run[q][e]
  // holding row e's code words of the run as loaded: each register's eight code words of the chunk turned over
  // bytewise, summand j's code of every row the nibble of byte j / 2 that code_index takes, its product looked
  // up in the summand's planes; the chains side by side.
  template <int W, int NR>
  __attribute__((always_inline)) static void sum_planes(const host::vector_of<int32_t, W> (&run)[NR][W], int t,
                                                        const float* chunk_planes, lanes<A, W> (&sum)[NR]) {
    using L = lanes<A, W>;
    using planes = const uint8_t(&)[32];
    const auto* summand_planes = reinterpret_cast<const uint8_t*>(chunk_planes);
    host::vector_of<uint8_t, 16> bytes[NR][4];
    for (int q = 0; q < NR; ++q) {
      const uint8_t* words[8];
      for (int e = 0; e < 8; ++e) words[e] = reinterpret_cast<const uint8_t*>(&run[q][e]) + 8 * t;
      host::word_byte_columns(words, bytes[q]);
    }
    const auto product = [&](int q, int j) __attribute__((always_inline)) {
      const host::vector_of<uint8_t, 16> codes_j = bytes[q][j / 4] >> Reader::code_shift(j);
      return L{host::looked_up_half_patterns(reinterpret_cast<planes>(summand_planes[32 * j]), codes_j, (j / 2) % 2)};
    };
    for (int q = 0; q < NR; ++q) sum[q] = product(q, 0);
#pragma GCC unroll 16
    for (int j = 1; j < C; ++j) {
      for (int q = 0; q < NR; ++q) sum[q] = sum[q] + product(q, j);
    }
  }

  // W rows of W words turned over: words[k] holds word k of every row (lane e: row e's).
  template <int W>
  static void transpose_words(host::vector_of<int32_t, W> (&words)[W]) {
    using V = host::vector_of<int32_t, W>;
    // log2 W exchanges: at distance d, rows i and i + d (i without bit d) swap the words of each other's halves.
    const auto exchange = [&](auto distance) {
      constexpr int d = decltype(distance)::value;
      V low_index, high_index;
      for (int k = 0; k < W; ++k) {
        low_index[k] = (k & d) ? W + k - d : k;
        high_index[k] = (k & d) ? W + k : k + d;
      }
      for (int i = 0; i < W; ++i) {
        if (i & d) continue;
        const V a = words[i], b = words[i + d];
        words[i] = __builtin_shuffle(a, b, low_index);
        words[i + d] = __builtin_shuffle(a, b, high_index);
      }
    };
    exchange(std::integral_constant<int, 1>{});
    exchange(std::integral_constant<int, 2>{});
    exchange(std::integral_constant<int, 4>{});
    if constexpr (W == 16) exchange(std::integral_constant<int, 8>{});
  }
};

// The chunk products: the steps of the lanes' loop, one lane's or W lanes' at once, with the side-by-side form
// of their base.
template <class Reader, typename T>
struct chunk_products : side_by_side_products<Reader, T> {
  using shape = chunk_shape<Reader, T>;
  using reader = Reader;
  using input = T;
  static constexpr int block_elements = 64;
  using typename shape::accumulator;
  using typename shape::A;
  using shape::C;
  using shape::chunks_per_block;
  using shape::plus_zero;
  using shape::with_input_sums;
  static constexpr int lane_width = host::widest_float_lanes;
  static constexpr capabilities provides{capability::parts_step, capability::side_by_side};
  // The work-group form takes W lanes at a time where they cover whole blocks or equal parts of one (one lane
  // at a time otherwise), over inputs staged as held values of A.
  template <int W>
  static constexpr bool in_lanes = W % chunks_per_block == 0 || chunks_per_block % W == 0;
  static constexpr bool staged = true;
  using staged_value = typename lanes<A>::held;
  template <int ROWS, int INPUTS>
  using rows_type = group_rows<Reader, T, ROWS, INPUTS>;

  static constexpr int parts(const Reader&) { return chunks_per_block; }
  // Readers with input sums have each run's sums Σx staged after its inputs: the same for every weight row,
  // formed once per input row instead of once per row and step.
  static constexpr bool stages_input_sums = with_input_sums;
  static constexpr int staged_per_chunk = C + (stages_input_sums ? 1 : 0);
  static size_t staged_values(int64_t count) { return static_cast<size_t>(count) * staged_per_chunk; }

  // An input row's values in the order lanes of W read them: for each run of W consecutive chunks of the
  // row (W lanes of one step), summand j of the run's lane e at staged[S·(first chunk) + W·j + e] (S =
  // staged_per_chunk), and where the reader has them the lanes' input sums at staged[S·(first chunk) + W·C + e],
  // for the first `count` chunks (a multiple of W).
  template <int W>
  static void stage(const T* input, int64_t count, staged_value* staged) {
    for (int64_t chunk = 0; chunk < count; ++chunk) {
      const int part = static_cast<int>(chunk % chunks_per_block);
      const T* block_input = input + 64 * (chunk / chunks_per_block);
      staged_value* values = staged + staged_per_chunk * (chunk - chunk % W) + chunk % W;
      for (int j = 0; j < C; ++j) {
        const A value = arithmetic<T>::in(block_input[Reader::position(part, j)]);
        values[W * j] = lane_representation<A>::type::held_of(value);
      }
    }
    if constexpr (stages_input_sums) {
      using V = lanes<A, W>;
      for (int64_t first = 0; first < count; first += W) {
        staged_value* run = staged + staged_per_chunk * first;
        V x[C];
        for (int j = 0; j < C; ++j) x[j] = V::load_held(run + W * j);
        Reader::input_sum(x).store_held(run + W * C);
      }
    }
  }

  // The inputs of chunk `part` of block `block` (of lanes: that chunk and the next W - 1, staged).
  template <class V, int ROWS, int USED>
  static void load_inputs(const rows_type<ROWS, USED>& rows, const staged_value* const staged[USED], int64_t block,
                          int part, V x[USED][C]) {
    if constexpr (is_lanes<V>) {
      constexpr int W = value_traits<V>::width;
      const int64_t first = staged_per_chunk * (block * chunks_per_block + part);
      for (int i = 0; i < USED; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < C; ++j) x[i][j] = V::load_held(staged[i] + first + W * j);
      }
    } else {
      for (int i = 0; i < USED; ++i) {
        const T* block_input = rows.inputs[i] + 64 * block;
#pragma GCC unroll 16
        for (int j = 0; j < C; ++j) x[i][j] = arithmetic<T>::in(block_input[Reader::position(part, j)]);
      }
    }
  }

  // The chunk's weight values in summation order (of lanes: lane e's chunk is the e-th after it, the lanes
  // covering whole blocks or a part of one).
  template <class V>
  static void decode(const Reader& reader, int64_t block, int part, V value[C]) {
    if constexpr (!is_lanes<V>) {
      reader.template decode<A>(block, part, value);
    } else if constexpr (Reader::provides[capability::lane_decode]) {
      static_assert(value_traits<V>::width % chunks_per_block == 0,
                    "a lane decode from a block's first chunk takes whole blocks: a reader for fewer lanes than a "
                    "block's chunks provides part_lane_decode");
      reader.decode_lanes(block, value);
    } else if constexpr (Reader::provides[capability::part_lane_decode]) {
      reader.decode_lanes(block, part, value);
    } else {
      for (int e = 0; e < value_traits<V>::width; ++e) {
        A lane_values[C];
        reader.template decode<A>(block + (part + e) / chunks_per_block, (part + e) % chunks_per_block, lane_values);
        for (int j = 0; j < C; ++j) value[j].set(e, lane_values[j]);
      }
    }
  }

  // The scale of the chunk's block (of each lane's block): for lanes, from the reader's run of stored scales
  // where it gives one, each converted to A as scale<A> converts it.
  template <class V>
  static V block_scale(const Reader& reader, int64_t block) {
    if constexpr (is_lanes<V> && Reader::provides[capability::scale_floats]) {
      constexpr int W = value_traits<V>::width;
      return spread_blocks<V>(reader.template scale_floats<W, std::max(1, W / chunks_per_block)>(block));
    } else {
      return per_block<V>(block, [&](int64_t b) { return reader.template scale<A>(b); });
    }
  }

  // The scale and minimum of the chunk's block (of each lane's block, from the reader's run of stored pairs
  // where it gives one, each converted to A as scale<A> and minimum<A> convert it).
  template <class V>
  static void block_pair(const Reader& reader, int64_t block, V& scale, V& minimum) {
    if constexpr (is_lanes<V> && Reader::provides[capability::pair_floats]) {
      constexpr int W = value_traits<V>::width;
      host::vector_of<float, W> scales, minimums;
      reader.template pair_floats<W, std::max(1, W / chunks_per_block)>(block, scales, minimums);
      scale = spread_blocks<V>(scales);
      minimum = spread_blocks<V>(minimums);
    } else {
      scale = per_block<V>(block, [&](int64_t b) { return reader.template scale<A>(b); });
      minimum = per_block<V>(block, [&](int64_t b) { return reader.template minimum<A>(b); });
    }
  }

  // The floats of the first blocks' values (block b in lane b) spread to lanes V: lane e takes block
  // e / chunks_per_block's, converted as of_floats converts.
  template <class V>
  static V spread_blocks(const host::vector_of<float, value_traits<V>::width>& values) {
    if constexpr (value_traits<V>::width <= chunks_per_block) {
      // One block's value in every lane: lane 0 broadcast (x - 0 is x), from memory where it was loaded.
      return V::of_floats(values[0] - host::vector_of<float, value_traits<V>::width>{});
    } else {
      host::vector_of<int32_t, value_traits<V>::width> spread;
      for (int e = 0; e < value_traits<V>::width; ++e) spread[e] = e / chunks_per_block;
      return V::of_floats(__builtin_shuffle(values, spread));
    }
  }

  // A value of the chunk's block (of each lane's block), from block_value(block).
  template <class V, class BlockValue>
  static V per_block(int64_t block, const BlockValue& block_value) {
    if constexpr (!is_lanes<V>) {
      return block_value(block);
    } else {
      // The blocks' values in the first lanes, then spread: lane e takes the value of block e / chunks_per_block.
      constexpr int W = value_traits<V>::width;
      constexpr int blocks = std::max(1, W / chunks_per_block);
      using held = typename V::held;
      host::vector_of<held, W> values{};
      for (int b = 0; b < blocks; ++b) values[b] = V::representation::held_of(block_value(block + b));
      host::vector_of<std::conditional_t<sizeof(held) == 8, int64_t, int32_t>, W> spread;
      for (int e = 0; e < W; ++e) spread[e] = e / chunks_per_block;
      return V{__builtin_shuffle(values, spread)};
    }
  }

  // One step: acc[i][r] gains the scaled sum of products of input i with weight row r over chunk `part` of
  // the rows' block `block` (of lanes: over the W chunks from there on).
  template <class V, int ROWS, int USED>
  __attribute__((always_inline)) static void step(const rows_type<ROWS, USED>& rows,
                                                  const staged_value* const staged[USED], int64_t block, int part,
                                                  V acc[USED][ROWS]) {
    parts_step<V, ROWS, USED, 1>(rows, staged, &block, &part, reinterpret_cast<V(*)[USED][ROWS]>(acc));
  }

  // How many runs of lanes (PARTS of them in a group's step) parts_step takes at once: the most, a power of two
  // dividing PARTS, whose decoded chunks and inputs (PARTS · (ROWS + USED) · C lane values) stay within the
  // CPU's 32 vector registers -- more chains side by side than that would spill their operands. Where every
  // product and sum is rounded to a 16-bit type (two conversions more in each chain's step), the chains wait
  // on their own latency rather than on the CPU: with 32 registers four times as many values, spilled or not,
  // go at once; with 16 (no AVX-512) the spills of that many cost more than the waits they hide, and 32 go.
  template <int ROWS, int USED, int PARTS>
  static constexpr int parts_at_once() {
    int at_once = 1;
    constexpr bool rounds_to_16_bits = !std::is_same_v<A, float> && !std::is_same_v<A, double>;
    constexpr int budget = rounds_to_16_bits && host::widest_float_lanes >= 16 ? 128 : 32;
    while (PARTS % (2 * at_once) == 0 && 2 * at_once * (ROWS + USED) * C <= budget) at_once *= 2;
    return at_once;
  }

  // PARTS steps at once, step a over chunk parts[a] of block blocks[a] into acc[a]: the decodes in the order of
  // the steps, then the products of every step's sums formed side by side (independent chains, each in its own
  // order), so that the rounding of one sum's addition waits for no other. Lanes summed in bfloat16 on CPUs of
  // 16 vector registers take a step's rows two at a time: all its rows' decoded values at once would spill
  // (their roundings are a few integer operations, whose chains wait less than the spills cost); float lanes
  // whose decode takes every register (decodes_in_four_planes) one at a time.
  template <class V, int ROWS, int USED, int PARTS>
  __attribute__((always_inline)) static void parts_step(const rows_type<ROWS, USED>& rows,
                                                        const staged_value* const staged[USED],
                                                        const int64_t blocks[PARTS], const int parts[PARTS],
                                                        V acc[PARTS][USED][ROWS]) {
    constexpr int rows_at_once = [] {
      if constexpr (PARTS == 1 && ROWS > 2 && ROWS % 2 == 0 && is_lanes<V>) {
        if constexpr (std::is_same_v<A, c10::BFloat16> && host::widest_float_lanes < 16) return 2;
        if constexpr (std::is_same_v<A, float> && decodes_in_four_planes<V>()) return 1;
      }
      return ROWS;
    }();
    if constexpr (rows_at_once < ROWS) {
      V x[USED][C];
      load_inputs<V>(rows, staged, blocks[0], parts[0], x);
      // Two rows an iteration (one after the other where one at a time).
#pragma GCC unroll 1
      for (int first_row = 0; first_row < ROWS; first_row += 2) {
        rows_of_step<V, ROWS, USED, rows_at_once>(rows, staged, blocks[0], parts[0], x, first_row, acc[0]);
        if constexpr (rows_at_once == 1) {
          rows_of_step<V, ROWS, USED, 1>(rows, staged, blocks[0], parts[0], x, first_row + 1, acc[0]);
        }
      }
    } else {
      V x[PARTS][USED][C];
      V value[PARTS][ROWS][C];
      const auto load_and_decode = [&](int a) __attribute__((always_inline)) {
        load_inputs<V>(rows, staged, blocks[a], parts[a], x[a]);
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
          decode<V>(rows.weights.readers[r], rows.weights.first_block[r] + blocks[a], parts[a], value[a][r]);
        }
      };
      // Several steps' loads and decodes unrolled, so that the decodes of one step interleave with another's.
      if constexpr (PARTS > 1) {
#pragma GCC unroll 8
        for (int a = 0; a < PARTS; ++a) load_and_decode(a);
      } else {
        for (int a = 0; a < PARTS; ++a) load_and_decode(a);
      }
      V sum[PARTS][USED][ROWS];
      for (int a = 0; a < PARTS; ++a) {
        for (int i = 0; i < USED; ++i) {
          for (int r = 0; r < ROWS; ++r) sum[a][i][r] = first_product(x[a][i][0], value[a][r][0]);
        }
      }
#pragma GCC unroll 16
      for (int j = 1; j < C; ++j) {
#pragma GCC unroll 8
        for (int a = 0; a < PARTS; ++a) {
#pragma GCC unroll 8
          for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
            for (int i = 0; i < USED; ++i) sum[a][i][r] = sum[a][i][r] + x[a][i][j] * value[a][r][j];
          }
        }
      }
      for (int a = 0; a < PARTS; ++a) {
        for (int r = 0; r < ROWS; ++r) {
          V row_sums[USED];
          for (int i = 0; i < USED; ++i) row_sums[i] = sum[a][i][r];
          add_scaled_sums<V, ROWS, USED>(rows, staged, blocks[a], parts[a], x[a], r, row_sums, acc[a]);
        }
      }
    }
  }

  // Whether the reader's lane decode into V takes every register.
  template <class V>
  static constexpr bool decodes_in_four_planes() {
    if constexpr (Reader::provides[capability::four_plane_decode]) {
      return Reader::template decodes_in_four_planes<V>;
    } else {
      return false;
    }
  }

  // The first product of a chain of sums (from zero where the reader sums from zero).
  template <class V>
  __attribute__((always_inline)) static V first_product(const V& x, const V& value) {
    return Reader::sum_from_zero ? plus_zero(x * value) : x * value;
  }

  // Rows first_row .. first_row + G - 1 of a step over inputs x: their values decoded, their chains of sums
  // side by side, then each added to its accumulator.
  template <class V, int ROWS, int USED, int G>
  __attribute__((always_inline)) static void rows_of_step(const rows_type<ROWS, USED>& rows,
                                                          const staged_value* const staged[USED], int64_t block,
                                                          int part, const V (&x)[USED][C], int first_row,
                                                          V acc[USED][ROWS]) {
    V value[G][C];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      decode<V>(rows.weights.readers[first_row + g], rows.weights.first_block[first_row + g] + block, part, value[g]);
    }
    V sum[USED][G];
    for (int i = 0; i < USED; ++i) {
      for (int g = 0; g < G; ++g) sum[i][g] = first_product(x[i][0], value[g][0]);
    }
#pragma GCC unroll 16
    for (int j = 1; j < C; ++j) {
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
#pragma GCC unroll 2
        for (int i = 0; i < USED; ++i) sum[i][g] = sum[i][g] + x[i][j] * value[g][j];
      }
    }
    for (int g = 0; g < G; ++g) {
      V row_sums[USED];
      for (int i = 0; i < USED; ++i) row_sums[i] = sum[i][g];
      add_scaled_sums<V, ROWS, USED>(rows, staged, block, part, x, first_row + g, row_sums, acc);
    }
  }

  // acc[i][r] gains row r's sums of a step over chunk `part` of its block `block`: scaled by the block's scale
  // (and the input sums times its minimum, for readers with them), or as they stand.
  template <class V, int ROWS, int USED>
  __attribute__((always_inline)) static void add_scaled_sums(const rows_type<ROWS, USED>& rows,
                                                             const staged_value* const staged[USED], int64_t block,
                                                             int part, const V (&x)[USED][C], int r,
                                                             const V (&row_sums)[USED], V acc[USED][ROWS]) {
    const Reader& reader = rows.weights.readers[r];
    const int64_t row_block = rows.weights.first_block[r] + block;
    if constexpr (with_input_sums) {
      V input_sums[USED];
      if constexpr (is_lanes<V>) {
        const int64_t sums = staged_per_chunk * (block * chunks_per_block + part) + value_traits<V>::width * C;
        for (int i = 0; i < USED; ++i) input_sums[i] = V::load_held(staged[i] + sums);
      } else {
        for (int i = 0; i < USED; ++i) input_sums[i] = Reader::input_sum(x[i]);
      }
      V scale, minimum;
      block_pair<V>(reader, row_block, scale, minimum);
      for (int i = 0; i < USED; ++i) acc[i][r] = acc[i][r] + (row_sums[i] * scale + input_sums[i] * minimum);
    } else if constexpr (Reader::scaled) {
      const V scale = block_scale<V>(reader, row_block);
      for (int i = 0; i < USED; ++i) acc[i][r] = acc[i][r] + row_sums[i] * scale;
    } else {
      for (int i = 0; i < USED; ++i) acc[i][r] = acc[i][r] + row_sums[i];
    }
  }
};

}  // namespace row_kernels
