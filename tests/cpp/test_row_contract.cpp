// The row kernels' contracts: a reader's (and a summation's) list of capabilities must match its members both
// ways. Each case differs from a sound reader in one member or one entry of its list; the verdict is the
// contract's own (reader_contract_holds, summation_contract_holds), the trait whose parts the frame asserts,
// so that what the frame refuses to build is checked here without breaking the build.

#include <cstdint>

#include <gtest/gtest.h>

#include "includes/linear/byte_linear.h"
#include "includes/kquant/gemv.h"
#include "includes/rows/linear_kernels.h"
#include "includes/linear/q4_kernels.h"
#include "includes/linear/quarter_linear.h"

namespace {

using row_kernels::capabilities;
using row_kernels::capability;
using row_kernels::reader_contract;
using row_kernels::reader_contract_holds;
template <int W>
using float_vector = row_kernels::host::vector_of<float, W>;

// The members every reader of the chunk products has; each case adds its capabilities' members and its list.
struct reader_base {
  static constexpr int chunk = 8;
  static constexpr bool scaled = true;
  static constexpr bool sum_from_zero = true;
  static int position(int chunk_in_block, int j) { return 8 * chunk_in_block + j; }
  template <typename A>
  void decode(int64_t, int, A*) const {}
  template <typename A>
  A scale(int64_t) const {
    return A(1.0f);
  }
};

// A lane decode, a run of scales and prefetches, listed.
struct sound_reader : reader_base {
  static constexpr capabilities provides{capability::prefetch, capability::lane_decode, capability::scale_floats};
  template <class L>
  void decode_lanes(int64_t, L*) const {}
  template <int W, int COUNT>
  float_vector<W> scale_floats(int64_t) const {
    return {};
  }
  void prefetch(int64_t, int64_t) const {}
};
static_assert(reader_contract_holds<sound_reader>);

// Listed, misspelt: the lane decode, the run of scales, the prefetch (a parameter short).
struct misspelt_lane_decode : reader_base {
  static constexpr capabilities provides{capability::lane_decode};
  template <class L>
  void decode_lane(int64_t, L*) const {}
};
struct misspelt_scale_floats : reader_base {
  static constexpr capabilities provides{capability::scale_floats};
  template <int W, int COUNT>
  float_vector<W> scales_floats(int64_t) const {
    return {};
  }
};
struct prefetch_of_one_argument : reader_base {
  static constexpr capabilities provides{capability::prefetch};
  void prefetch(int64_t) const {}
};
static_assert(!reader_contract_holds<misspelt_lane_decode> &&
              reader_contract<misspelt_lane_decode>::lane_decode::missing);
static_assert(!reader_contract_holds<misspelt_scale_floats> &&
              reader_contract<misspelt_scale_floats>::scale_floats::missing);
static_assert(!reader_contract_holds<prefetch_of_one_argument> &&
              reader_contract<prefetch_of_one_argument>::prefetch::missing);

// Present, unlisted: the lane decode, a part lane decode, a pair of scale and minimum.
struct unlisted_lane_decode : reader_base {
  static constexpr capabilities provides{};
  template <class L>
  void decode_lanes(int64_t, L*) const {}
};
struct unlisted_part_lane_decode : reader_base {
  static constexpr capabilities provides{};
  template <class L>
  void decode_lanes(int64_t, int, L*) const {}
};
struct unlisted_pair_floats : reader_base {
  static constexpr capabilities provides{};
  template <int W, int COUNT>
  void pair_floats(int64_t, float_vector<W>&, float_vector<W>&) const {}
};
static_assert(!reader_contract_holds<unlisted_lane_decode> &&
              reader_contract<unlisted_lane_decode>::lane_decode::unlisted);
static_assert(!reader_contract_holds<unlisted_part_lane_decode> &&
              reader_contract<unlisted_part_lane_decode>::part_lane_decode::unlisted);
static_assert(!reader_contract_holds<unlisted_pair_floats> &&
              reader_contract<unlisted_pair_floats>::pair_floats::unlisted);

// Input sums take two members: with both and listed the contract holds; one misspelt is refused whether the
// capability is listed (a member missing) or not (the other present).
struct input_sums_reader : reader_base {
  static constexpr capabilities provides{capability::input_sums};
  template <typename A>
  A minimum(int64_t) const {
    return A(0.0f);
  }
  template <class V>
  static V input_sum(const V*) {
    return V(0.0f);
  }
};
struct misspelt_input_sum : reader_base {
  static constexpr capabilities provides{capability::input_sums};
  template <typename A>
  A minimum(int64_t) const {
    return A(0.0f);
  }
  template <class V>
  static V input_sums(const V*) {
    return V(0.0f);
  }
};
struct unlisted_minimum : reader_base {
  static constexpr capabilities provides{};
  template <typename A>
  A minimum(int64_t) const {
    return A(0.0f);
  }
};
static_assert(reader_contract_holds<input_sums_reader>);
static_assert(!reader_contract_holds<misspelt_input_sum> && reader_contract<misspelt_input_sum>::input_sums::missing);
static_assert(!reader_contract_holds<unlisted_minimum> && reader_contract<unlisted_minimum>::input_sums::unlisted);

// The planar 4-bit reader's rows side by side and four-plane decode, and a reader derived from it that adds
// input sums but keeps its base's list (a derived reader's list is its own only where it states one).
using planar_reader = row_kernels::nibble_reader<formats::q4_0, true>;
// One of the pieces of rows side by side taken away.
struct planar_without_codes_address : planar_reader {
  const uint8_t* codes_address(int64_t) const = delete;
};
struct planar_unlisted_code_index : planar_reader {
  static constexpr capabilities provides{capability::prefetch, capability::lane_decode, capability::scale_floats,
                                         capability::four_plane_decode};
};
struct planar_unlisted_four_planes : planar_reader {
  static constexpr capabilities provides{capability::prefetch, capability::lane_decode, capability::scale_floats,
                                         capability::code_index};
};
struct planar_with_base_list : planar_reader {
  template <typename A>
  A minimum(int64_t) const {
    return A(0.0f);
  }
  template <class V>
  static V input_sum(const V*) {
    return V(0.0f);
  }
};
static_assert(!reader_contract<planar_without_codes_address>::code_index::holds);
static_assert(!reader_contract_holds<planar_unlisted_code_index> &&
              reader_contract<planar_unlisted_code_index>::code_index::unlisted);
static_assert(!reader_contract_holds<planar_unlisted_four_planes> &&
              reader_contract<planar_unlisted_four_planes>::four_plane_decode::unlisted);
static_assert(!reader_contract_holds<planar_with_base_list> &&
              reader_contract<planar_with_base_list>::input_sums::unlisted);

// A reader that lists a summation's capability.
struct reader_listing_parts_step : reader_base {
  static constexpr capabilities provides{capability::parts_step};
};
static_assert(!reader_contract_holds<reader_listing_parts_step>);

// The system's readers hold their contracts.
static_assert(reader_contract_holds<planar_reader> && reader_contract_holds<quarter_linear::nf4_reader> &&
              reader_contract_holds<quarter_linear::fp4_reader>);
static_assert(reader_contract_holds<q4_1_kernels::reader<false>> && reader_contract_holds<q4_1_kernels::reader<true>>);
static_assert(reader_contract_holds<quarter_linear::nf3_reader> && reader_contract_holds<quarter_linear::fp6_reader>);
static_assert(reader_contract_holds<byte_linear::reader<byte_linear::q8_0_codes>> &&
              reader_contract_holds<byte_linear::reader<byte_linear::fp8_e4m3_codes>> &&
              reader_contract_holds<byte_linear::reader<byte_linear::fp8_e5m2_codes>> &&
              reader_contract_holds<byte_linear::reader<byte_linear::fp8_e5m2_scaled_codes>>);
static_assert(reader_contract_holds<kquant::q8_1_rows<kquant::iq1_s_part>> &&
              reader_contract_holds<kquant::q8_1_either_rows<kquant::iq2_xxs_part, kquant::q2_k_part>> &&
              reader_contract_holds<kquant::q6_k_rows<float>> &&
              reader_contract_holds<kquant::k_quant_rows<kquant::q4_k_gemv_format, float>>);

// Summations: the chunk products list both their capabilities, the 256-element formats' dots none; a chunk
// products summation that leaves one unlisted is refused, as one that lists what the dots lack.
using row_kernels::summation_contract_holds;
using sound_products = row_kernels::chunk_products<sound_reader, float>;
struct unlisted_parts_step : sound_products {
  static constexpr capabilities provides{capability::side_by_side};
};
using q8_1_dots = kquant::q8_1_sums<kquant::q8_1_rows<kquant::q2_k_part>>;
struct dots_listing_parts_step : q8_1_dots {
  static constexpr capabilities provides{capability::parts_step};
};
static_assert(summation_contract_holds<sound_products> && summation_contract_holds<q8_1_dots>);
static_assert(!summation_contract_holds<unlisted_parts_step> &&
              row_kernels::summation_contract<unlisted_parts_step>::parts_step::unlisted);
static_assert(!summation_contract_holds<dots_listing_parts_step> &&
              row_kernels::summation_contract<dots_listing_parts_step>::parts_step::missing);

}  // namespace
