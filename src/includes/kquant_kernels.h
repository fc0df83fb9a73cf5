#pragma once

// The linear kernels of the 256-element formats (q2_k, q4_k, q5_k, q6_k, iq2_xxs, iq1_s) and the q8_1
// activation quantiser: the block dot products against q8_1 records, the one-row GEMV kernels (the lane sums
// of the row kernels' frame of includes/linear_kernels.h, met in its tree or in a butterfly), the
// dequantiser family (one kernel over a per-format work-item layout) and its row-gathering variant, with
// the declarations of their launchers. Every kernel is a template over the element type T (double, float,
// c10::Half, c10::BFloat16) of the activations and results.
//
// Block numbers, element offsets and sizes are 64-bit, so weights of 2^31 values and more are addressed
// correctly; launch ranges stay below the runtime's limit of 2^31 work-items.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "includes/formats_kquant.h"
#include "includes/linear_kernels.h"
#include "utils.h"

// Lane vectors wider than the CPU's registers pass between these inline functions as a few registers; the
// warning that such arguments would change a call's ABI does not concern them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kquant {

// A small integer (a code, a scale or a min) in T; exact in every T.
template <typename T>
inline T exact(int value) {
  return T(static_cast<float>(value));
}

using row_kernels::arithmetic;
using row_kernels::arithmetic_t;

// A stored element in the wider type W (float or double): a double is rounded to float, half and bfloat16
// are widened exactly.
template <typename W, typename T>
inline W widen(T value) {
  return static_cast<W>(arithmetic<T>::in(value));
}

// Sum of a value over the 32 work-items of a sub-group: five XOR butterfly steps, 16 down to 1.
inline float butterfly_sum(const sycl::sub_group& sub_group, float value) {
  for (uint32_t offset = 16; offset > 0; offset /= 2) value += sycl::permute_group_by_xor(sub_group, value, offset);
  return value;
}

// The same steps over the 32 lanes' values at once (a work-group form): lane 0's sum.
inline float butterfly_sum(float values[32]) {
  for (int offset = 16; offset > 0; offset /= 2) {
    float next[32];
    for (int lane = 0; lane < 32; ++lane) next[lane] = values[lane] + values[lane ^ offset];
    for (int lane = 0; lane < 32; ++lane) values[lane] = next[lane];
  }
  return values[0];
}

}  // namespace kquant

// ---- block dot products against q8_1 records ----------------------------------------------------------
//
// Each dot is an exact integer part (any order of its additions gives the same sum) and a float part, which
// is written once over its value types: float and int32_t for one work-item, float and int32 lanes for W
// work-items side by side, with the same operations in the same order in every lane.

namespace kquant {

// An integer value, or integer lanes, as float.
template <class I>
inline auto float_of(const I& value) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return static_cast<float>(value);
  } else {
    return sycl::ext::host::floats_of(value);
  }
}

// The float and integer values of W lanes (one work-item: float and int32_t).
template <int W>
struct lane_values {
  using floats = sycl::ext::host::vector_of<float, W>;
  using integers = sycl::ext::host::vector_of<int32_t, W>;
};
template <>
struct lane_values<1> {
  using floats = float;
  using integers = int32_t;
};

// The 32-bit words at base + offset (of each lane), as int32.
template <class I>
inline I word_at(const uint8_t* base, const I& offset) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return static_cast<int32_t>(formats::word32(base + offset));
  } else {
    return sycl::ext::host::gather_words<sycl::ext::host::lane_count_v<I>>(base, offset);
  }
}

// The binary16 values in the low half of int32 words, as float.
template <class I>
inline auto half_value(const I& words) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return float(sycl::half::from_bits(static_cast<uint16_t>(words)));
  } else {
    return sycl::ext::host::floats_of_half_bits(words & 0xFFFF);
  }
}

// first where `second` is 0, else second_value.
template <class I>
inline I either(const I& second, int first_value, int second_value) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return second ? second_value : first_value;
  } else {
    return second != 0 ? I{} + second_value : I{} + first_value;
  }
}

// The lanes' part indices: part (one work-item), or part, part + 1, ... (W lanes).
template <int W>
inline typename lane_values<W>::integers part_indices(int part) {
  if constexpr (W == 1) {
    return part;
  } else {
    return sycl::ext::host::lane_indices<W>(part);
  }
}

// The sum of int32 lanes (exact): halves added down to eight lanes, then those.
template <class I>
inline int32_t integer_sum(const I& products) {
  if constexpr (sycl::ext::host::lane_count_v<I> > 8) {
    return integer_sum(sycl::ext::host::half_of(products, 0) + sycl::ext::host::half_of(products, 1));
  } else {
    int32_t sum = 0;
    for (int i = 0; i < sycl::ext::host::lane_count_v<I>; ++i) sum += products[i];
    return sum;
  }
}

// The sum of a part's 32 int16 products (each at most 2^14 in magnitude, so that pairs stay within int16).
inline int32_t product_sum(const sycl::ext::host::vector_of<int16_t, 32>& products) {
  namespace host = sycl::ext::host;
  return integer_sum(
      __builtin_convertvector(host::half_of(products, 0) + host::half_of(products, 1), host::vector_of<int32_t, 16>));
}

// The 32 products of group g of an iq2_xxs block with record codes (|product| at most 43·128), in int16 lanes.
inline sycl::ext::host::vector_of<int16_t, 32> iq2_xxs_group_products(const block_iq2_xxs& x, const int8_t* codes,
                                                                      int g) {
  namespace host = sycl::ext::host;
  using shorts = host::vector_of<int16_t, 32>;
  return __builtin_convertvector(x.signed_grid(g), shorts) *
         __builtin_convertvector(host::load_vector<int8_t, 32>(codes), shorts);
}

// Group g of an iq2_xxs block against record codes: Σ signed grid value × code.
inline int32_t iq2_xxs_group_sum(const block_iq2_xxs& x, const int8_t* codes, int g) {
  return product_sum(iq2_xxs_group_products(x, codes, g));
}

// Lane e of the pair sums of a and b: a's lanes 2e and 2e + 1 for e < W/2, b's lanes 2e − W and 2e − W + 1 after.
template <class I, size_t... E>
inline I pair_sums(const I& a, const I& b, std::index_sequence<E...>) {
  return __builtin_shufflevector(a, b, (2 * E)...) + __builtin_shufflevector(a, b, (2 * E + 1)...);
}

// Lane e: the sum of the lanes of sums[e] (W vectors of W lanes), by halving pair sums.
template <int W>
inline sycl::ext::host::vector_of<int32_t, W> lane_totals(sycl::ext::host::vector_of<int32_t, W> (&sums)[W]) {
  for (int count = W; count > 1; count /= 2) {
    for (int i = 0; i < count / 2; ++i) {
      sums[i] = pair_sums(sums[2 * i], sums[2 * i + 1], std::make_index_sequence<W>());
    }
  }
  return sums[0];
}

// The integer sums of W consecutive parts of 32 products (W a multiple of 8: part e mod 8 of block e / 8), one
// a lane: products(e), part e's 32 products in int16 lanes (each at most 2^15 / 4 in magnitude), folded to W
// lanes in int16, widened, and the W parts' lanes added by lane_totals.
template <int W, class Products>
inline sycl::ext::host::vector_of<int32_t, W> part_sums(const Products& products) {
  namespace host = sycl::ext::host;
  static_assert(W % 8 == 0 && W <= 32, "whole blocks of lanes");
  host::vector_of<int32_t, W> sums[W];
  for (int e = 0; e < W; ++e) {
    const host::vector_of<int16_t, 32> part = products(e);
    if constexpr (W == 32) {
      sums[e] = __builtin_convertvector(part, host::vector_of<int32_t, W>);
    } else {
      const auto sixteen = host::half_of(part, 0) + host::half_of(part, 1);
      if constexpr (W == 16) {
        sums[e] = __builtin_convertvector(sixteen, host::vector_of<int32_t, W>);
      } else {
        sums[e] = __builtin_convertvector(host::half_of(sixteen, 0) + host::half_of(sixteen, 1),
                                          host::vector_of<int32_t, W>);
      }
    }
  }
  return lane_totals<W>(sums);
}

// ((ls + 0.5)·d)·d8·0.25·sumi: the group's scale nibble ls, the block's d, the record's d8.
template <class F, class I>
inline F iq2_xxs_group_product(const I& ls, const F& d, const F& d8, const I& sumi) {
  return (float_of(ls) + 0.5f) * d * d8 * 0.25f * float_of(sumi);
}

// Words w, w + 1, ... (one per lane, of one block) of a q2_k block's codes against the records of the block's
// 256 inputs: per bit plane j an integer dot product, scaled by the record's d and the scale multiplier; the
// min term uses the sum of the q8_1 codes.
template <int W>
inline typename lane_values<W>::floats q2_k_word_products(const block_q2_K& x, const block_q8_1* records, int w) {
  using I = typename lane_values<W>::integers;
  using F = typename lane_values<W>::floats;
  const auto* record_bytes = reinterpret_cast<const uint8_t*>(records);
  const I word = part_indices<W>(w);
  const I h = word >> 3, m = word & 7;
  const I codes = word_at(x.qs, 4 * word);
  F sumd = F{} + 0.0f, summ = F{} + 0.0f;
  for (int j = 0; j < 4; ++j) {
    const I record = static_cast<int32_t>(sizeof(block_q8_1)) * (4 * h + j);
    const I u = word_at(record_bytes + offsetof(block_q8_1, qs), record + 4 * m);
    const I scale = word_at(x.scales, 8 * h + (m >> 2) + 2 * j) & 0xFF;
    I dot = I{} + 0, code_sum = I{} + 0;
    for (int b = 0; b < 4; ++b) {
      const I code = (u << (24 - 8 * b)) >> 24;  // byte b, signed
      dot = dot + ((codes >> (8 * b + 2 * j)) & 3) * code;
      code_sum = code_sum + code;
    }
    const F d8 = half_value(word_at(record_bytes + offsetof(block_q8_1, d), record));
    sumd = sumd + d8 * float_of(dot * (scale & 15));
    summ = summ + d8 * float_of((scale >> 4) * code_sum);
  }
  return float(x.d) * sumd - float(x.dmin) * summ;
}

// The 32 products of sub-block iqs of an iq1_s block with record codes: grid field (value + 1) × code, in int16
// lanes.
inline sycl::ext::host::vector_of<int16_t, 32> iq1_s_sub_block_products(const block_iq1_s& x, const int8_t* codes,
                                                                        int iqs) {
  namespace host = sycl::ext::host;
  using shorts = host::vector_of<int16_t, 32>;
  return __builtin_convertvector(x.grid_fields(iqs), shorts) *
         __builtin_convertvector(host::load_vector<int8_t, 32>(codes), shorts);
}

// Sub-block iqs of an iq1_s block against record codes: Σ grid field (value + 1) × code.
inline int32_t iq1_s_sub_block_sum(const block_iq1_s& x, const int8_t* codes, int iqs) {
  return product_sum(iq1_s_sub_block_products(x, codes, iqs));
}

// dl·d8·sumi + dl·s·delta: the shift by one and the delta paid once through the record's input sum s.
template <class F, class I>
inline F iq1_s_sub_block_product(const F& dl, const F& d8, const F& s, const F& delta, const I& sumi) {
  return dl * d8 * float_of(sumi) + dl * s * delta;
}

}  // namespace kquant

// Group g (0..7) of an iq2_xxs block against record y[g]: an integer sum of grid magnitudes times signed
// codes, scaled once by ((ls + 0.5)·d)·y[g].d·0.25.
inline float vec_dot_iq2_xxs_q8_1(const void* block, const block_q8_1* y, const int& g) {
  const auto& x = *static_cast<const block_iq2_xxs*>(block);
  const int32_t ls = static_cast<int32_t>(block_iq2_xxs::control_word(x.group(g)) >> 28);
  return kquant::iq2_xxs_group_product(ls, float(x.d), float(y[g].d), kquant::iq2_xxs_group_sum(x, y[g].qs, g));
}

// The 16 weights of 32-bit word w (0..15) of a q2_k block's codes against the records of the block's 256
// inputs: per bit plane j an integer dot product, scaled by the record's d and the scale multiplier; the
// min term uses the sum of the q8_1 codes.
inline float vec_dot_q2_k_q8_1(const void* block, const block_q8_1* records, const int& w) {
  return kquant::q2_k_word_products<1>(*static_cast<const block_q2_K*>(block), records, w);
}

// Sub-block iqs (0..7) of an iq1_s block against record q8[iqs]: grid fields (value + 1) times codes in
// integers; the shift by one and the delta are paid once through the record's input sum s.
inline float vec_dot_iq1_s_q8_1(const void* block, const block_q8_1* q8, const int& iqs) {
  const auto& x = *static_cast<const block_iq1_s*>(block);
  return kquant::iq1_s_sub_block_product(x.sub_block_scale(iqs), float(q8[iqs].d), float(q8[iqs].s), x.delta(iqs),
                                         kquant::iq1_s_sub_block_sum(x, q8[iqs].qs, iqs));
}

namespace kquant {

// ---- q8_1 activation quantiser ------------------------------------------------------------------------

// One work-item per input value, one sub-group of 32 per record: the record's sum and largest magnitude
// meet through the butterfly, d = amax·(1/127), code = v/d rounded half away from zero. A record holding a
// NaN or an infinity gets a NaN scale and zero codes, so every product that uses it is NaN.
template <typename T>
struct q8_1_quantizer {
  const T* input;
  block_q8_1* records;

  // The larger magnitude, NaN when either is NaN (fmax would drop a NaN).
  static float magnitude_max(float a, float b) { return std::isnan(b) || b > a ? b : a; }

  void operator()(sycl::nd_item<1> item) const {
    const int64_t i = static_cast<int64_t>(item.get_global_id(0));
    const int64_t record = i / 32;
    const int j = static_cast<int>(i % 32);
    const sycl::sub_group sub_group = item.get_sub_group();
    const float v = widen<float>(input[i]);
    float sum = v;
    float amax = sycl::fabs(v);
    for (uint32_t offset = 16; offset > 0; offset /= 2) {
      sum += sycl::permute_group_by_xor(sub_group, sum, offset);
      amax = magnitude_max(amax, sycl::permute_group_by_xor(sub_group, amax, offset));
    }
    constexpr float one_over_127 = 0.0078740157186985015869140625f;  // float bits 0x3C010204
    const bool finite = std::isfinite(amax);
    const float d = finite ? amax * one_over_127 : std::numeric_limits<float>::quiet_NaN();
    int8_t code = 0;
    if (finite && amax != 0.0f) {
      float quotient;
      if constexpr (std::is_same_v<T, double>) {
        quotient = static_cast<float>(input[i] / static_cast<double>(d));
      } else {
        quotient = v / d;
      }
      code = static_cast<int8_t>(std::round(quotient));  // halfway cases away from zero
    }
    records[record].qs[j] = code;
    if (j == 0) {
      records[record].d = sycl::half(d);
      records[record].s = sycl::half(sum);
    }
  }

  // ---- the work-group form: each record's 32 work-items as 32 float lanes

  using floats = sycl::ext::host::vector_of<float, 32>;
  using integers = sycl::ext::host::vector_of<int32_t, 32>;

  // The 32 inputs of a record as the work-items widen them.
  static floats record_inputs(const T* in) {
    namespace host = sycl::ext::host;
    if constexpr (std::is_same_v<T, float>) {
      return host::load_vector<float, 32>(in);
    } else if constexpr (std::is_same_v<T, double>) {
      return __builtin_convertvector(host::load_vector<double, 32>(in), floats);
    } else if constexpr (std::is_same_v<T, c10::Half>) {
      return host::load_halves<32>(in);
    } else {
      return host::floats_of_bfloat16_bits(host::load_vector<uint16_t, 32>(in));
    }
  }

  // The quotients v / d of the work-items (for double inputs formed in double and rounded to float).
  static floats quotients(const T* in, const floats& v, float d) {
    if constexpr (std::is_same_v<T, double>) {
      return __builtin_convertvector(sycl::ext::host::load_vector<double, 32>(in) / static_cast<double>(d), floats);
    } else {
      return v / d;
    }
  }

  void quantize_record(int64_t record) const {
    const T* in = input + 32 * record;
    const floats v = record_inputs(in);
    // The sub-group's butterfly: every lane adds its partner's sum at distance 16, 8, 4, 2, 1.
    const integers lanes = sycl::ext::host::lane_indices<32>(0);
    floats sum = v;
    for (int offset = 16; offset > 0; offset /= 2) sum = sum + __builtin_shuffle(sum, lanes ^ offset);
    // The largest magnitude is exact in any order; it is finite only when every input is.
    const floats magnitude = (floats)((integers)v & 0x7FFFFFFF);
    float amax = 0.0f;
    bool finite = true;
    for (int j = 0; j < 32; ++j) {
      finite = finite && magnitude[j] < std::numeric_limits<float>::infinity();
      amax = magnitude[j] > amax ? magnitude[j] : amax;
    }
    constexpr float one_over_127 = 0.0078740157186985015869140625f;
    const float d = finite ? amax * one_over_127 : std::numeric_limits<float>::quiet_NaN();
    integers codes{};
    if (finite && amax != 0.0f) {
      // Rounded half away from zero: the truncated quotient, moved one on where the exact fraction reaches 0.5.
      const floats quotient = quotients(in, v, d);
      const integers truncated = __builtin_convertvector(quotient, integers);
      const floats fraction = quotient - __builtin_convertvector(truncated, floats);
      codes = truncated - (fraction >= 0.5f) + (fraction <= -0.5f);
    }
    const auto bytes = __builtin_convertvector(codes, sycl::ext::host::vector_of<int8_t, 32>);
    sycl::ext::host::store_vector(bytes, records[record].qs);
    records[record].d = sycl::half(d);
    records[record].s = sycl::half(sum[0]);
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    const int64_t records_per_group = static_cast<int64_t>(groups.get_local_range()[0] / 32);
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      const int64_t first = static_cast<int64_t>(group) * records_per_group;
      for (int64_t record = first; record < first + records_per_group; ++record) quantize_record(record);
    }
  }
};

// ---- one-row GEMV kernels -----------------------------------------------------------------------------
//
// The lane sums of the row kernels' frame (includes/linear_kernels.h) for the 256-element formats: chunk p of
// a row is part p mod parts of block p div parts (32 lanes: lane L takes part L mod parts of blocks L div
// parts, + 32 / parts, ...), and a part adds a float, its dot product with the input, to the lane's sum of
// each row, as Sum. A Reader gives parts() and dots(rows, staged, block, part, products), the part's products
// of every row: one lane's (float products) or, in the work-group form, W consecutive lanes' (float lanes,
// lane e taking chunk e after the first). Readers of unquantised inputs stage them (staged_value, the
// inputs of a part `inputs_per_part`, summand j of part p at block position position(p, j)), so that the W
// lanes' summand j lies in one run.
template <class Reader, class = void>
struct staged_value_of {
  using type = void;
};
template <class Reader>
struct staged_value_of<Reader, std::void_t<typename Reader::staged_value>> {
  using type = typename Reader::staged_value;
};

template <class Reader, typename Input, typename Sum>
struct block_dots {
  using reader = Reader;
  using input = Input;
  using accumulator = Sum;
  static constexpr int block_elements = formats::kquant_block_elements;
  template <int W>
  static constexpr bool in_lanes = true;
  using staged_value = typename staged_value_of<Reader>::type;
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
// lanes work in integer and float lanes throughout; iq2_xxs and iq1_s form each lane's integer sum in lanes
// of its 32 products, then the lanes' float products side by side.
struct iq2_xxs_part {
  using block = block_iq2_xxs;
  static constexpr int parts = 8;  // group g of the block against record g
  static float dot(const block* b, const block_q8_1* records, int g) { return vec_dot_iq2_xxs_q8_1(b, records, g); }
  template <int W>
  static auto products(const block* blocks, const block_q8_1* records, int part) {
    using I = typename lane_values<W>::integers;
    if constexpr (W % parts == 0) {
      // Whole blocks of lanes (part 0): lane e takes group e mod 8 of blocks[e / 8] against records[e].
      const I lane = part_indices<W>(0);
      const auto* block_bytes = reinterpret_cast<const uint8_t*>(blocks);
      const I block_offset = (lane >> 3) * static_cast<int32_t>(sizeof(block));
      const I control_offset = block_offset + static_cast<int32_t>(offsetof(block, qs)) + 8 * (lane & 7) + 4;
      const I ls = (word_at(block_bytes, control_offset) >> 28) & 15;
      const auto d = half_value(word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, d))));
      const auto d8 = half_value(word_at(reinterpret_cast<const uint8_t*>(records),
                                         static_cast<int32_t>(sizeof(block_q8_1)) * lane));
      const I sumi = part_sums<W>(
          [&](int e) { return iq2_xxs_group_products(blocks[e / parts], records[e].qs, e % parts); });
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
  using block = block_iq1_s;
  static constexpr int parts = 8;  // sub-block s against record s
  static float dot(const block* b, const block_q8_1* records, int s) { return vec_dot_iq1_s_q8_1(b, records, s); }
  template <int W>
  static auto products(const block* blocks, const block_q8_1* records, int part) {
    using I = typename lane_values<W>::integers;
    using F = typename lane_values<W>::floats;
    if constexpr (W % parts == 0) {
      // Whole blocks of lanes (part 0): lane e takes sub-block e mod 8 of blocks[e / 8] against records[e].
      const I lane = part_indices<W>(0);
      const auto* block_bytes = reinterpret_cast<const uint8_t*>(blocks);
      const I block_offset = (lane >> 3) * static_cast<int32_t>(sizeof(block));
      // qh[iqs], the top half of the word that ends with it.
      const I qh = (word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, qh)) - 2 + 2 * (lane & 7)) >>
                    16) & 0xFFFF;
      const F d = half_value(word_at(block_bytes, block_offset + static_cast<int32_t>(offsetof(block, d))));
      const F dl = d * float_of(2 * ((qh >> 12) & 7) + 1);
      const F delta = (qh & 0x8000) != 0 ? F{} - 1.125f : F{} - 0.875f;
      const I record = word_at(reinterpret_cast<const uint8_t*>(records), static_cast<int32_t>(sizeof(block_q8_1)) * lane);
      const I sumi = part_sums<W>(
          [&](int e) { return iq1_s_sub_block_products(blocks[e / parts], records[e].qs, e % parts); });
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
struct q8_1_rows {
  const typename Part::block* blocks;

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
  const uint8_t* weight;
  bool second;

  int parts() const { return second ? Second::parts : First::parts; }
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
// work-group form sums the lanes (W at a time where the summation takes lanes) and runs the same butterfly
// over their sums.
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

  void run_work_groups(const sycl::ext::host::work_groups<D>& groups) const {
    staging staged_input{groups};
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const int64_t row = static_cast<int64_t>(groups.get_group_id(linear)[0]);
      const int64_t chunks = loop::chunks(weight_reader, k);
      float sums[32];
      if constexpr (Summation::template in_lanes<loop::L::width>) {
        const typename loop::staged_value* staged[1] = {nullptr};
        if constexpr (Summation::staged) staged[0] = staged_input.row(input, chunks / 32 * 32);
        for (int first_lane = 0; first_lane < 32; first_lane += loop::L::width) {
          typename loop::L acc[1][1];
          loop::template lane_group_sums<1, 1>(rows_of(row), staged, chunks, first_lane, acc);
          acc[0][0].store(sums + first_lane);
        }
      } else {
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
    return exact<V>(value);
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
struct q6_k_rows {
  using compute_type = std::conditional_t<std::is_same_v<T, double>, double, float>;
  using staged_value = compute_type;
  static constexpr int inputs_per_part = 16;

  const block_q6_K* blocks;

  static constexpr int parts() { return 16; }
  // Summand j = 4l + q of part u: position l of quarter q of the lane's half.
  static int position(int u, int j) { return 128 * (u / 8) + 4 * (u % 8) + j / 4 + 32 * (j % 4); }
  static compute_type staged_of(T value) { return widen<compute_type>(value); }

  template <int W, int R, int USED, class Products>
  static void dots(const row_kernels::group_rows<q6_k_rows, T, R, USED>& rows, const compute_type* staged,
                   int64_t b, int part, Products (&products)[R]) {
    using I = typename lane_values<W>::integers;
    using C = std::conditional_t<W == 1, compute_type, sycl::ext::host::vector_of<compute_type, W>>;
    C x[16];
    if constexpr (W == 1) {
      const T* block_input = rows.inputs[0] + formats::kquant_block_elements * b;
      for (int j = 0; j < 16; ++j) x[j] = widen<compute_type>(block_input[position(part, j)]);
    } else {
      for (int j = 0; j < 16; ++j) x[j] = sycl::ext::host::load_vector<compute_type, W>(staged + W * j);
    }
    const I u = part_indices<W>(part);
    const I h = u >> 3, m = u & 7;
    const I first = 4 * m;  // the lane's first position in each quarter
    for (int r = 0; r < R; ++r) {
      const block_q6_K& block = rows.weights.readers[r].blocks[rows.weights.first_block[r] + b];
      const I ql_near = word_at(block.ql, 64 * h + first), ql_far = word_at(block.ql + 32, 64 * h + first);
      const I qh = word_at(block.qh, 32 * h + first);
      // The signed scales of quarters 0-3 (bytes 8h + m/4 + 2q), each the top byte of the word that ends there.
      C scale[4];
      for (int q = 0; q < 4; ++q) {
        const I scale_word = word_at(reinterpret_cast<const uint8_t*>(block.scales) - 3, 8 * h + (m >> 2) + 2 * q);
        scale[q] = convert<C>(scale_word >> 24);
      }
      const compute_type d = compute_type(float(block.d));
      auto block_sum = typename lane_values<W>::floats{} + 0.0f;
      for (int l = 0; l < 4; ++l) {
        const I near = (ql_near >> (8 * l)) & 0xFF, far = (ql_far >> (8 * l)) & 0xFF, high = (qh >> (8 * l)) & 0xFF;
        const I codes[4] = {(near & 15) | ((high & 3) << 4), (far & 15) | (((high >> 2) & 3) << 4),
                            (near >> 4) | (((high >> 4) & 3) << 4), (far >> 4) | (((high >> 6) & 3) << 4)};
        C terms[4];
        for (int q = 0; q < 4; ++q) terms[q] = x[4 * l + q] * d * scale[q] * convert<C>(codes[q] - 32);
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

// The scales and mins of sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5, unpacked from three 16-bit words of the
// packed scale bytes at 2a, 4 + 2a and 8 + 2a.
struct sub_block_scales {
  int scale[4];
  int min[4];

  sub_block_scales(const uint8_t* packed, int a) {
    const uint16_t w0 = formats::word16(packed + 2 * a);
    const uint16_t w1 = formats::word16(packed + 4 + 2 * a);
    const uint16_t w2 = formats::word16(packed + 8 + 2 * a);
    const uint16_t high_scales = (w2 & 0x0F0F) | ((w0 >> 2) & 0x3030);
    const uint16_t high_mins = ((w2 >> 4) & 0x0F0F) | ((w1 >> 2) & 0x3030);
    scale[0] = w0 & 63;
    scale[1] = (w0 >> 8) & 63;
    scale[2] = high_scales & 0xFF;
    scale[3] = high_scales >> 8;
    min[0] = w1 & 63;
    min[1] = (w1 >> 8) & 63;
    min[2] = high_mins & 0xFF;
    min[3] = high_mins >> 8;
  }
};

// The lanes' count for integers I (int32_t: one work-item) and their float lanes.
template <class I>
inline constexpr int width_of = sycl::ext::host::lane_count_v<I>;
template <>
inline constexpr int width_of<int32_t> = 1;
template <class I>
using floats_of_t = typename lane_values<width_of<I>>::floats;

// The two bytes at base + offset (of each lane), read as the top half of the word that ends there.
template <class I>
inline I pair_at(const uint8_t* base, const I& offset) {
  return (word_at(base - 2, offset) >> 16) & 0xFFFF;
}

// The scale multipliers and the mins (in V) of the lanes' sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5.
template <class V, class I>
struct lane_scales {
  I scale[4];
  V min[4];
  lane_scales(const uint8_t* packed, const I& a) {
    const sub_block_scales first(packed, 0), second(packed, 1);
    for (int i = 0; i < 4; ++i) {
      scale[i] = either(a, first.scale[i], second.scale[i]);
      min[i] = integer_value<V>(either(a, first.min[i], second.min[i]));
    }
  }
};

// Block position of entry 0 of quarter q of the k-quants' lanes (sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5 at 0,
// 32, 128 and 160 from 64a).
inline int quarter_position(int q) { return 32 * (q % 2) + 128 * (q / 2); }

// q4_k: a lane takes four consecutive values of each of its sub-blocks; high-nibble codes enter unshifted
// (16 times the code) and are corrected by 0.0625 once per block.
struct q4_k_gemv_format {
  using block = block_q4_K;

  template <class I>
  static I lane_offset(const I& u) {
    return 4 * (2 * (u & 3) + ((u >> 2) & 1));
  }
  // Summand j = 4q + l: value l of quarter q.
  static int position(int u, int j) { return 64 * (u / 8) + lane_offset(u) + quarter_position(j / 4) + j % 4; }

  template <class V, class I>
  static floats_of_t<I> block_dot(const block_q4_K& block, const I& u, const V (&x)[16]) {
    using F = floats_of_t<I>;
    const I a = u >> 3;
    const I offset = 32 * a + lane_offset(u);
    const lane_scales<V, I> s(block.scales, a);
    const I low_pair = word_at(block.qs, offset), high_pair = word_at(block.qs + 64, offset);
    F sx = F{} + 0.0f, sy = sx, sz = sx, sw = sx, smin = sx;
    for (int l = 0; l < 4; ++l) {
      const I low = (low_pair >> (8 * l)) & 0xFF, high = (high_pair >> (8 * l)) & 0xFF;
      accumulate(sx, x[l] * integer_value<V>(low & 0x0F));
      accumulate(sy, x[4 + l] * integer_value<V>(low & 0xF0));
      accumulate(sz, x[8 + l] * integer_value<V>(high & 0x0F));
      accumulate(sw, x[12 + l] * integer_value<V>(high & 0xF0));
      accumulate(smin, ((x[l] * s.min[0] + x[4 + l] * s.min[1]) + x[8 + l] * s.min[2]) + x[12 + l] * s.min[3]);
    }
    const float d = float(block.d), dmin = float(block.dmin);
    return d * (((sx * float_of(s.scale[0]) + (sy * float_of(s.scale[1])) * 0.0625f) + sz * float_of(s.scale[2])) +
                (sw * float_of(s.scale[3])) * 0.0625f) -
           dmin * smin;
  }
};

// q5_k: a lane takes the positions o, o + 1, o + 16, o + 17 of each of its sub-blocks; the fifth code bit
// of position P of sub-block j is bit j of qh[P].
struct q5_k_gemv_format {
  using block = block_q5_K;

  template <class I>
  static I lane_offset(const I& u) {
    return 4 * (u & 3) + 2 * ((u >> 2) & 1);
  }
  // Summand j = 4q + i: entry i of quarter q, at o, o + 1, o + 16, o + 17.
  static int position(int u, int j) {
    return 64 * (u / 8) + lane_offset(u) + quarter_position(j / 4) + (j % 2) + 16 * ((j % 4) / 2);
  }

  template <class V, class I>
  static floats_of_t<I> block_dot(const block_q5_K& block, const I& u, const V (&x)[16]) {
    using F = floats_of_t<I>;
    const I a = u >> 3;
    const I offset = lane_offset(u);
    const lane_scales<V, I> s(block.scales, a);
    // The code bytes and fifth bits of the lane's positions o, o + 1 (run 0) and o + 16, o + 17 (run 1).
    const I low[2] = {pair_at(block.qs, 32 * a + offset), pair_at(block.qs, 32 * a + offset + 16)};
    const I high[2] = {pair_at(block.qs + 64, 32 * a + offset), pair_at(block.qs + 64, 32 * a + offset + 16)};
    const I fifth[2] = {pair_at(block.qh, offset), pair_at(block.qh, offset + 16)};
    // Codes of sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5 at position l of a run.
    auto codes = [&](int run, int l, V q[4]) {
      const I low_byte = (low[run] >> (8 * l)) & 0xFF, high_byte = (high[run] >> (8 * l)) & 0xFF;
      const I bits = ((fifth[run] >> (8 * l)) & 0xFF) >> (2 * a);
      q[0] = integer_value<V>((low_byte & 15) | ((bits & 1) << 4));
      q[1] = integer_value<V>((low_byte >> 4) | (((bits >> 1) & 1) << 4));
      q[2] = integer_value<V>((high_byte & 15) | (((bits >> 4) & 1) << 4));
      q[3] = integer_value<V>((high_byte >> 4) | (((bits >> 5) & 1) << 4));
    };
    F sx = F{} + 0.0f, sy = sx, sz = sx, sw = sx, smin = sx;
    for (int l = 0; l < 2; ++l) {
      V near[4], far[4];  // positions o + l and o + 16 + l
      codes(0, l, near);
      codes(1, l, far);
      accumulate(sx, x[l] * near[0] + x[l + 2] * far[0]);
      accumulate(sy, x[4 + l] * near[1] + x[6 + l] * far[1]);
      accumulate(sz, x[8 + l] * near[2] + x[10 + l] * far[2]);
      accumulate(sw, x[12 + l] * near[3] + x[14 + l] * far[3]);
      accumulate(smin, (((x[l] + x[l + 2]) * s.min[0] + (x[4 + l] + x[6 + l]) * s.min[1]) +
                        (x[8 + l] + x[10 + l]) * s.min[2]) +
                           (x[12 + l] + x[14 + l]) * s.min[3]);
    }
    const float d = float(block.d), dmin = float(block.dmin);
    return (((sx * float_of(s.scale[0]) + sy * float_of(s.scale[1])) + sz * float_of(s.scale[2])) +
            sw * float_of(s.scale[3])) *
               d -
           smin * dmin;
  }
};

// q4_k and q5_k on the unquantised row: two output rows per work-group of 32 (sub-groups of 8); lanes 0-15
// take the even blocks, 16-31 the odd ones; within a block lane u takes four sub-blocks (pairs a and a + 2,
// a = u/8) at the offset `Format::lane_offset(u)`. Products of inputs with codes and the min sums are formed
// in T, the block sums in float; the 32 partial sums of each row meet in a tree of floats in local memory.
template <class Format, typename T>
struct k_quant_rows {
  using A = arithmetic_t<T>;
  using staged_value = typename row_kernels::lanes<A>::held;
  static constexpr int inputs_per_part = 16;

  const typename Format::block* blocks;

  static constexpr int parts() { return 16; }
  static int position(int u, int j) { return Format::position(u, j); }
  static staged_value staged_of(T value) {
    return row_kernels::lane_representation<A>::type::held_of(arithmetic<T>::in(value));
  }

  template <int W, int R, int USED, class Products>
  static void dots(const row_kernels::group_rows<k_quant_rows, T, R, USED>& rows, const staged_value* staged,
                   int64_t block, int u, Products (&products)[R]) {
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
    for (int r = 0; r < R; ++r) {
      const typename Format::block& weights = rows.weights.readers[r].blocks[rows.weights.first_block[r] + block];
      products[r] = Format::block_dot(weights, parts, x);
    }
  }
};

template <class Format, typename T>
using k_gemv = row_kernels::row_group_kernel<
    row_kernels::gemv_layout<block_dots<k_quant_rows<Format, T>, T, float>, T, 32, 2, 1, 1, float>>;

// ---- dequantisers -------------------------------------------------------------------------------------

// The elements of a block that work-item t of a dequantiser writes, per format: `work_items` work-items per
// block, each writing element(t, i) for i < elements_per_item.
struct q2_k_layout {
  using block = block_q2_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 128 * (t / 32) + 32 * i + t % 32; }
};
struct q4_k_layout {
  using block = block_q4_K;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 64 * (t / 8) + 32 * (i / 4) + 4 * (t % 8) + i % 4; }
};
struct q5_k_layout {
  using block = block_q5_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 64 * (t / 16) + 32 * (i % 2) + 2 * (t % 16) + i / 2; }
};
struct q6_k_layout {
  using block = block_q6_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 128 * (t / 32) + t % 32 + 32 * i; }
};
struct iq2_xxs_layout {
  using block = block_iq2_xxs;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 32 * (t % 8) + 8 * (t / 8) + i; }
};
struct iq1_s_layout {
  using block = block_iq1_s;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 32 * (t % 8) + 8 * (t / 8) + i; }
};

// Work-group b expands block b into elements 256b to 256b + 255 of the row-major [n, k] output.
template <class Layout, typename T>
struct dequantize_blocks {
  T* output;
  const typename Layout::block* weight;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t b = static_cast<int64_t>(item.get_group(0));
    const int t = static_cast<int>(item.get_local_id(0));
    const typename Layout::block& block = weight[b];
    T* values = output + formats::kquant_block_elements * b;
    for (int i = 0; i < Layout::elements_per_item; ++i) {
      const int e = Layout::element(t, i);
      values[e] = T(block.value(e));
    }
  }

  // The work-group form: each block's values sixteen at a time.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const;
};

// Sixteen float values written as T, each converted as T(value) converts it (c10::Half makes a NaN the quiet
// NaN 0x7E00 of its sign, c10::BFloat16 every NaN 0x7FC0).
template <typename T>
inline void store_values(const formats::sixteen_floats& values, T* out) {
  namespace host = sycl::ext::host;
  if constexpr (std::is_same_v<T, float>) {
    host::store_vector(values, out);
  } else if constexpr (std::is_same_v<T, double>) {
    host::store_vector(__builtin_convertvector(values, host::vector_of<double, 16>), out);
  } else if constexpr (std::is_same_v<T, c10::Half>) {
    // A NaN becomes the float quiet NaN of its sign, which rounds to 0x7E00 of that sign.
    using bits = formats::sixteen_integers;
    const bits quiet_nan = ((bits)values & int32_t(0x80000000)) | 0x7FC00000;
    host::store_halves(values != values ? (formats::sixteen_floats)quiet_nan : values, out);
  } else {
    host::store_vector(host::bfloat16_bits_of(host::round_to_bfloat16<host::bfloat16_nan::canonical>(values)), out);
  }
}

// A block's 256 values written as T, sixteen at a time.
template <class Block, typename T>
inline void store_block_values(const Block& block, T* out) {
  for (int first = 0; first < formats::kquant_block_elements; first += 16) {
    store_values(block.sixteen_values(first), out + first);
  }
}

template <class Layout, typename T>
void dequantize_blocks<Layout, T>::run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
  for (size_t b = groups.first(); b < groups.last(); ++b) {
    store_block_values(weight[b], output + formats::kquant_block_elements * static_cast<int64_t>(b));
  }
}

// Work-group g serves index entry r = g / blocks_per_row and block c = g mod blocks_per_row of the weight row
// that the entry names; it writes the block's 256 values as float at output offset 256g.
template <class Layout>
struct dequantize_row_blocks {
  int64_t blocks_per_row;
  const int64_t* index;
  const typename Layout::block* weight;
  float* output;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t g = static_cast<int64_t>(item.get_group(0));
    const int t = static_cast<int>(item.get_local_id(0));
    const int64_t entry = g / blocks_per_row;
    const int64_t c = g - entry * blocks_per_row;
    const typename Layout::block& block = weight[index[entry] * blocks_per_row + c];
    float* values = output + formats::kquant_block_elements * g;
    for (int i = 0; i < Layout::elements_per_item; ++i) {
      const int e = Layout::element(t, i);
      values[e] = block.value(e);
    }
  }

  // The work-group form: each block's values sixteen at a time.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    for (size_t g = groups.first(); g < groups.last(); ++g) {
      const int64_t entry = static_cast<int64_t>(g) / blocks_per_row;
      const int64_t c = static_cast<int64_t>(g) - entry * blocks_per_row;
      store_block_values(weight[index[entry] * blocks_per_row + c],
                         output + formats::kquant_block_elements * static_cast<int64_t>(g));
    }
  }
};

// Checks k ("%d must be a multiple of 64", naming the kernel) and that n·k is whole blocks, then expands
// every block of the weight into `output`, one work-group per block; waits for the kernel when asked.
template <class Layout, typename T>
void launch_dequantize_blocks(const char* kernel_name, const uint8_t* weight, T* output, uint64_t state_size,
                              uint64_t output_size, c10::Device device, bool wait) {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel_name);
  const uint64_t elements = state_size * output_size;
  TORCH_CHECK(elements % formats::kquant_block_elements == 0, kernel_name, ": ", output_size, " rows of ",
              state_size, " values are not whole blocks of 256");
  const uint64_t blocks = elements / formats::kquant_block_elements;
  const sycl::nd_range<1> range{sycl::range<1>(blocks * Layout::work_items), sycl::range<1>(Layout::work_items)};
  const dequantize_blocks<Layout, T> kernel{output, reinterpret_cast<const typename Layout::block*>(weight)};
  launch_kernel([=](sycl::handler& handler) { handler.parallel_for(range, kernel); }, device, "dpcpp_kernel",
                sycl::code_location("linear_xpu_kernel", kernel_name), wait);
}

}  // namespace kquant

// ---- launchers ------------------------------------------------------------------------------------------
// Each submits one command group under the kernel's name (file "linear_xpu_kernel") and records it as
// "dpcpp_kernel". Sizes: state_size k (values per row, a multiple of 256 for the GEMV kernels), output_size n.

// The q8_1 records of `batch` rows of k values of `input` (k a multiple of 256), in a new uint8 tensor on the
// input's device; does not wait.
at::Tensor quantize_xpu_kernel_q8_1(const at::Tensor& input, int64_t batch, int64_t k);
template <typename T>
void quantize_xpu_kernel_q8_1(const T* input, uint8_t* output, uint64_t batch, uint64_t k, c10::Device device);

// GEMV of one row; the q8_1 ones (`input_q8_1`: k/32 records) wait for their kernel, the others do not.
template <typename T>
void qlinear_xpu_kernel_iq2_xxs_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output,
                                     uint64_t state_size, uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_kernel_q2_k_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output, uint64_t state_size,
                                  uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_kernel_iq1_s_q8_1(const uint8_t* weight, const uint8_t* input_q8_1, T* output, uint64_t batch_size,
                                   uint64_t state_size, uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_kernel_q6_k(const T* input, const uint8_t* weight, T* output, uint64_t batch_size,
                             uint64_t state_size, uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_kernel_q4_k(const T* input, const uint8_t* weight, T* output, uint64_t batch_size,
                             uint64_t state_size, uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_kernel_q5_k(const T* input, const uint8_t* weight, T* output, uint64_t batch_size,
                             uint64_t state_size, uint64_t output_size, c10::Device device);

// Dequantisers of the whole [n, k] weight into `output`: they check that k is a multiple of 64 ("%d must be
// a multiple of 64") and that n·k is whole blocks; all but the q5_k one wait for their kernel.
// qlinear_xpu_dequantize_kernel_iq2_xxs is declared with the linear routes.
template <typename T>
void qlinear_xpu_dequantize_kernel_q2_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device);
template <typename T>
void qlinear_xpu_dequantize_kernel_iq1_s(const uint8_t* weight, T* output, uint64_t state_size,
                                         uint64_t output_size, c10::Device device);
template <typename T>
void qlinear_xpu_dequantize_kernel_q6_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device);
template <typename T>
void qlinear_xpu_dequantize_kernel_q4_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device);
template <typename T>
void qlinear_xpu_dequantize_kernel_q5_k(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                                        c10::Device device);

// Row gathering: output row (i, j) = weight row index[i·columns + j] dequantised to float; `rows`·`columns`
// entries. They check that state_size is a multiple of 64 and do not wait.
void xpu_dequantize_rows_kernel_q2_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device);
void xpu_dequantize_rows_kernel_q4_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device);

#pragma GCC diagnostic pop
