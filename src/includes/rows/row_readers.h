#pragma once

// The readers' side of the row kernels: the rows a work-group sums, the prefetches of rows ahead, the readers
// of rows of block records, and the reader of the planar 4-bit formats (q4_0 and q4_1's codes, nf4, fp4) with
// its pieces.

#include <c10/util/BFloat16.h>
#include <sycl/sycl.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/elements/float_elements.h"
#include "includes/formats/formats.h"
#include "includes/rows/row_contract.h"
#include "includes/rows/row_lanes.h"

namespace row_kernels {

// ---- the rows of a work-group --------------------------------------------------------------------------

// The weight rows a work-group sums: row r through readers[r], from block first_block[r] of its weight.
template <class Reader, int ROWS>
struct weight_rows {
  Reader readers[ROWS];
  int64_t first_block[ROWS];
};

// ---- weight rows asked for ahead
//
// A worker's groups read their weight rows one after another, and where the weight is not in the cache the
// CPU's own prefetchers, which start again on every page, fall behind the decode. The work-group forms ask
// for the rows of the group prefetch_distance_rows rows on, where the reader lists capability::prefetch:
// each step of the lanes' loop the blocks of those rows it reads of its own, so that the requests spread over
// the group's time (all of a group's rows asked for at its start are more than the CPU keeps in flight). The
// functions that issue prefetches are inlined: GCC drops a call to an out-of-line function that does nothing
// but prefetch.
inline constexpr int prefetch_distance_rows = 4;

#define ROW_PREFETCH inline __attribute__((always_inline))

// Every cache line of `bytes` bytes from `address` on, into the second-level cache.
ROW_PREFETCH void prefetch_span(const void* address, int64_t bytes) {
  if (bytes > 0) host::prefetch_lines<2>(address, static_cast<size_t>(bytes));
}

// The `blocks` blocks of every row of `rows`.
template <class Reader, int ROWS>
ROW_PREFETCH void prefetch_rows(const weight_rows<Reader, ROWS>& rows, int64_t blocks) {
  for (int r = 0; r < ROWS; ++r) rows.readers[r].prefetch(rows.first_block[r], blocks);
}

// Readers of rows of Block records (the 256-element formats): the records from `blocks` on.
template <class Block>
struct block_records {
  static constexpr capabilities provides{capability::prefetch};
  const Block* blocks;
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t count) const {
    prefetch_span(blocks + first_block, count * sizeof(Block));
  }
};

// A work-group's rows and inputs: input i (i < input_count, at most INPUTS) is the row inputs[i], of Input
// elements (a row of T, or its q8_1 records).
template <class Reader, typename Input, int ROWS, int INPUTS>
struct group_rows {
  weight_rows<Reader, ROWS> weights;
  const Input* inputs[INPUTS];
  int input_count;
};

// Summand j of a 16-weight chunk of the planar 4-bit formats: chunk q of a block is code bytes 8q to 8q + 7,
// which hold elements 8q + t and 8q + t + 32; summand 2t is element 8q + t, summand 2t + 1 element 8q + t + 32.
inline int nibble_pair_position(int chunk_in_block, int j) { return 8 * chunk_in_block + j / 2 + 32 * (j % 2); }

// Whether W lanes of a planar 4-bit Format convert its codes' integers to their values (the same floats)
// rather than look them up: fewer operations where the lookup of sixteen entries is more than one instruction.
template <class Format, bool EXACT, int W>
inline constexpr bool converts_codes =
    EXACT && formats::has_integer_values<Format>::value && !host::one_instruction_lookup16<W>;

// Format's code values rounded to the type that lanes of Representation hold, formed once when the library
// loads (forming them at each decode built the table through memory).
template <class Format, class Representation>
struct rounded_code_values {
  alignas(64) float values[16];
  rounded_code_values() {
    host::store_vector(host::lanes<Representation, 16>::of_floats(
                           host::load_vector<float, 16>(formats::code_values<Format>.values))
                           .v,
                       values);
  }
};
template <class Format, class Representation>
inline const rounded_code_values<Format, Representation> rounded_code_table{};

// The code values lanes L look up: float lanes look them up as L holds them, rounded to the type where ROUNDED
// (where they are not exact in it: a lookup of rounded values is the rounding of the looked-up ones); lanes
// held as double take Format's own and convert them.
template <class Format, class L, bool ROUNDED = true>
inline const float (&looked_up_code_values())[16] {
  if constexpr (ROUNDED && !std::is_same_v<typename L::held, double>) {
    return rounded_code_table<Format, typename L::representation>.values;
  } else {
    return formats::code_values<Format>.values;
  }
}

// The byte planes of the code values lanes L look up, formed at the first lookup.
template <class Format, class L, bool ROUNDED>
inline const host::nibble_lookup_planes& code_value_planes() {
  static const host::nibble_lookup_planes planes(looked_up_code_values<Format, L, ROUNDED>());
  return planes;
}

// Whether the code values lanes L look up are values of bfloat16 (floats whose low halves are zero): integers
// below 16, fp4's (two significant bits), or any rounded to bfloat16.
template <class Format, class L, bool ROUNDED>
inline constexpr bool code_values_in_bfloat16 =
    formats::has_integer_values<Format>::value || std::is_same_v<Format, formats::fp4> ||
    (ROUNDED && std::is_same_v<typename L::representation, typename lane_representation<c10::BFloat16>::type>);

// The 16-weight chunks of W lanes of a planar 4-bit format whose code values Format::code_values gives
// (lane e's chunk from 64-bit word e at `codes`, summand 2t its element from byte t's first code, 2t + 1 from
// its second), each code value looked up by its nibble a register at a time (where the lanes' lookup is one of
// a float table, converted from its integer where that is cheaper: the same float) and taken into L as
// L::of_floats takes it (held as it stands where EXACT: values of every arithmetic type).
template <class Format, bool EXACT, class L>
inline void nibble_lanes(const uint8_t* codes, L value[16]) {
  constexpr int W = L::width;
  constexpr bool held_as_looked_up = !std::is_same_v<typename L::held, double>;
  host::vector_of<float, W> code_values[16];
  if constexpr (converts_codes<Format, EXACT, W>) {
    // A code's integer value is the code, or the code less 8.
    constexpr bool centred = Format::integer_value(0) == -8;
    static_assert(Format::integer_value(15) == (centred ? 7 : 15), "codes or codes less 8");
    const host::word_bytes<W> bytes(codes);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      for (int c = 0; c < 2; ++c) {
        const int bits = c == 0 ? Format::first_code_shift : Format::second_code_shift;
        code_values[2 * t + c] = __builtin_convertvector(
            centred ? bytes.centred_nibble(t, bits) : bytes.nibble(t, bits), host::vector_of<float, W>);
      }
    }
  } else {
    host::looked_up_nibbles<W, code_values_in_bfloat16<Format, L, !EXACT>>(
        codes, code_value_planes<Format, L, !EXACT>(), looked_up_code_values<Format, L, !EXACT>(),
        Format::first_code_shift, Format::second_code_shift, code_values);
  }
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    if constexpr (held_as_looked_up) {
      value[j] = L{code_values[j]};
    } else {
      value[j] = L::of_floats(code_values[j]);
    }
  }
}

// The fp16 block scales that follow the code region, for readers of scaled formats.
struct half_scales {
  const uint8_t* weight;
  int64_t scale_offset;
  template <typename A>
  A scale(int64_t block) const {
    return half_in<A>(reinterpret_cast<const sycl::half*>(weight + scale_offset)[block]);
  }
  // The scales of COUNT consecutive blocks from `block` on as floats, in the first COUNT of W lanes.
  template <int W, int COUNT>
  host::vector_of<float, W> scale_floats(int64_t block) const {
    return host::floats_of_half_bits(host::load_first_lanes<uint16_t, W, COUNT>(weight + scale_offset + 2 * block));
  }
  // Where block's fp16 scale is stored.
  const uint8_t* scale_address(int64_t block) const { return weight + scale_offset + 2 * block; }
  // Asks for the code records (RECORD bytes a block) and the scales (SCALE bytes a block) of `blocks` blocks
  // from first_block on.
  template <int RECORD, int SCALE = 2>
  ROW_PREFETCH void prefetch_blocks(int64_t first_block, int64_t blocks) const {
    prefetch_span(weight + RECORD * first_block, RECORD * blocks);
    prefetch_span(weight + scale_offset + SCALE * first_block, SCALE * blocks);
  }
};

// The reader of the planar 4-bit formats (q4_0 and q4_1's codes, nf4, fp4): a chunk is the 16 weights of one
// block quarter (code bytes 8q to 8q + 7 of the block at `weight`), summand 2t the Format's first code of
// byte t, summand 2t + 1 its second, each the code's value in the arithmetic type (where EXACT a value of
// every type, else rounded to it), the sum scaled by the block's fp16 scale.
template <class Format, bool EXACT>
struct nibble_reader : half_scales {
  static constexpr int chunk = 16;
  static constexpr bool scaled = true;
  static constexpr bool sum_from_zero = true;
  static constexpr capabilities provides{capability::prefetch, capability::lane_decode, capability::scale_floats,
                                         capability::code_index, capability::four_plane_decode};
  static int position(int quarter, int j) { return nibble_pair_position(quarter, j); }
  template <typename A>
  void decode(int64_t block, int quarter, A value[16]) const {
    const uint8_t* bytes = reinterpret_cast<const block_q4_0_qs*>(weight)[block].qs + 8 * quarter;
    const float(&table)[16] = formats::code_values<Format>.values;
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      value[2 * t] = A(table[Format::first_codes(bytes[t])]);
      value[2 * t + 1] = A(table[Format::second_codes(bytes[t])]);
    }
  }
  // W lanes (L = lanes<A, W>): the quarters of blocks `first_block` to first_block + W/4 - 1, whose code bytes
  // follow each other; lane e's byte t is byte t of 64-bit word e.
  template <class L>
  void decode_lanes(int64_t first_block, L value[16]) const {
    nibble_lanes<Format, EXACT>(reinterpret_cast<const block_q4_0_qs*>(weight)[first_block].qs, value);
  }
  // Rows side by side, whatever the lanes' own decode (a 16-bit type's product looked up costs less than a
  // converted code's product and its rounding): a block's codes take code_block_bytes, its quarter q the 64-bit
  // word at byte 8q of them; summand j's code is the low four bits of index[j] (lane e from word e); the code
  // values as A in L16.
  static constexpr int code_block_bytes = sizeof(block_q4_0_qs);
  const uint8_t* codes_address(int64_t block) const { return reinterpret_cast<const block_q4_0_qs*>(weight)[block].qs; }
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    prefetch_blocks<sizeof(block_q4_0_qs)>(first_block, blocks);
  }
  template <int W>
  static host::vector_of<int32_t, W> code_index(const host::word_bytes<W>& bytes, int j) {
    return bytes.from(j / 2, code_shift(j));
  }
  // The shift of summand j's code in its byte.
  static constexpr int code_shift(int j) { return j % 2 == 0 ? Format::first_code_shift : Format::second_code_shift; }
  // The code values as lanes L hold them.
  template <class L>
  static const float (&code_value_table())[16] {
    return looked_up_code_values<Format, L>();
  }
  // Whether the lane decode into L looks its values up in four byte planes: sixteen values of four planes'
  // shuffles at once, which leave a CPU of 16 vector registers none to spare.
  template <class L>
  static constexpr bool decodes_in_four_planes =
      !converts_codes<Format, EXACT, L::width> && !code_values_in_bfloat16<Format, L, !EXACT> &&
      host::widest_float_lanes < 16;
};

}  // namespace row_kernels
