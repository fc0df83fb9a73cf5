#pragma once

// What the row kernels' readers and summations declare of themselves, and the check that a declaration
// matches the members it declares.
//
// Beyond the members every reader has, a reader may bring the members of some capabilities. Each reader lists
// the ones it brings in `static constexpr capabilities provides{...}` (empty where it brings none), as each
// summation lists its own; the frame and the summations read the lists, never the members' presence, and
// the contracts check each list against the members both ways, so that a misspelt member fails to build
// rather than take a slower path.

#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <sycl/ext/host/lanes.hpp>

#include "includes/rows/row_lanes.h"

namespace row_kernels {

// The capabilities and their members. L stands for W lanes of the arithmetic type A, lanes<A, W>.
enum class capability : unsigned {
  // Of every reader:
  prefetch,  // prefetch(first_block, blocks): asks for the bytes of `blocks` blocks of a row ahead of its reads
  // Of chunk_products' readers:
  lane_decode,        // decode_lanes(first_block, L values[chunk]): W lanes' chunks of consecutive blocks
  part_lane_decode,   // decode_lanes(block, first_part, L values[chunk]): W consecutive chunks from there on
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

}  // namespace row_kernels
