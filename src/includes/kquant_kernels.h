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

#include "includes/formats_kquant.h"
#include "includes/linear_kernels.h"
#include "utils.h"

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

// Group g (0..7) of an iq2_xxs block against record y[g]: an integer sum of grid magnitudes times signed
// codes, scaled once by ((ls + 0.5)·d)·y[g].d·0.25.
inline float vec_dot_iq2_xxs_q8_1(const void* block, const block_q8_1* y, const int& g) {
  const auto& x = *static_cast<const block_iq2_xxs*>(block);
  const uint8_t* group = x.group(g);
  uint32_t control = block_iq2_xxs::control_word(group);
  const int8_t* codes = y[g].qs;
  int32_t sumi = 0;
  for (int l = 0; l < 4; ++l) {
    const uint8_t signs = formats::ksigns_iq2xs[control & 127];
    for (int j = 0; j < 8; ++j) {
      const int32_t product = int32_t(codes[8 * l + j]) * block_iq2_xxs::grid_byte(group[l], j);
      sumi += (signs & formats::kmask_iq2xs[j]) ? -product : product;
    }
    control >>= 7;
  }
  // After the four runs the control word holds the scale nibble ls.
  return (float(control) + 0.5f) * float(x.d) * float(y[g].d) * 0.25f * float(sumi);
}

// The 16 weights of 32-bit word w (0..15) of a q2_k block's codes against the records of the block's 256
// inputs: per bit plane j an integer dot product, scaled by the record's d and the scale multiplier; the
// min term uses the sum of the q8_1 codes.
inline float vec_dot_q2_k_q8_1(const void* block, const block_q8_1* records, const int& w) {
  const auto& x = *static_cast<const block_q2_K*>(block);
  const int h = w / 8, m = w % 8;
  const uint32_t codes = formats::word32(x.qs + 4 * w);
  float sumd = 0.0f, summ = 0.0f;
  for (int j = 0; j < 4; ++j) {
    const block_q8_1& record = records[4 * h + j];
    const int8_t* u = record.qs + 4 * m;
    const int scale = x.scales[8 * h + m / 4 + 2 * j];
    int32_t dot = 0;
    for (int b = 0; b < 4; ++b) dot += int32_t((codes >> (8 * b + 2 * j)) & 3) * u[b];
    const float d8 = float(record.d);
    sumd += d8 * float(dot * (scale & 15));
    summ += d8 * float((scale >> 4) * (u[0] + u[1] + u[2] + u[3]));
  }
  return float(x.d) * sumd - float(x.dmin) * summ;
}

// Sub-block iqs (0..7) of an iq1_s block against record q8[iqs]: grid fields (value + 1) times codes in
// integers; the shift by one and the delta are paid once through the record's input sum s.
inline float vec_dot_iq1_s_q8_1(const void* block, const block_q8_1* q8, const int& iqs) {
  const auto& x = *static_cast<const block_iq1_s*>(block);
  const int8_t* codes = q8[iqs].qs;
  int32_t sumi = 0;
  for (int l = 0; l < 4; ++l) {
    const uint32_t entry = x.grid_entry(iqs, l);
    for (int j = 0; j < 8; ++j) sumi += int32_t(codes[8 * l + j]) * block_iq1_s::grid_field(entry, j);
  }
  const float dl = x.sub_block_scale(iqs);
  return dl * float(q8[iqs].d) * float(sumi) + dl * float(q8[iqs].s) * x.delta(iqs);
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
};

// ---- one-row GEMV kernels -----------------------------------------------------------------------------
//
// The lane sums of the row kernels' frame (includes/linear_kernels.h) for the 256-element formats: chunk p of
// a row is part p mod parts of block p div parts (32 lanes: lane L takes part L mod parts of blocks L div
// parts, + 32 / parts, ...), and a part adds a float, its dot product with the input, to the lane's sum of
// each row, as Sum. A Reader gives parts() and dots(rows, block, part, products), the part's products of
// every row. The work-group form sums one lane at a time, forming each lane's dots as its work-item does.
template <class Reader, typename Input, typename Sum>
struct block_dots {
  using reader = Reader;
  using input = Input;
  using accumulator = Sum;
  static constexpr int block_elements = formats::kquant_block_elements;
  template <int W>
  static constexpr bool in_lanes = false;
  static constexpr bool staged = false;
  using staged_value = void;

  static int parts(const Reader& reader) { return reader.parts(); }

  template <class V, int R, int USED>
  static void step(const row_kernels::group_rows<Reader, Input, R, USED>& rows, const void* const*, int64_t block,
                   int part, V acc[USED][R]) {
    static_assert(USED == 1 && !row_kernels::is_lanes<V>, "one input row, one lane");
    float products[R];
    Reader::dots(rows, block, part, products);
    for (int r = 0; r < R; ++r) acc[0][r] = acc[0][r] + Sum(products[r]);
  }
};

// The parts of the q8_1 formats: a block's part against the records of the block's 256 inputs.
struct iq2_xxs_part {
  using block = block_iq2_xxs;
  static constexpr int parts = 8;  // group g of the block against record g
  static float dot(const block* b, const block_q8_1* records, int g) { return vec_dot_iq2_xxs_q8_1(b, records, g); }
};
struct q2_k_part {
  using block = block_q2_K;
  static constexpr int parts = 16;  // 32-bit word w of the codes
  static float dot(const block* b, const block_q8_1* records, int w) { return vec_dot_q2_k_q8_1(b, records, w); }
};
struct iq1_s_part {
  using block = block_iq1_s;
  static constexpr int parts = 8;  // sub-block s against record s
  static float dot(const block* b, const block_q8_1* records, int s) { return vec_dot_iq1_s_q8_1(b, records, s); }
};

// Weight rows of one q8_1 format, and (q8_1_either_rows) rows of one of two, chosen per work-group.
template <class Part>
struct q8_1_rows {
  const typename Part::block* blocks;

  static constexpr int parts() { return Part::parts; }
  template <int R, int USED>
  static void dots(const row_kernels::group_rows<q8_1_rows, block_q8_1, R, USED>& rows, int64_t block, int part,
                   float products[R]) {
    const block_q8_1* records = rows.inputs[0] + 8 * block;
    for (int r = 0; r < R; ++r) {
      products[r] = Part::dot(&rows.weights.readers[r].blocks[rows.weights.first_block[r] + block], records, part);
    }
  }
};

template <class First, class Second>
struct q8_1_either_rows {
  const uint8_t* weight;
  bool second;

  int parts() const { return second ? Second::parts : First::parts; }
  template <int R, int USED>
  static void dots(const row_kernels::group_rows<q8_1_either_rows, block_q8_1, R, USED>& rows, int64_t block,
                   int part, float products[R]) {
    const block_q8_1* records = rows.inputs[0] + 8 * block;
    for (int r = 0; r < R; ++r) {
      const q8_1_either_rows& reader = rows.weights.readers[r];
      const int64_t b = rows.weights.first_block[r] + block;
      products[r] = reader.second ? Second::dot(reinterpret_cast<const typename Second::block*>(reader.weight) + b,
                                                records, part)
                                  : First::dot(reinterpret_cast<const typename First::block*>(reader.weight) + b,
                                               records, part);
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

  void run_work_groups(const sycl::ext::host::work_groups<D>& groups) const {
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const int64_t row = static_cast<int64_t>(groups.get_group_id(linear)[0]);
      const int64_t chunks = loop::chunks(weight_reader, k);
      float sums[32];
      if constexpr (Summation::template in_lanes<loop::L::width>) {
        const void* const staged[1] = {nullptr};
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

// q6_k on the unquantised row: one output row per sub-group of 32; lanes 0-15 take the even blocks, 16-31 the
// odd ones, each lane 16 weights of its block (part u: 4 positions of each quarter of half u / 8). Terms are
// formed in double for T = double (block sums rounded to float), in float otherwise.
template <typename T>
struct q6_k_rows {
  using compute_type = std::conditional_t<std::is_same_v<T, double>, double, float>;

  const block_q6_K* blocks;

  static constexpr int parts() { return 16; }
  template <int R, int USED>
  static void dots(const row_kernels::group_rows<q6_k_rows, T, R, USED>& rows, int64_t b, int u, float products[R]) {
    const int h = u > 7 ? 1 : 0;
    const int m = u - 8 * h;
    const int first = 4 * m;  // the lane's first position in each quarter
    const T* x = rows.inputs[0] + 256 * b + 128 * h + first;
    for (int r = 0; r < R; ++r) {
      const block_q6_K& block = rows.weights.readers[r].blocks[rows.weights.first_block[r] + b];
      const uint8_t* ql = block.ql + 64 * h + first;
      const uint8_t* qh = block.qh + 32 * h + first;
      const int8_t* scales = block.scales + 8 * h + m / 4;
      const compute_type d = compute_type(float(block.d));
      float block_sum = 0.0f;
      for (int l = 0; l < 4; ++l) {
        const int codes[4] = {(ql[l] & 15) | ((qh[l] & 3) << 4), (ql[l + 32] & 15) | (((qh[l] >> 2) & 3) << 4),
                              (ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4), (ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)};
        compute_type terms[4];
        for (int j = 0; j < 4; ++j) {
          terms[j] = widen<compute_type>(x[l + 32 * j]) * d * compute_type(scales[2 * j]) *
                     compute_type(codes[j] - 32);
        }
        block_sum = static_cast<float>(block_sum + (((terms[0] + terms[1]) + terms[2]) + terms[3]));
      }
      products[r] = block_sum;
    }
  }
};

template <typename T>
using q6_k_gemv = butterfly_gemv<block_dots<q6_k_rows<T>, T, float>, T, 1>;

// Adds a value formed in T to a float sum: for double the sum is taken in double and rounded to float.
template <typename T>
inline void accumulate(float& sum, T value) {
  sum = static_cast<float>(sum + value);
}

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

// q4_k: a lane takes four consecutive values of each of its sub-blocks; high-nibble codes enter unshifted
// (16 times the code) and are corrected by 0.0625 once per block.
struct q4_k_gemv_format {
  using block = block_q4_K;

  static int lane_offset(int u) { return 4 * (2 * (u % 4) + (u / 4) % 2); }

  // The lane's 16 inputs of a block, in the arithmetic type A: four runs of four, one per sub-block.
  template <typename A>
  struct inputs {
    A xa[4], xb[4], xc[4], xd[4];
    template <typename T>
    explicit inputs(const T* x) {
      for (int l = 0; l < 4; ++l) {
        xa[l] = arithmetic<T>::in(x[l]);
        xb[l] = arithmetic<T>::in(x[32 + l]);
        xc[l] = arithmetic<T>::in(x[128 + l]);
        xd[l] = arithmetic<T>::in(x[160 + l]);
      }
    }
  };

  template <typename T>
  static float block_dot(const block_q4_K& block, int a, int offset, const inputs<T>& x) {
    const sub_block_scales s(block.scales, a);
    const T m0 = exact<T>(s.min[0]), m1 = exact<T>(s.min[1]), m2 = exact<T>(s.min[2]), m3 = exact<T>(s.min[3]);
    const uint8_t* low_pair = block.qs + 32 * a + offset;
    const uint8_t* high_pair = block.qs + 64 + 32 * a + offset;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f, sw = 0.0f, smin = 0.0f;
    for (int l = 0; l < 4; ++l) {
      accumulate(sx, x.xa[l] * exact<T>(low_pair[l] & 0x0F));
      accumulate(sy, x.xb[l] * exact<T>(low_pair[l] & 0xF0));
      accumulate(sz, x.xc[l] * exact<T>(high_pair[l] & 0x0F));
      accumulate(sw, x.xd[l] * exact<T>(high_pair[l] & 0xF0));
      accumulate(smin, ((x.xa[l] * m0 + x.xb[l] * m1) + x.xc[l] * m2) + x.xd[l] * m3);
    }
    const float d = float(block.d), dmin = float(block.dmin);
    return d * (((sx * float(s.scale[0]) + (sy * float(s.scale[1])) * 0.0625f) + sz * float(s.scale[2])) +
                (sw * float(s.scale[3])) * 0.0625f) -
           dmin * smin;
  }
};

// q5_k: a lane takes the positions o, o + 1, o + 16, o + 17 of each of its sub-blocks; the fifth code bit
// of position P of sub-block j is bit j of qh[P].
struct q5_k_gemv_format {
  using block = block_q5_K;

  static int lane_offset(int u) { return 4 * (u % 4) + 2 * ((u / 4) % 2); }

  // The lane's inputs of a block, in the arithmetic type A: positions o, o + 1 (index 0, 1) and o + 16,
  // o + 17 (index 2, 3).
  template <typename A>
  struct inputs {
    A xa[4], xb[4], xc[4], xd[4];
    template <typename T>
    explicit inputs(const T* x) {
      for (int i = 0; i < 4; ++i) {
        const int position = (i % 2) + 16 * (i / 2);
        xa[i] = arithmetic<T>::in(x[position]);
        xb[i] = arithmetic<T>::in(x[32 + position]);
        xc[i] = arithmetic<T>::in(x[128 + position]);
        xd[i] = arithmetic<T>::in(x[160 + position]);
      }
    }
  };

  template <typename T>
  static float block_dot(const block_q5_K& block, int a, int offset, const inputs<T>& x) {
    const sub_block_scales s(block.scales, a);
    const T m0 = exact<T>(s.min[0]), m1 = exact<T>(s.min[1]), m2 = exact<T>(s.min[2]), m3 = exact<T>(s.min[3]);
    const uint8_t* low_pair = block.qs + 32 * a;
    const uint8_t* high_pair = block.qs + 64 + 32 * a;
    // Codes of the lane's position i (as in `inputs`) in sub-blocks 2a, 2a + 1, 2a + 4, 2a + 5.
    auto codes = [&](int i, T q[4]) {
      const int position = offset + (i % 2) + 16 * (i / 2);
      const uint8_t fifth = block.qh[position];
      q[0] = exact<T>((low_pair[position] & 15) | ((fifth & (1 << 2 * a)) ? 16 : 0));
      q[1] = exact<T>((low_pair[position] >> 4) | ((fifth & (2 << 2 * a)) ? 16 : 0));
      q[2] = exact<T>((high_pair[position] & 15) | ((fifth & (16 << 2 * a)) ? 16 : 0));
      q[3] = exact<T>((high_pair[position] >> 4) | ((fifth & (32 << 2 * a)) ? 16 : 0));
    };
    float sx = 0.0f, sy = 0.0f, sz = 0.0f, sw = 0.0f, smin = 0.0f;
    for (int l = 0; l < 2; ++l) {
      T near[4], far[4];  // positions o + l and o + 16 + l
      codes(l, near);
      codes(l + 2, far);
      accumulate(sx, x.xa[l] * near[0] + x.xa[l + 2] * far[0]);
      accumulate(sy, x.xb[l] * near[1] + x.xb[l + 2] * far[1]);
      accumulate(sz, x.xc[l] * near[2] + x.xc[l + 2] * far[2]);
      accumulate(sw, x.xd[l] * near[3] + x.xd[l + 2] * far[3]);
      accumulate(smin, (((x.xa[l] + x.xa[l + 2]) * m0 + (x.xb[l] + x.xb[l + 2]) * m1) + (x.xc[l] + x.xc[l + 2]) * m2) +
                           (x.xd[l] + x.xd[l + 2]) * m3);
    }
    const float d = float(block.d), dmin = float(block.dmin);
    return (((sx * float(s.scale[0]) + sy * float(s.scale[1])) + sz * float(s.scale[2])) + sw * float(s.scale[3])) * d -
           smin * dmin;
  }
};

// q4_k and q5_k on the unquantised row: two output rows per work-group of 32 (sub-groups of 8); lanes 0-15
// take the even blocks, 16-31 the odd ones; within a block lane u takes four sub-blocks (pairs a and a + 2,
// a = u/8) at the offset `Format::lane_offset(u)`. Products of inputs with codes and the min sums are formed
// in T, the block sums in float; the 32 partial sums of each row meet in a tree of floats in local memory.
template <class Format, typename T>
struct k_quant_rows {
  const typename Format::block* blocks;

  static constexpr int parts() { return 16; }
  template <int R, int USED>
  static void dots(const row_kernels::group_rows<k_quant_rows, T, R, USED>& rows, int64_t block, int u,
                   float products[R]) {
    const int a = u / 8;
    const int offset = Format::lane_offset(u);
    // The lane's inputs of the block, read once for every row.
    const typename Format::template inputs<arithmetic_t<T>> x(rows.inputs[0] + 256 * block + 64 * a + offset);
    for (int r = 0; r < R; ++r) {
      const typename Format::block& weights = rows.weights.readers[r].blocks[rows.weights.first_block[r] + block];
      products[r] = Format::block_dot(weights, a, offset, x);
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
};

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
