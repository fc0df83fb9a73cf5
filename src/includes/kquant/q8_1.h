#pragma once

// The q8_1 activation records of the 256-element formats q2_k, iq2_xxs and iq1_s: the helpers their lane
// sums share (integer and float values of one work-item or of W lanes side by side, words and binary16
// scales read from records, exact integer sums across lanes), the block dot products against q8_1 records
// (`vec_dot_*_q8_1`, each an exact integer part and a float part written once over its value types) and the
// quantiser that makes the records, with the declarations of its launchers.
//
// Block numbers, element offsets and sizes are 64-bit, so weights of 2^31 values and more are addressed
// correctly; launch ranges stay below the runtime's limit of 2^31 work-items.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "includes/formats/kquant.h"
#include "includes/rows/linear_kernels.h"

namespace kquant {

using row_kernels::arithmetic;
using row_kernels::arithmetic_t;

// Sum of a value over the 32 work-items of a sub-group: five XOR butterfly steps, 16 down to 1.
inline float butterfly_sum(const sycl::sub_group& sub_group, float value) {
  for (uint32_t offset = 16; offset > 0; offset /= 2) value += sycl::permute_group_by_xor(sub_group, value, offset);
  return value;
}

// The same steps over the 32 lanes' values at once (a work-group form): lane 0's sum. Lane 0 at distance d
// reads only lanes below 2d, so each step forms the lanes below its distance, lane + d after lane.
inline float butterfly_sum(float values[32]) {
  for (int offset = 16; offset > 0; offset /= 2) {
    for (int lane = 0; lane < offset; ++lane) values[lane] = values[lane] + values[lane + offset];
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

// value << count of an int32 word (or int32 lanes), shifted as unsigned words: a negative int's left shift is
// undefined.
template <class I>
inline I shifted_up(const I& value, int count) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) << count);
  } else {
    using U = sycl::ext::host::vector_of<uint32_t, sycl::ext::host::lane_count_v<I>>;
    return (I)((U)value << count);
  }
}

// The 32-bit words at base + offset (of each lane), as int32.
template <class I>
inline I word_at(const uint8_t* base, const I& offset) {
  if constexpr (std::is_same_v<I, int32_t>) {
    return static_cast<int32_t>(formats::word32(base + offset));
  } else {
    return sycl::ext::host::gather_words<sycl::ext::host::lane_count_v<I>>(base, offset);
  }
}

// The first 32-bit words of W consecutive records (d in the low half, s in the high), one a lane, loaded one by
// one (scalar loads take less time than the CPU's gathers).
template <int W>
inline sycl::ext::host::vector_of<int32_t, W> record_words(const block_q8_1* records) {
  return sycl::ext::host::strided_words<W>(records, sizeof(block_q8_1));
}

// Lanes in runs of eight (W a multiple of 8): lanes 8g to 8g + 7 take the eight 32-bit words at first + stride·g,
// two contiguous loads where a gather would fetch each word alone.
template <int W>
inline sycl::ext::host::vector_of<int32_t, W> word_runs(const uint8_t* first, int64_t stride) {
  static_assert(W % 8 == 0, "runs of eight lanes");
  if constexpr (W == 8) {
    return sycl::ext::host::load_vector<int32_t, 8>(first);
  } else {
    return sycl::ext::host::joined(word_runs<W / 2>(first, stride),
                                   word_runs<W / 2>(first + stride * (W / 16), stride));
  }
}

// The scale bytes of the lanes' quarters q in runs of eight (W a multiple of 8): lane e takes lane
// 8·(e / 8) + (e mod 8) / 4 + 2q of `bytes`, the scale of quarter q of its half.
template <class I>
inline I quarter_scales(const I& bytes, int q) {
  I index;
  for (int e = 0; e < sycl::ext::host::lane_count_v<I>; ++e) index[e] = 8 * (e / 8) + (e % 8) / 4;
  return __builtin_shuffle(bytes, index + 2 * q);
}

// Float lanes in runs of eight (W a multiple of 8): lanes 8g to 8g + 7 hold value(first_run + g).
template <int W, class Value>
inline sycl::ext::host::vector_of<float, W> float_runs(const Value& value, int first_run = 0) {
  static_assert(W % 8 == 0, "runs of eight lanes");
  if constexpr (W == 8) {
    return sycl::ext::host::vector_of<float, 8>{} + value(first_run);
  } else {
    return sycl::ext::host::joined(float_runs<W / 2>(value, first_run),
                                   float_runs<W / 2>(value, first_run + W / 16));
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

// The 32 products of a part's weight values (int8 lanes) with its record codes, in int16 lanes.
inline sycl::ext::host::vector_of<int16_t, 32> code_products(
    const sycl::ext::host::vector_of<int8_t, 32>& values, const int8_t* codes) {
  namespace host = sycl::ext::host;
  using shorts = host::vector_of<int16_t, 32>;
  return __builtin_convertvector(values, shorts) * __builtin_convertvector(host::load_vector<int8_t, 32>(codes), shorts);
}

// Group g of an iq2_xxs block against record codes: Σ signed grid value × code.
inline int32_t iq2_xxs_group_sum(const block_iq2_xxs& x, const int8_t* codes, int g) {
  return product_sum(code_products(x.signed_grid(g), codes));  // |product| at most 43·128
}

// Lane e of the pair sums of a and b: a's lanes 2e and 2e + 1 for e < W/2, b's lanes 2e − W and 2e − W + 1 after.
template <class I, size_t... E>
inline I pair_sums(const I& a, const I& b, std::index_sequence<E...>) {
  return __builtin_shufflevector(a, b, (2 * E)...) + __builtin_shufflevector(a, b, (2 * E + 1)...);
}

// Lane e of the sums of a and b's lane pairs within 128-bit halves, as the CPU's horizontal adds take them: per
// half of four lanes, a's two pair sums, then b's.
template <class I>
inline I pair_sums_in_halves(const I& a, const I& b) {
  return __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
         __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// Lane e: the sum of the lanes of sums[e] (W vectors of W lanes), by halving pair sums; of N vectors (N a
// power of two below W), the sum of lanes (W / N)·e to (W / N)·e + W / N − 1 of all of them, in order. The sums
// are exact, so any order gives them: eight vectors of eight lanes add in-half pairs, the halves last.
template <int W, int N = W>
inline sycl::ext::host::vector_of<int32_t, W> lane_totals(sycl::ext::host::vector_of<int32_t, W> (&sums)[N]) {
  if constexpr (W == 8 && N == 8) {
    using I = sycl::ext::host::vector_of<int32_t, W>;
    // Half h of quads[q]: lanes 4h to 4h + 3 of sums[4q + i] summed, in lane i of the half.
    const I quads[2] = {
        pair_sums_in_halves(pair_sums_in_halves(sums[0], sums[1]), pair_sums_in_halves(sums[2], sums[3])),
        pair_sums_in_halves(pair_sums_in_halves(sums[4], sums[5]), pair_sums_in_halves(sums[6], sums[7]))};
    return __builtin_shufflevector(quads[0], quads[1], 0, 1, 2, 3, 8, 9, 10, 11) +
           __builtin_shufflevector(quads[0], quads[1], 4, 5, 6, 7, 12, 13, 14, 15);
  } else {
    for (int count = N; count > 1; count /= 2) {
      for (int i = 0; i < count / 2; ++i) {
        sums[i] = pair_sums(sums[2 * i], sums[2 * i + 1], std::make_index_sequence<W>());
      }
    }
    return sums[0];
  }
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

// The integer sums of W consecutive iq2_xxs groups (W 8 or 16: group e mod 8 of blocks[e / 8]) against
// records[e], one a lane, from the groups' control words (formats::iq2_xxs_control_words): per four weights the
// byte dot product of their grid magnitudes with the codes, that of the negative ones subtracted, and each
// group's lanes added by lane_totals.
template <int W>
inline sycl::ext::host::vector_of<int32_t, W> iq2_xxs_group_sums(
    const block_iq2_xxs* blocks, const block_q8_1* records, const sycl::ext::host::vector_of<int32_t, W>& controls) {
  namespace host = sycl::ext::host;
  constexpr int groups = W / 8;  // of one vector
  const host::vector_of<int32_t, W> signs = formats::iq2_xxs_sign_bytes(controls);
  host::vector_of<int32_t, W> sums[8];
  for (int v = 0; v < 8; ++v) {
    const int first = groups * v;
    int32_t sign_bytes[groups];
    for (int g = 0; g < groups; ++g) sign_bytes[g] = signs[first + g];
    const formats::iq2_xxs_group_lanes<W> lanes(blocks[first / 8].group(first % 8), sign_bytes);
    const auto codes = word_runs<W>(reinterpret_cast<const uint8_t*>(records[first].qs), sizeof(block_q8_1));
    sums[v] = host::signed_byte_dot_products(lanes.magnitudes, lanes.negative, codes);
  }
  return lane_totals<W, 8>(sums);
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
  if constexpr (W % 8 == 0) {
    // The frame's runs of lanes start at words 0 or 8: lanes 8g on take words of half h0 + g, whose codes,
    // record words and scale bytes lie in runs.
    namespace host = sycl::ext::host;
    const int h0 = w / 8;
    const I codes = host::load_vector<int32_t, W>(x.qs + 4 * w);
    const I scale_bytes = host::integers_of_bytes<uint8_t, W>(x.scales + 8 * h0);
    F sumd = F{} + 0.0f, summ = F{} + 0.0f;
    for (int j = 0; j < 4; ++j) {
      const block_q8_1* plane_records = records + 4 * h0 + j;  // record 4h + j of half h0, then of h0 + 1
      const I u = word_runs<W>(reinterpret_cast<const uint8_t*>(plane_records->qs), 4 * sizeof(block_q8_1));
      const formats::q2_k_quarter<I> quarter(codes, quarter_scales(scale_bytes, j), j);
      const I dot = host::byte_dot_products(quarter.codes, u);
      const I code_sum = host::byte_dot_products(I{} + 0x01010101, u);
      const F d8 = float_runs<W>([&](int g) { return float(plane_records[4 * g].d); });
      sumd = sumd + d8 * float_of(dot * quarter.scale);
      summ = summ + d8 * float_of(quarter.min * code_sum);
    }
    return float(x.d) * sumd - float(x.dmin) * summ;
  } else {
    const auto* record_bytes = reinterpret_cast<const uint8_t*>(records);
    const I word = part_indices<W>(w);
    const I h = word >> 3, m = word & 7;
    const I codes = word_at(x.qs, 4 * word);
    F sumd = F{} + 0.0f, summ = F{} + 0.0f;
    for (int j = 0; j < 4; ++j) {
      const I record = static_cast<int32_t>(sizeof(block_q8_1)) * (4 * h + j);
      const I u = word_at(record_bytes + offsetof(block_q8_1, qs), record + 4 * m);
      const formats::q2_k_quarter<I> quarter(codes, word_at(x.scales, 8 * h + (m >> 2) + 2 * j) & 0xFF, j);
      I dot = I{} + 0, code_sum = I{} + 0;
      for (int b = 0; b < 4; ++b) {
        const I code = shifted_up(u, 24 - 8 * b) >> 24;  // byte b, signed
        dot = dot + ((quarter.codes >> (8 * b)) & 3) * code;
        code_sum = code_sum + code;
      }
      const F d8 = half_value(word_at(record_bytes + offsetof(block_q8_1, d), record));
      sumd = sumd + d8 * float_of(dot * quarter.scale);
      summ = summ + d8 * float_of(quarter.min * code_sum);
    }
    return float(x.d) * sumd - float(x.dmin) * summ;
  }
}

// Sub-block iqs of an iq1_s block against record codes: Σ grid field (value + 1) × code.
inline int32_t iq1_s_sub_block_sum(const block_iq1_s& x, const int8_t* codes, int iqs) {
  return product_sum(code_products(x.grid_fields(iqs), codes));
}

// The integer sums of W consecutive iq1_s sub-blocks (W 8 or 16: sub-block e mod 8 of blocks[e / 8]) against
// records[e], one a lane: per four weights the byte dot product of their grid fields with the codes, and each
// sub-block's lanes added by lane_totals.
template <int W>
inline sycl::ext::host::vector_of<int32_t, W> iq1_s_sub_block_sums(const block_iq1_s* blocks,
                                                                   const block_q8_1* records) {
  constexpr int sub_blocks = W / 8;  // of one vector
  sycl::ext::host::vector_of<int32_t, W> sums[8];
  for (int v = 0; v < 8; ++v) {
    const int first = sub_blocks * v;
    const auto fields = formats::iq1_s_field_lanes<W>(blocks[first / 8], first % 8, std::make_index_sequence<W>());
    const auto codes = word_runs<W>(reinterpret_cast<const uint8_t*>(records[first].qs), sizeof(block_q8_1));
    sums[v] = sycl::ext::host::byte_dot_products(fields, codes);
  }
  return lane_totals<W, 8>(sums);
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

  // The record's scale d = amax·(1/127), NaN for a record holding a NaN or an infinity.
  static float record_scale(float amax, bool finite) {
    constexpr float one_over_127 = 0.0078740157186985015869140625f;  // float bits 0x3C010204
    return finite ? amax * one_over_127 : std::numeric_limits<float>::quiet_NaN();
  }

  static void store_scales(block_q8_1& record, float d, float sum) {
    record.d = sycl::half(d);
    record.s = sycl::half(sum);
  }

  void operator()(sycl::nd_item<1> item) const {
    const int64_t i = static_cast<int64_t>(item.get_global_id(0));
    const int64_t record = i / 32;
    const int j = static_cast<int>(i % 32);
    const sycl::sub_group sub_group = item.get_sub_group();
    const float v = element_in<float>(input[i]);
    const float sum = butterfly_sum(sub_group, v);
    float amax = sycl::fabs(v);
    for (uint32_t offset = 16; offset > 0; offset /= 2) {
      amax = magnitude_max(amax, sycl::permute_group_by_xor(sub_group, amax, offset));
    }
    const bool finite = std::isfinite(amax);
    const float d = record_scale(amax, finite);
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
    if (j == 0) store_scales(records[record], d, sum);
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
    alignas(64) float values[32];
    sycl::ext::host::store_vector(v, values);
    const float sum = butterfly_sum(values);
    // The largest magnitude is exact in any order; it is finite only when every input is.
    const floats magnitude = (floats)((integers)v & 0x7FFFFFFF);
    float amax = 0.0f;
    bool finite = true;
    for (int j = 0; j < 32; ++j) {
      finite = finite && magnitude[j] < std::numeric_limits<float>::infinity();
      amax = magnitude[j] > amax ? magnitude[j] : amax;
    }
    const float d = record_scale(amax, finite);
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
    store_scales(records[record], d, sum);
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    const int64_t records_per_group = static_cast<int64_t>(groups.get_local_range()[0] / 32);
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      const int64_t first = static_cast<int64_t>(group) * records_per_group;
      for (int64_t record = first; record < first + records_per_group; ++record) quantize_record(record);
    }
  }
};

}  // namespace kquant

// ---- launchers ------------------------------------------------------------------------------------------
// Each submits one command group under the kernel's name (file "linear_xpu_kernel") and records it as
// "dpcpp_kernel".

// The q8_1 records of `batch` rows of k values of `input` (k a multiple of 256), in a new uint8 tensor on the
// input's device; does not wait.
at::Tensor quantize_xpu_kernel_q8_1(const at::Tensor& input, int64_t batch, int64_t k);
template <typename T>
void quantize_xpu_kernel_q8_1(const T* input, uint8_t* output, uint64_t batch, uint64_t k, c10::Device device);
