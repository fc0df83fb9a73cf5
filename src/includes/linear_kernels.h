#pragma once

// What the linear layer's kernel headers share: the element-type arithmetic of the kernels (the arithmetic
// type and its lanes, the whole-block check), and the row kernels' frame -- each lane sums its chunks of the
// rows, the lanes' sums meet in a halving tree in local memory, lane 0 stores -- one kernel template over a
// layout of rows and a summation (the 64-weight formats' chunk products here, the 256-element formats' dot
// products in includes/kquant_gemv.h), which gives both the work-items and the work-group form. The GEMV and
// few-row kernels of every format, the fused QKV and MLP kernels instantiate it.
//
// A kernel computes in the arithmetic type of its element type T and keeps no wider accumulator:
// binary16 and bfloat16 operations round their result after every product and sum. Offsets and indices are
// 64-bit, and the kernels require whole 64-weight blocks per weight row.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <sycl/ext/host/lanes.hpp>

#include "includes/float_elements.h"
#include "includes/formats.h"
#include "includes/linear_routes.h"
#include "utils.h"

namespace row_kernels {

// The type a kernel computes and stores T in: sycl::half for c10::Half (the same binary16 bits, every
// operation rounded once to binary16, in float registers), T itself otherwise. c10::BFloat16 keeps its own
// arithmetic, whose conversion from float rounds to nearest even and makes every NaN 0x7FC0. in and out move
// a value between the two; pointer views T data as the arithmetic type.
template <typename T>
struct arithmetic {
  using type = T;
  static T in(T value) { return value; }
  static T out(T value) { return value; }
  static const T* pointer(const T* data) { return data; }
  static T* pointer(T* data) { return data; }
};

template <>
struct arithmetic<c10::Half> {
  using type = sycl::half;
  static sycl::half in(c10::Half value) { return sycl::half::from_bits(value.x); }
  static c10::Half out(sycl::half value) { return c10::Half(value.bits(), c10::Half::from_bits()); }
  static const sycl::half* pointer(const c10::Half* data) { return reinterpret_cast<const sycl::half*>(data); }
  static sycl::half* pointer(c10::Half* data) { return reinterpret_cast<sycl::half*>(data); }
};

template <typename T>
using arithmetic_t = typename arithmetic<T>::type;

}  // namespace row_kernels

namespace quantised_linear {

// Rejects a state_size that does not hold whole 64-element blocks (the kernels' addressing needs them),
// with the message of the size checks: "<k> must be a multiple of 64".
inline void check_whole_blocks(uint64_t state_size, const char* kernel, const char* file = "linear_xpu_kernel") {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel, file);
}
}  // namespace quantised_linear

namespace row_kernels {

namespace host = sycl::ext::host;

// ---- lanes -------------------------------------------------------------------------------------------
//
// The work-group forms hold W work-items' values of an arithmetic type A side by side, as A's lane
// representation (float_elements.h) holds them.
template <typename A, int W = host::widest_float_lanes>
using lanes = host::lanes<typename lane_representation<A>::type, W>;

// Floats that are binary16 values (widened halves, fp8 and fp6 decodes) as lanes L: held as they stand by the
// binary16 lanes and float lanes (rounding them would leave them as they are, NaNs included), taken by
// of_floats into the other types.
template <class L>
inline L of_half_values(const host::vector_of<float, L::width>& values) {
  using representation = typename L::representation;
  if constexpr (std::is_same_v<representation, host::binary16_representation<sycl::half>> ||
                std::is_same_v<representation, host::exact_representation<float>>) {
    return L{values};
  } else {
    return L::of_floats(values);
  }
}

// Whether A has lanes (the arithmetic types, and c10::Half, the type of some trees of partial sums).
template <typename A>
inline constexpr bool has_lanes = std::is_same_v<A, double> || std::is_same_v<A, float> ||
                                  std::is_same_v<A, sycl::half> || std::is_same_v<A, c10::Half> ||
                                  std::is_same_v<A, c10::BFloat16>;

// What a lane sum written once for one value (a work-item's) and for lanes (W work-items') needs to know
// of its value type V: the arithmetic type, the lanes' width (1 for one value) and zero.
template <class V>
struct value_traits {
  using scalar = V;
  static constexpr int width = 1;
  static V zero() { return V(0.0f); }
};
template <class Representation, int W>
struct value_traits<host::lanes<Representation, W>> {
  using scalar = typename Representation::value_type;
  static constexpr int width = W;
  static host::lanes<Representation, W> zero() { return host::lanes<Representation, W>::zero(); }
};
template <class V>
inline constexpr bool is_lanes = value_traits<V>::width > 1;

// ---- what readers and summations declare ---------------------------------------------------------------
//
// Beyond the members every reader has, a reader may bring the members of some capabilities. Each reader lists
// the ones it brings in `static constexpr capabilities provides{...}` (empty where it brings none), as each
// summation lists its own; the frame and the summations read the lists, never the members' presence, and
// the contracts check each list against the members both ways, so that a misspelt member fails to build
// rather than take a slower path.

// The capabilities and their members. L stands for W lanes of the arithmetic type A, lanes<A, W>.
enum class capability : unsigned {
  // Of every reader:
  prefetch,  // prefetch(first_block, blocks): asks for the bytes of `blocks` blocks of a row ahead of its reads
  // Of chunk_products' readers:
  lane_decode,        // decode_lanes(first_block, L values[chunk]): W lanes' chunks of consecutive blocks
  part_lane_decode,   // decode_lanes(block, first_part, L values[chunk]): W consecutive chunks of one block
  input_sums,         // input_sum<V>(x[chunk]), minimum<A>(block): a chunk adds sum·scale + Σx·minimum
  scale_floats,       // scale_floats<W, COUNT>(block): the stored scales of COUNT blocks as floats
  pair_floats,        // pair_floats<W, COUNT>(block, scales, minimums): the stored scales and minimums
  code_index,         // code_index<W>(bytes, j) and the other pieces of rows side by side (chunk_products)
  four_plane_decode,  // decodes_in_four_planes<L>: whether the lane decode into L takes every register
  // Of summations:
  parts_step,    // parts_at_once<ROWS, USED, PARTS>() and parts_step<V, ROWS, USED, N>(...)
  side_by_side,  // side_by_side<W>, product_values<W>, stage_products<W> and side_by_side_sums<WG, W, NR>
};

// A set of capabilities, as a reader or a summation lists them.
class capabilities {
 public:
  constexpr capabilities(std::initializer_list<capability> listed) {
    for (const capability c : listed) bits_ |= bit(c);
  }
  constexpr bool operator[](capability c) const { return (bits_ & bit(c)) != 0; }
  // Whether every capability of the set is one of `allowed`.
  constexpr bool within(capabilities allowed) const { return (bits_ & ~allowed.bits_) == 0; }

 private:
  static constexpr unsigned bit(capability c) { return 1u << static_cast<unsigned>(c); }
  unsigned bits_ = 0;
};

// Whether Member<Type> names something (a contract's members are alias templates over the type).
template <class Type, template <class> class Member, class = void>
struct has_member : std::false_type {};
template <class Type, template <class> class Member>
struct has_member<Type, Member, std::void_t<Member<Type>>> : std::true_type {};

// How Type's list and its members agree on capability C, whose members are Members: `missing` where C is
// listed and a member is absent, `unlisted` where a member is present and C is not listed.
template <class Type, capability C, template <class> class... Members>
struct agreement {
  static constexpr bool all = (has_member<Type, Members>::value && ...);
  static constexpr bool any = (has_member<Type, Members>::value || ...);
  static constexpr bool listed = Type::provides[C];
  static constexpr bool missing = listed && !all;
  static constexpr bool unlisted = !listed && any;
  static constexpr bool holds = !missing && !unlisted;
};

// ---- readers

// The members of a reader's capabilities, asked with float lanes of the widest width (the members are
// templates over the lanes).
namespace reader_members {
using probe_lanes = lanes<float, host::widest_float_lanes>;
constexpr int probe_width = probe_lanes::width;
template <class R>
using prefetch = decltype(std::declval<const R&>().prefetch(int64_t{}, int64_t{}));
template <class R>
using lane_decode = decltype(std::declval<const R&>().decode_lanes(int64_t{}, static_cast<probe_lanes*>(nullptr)));
template <class R>
using part_lane_decode =
    decltype(std::declval<const R&>().decode_lanes(int64_t{}, int{}, static_cast<probe_lanes*>(nullptr)));
template <class R>
using input_sum = decltype(R::input_sum(static_cast<const float*>(nullptr)));
template <class R>
using minimum = decltype(std::declval<const R&>().template minimum<float>(int64_t{}));
template <class R>
using scale_floats = decltype(std::declval<const R&>().template scale_floats<probe_width, 1>(int64_t{}));
template <class R>
using pair_floats = decltype(std::declval<const R&>().template pair_floats<probe_width, 1>(
    int64_t{}, std::declval<host::vector_of<float, probe_width>&>(),
    std::declval<host::vector_of<float, probe_width>&>()));
template <class R>
using code_index =
    decltype(R::template code_index<probe_width>(std::declval<const host::word_bytes<probe_width>&>(), 0));
template <class R>
using code_shift = decltype(R::code_shift(0));
template <class R>
using code_value_table = decltype(R::template code_value_table<probe_lanes>());
template <class R>
using code_block_bytes = decltype(R::code_block_bytes);
template <class R>
using codes_address = decltype(std::declval<const R&>().codes_address(int64_t{}));
template <class R>
using scale_address = decltype(std::declval<const R&>().scale_address(int64_t{}));
template <class R>
using decodes_in_four_planes = decltype(R::template decodes_in_four_planes<probe_lanes>);
}  // namespace reader_members

// A reader's list against its members, capability by capability; `holds` where they agree on every one and
// the list names readers' capabilities only.
template <class Reader>
struct reader_contract {
  template <capability C, template <class> class... Members>
  using members = agreement<Reader, C, Members...>;
  using prefetch = members<capability::prefetch, reader_members::prefetch>;
  using lane_decode = members<capability::lane_decode, reader_members::lane_decode>;
  using part_lane_decode = members<capability::part_lane_decode, reader_members::part_lane_decode>;
  using input_sums = members<capability::input_sums, reader_members::input_sum, reader_members::minimum>;
  using scale_floats = members<capability::scale_floats, reader_members::scale_floats>;
  using pair_floats = members<capability::pair_floats, reader_members::pair_floats>;
  // scale_address alone says nothing: the scaled readers' common piece (half_scales) gives it to all of them.
  using code_pieces = members<capability::code_index, reader_members::code_index, reader_members::code_shift,
                              reader_members::code_value_table, reader_members::code_block_bytes,
                              reader_members::codes_address>;
  struct code_index : code_pieces {
    static constexpr bool missing =
        code_pieces::listed && !(code_pieces::all && has_member<Reader, reader_members::scale_address>::value);
    static constexpr bool holds = !missing && !code_pieces::unlisted;
  };
  using four_plane_decode = members<capability::four_plane_decode, reader_members::decodes_in_four_planes>;
  static constexpr bool readers_capabilities_only =
      Reader::provides.within({capability::prefetch, capability::lane_decode, capability::part_lane_decode,
                               capability::input_sums, capability::scale_floats, capability::pair_floats,
                               capability::code_index, capability::four_plane_decode});
  static constexpr bool holds = prefetch::holds && lane_decode::holds && part_lane_decode::holds &&
                                input_sums::holds && scale_floats::holds && pair_floats::holds &&
                                code_index::holds && four_plane_decode::holds && readers_capabilities_only;
};
template <class Reader>
inline constexpr bool reader_contract_holds = reader_contract<Reader>::holds;

// The contract asserted where the frame takes a reader, every capability both ways; the diagnostic names the
// reader (in the instantiation of checked_reader<Reader>) and the capability.
template <class Reader>
struct checked_reader {
  using contract = reader_contract<Reader>;
  static_assert(!contract::prefetch::missing, "the reader lists prefetch but has no prefetch(first_block, blocks)");
  static_assert(!contract::prefetch::unlisted,
                "the reader has prefetch(first_block, blocks) but does not list prefetch");
  static_assert(!contract::lane_decode::missing,
                "the reader lists lane_decode but has no decode_lanes(first_block, values)");
  static_assert(!contract::lane_decode::unlisted,
                "the reader has decode_lanes(first_block, values) but does not list lane_decode");
  static_assert(!contract::part_lane_decode::missing,
                "the reader lists part_lane_decode but has no decode_lanes(block, first_part, values)");
  static_assert(!contract::part_lane_decode::unlisted,
                "the reader has decode_lanes(block, first_part, values) but does not list part_lane_decode");
  static_assert(!contract::input_sums::missing,
                "the reader lists input_sums but lacks input_sum<V>(x) or minimum<A>(block)");
  static_assert(!contract::input_sums::unlisted,
                "the reader has input_sum<V>(x) or minimum<A>(block) but does not list input_sums");
  static_assert(!contract::scale_floats::missing,
                "the reader lists scale_floats but has no scale_floats<W, COUNT>(block)");
  static_assert(!contract::scale_floats::unlisted,
                "the reader has scale_floats<W, COUNT>(block) but does not list scale_floats");
  static_assert(!contract::pair_floats::missing,
                "the reader lists pair_floats but has no pair_floats<W, COUNT>(block, scales, minimums)");
  static_assert(!contract::pair_floats::unlisted,
                "the reader has pair_floats<W, COUNT>(block, scales, minimums) but does not list pair_floats");
  static_assert(!contract::code_index::missing,
                "the reader lists code_index but lacks one of code_index<W>(bytes, j), code_shift(j), "
                "code_value_table<L>(), code_block_bytes, codes_address(block), scale_address(block)");
  static_assert(!contract::code_index::unlisted,
                "the reader has one of code_index<W>(bytes, j), code_shift(j), code_value_table<L>(), "
                "code_block_bytes, codes_address(block) but does not list code_index");
  static_assert(!contract::four_plane_decode::missing,
                "the reader lists four_plane_decode but has no decodes_in_four_planes<L>");
  static_assert(!contract::four_plane_decode::unlisted,
                "the reader has decodes_in_four_planes<L> but does not list four_plane_decode");
  static_assert(contract::readers_capabilities_only, "the reader lists a summation's capability");
  static constexpr bool value = true;
};

// ---- summations

template <class Reader, typename Input, int ROWS, int INPUTS>
struct group_rows;

// The members of a summation's capabilities, asked with its own lanes, one row, one input and one register.
namespace summation_members {
template <class S>
using probe_lanes = lanes<typename S::accumulator, S::lane_width>;
template <class S>
using probe_rows = group_rows<typename S::reader, typename S::input, 1, 1>;
template <class S>
using parts_at_once = decltype(S::template parts_at_once<1, 1, 1>());
template <class S>
using parts_step = decltype(S::template parts_step<probe_lanes<S>, 1, 1, 1>(std::declval<const probe_rows<S>&>(),
                                                                           nullptr, nullptr, nullptr, nullptr));
template <class S>
using side_by_side = decltype(S::template side_by_side<S::lane_width>);
template <class S>
using product_values = decltype(S::template product_values<S::lane_width>(int64_t{}));
template <class S>
using stage_products = decltype(S::template stage_products<S::lane_width>(
    static_cast<const typename S::input*>(nullptr), int64_t{}, static_cast<float*>(nullptr)));
template <class S>
using side_by_side_sums = decltype(S::template side_by_side_sums<S::lane_width, S::lane_width, 1>(
    std::declval<const uint8_t* const (&)[1][S::lane_width]>(),
    std::declval<const uint8_t* const (&)[1][S::lane_width]>(), static_cast<const float*>(nullptr), int64_t{},
    static_cast<probe_lanes<S>(*)[1]>(nullptr)));
}  // namespace summation_members

// A summation's list against its members, as reader_contract checks a reader's.
template <class Summation>
struct summation_contract {
  using parts_step =
      agreement<Summation, capability::parts_step, summation_members::parts_at_once, summation_members::parts_step>;
  using side_by_side = agreement<Summation, capability::side_by_side, summation_members::side_by_side,
                                 summation_members::product_values, summation_members::stage_products,
                                 summation_members::side_by_side_sums>;
  static constexpr bool summations_capabilities_only =
      Summation::provides.within({capability::parts_step, capability::side_by_side});
  static constexpr bool holds = parts_step::holds && side_by_side::holds && summations_capabilities_only;
};
template <class Summation>
inline constexpr bool summation_contract_holds = summation_contract<Summation>::holds;

template <class Summation>
struct checked_summation {
  using contract = summation_contract<Summation>;
  static_assert(!contract::parts_step::missing,
                "the summation lists parts_step but lacks parts_at_once<ROWS, USED, PARTS>() or "
                "parts_step<V, ROWS, USED, N>(rows, staged, blocks, parts, acc)");
  static_assert(!contract::parts_step::unlisted,
                "the summation has parts_at_once<ROWS, USED, PARTS>() or parts_step<V, ROWS, USED, N>(rows, "
                "staged, blocks, parts, acc) but does not list parts_step");
  static_assert(!contract::side_by_side::missing,
                "the summation lists side_by_side but lacks one of side_by_side<W>, product_values<W>(chunks), "
                "stage_products<W>(input, chunks, products), side_by_side_sums<WG, W, NR>(...)");
  static_assert(!contract::side_by_side::unlisted,
                "the summation has one of side_by_side<W>, product_values<W>(chunks), stage_products<W>(input, "
                "chunks, products), side_by_side_sums<WG, W, NR>(...) but does not list side_by_side");
  static_assert(contract::summations_capabilities_only, "the summation lists a reader's capability");
  static constexpr bool value = true;
};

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
// lists (above). What the lists leave to say: lane e of a lane decode takes what decode<A> gives for
// the e-th chunk from the first (part_lane_decode serves blocks of more chunks than W lanes); scale<A> and
// minimum<A> convert the values that scale_floats and pair_floats give as lanes<A>::of_floats converts them;
// with input sums a chunk adds sum·scale + Σx·m (w = q·d + m).
template <class Reader, typename T>
struct chunk_products {
  using reader = Reader;
  using input = T;
  static constexpr int block_elements = 64;
  using accumulator = typename arithmetic<T>::type;
  using A = accumulator;
  static constexpr int C = Reader::chunk;
  static constexpr int chunks_per_block = 64 / C;
  static constexpr bool with_input_sums = Reader::provides[capability::input_sums];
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

  // ---- rows side by side: lane e sums weight row e, every lane the same chunk of its row
  //
  // Where a chunk's values are a table's by code (code_index, code_value_table), each input value's products
  // with the table's values are formed once (the products every row's lane forms), and a row's product is
  // looked up by its code: each lane's operations and their order stay its work-item's. Taken for the types
  // that float lanes round after every operation (a float product costs no more than its lookup). Readers
  // with input sums give each row's scale and minimum as an fp16 pair (scale_address: the scale, the minimum
  // after it).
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

// ---- the frame: lane sums, a halving tree in local memory, lane 0's store --------------------------------
//
// A row kernel's work-group of WG lanes (by SLOTS in its second dimension, where it has one) sums ROWS weight
// rows against up to INPUTS input rows: every lane forms its sums of the rows' chunks (chunk p of a row in
// lane p mod WG, step p div WG) as its Summation says, the lanes' sums meet in a halving tree of partial
// sums in local memory (sums[(i·ROWS + r)·WG + lane], added in the partial-sum type), and lane 0 stores
// what it makes of them. The Layout says which rows and inputs a group takes and what it stores:
//
//   using summation;      how a lane sums (chunk_products, or the 256-element formats' dots)
//   using partial_sum;    the type of the tree
//   static constexpr int dimensions, work_group_size, rows, inputs;
//   static constexpr int slots;  work-items (lane, s) sum the rows r with r mod slots = s (1: one dimension)
//   uint64_t state_size() const;
//   bool rows_of(const sycl::id<D>& group, group_rows<...>& rows) const;  false: the group does nothing
//   partial_sum* partial_sums() const;                                    the local array
//   void store(const sycl::id<D>& group, const group_rows<...>& rows, const partial_sum* sums) const;
//
// A Summation has: reader, input and accumulator (a lane's sum) types; block_elements, the weights of a block,
// and parts(reader), the chunks of a block (chunk p of a row is chunk p mod parts of block p div parts);
// lane_width, the most lanes its work-group forms take at once; in_lanes<W>, whether they take W lanes at a
// time (else one lane at a time, as the work-items); step<V>(rows, staged, block, part, acc), which adds chunk
// `part` of block `block` of every row to acc for one lane (V the accumulator) or, where in_lanes, the W chunks
// from there on for W lanes (V = lanes<accumulator, W>); staged and staged_value (void when not staged), and
// if staged staged_values(count) and stage<W>(input, count, values): the inputs of the first `count` chunks of
// an input row as the lanes' steps read them; and `provides`, the capabilities it lists (above).
// parts_step takes the steps of N runs of W lanes at once (chunk parts[a] of block blocks[a] into acc[a]),
// each run's operations those of its own step.
//
// The kernel runs as its work-items (operator()) or, on the host, by its work-group form: every group's
// lanes W at a time, the steps every lane takes as lanes, the lanes with one more step finished lane by
// lane, with the same operations in the same order for every lane.

// The halving tree of the work-items: a barrier, then for distance WG/2 down to 1 add(distance) in every
// lane below the distance and a barrier that every lane reaches (also those that added nothing).
template <int WG, int D, class Add>
inline void halving_tree(const sycl::nd_item<D>& item, int64_t lane, const Add& add) {
  sycl::group_barrier(item.get_group());
  for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
    if (lane < distance) add(distance);
    sycl::group_barrier(item.get_group());
  }
}

// The lane sums of a Summation over work-groups of WG lanes: one lane's (sums, as a work-item forms them), or
// W consecutive lanes' at once (lane_group_sums, for work-group forms).
template <class Summation, int WG, int W = Summation::lane_width>
struct lane_loop {
  static_assert(checked_reader<typename Summation::reader>::value && checked_summation<Summation>::value);
  using reader = typename Summation::reader;
  using input = typename Summation::input;
  using S = typename Summation::accumulator;
  using L = lanes<S, W>;
  using staged_value = typename Summation::staged_value;
  static_assert(WG % W == 0, "whole lanes");

  // The chunks of a row of state_size weights.
  static int64_t chunks(const reader& weight_reader, uint64_t state_size) {
    return static_cast<int64_t>(state_size / Summation::block_elements) * Summation::parts(weight_reader);
  }

  // Lane `lane`'s sums of the rows, from zero, over `chunks` chunks of each row. (Out of line, the loop keeps
  // the registers to itself; the sums are formed in a local array, which nothing else can reach.)
  template <int R, int USED>
  __attribute__((noinline)) static void sums(const group_rows<reader, input, R, USED>& rows, int64_t chunks,
                                             int64_t lane, S acc[USED][R]) {
    S sum[USED][R];
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < R; ++r) sum[i][r] = value_traits<S>::zero();
    }
    // WG is a multiple of the chunks of a block: a lane keeps its part and steps WG / parts blocks on.
    const int parts = Summation::parts(rows.weights.readers[0]);
    const int part = static_cast<int>(lane % parts);
    const int64_t blocks_per_step = WG / parts;
    const int64_t steps = chunks / WG + (lane < chunks % WG ? 1 : 0);
    int64_t block = lane / parts;
    for (int64_t s = 0; s < steps; ++s, block += blocks_per_step) {
      Summation::template step<S, R, USED>(rows, nullptr, block, part, sum);
    }
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < R; ++r) acc[i][r] = sum[i][r];
    }
  }

  // The sums of lanes first_lane to first_lane + W - 1, from zero: the steps every lane takes as lanes, then
  // the last step of the lanes that take one more, as lanes where all W take it, else lane by lane (over the
  // inputs of the first chunks / W · W chunks, staged where the summation stages them).
  template <int R, int USED>
  static void lane_group_sums(const group_rows<reader, input, R, USED>& rows, const staged_value* const staged[USED],
                              int64_t chunks, int first_lane, L acc[USED][R]) {
    parts_sums<R, USED, 1>(rows, staged, chunks, first_lane, reinterpret_cast<L(*)[USED][R]>(acc));
  }

  // The blocks of the rows `ahead` (the rows of a later group, or none) that step s of `steps` reads, asked for
  // (the last step asks for the rows' tail too; rows shorter than a step are asked for whole at step 0).
  template <int R>
  ROW_PREFETCH static void prefetch_step(const weight_rows<reader, R>* ahead, int64_t s, int64_t steps,
                                         int64_t blocks_per_step, int64_t blocks) {
    if constexpr (reader::provides[capability::prefetch]) {
      if (ahead == nullptr) return;
      const int64_t from = s * blocks_per_step;
      const int64_t count = s + 1 >= steps ? blocks - from : blocks_per_step;
      for (int r = 0; r < R; ++r) ahead->readers[r].prefetch(ahead->first_block[r] + from, count);
    }
  }

  // The same for PARTS runs of W lanes at once, part a lanes first_lane + a·W on: in each step the parts take
  // their chunks one after another, so that a step reads the rows' blocks in order.
  //
  // Where `ahead` gives the rows of a later group, each step asks for the blocks of them it reads of its own
  // rows: the requests spread over the group's time, a few lines at once, rather than the rows at its start.
  template <int R, int USED, int PARTS>
  __attribute__((noinline)) static void parts_sums(const group_rows<reader, input, R, USED>& rows,
                                                   const staged_value* const staged[USED], int64_t chunks,
                                                   int first_lane, L acc[PARTS][USED][R],
                                                   const weight_rows<reader, R>* ahead = nullptr) {
    L sum[PARTS][USED][R];
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) sum[a][i][r] = L::zero();
      }
    }
    // Several runs cover the whole work-group, so start at lane 0: each step's blocks and parts are then known
    // to the compiler, which forms what the runs of one block share (its fields, their conversions) once.
    static_assert(PARTS == 1 || PARTS * W == WG, "several runs cover the work-group");
    if constexpr (PARTS > 1) first_lane = 0;
    const int parts = Summation::parts(rows.weights.readers[0]);
    const int64_t blocks_per_step = WG / parts;
    const int64_t steps = chunks / WG;
    if (steps == 0) prefetch_step(ahead, 0, 0, 0, chunks / parts);
    for (int64_t s = 0; s < steps; ++s) {
      prefetch_step(ahead, s, steps, blocks_per_step, chunks / parts);
      if constexpr (Summation::provides[capability::parts_step]) {
        constexpr int AT_ONCE = Summation::template parts_at_once<R, USED, PARTS>();
        int64_t blocks[PARTS];
        int part[PARTS];
        for (int a = 0; a < PARTS; ++a) {
          const int lane = first_lane + a * W;
          blocks[a] = lane / parts + s * blocks_per_step;
          part[a] = lane % parts;
        }
        for (int a = 0; a < PARTS; a += AT_ONCE) {
          Summation::template parts_step<L, R, USED, AT_ONCE>(rows, staged, blocks + a, part + a, sum + a);
        }
      } else {
        for (int a = 0; a < PARTS; ++a) {
          const int lane = first_lane + a * W;
          Summation::template step<L, R, USED>(rows, staged, lane / parts + s * blocks_per_step, lane % parts,
                                               sum[a]);
        }
      }
    }
    // The last step, taken by the first chunks % WG lanes: whole runs of W lanes as lanes, the run cut short
    // lane by lane.
    const int64_t remainder = chunks % WG;
    for (int a = 0; a < PARTS; ++a) {
      if (first_lane + (a + 1) * W <= remainder) {
        const int64_t chunk = steps * WG + first_lane + a * W;
        Summation::template step<L, R, USED>(rows, staged, chunk / parts, static_cast<int>(chunk % parts), sum[a]);
        continue;
      }
      for (int e = 0; e < W && first_lane + a * W + e < remainder; ++e) {
        S lane_sum[USED][R];
        for (int i = 0; i < USED; ++i) {
          for (int r = 0; r < R; ++r) lane_sum[i][r] = sum[a][i][r].get(e);
        }
        const int64_t chunk = steps * WG + first_lane + a * W + e;
        Summation::template step<S, R, USED>(rows, nullptr, chunk / parts, static_cast<int>(chunk % parts), lane_sum);
        for (int i = 0; i < USED; ++i) {
          for (int r = 0; r < R; ++r) sum[a][i][r].set(e, lane_sum[i][r]);
        }
      }
    }
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) acc[a][i][r] = sum[a][i][r];
      }
    }
  }
};

// The staged input rows of a worker's work-group forms in a launch, for summations that stage them: a few rows
// kept by their address in the worker's launch memory, replaced in turn. A worker takes several runs of groups
// of a launch, and staging a row costs about what summing a few weight rows against it does: each row is staged
// once per worker and launch rather than once per run.
template <class Summation, int W, int SLOTS, int D>
class staged_inputs {
 public:
  using value = typename Summation::staged_value;
  using input = typename Summation::input;
  explicit staged_inputs(const host::work_groups<D>& groups) : groups_(groups) {}

  // The first `count` chunks of `row`, staged (count the same for every row of the launch: the chunks of a row of
  // the launch's state size).
  const value* row(const input* row, int64_t count) {
    const size_t row_values = (Summation::staged_values(count) + 15) / 16 * 16;
    if (record_ == nullptr) {
      bool kept = false;
      record_ = static_cast<record*>(groups_.launch_memory(sizeof(record) + SLOTS * row_values * sizeof(value), kept));
      if (!kept) *record_ = record{};
    }
    value* const values = reinterpret_cast<value*>(record_ + 1);
    for (int s = 0; s < SLOTS; ++s) {
      if (record_->tags[s] == row) return values + s * row_values;
    }
    const int s = record_->next;
    record_->next = (s + 1) % SLOTS;
    record_->tags[s] = row;
    Summation::template stage<W>(row, count, values + s * row_values);
    return values + s * row_values;
  }

 private:
  // Which rows the slots hold, ahead of the staged values.
  struct alignas(64) record {
    const input* tags[SLOTS];
    int next;
  };
  const host::work_groups<D>& groups_;
  record* record_ = nullptr;
};

template <class Layout>
struct row_group_kernel {
  using summation = typename Layout::summation;
  using reader = typename summation::reader;
  using input = typename summation::input;
  using S = typename summation::accumulator;
  using P = typename Layout::partial_sum;
  static constexpr int D = Layout::dimensions;
  static constexpr int WG = Layout::work_group_size;
  static constexpr int ROWS = Layout::rows;
  static constexpr int INPUTS = Layout::inputs;
  static constexpr int SLOTS = Layout::slots;
  static constexpr int W = summation::lane_width;
  using loop = lane_loop<summation, WG, W>;
  using L = typename loop::L;
  using rows_type = group_rows<reader, input, ROWS, INPUTS>;
  static_assert(ROWS % SLOTS == 0, "whole rows per slot");

  Layout layout;

  // Lane `lane`'s sums of the rows slot, slot + STRIDE, ... for `USED` inputs, into their places in the partial
  // sums: work-item (lane, slot)'s (STRIDE = SLOTS), or all of the lane's (STRIDE = 1, slot 0).
  template <int USED, int STRIDE = SLOTS>
  void item_sums(const rows_type& rows, int64_t lane, int slot, P* sums) const {
    constexpr int R = ROWS / STRIDE;
    group_rows<reader, input, R, USED> own{};
    for (int k = 0; k < R; ++k) {
      own.weights.readers[k] = rows.weights.readers[slot + k * STRIDE];
      own.weights.first_block[k] = rows.weights.first_block[slot + k * STRIDE];
    }
    for (int i = 0; i < USED; ++i) own.inputs[i] = rows.inputs[i];
    own.input_count = USED;
    S acc[USED][R];
    loop::template sums<R, USED>(own, loop::chunks(rows.weights.readers[0], layout.state_size()), lane, acc);
    for (int i = 0; i < USED; ++i) {
      for (int k = 0; k < R; ++k) sums[(i * ROWS + slot + k * STRIDE) * WG + lane] = P(acc[i][k]);
    }
  }

  void operator()(sycl::nd_item<D> item) const {
    rows_type rows;
    const sycl::id<D> group = item.get_group().get_group_id();
    if (!layout.rows_of(group, rows)) return;  // whole work-groups only: no lane reaches a barrier
    const int64_t lane = item.get_local_id(0);
    const int slot = SLOTS == 1 ? 0 : static_cast<int>(item.get_local_id(1));
    P* sums = layout.partial_sums();
    if (INPUTS == 1 || rows.input_count == INPUTS) {
      item_sums<INPUTS>(rows, lane, slot, sums);
    } else {
      item_sums<1>(rows, lane, slot, sums);
    }
    halving_tree<WG>(item, lane, [&](int64_t distance) {
      for (int i = 0; i < rows.input_count; ++i) {
        for (int r = slot; r < ROWS; r += SLOTS) {
          P* row_sums = sums + (i * ROWS + r) * WG;
          row_sums[lane] = row_sums[lane] + row_sums[lane + distance];
        }
      }
    });
    if (lane == 0 && slot == 0) layout.store(group, rows, sums);
  }

  // ---- the work-group form

  struct no_staging {
    explicit no_staging(const host::work_groups<D>&) {}
  };
  // A run of groups of several inputs takes the launch's input rows in turn (the input rows vary fastest):
  // room for all of them, up to the 20 rows of the largest few-row route and more, stages each row once.
  static constexpr int staged_rows = INPUTS == 1 ? 1 : 32;
  using staging = std::conditional_t<summation::staged, staged_inputs<summation, W, staged_rows, D>, no_staging>;

  // The sums of PARTS runs of W lanes from first_lane on (part a: lanes first_lane + a·W on) for USED inputs,
  // of a group's R rows (R = ROWS, or the rows of groups taken together).
  template <int USED, int PARTS = 1, int R>
  static void lane_group_sums(const group_rows<reader, input, R, INPUTS>& all_rows, staging& staged, int64_t chunks,
                              int first_lane, L (*acc)[INPUTS][R], const weight_rows<reader, R>* ahead = nullptr) {
    group_rows<reader, input, R, USED> rows{all_rows.weights, {}, USED};
    for (int i = 0; i < USED; ++i) rows.inputs[i] = all_rows.inputs[i];
    const typename loop::staged_value* inputs[USED] = {};
    if constexpr (summation::staged) {
      for (int i = 0; i < USED; ++i) inputs[i] = staged.row(rows.inputs[i], chunks / W * W);
    }
    L used_acc[PARTS][USED][R];
    loop::template parts_sums<R, USED, PARTS>(rows, inputs, chunks, first_lane, used_acc, ahead);
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) acc[a][i][r] = used_acc[a][i][r];
      }
    }
  }

  // W lanes' sums as partial sums at `out`, each converted as P(sum) converts it.
  static void store_partial(const L& acc, P* out) {
    if constexpr (std::is_same_v<P, S>) {
      acc.store(out);
    } else if constexpr (has_lanes<P> && std::is_same_v<S, float>) {
      lanes<P, W>::of_floats(acc.v).store(out);
    } else {
      for (int e = 0; e < W; ++e) out[e] = P(acc.get(e));
    }
  }

  // Whether the work-group form keeps a group's partial sums in registers for the tree: where they are lanes
  // of the tree's type, converted from the lanes' sums as store_partial converts them.
  using tree_lanes = lanes<P, W>;
  static constexpr int PARTS = WG / W;
  static constexpr bool tree_in_registers =
      has_lanes<P> && (std::is_same_v<P, S> || std::is_same_v<S, float>) && PARTS <= 8;

  static tree_lanes tree_value(const L& acc) {
    if constexpr (std::is_same_v<P, S>) {
      return acc;
    } else {
      return tree_lanes::of_floats(acc.v);
    }
  }

  // A group's lane sums and their halving tree, the partial sums held in registers: part a holds lanes a·W to
  // a·W + W - 1. A distance of W or more adds whole parts, a smaller one each lane of part 0 and the lane
  // `distance` on -- the adds of the tree in local memory, in its order; lane 0's result goes to its place in
  // the partial sums, the only place a layout's store reads.
  void lane_tree(const rows_type& rows, staging& staged, int64_t chunks, P* sums,
                 const weight_rows<reader, ROWS>* ahead) const {
    L acc[PARTS][INPUTS][ROWS];
    if (INPUTS == 1 || rows.input_count == INPUTS) {
      lane_group_sums<INPUTS, PARTS>(rows, staged, chunks, 0, acc, ahead);
    } else {
      lane_group_sums<1, PARTS>(rows, staged, chunks, 0, acc, ahead);
    }
    register_tree(acc, rows.input_count, sums);
  }

  static void register_tree(const L (&acc)[PARTS][INPUTS][ROWS], int input_count, P* sums) {
    tree_lanes part[PARTS][INPUTS][ROWS];
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < input_count; ++i) {
        for (int r = 0; r < ROWS; ++r) part[a][i][r] = tree_value(acc[a][i][r]);
      }
    }
    for (int i = 0; i < input_count; ++i) {
      for (int r = 0; r < ROWS; ++r) {
        for (int parts = PARTS / 2; parts > 0; parts /= 2) {
          for (int a = 0; a < parts; ++a) part[a][i][r] = part[a][i][r] + part[a + parts][i][r];
        }
        tree_lanes sum = part[0][i][r];
        for (int distance = W / 2; distance > 0; distance /= 2) {
          sum = sum + tree_lanes{lanes_on(sum.v, distance)};
        }
        sums[(i * ROWS + r) * WG] = sum.get(0);
      }
    }
  }

  // ---- two groups at once
  //
  // Where a group's rows give the lanes' loop fewer than eight independent chains of sums (its rows, times the
  // runs of lanes it takes at once where it takes several), the latency of each chain's additions rather than
  // the CPU's throughput bounds it: two groups of the same input row then go through the loop together, their
  // rows side by side as the rows of one group, each row's operations and their order its own, and each
  // group's tree after.
  template <int R>
  static constexpr int chains_of() {
    if constexpr (summation::provides[capability::parts_step]) {
      return summation::template parts_at_once<R, 1, PARTS>() * R;
    } else {
      return R;
    }
  }
  // Taken only where the two groups' rows give more chains than one group's (fewer runs at once can undo it).
  // Not for lanes summed in bfloat16 on CPUs of 16 vector registers: their roundings are a few integer
  // operations, whose chains wait less than the spills of twice the rows cost (measured).
  static constexpr bool pairs_groups = summation::template in_lanes<W> && tree_in_registers && INPUTS == 1 &&
                                       SLOTS == 1 && chains_of<ROWS>() < 8 &&
                                       chains_of<2 * ROWS>() > chains_of<ROWS>() &&
                                       !(std::is_same_v<S, c10::BFloat16> && host::widest_float_lanes < 16);

  void run_group_pair(staging& staged, const sycl::id<D> (&ids)[2], const rows_type (&pair)[2], uint64_t state_size,
                      const weight_rows<reader, 2 * ROWS>* ahead) const {
    const int64_t chunks = loop::chunks(pair[0].weights.readers[0], state_size);
    group_rows<reader, input, 2 * ROWS, INPUTS> rows{};
    for (int g = 0; g < 2; ++g) {
      for (int r = 0; r < ROWS; ++r) {
        rows.weights.readers[g * ROWS + r] = pair[g].weights.readers[r];
        rows.weights.first_block[g * ROWS + r] = pair[g].weights.first_block[r];
      }
    }
    rows.inputs[0] = pair[0].inputs[0];
    rows.input_count = 1;
    L acc[PARTS][INPUTS][2 * ROWS];
    lane_group_sums<1, PARTS>(rows, staged, chunks, 0, acc, ahead);
    P* sums = layout.partial_sums();
    for (int g = 0; g < 2; ++g) {
      L own[PARTS][INPUTS][ROWS];
      for (int a = 0; a < PARTS; ++a) {
        for (int r = 0; r < ROWS; ++r) own[a][0][r] = acc[a][0][g * ROWS + r];
      }
      register_tree(own, 1, sums);
      layout.store(ids[g], pair[g], sums);
    }
  }

  // Lane e + distance of v in lane e (the last lanes' values are those of the first lanes).
  template <class Vector>
  static Vector lanes_on(const Vector& v, int distance) {
    host::vector_of<std::conditional_t<sizeof(v[0]) == 8, int64_t, int32_t>, W> index;
    for (int e = 0; e < W; ++e) index[e] = (e + distance) % W;
    return __builtin_shuffle(v, index);
  }

  // The rows of the COUNT groups prefetch_distance_rows rows on from group `linear` (within the worker's run),
  // into `ahead`; false where there are none to ask for. Groups of several input rows share their weight rows
  // with the groups of the launch's other input rows, which come next: those rows are asked for once (`asked`:
  // the first block of the rows asked for last; the one layout of several inputs reads a single weight through
  // one reader).
  template <int COUNT>
  bool ahead_rows(const host::work_groups<D>& groups, size_t linear, int64_t& asked,
                  weight_rows<reader, COUNT * ROWS>& ahead) const {
    if constexpr (!reader::provides[capability::prefetch]) {
      return false;
    } else {
      const size_t first = linear + std::max(1, prefetch_distance_rows / ROWS);
      if (first + COUNT > groups.last()) return false;
      for (int g = 0; g < COUNT; ++g) {
        rows_type rows;
        if (!layout.rows_of(groups.get_group_id(first + g), rows)) return false;
        for (int r = 0; r < ROWS; ++r) {
          ahead.readers[g * ROWS + r] = rows.weights.readers[r];
          ahead.first_block[g * ROWS + r] = rows.weights.first_block[r];
        }
      }
      if (INPUTS > 1 && ahead.first_block[0] == asked) return false;
      asked = ahead.first_block[0];
      return true;
    }
  }

  void run_work_groups(const host::work_groups<D>& groups) const {
    if constexpr (rows_side_by_side) {
      // A worker forms an input's products once per launch: worth it only where it sums rows enough.
      if (groups.get_group_range().size() * ROWS / groups.workers() >= side_by_side_rows) {
        run_side_by_side(groups);
        return;
      }
    }
    const uint64_t state_size = layout.state_size();
    staging staged{groups};
    int64_t asked = -1;
    if constexpr (pairs_groups) {
      for (size_t linear = groups.first(); linear < groups.last();) {
        sycl::id<D> ids[2] = {groups.get_group_id(linear), groups.get_group_id(linear)};
        rows_type pair[2];
        if (!layout.rows_of(ids[0], pair[0])) {
          ++linear;
          continue;
        }
        if (linear + 1 < groups.last()) {
          ids[1] = groups.get_group_id(linear + 1);
          // The same input row, and rows of as many parts a block (the fused kernels' projections can differ).
          if (layout.rows_of(ids[1], pair[1]) && pair[1].inputs[0] == pair[0].inputs[0] &&
              summation::parts(pair[1].weights.readers[0]) == summation::parts(pair[0].weights.readers[0])) {
            weight_rows<reader, 2 * ROWS> ahead;
            run_group_pair(staged, ids, pair, state_size,
                           ahead_rows<2>(groups, linear, asked, ahead) ? &ahead : nullptr);
            linear += 2;
            continue;
          }
        }
        weight_rows<reader, ROWS> ahead;
        run_group(staged, ids[0], pair[0], state_size, ahead_rows<1>(groups, linear, asked, ahead) ? &ahead : nullptr);
        ++linear;
      }
      return;
    }
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<D> group = groups.get_group_id(linear);
      rows_type rows;
      weight_rows<reader, ROWS> ahead;
      const bool asks = ahead_rows<1>(groups, linear, asked, ahead);
      if (layout.rows_of(group, rows)) run_group(staged, group, rows, state_size, asks ? &ahead : nullptr);
    }
  }

  // ---- the work-group form with rows side by side
  //
  // Where the summation has it (one input row a group, the tree in the lanes' type), a register of W lanes
  // holds the rows of W / ROWS groups (lane e: row e mod ROWS of the e div ROWS-th), SIDE_REGISTERS registers
  // go at once, and the lanes' sums of each work-item and their halving tree are formed for all those rows
  // together; the last groups' register repeats its last group in the lanes no group fills.
  static constexpr int SIDE_REGISTERS = 4;
  static constexpr bool sums_side_by_side() {
    if constexpr (summation::provides[capability::side_by_side]) {
      return summation::template side_by_side<W>;
    } else {
      return false;
    }
  }
  static constexpr bool rows_side_by_side = sums_side_by_side() && (W == 8 || W == 16) && INPUTS == 1 &&
                                            SLOTS == 1 && D == 1 && W % ROWS == 0 && std::is_same_v<P, S>;
  static constexpr int SIDE_GROUPS = W / ROWS * SIDE_REGISTERS;
  // The fewest rows a worker sums in a launch that take the form: staging an input's products once costs about
  // what the form saves on 200 rows.
  static constexpr size_t side_by_side_rows = 256;

  // Which input's products the worker's launch memory holds: a record of 64 bytes ahead of them.
  struct staged_products {
    const input* row;
    int64_t chunks;
    float* products() { return reinterpret_cast<float*>(reinterpret_cast<std::byte*>(this) + 64); }
  };

  void run_side_by_side(const host::work_groups<D>& groups) const {
    const uint64_t state_size = layout.state_size();
    rows_type held[SIDE_GROUPS];
    sycl::id<D> ids[SIDE_GROUPS];
    int filled = 0;
    const auto flush = [&] {
      if (filled == 0) return;
      const int64_t chunks = loop::chunks(held[0].weights.readers[0], state_size);
      bool kept = false;
      auto* staged = static_cast<staged_products*>(
          groups.launch_memory(64 + summation::template product_values<W>(chunks) * sizeof(float), kept));
      if (!kept || staged->row != held[0].inputs[0] || staged->chunks != chunks) {
        summation::template stage_products<W>(held[0].inputs[0], chunks, staged->products());
        staged->row = held[0].inputs[0];
        staged->chunks = chunks;
      }
      const float* products = staged->products();
      switch ((filled - 1) / (W / ROWS) + 1) {
        case 1: side_by_side_pass<1>(held, ids, filled, products, chunks); break;
        case 2: side_by_side_pass<2>(held, ids, filled, products, chunks); break;
        case 3: side_by_side_pass<3>(held, ids, filled, products, chunks); break;
        default: side_by_side_pass<4>(held, ids, filled, products, chunks); break;
      }
      filled = 0;
    };
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<D> group = groups.get_group_id(linear);
      rows_type rows;
      if (!layout.rows_of(group, rows)) continue;
      if (filled > 0 && rows.inputs[0] != held[0].inputs[0]) flush();
      held[filled] = rows;
      ids[filled++] = group;
      if (filled == SIDE_GROUPS) flush();
    }
    flush();
  }

  // The groups held[0] to held[filled - 1] (at most NR registers' worth) side by side.
  template <int NR>
  void side_by_side_pass(const rows_type* held, const sycl::id<D>* ids, int filled, const float* products,
                         int64_t chunks) const {
    const uint8_t* codes[NR][W];
    const uint8_t* scales[NR][W];
    for (int q = 0; q < NR; ++q) {
      for (int e = 0; e < W; ++e) {
        const rows_type& rows = held[std::min(q * (W / ROWS) + e / ROWS, filled - 1)];
        const reader& row_reader = rows.weights.readers[e % ROWS];
        const int64_t row_block = rows.weights.first_block[e % ROWS];
        codes[q][e] = row_reader.codes_address(row_block);
        scales[q][e] = row_reader.scale_address(row_block);
      }
    }
    L partial[WG][NR];
    summation::template side_by_side_sums<WG, W, NR>(codes, scales, products, chunks, partial);
    for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
      for (int64_t at = 0; at < distance; ++at) {
        for (int q = 0; q < NR; ++q) partial[at][q] = partial[at][q] + partial[at + distance][q];
      }
    }
    P* sums = layout.partial_sums();
    for (int g = 0; g < filled; ++g) {
      for (int r = 0; r < ROWS; ++r) sums[r * WG] = partial[0][g / (W / ROWS)].get(g % (W / ROWS) * ROWS + r);
      layout.store(ids[g], held[g], sums);
    }
  }

  // One group by the work-group form.
  void run_group(staging& staged, const sycl::id<D>& group, const rows_type& rows, uint64_t state_size,
                 const weight_rows<reader, ROWS>* ahead) const {
    const int64_t chunks = loop::chunks(rows.weights.readers[0], state_size);
    P* sums = layout.partial_sums();
    if constexpr (summation::template in_lanes<W> && tree_in_registers) {
      lane_tree(rows, staged, chunks, sums, ahead);
      layout.store(group, rows, sums);
      return;
    } else if constexpr (summation::template in_lanes<W>) {
      for (int first_lane = 0; first_lane < WG; first_lane += W) {
        L acc[1][INPUTS][ROWS];
        // The first run of lanes asks for the later rows (its steps cover the group's).
        const weight_rows<reader, ROWS>* asks = first_lane == 0 ? ahead : nullptr;
        if (INPUTS == 1 || rows.input_count == INPUTS) {
          lane_group_sums<INPUTS>(rows, staged, chunks, first_lane, acc, asks);
        } else {
          lane_group_sums<1>(rows, staged, chunks, first_lane, acc, asks);
        }
        for (int i = 0; i < rows.input_count; ++i) {
          for (int r = 0; r < ROWS; ++r) store_partial(acc[0][i][r], sums + (i * ROWS + r) * WG + first_lane);
        }
      }
    } else {
      if (ahead != nullptr) prefetch_rows(*ahead, static_cast<int64_t>(state_size / summation::block_elements));
      for (int64_t lane = 0; lane < WG; ++lane) {
        if (INPUTS == 1 || rows.input_count == INPUTS) {
          item_sums<INPUTS, 1>(rows, lane, 0, sums);
        } else {
          item_sums<1, 1>(rows, lane, 0, sums);
        }
      }
    }
    for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
      for (int i = 0; i < rows.input_count; ++i) {
        for (int r = 0; r < ROWS; ++r) {
          P* row_sums = sums + (i * ROWS + r) * WG;
          int64_t at = 0;
          // As lanes where the sums were (one lane at a time keeps the whole form in scalar registers).
          if constexpr (has_lanes<P> && summation::template in_lanes<W>) {
            for (; distance >= W && at < distance; at += W) {
              (tree_lanes::load(row_sums + at) + tree_lanes::load(row_sums + at + distance)).store(row_sums + at);
            }
          }
          for (; at < distance; ++at) row_sums[at] = row_sums[at] + row_sums[at + distance];
        }
      }
    }
    layout.store(group, rows, sums);
  }
};

// A result of partial-sum type P as the output's element type T: the arithmetic type's sums as arithmetic<T>
// gives them back, other sums (float, or T itself) converted by T's own conversion.
template <typename T, typename P>
inline T output_of(P sum) {
  if constexpr (std::is_same_v<P, typename arithmetic<T>::type>) {
    return arithmetic<T>::out(sum);
  } else {
    return T(sum);
  }
}

// One input row, ROWS consecutive weight rows per work-group (group g, the id of dimension 0: rows ROWS·g on),
// summed as Summation says, the tree in P; a row at or beyond n reads the last row's blocks instead and is never
// stored, so the row loops have compile-time bounds. In a work-group of two dimensions (local range {WG,
// SLOTS}) work-item (lane, s) sums rows s, s + SLOTS, ...
template <class Summation, typename T, int WG, int ROWS, int D = 1, int SLOTS = 1,
          typename P = typename Summation::accumulator>
struct gemv_layout {
  using summation = Summation;
  using reader = typename Summation::reader;
  using input_type = typename Summation::input;
  using partial_sum = P;
  using rows_type = group_rows<reader, input_type, ROWS, 1>;
  static constexpr int dimensions = D, work_group_size = WG, rows = ROWS, inputs = 1, slots = SLOTS;

  uint64_t k;
  reader weight_reader;
  const input_type* input;
  sycl::local_accessor<P, 1> local_sums;
  T* output;
  uint64_t output_size;

  uint64_t state_size() const { return k; }
  P* partial_sums() const { return &local_sums[0]; }

  bool rows_of(const sycl::id<D>& group, rows_type& rows) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    // The last group may hold fewer rows; the missing rows are never stored.
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    const int64_t blocks_per_row = static_cast<int64_t>(k / Summation::block_elements);
    for (int r = 0; r < ROWS; ++r) {
      rows.weights.readers[r] = weight_reader;
      rows.weights.first_block[r] = static_cast<int64_t>(first_row + std::min(r, count - 1)) * blocks_per_row;
    }
    rows.inputs[0] = input;
    rows.input_count = 1;
    return true;
  }

  void store(const sycl::id<D>& group, const rows_type&, const P* sums) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    for (int r = 0; r < count; ++r) output[first_row + r] = output_of<T>(sums[r * WG]);
  }
};

template <class Reader, typename T, int SG, int WG, int ROWS = 2>
using gemv = row_group_kernel<gemv_layout<chunk_products<Reader, T>, T, WG, ROWS>>;

// Two input rows by two weight rows per work-group (g0, g1): weight rows 2·g0, 2·g0 + 1 and input rows
// 2·g1, 2·g1 + 1, the columns split as in gemv; every chunk a lane decodes serves both input rows and every
// input value both weight rows. sums[i][r·WG + l] holds lane l's sum for input row i and weight row r.
template <class Reader, typename T, int SG, int WG>
struct batch_layout {
  using summation = chunk_products<Reader, T>;
  using A = typename arithmetic<T>::type;
  using partial_sum = A;
  static constexpr int dimensions = 2, work_group_size = WG, rows = 2, inputs = 2, slots = 1;

  uint64_t k;
  uint64_t batch_size;
  Reader weight_reader;
  const T* input;
  sycl::local_accessor<A, 2> batch_partial_sums;
  uint64_t output_size;
  T* output;

  uint64_t state_size() const { return k; }
  A* partial_sums() const { return batch_partial_sums[0]; }

  bool rows_of(const sycl::id<2>& group, group_rows<Reader, T, 2, 2>& rows) const {
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(group[0]);
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(group[1]);
    if (first_input_row >= batch_size) return false;
    const int weight_rows = output_size - first_weight_row >= 2 ? 2 : 1;
    const int64_t blocks_per_row = static_cast<int64_t>(k / 64);
    // A weight row at or beyond n reads the last weight row's blocks instead and is never stored.
    rows.weights.readers[0] = rows.weights.readers[1] = weight_reader;
    rows.weights.first_block[0] = static_cast<int64_t>(first_weight_row) * blocks_per_row;
    rows.weights.first_block[1] = static_cast<int64_t>(first_weight_row + weight_rows - 1) * blocks_per_row;
    rows.input_count = batch_size - first_input_row >= 2 ? 2 : 1;
    for (int i = 0; i < 2; ++i) rows.inputs[i] = input + (first_input_row + std::min(i, rows.input_count - 1)) * k;
    return true;
  }

  void store(const sycl::id<2>& group, const group_rows<Reader, T, 2, 2>& rows, const A* sums) const {
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(group[0]);
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(group[1]);
    const bool two_weight_rows = output_size - first_weight_row >= 2;
    for (int i = 0; i < rows.input_count; ++i) {
      T* output_row = output + (first_input_row + i) * output_size;
      output_row[first_weight_row] = arithmetic<T>::out(sums[(2 * i) * WG]);
      if (two_weight_rows) output_row[first_weight_row + 1] = arithmetic<T>::out(sums[(2 * i + 1) * WG]);
    }
  }
};

template <class Reader, typename T, int SG, int WG>
using batch = row_group_kernel<batch_layout<Reader, T, SG, WG>>;

// The command groups of the routes: each reserves its kernel's local memory and runs it over `range`.
// The kernels need whole 64-weight blocks per row, so a state_size that is not a multiple of 64 is refused.
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
command_group gemv_command_group(const char* kernel_name, sycl::nd_range<1> range, uint64_t k, Reader reader,
                                 const T* input, T* out, uint64_t n) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 1> partial_sums(sycl::range<1>(ROWS * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         gemv<Reader, T, SG, WG, ROWS>{{k, reader, input, partial_sums, out, n}});
  };
}

template <class Reader, typename T, int SG, int WG>
command_group batch_command_group(const char* kernel_name, sycl::nd_range<2> range, uint64_t k, uint64_t rows,
                                  Reader reader, const T* input, uint64_t n, T* out) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 2> batch_partial_sums(sycl::range<2>(2, 2 * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         batch<Reader, T, SG, WG>{{k, rows, reader, input, batch_partial_sums, n, out}});
  };
}

// The small-batch launch of the batch kernel: k a multiple of sub_block_height, then of whole blocks, and
// a row count that is not negative; ⌈n/2⌉ column pairs by ⌈batch/2⌉ row pairs; no wait. An empty output
// still launches: its range is empty and runs no work-item.
template <class Reader, typename T, int SG, int WG>
void launch_batch_pairs(const char* kernel_name, int64_t sub_block_height, Reader reader, const T* input, T* out,
                        int64_t batch, uint64_t k, uint64_t n, c10::Device device) {
  check_multiple(static_cast<int64_t>(k), sub_block_height, kernel_name);
  quantised_linear::check_whole_blocks(k, kernel_name);
  TORCH_CHECK(batch >= 0, kernel_name, ": the row count must not be negative, got ", batch);
  const uint64_t rows = static_cast<uint64_t>(batch);
  const sycl::nd_range<2> range{sycl::range<2>((n + 1) / 2 * WG, (rows + 1) / 2), sycl::range<2>(WG, 1)};
  launch_kernel(batch_command_group<Reader, T, SG, WG>(kernel_name, range, k, rows, reader, input, n, out), device,
                "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name));
}

}  // namespace row_kernels

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)
