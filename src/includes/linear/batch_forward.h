#pragma once

// The batch forward path: out[M, N] = x[M, K] · Wᵀ for 1 to 64 float32 or float16 rows against a packed
// weight, with explicit-SIMD kernels in which one work-item computes one output feature n for all rows.
// Everything is fp16: float input is rounded to fp16 when it is read, every product and every sum is one fp16
// rounding, and a float output holds the fp16 result widened.
//
// One entry, two launcher templates and two kernel templates serve every format; a format policy supplies
// what differs (`fp4_format` in batch/fp4.cpp shows one; format_defaults below holds the common values):
//   - unit, few_row_family, generic_family, few_row_line, generic_line: the submissions' code locations
//     (0 for a line: the submitting call's own);
//   - block_bytes: bytes of one packed 64-weight block; few_row_group_size(M): the few-row work-group size;
//   - null_scales: the launchers refuse a scales pointer that is not null ("scales == nullptr");
//   - entry_batch_limit: more rows than this the entry refuses itself ("unsupported batch size: ");
//   - staging: how the few-row kernel reads its input rows (staged_rows or direct_rows below);
//   - regions and locate(weight, K, N): the pointers into the packed weight that the entry hands on;
//   - row_of(regions, nb, n), load(row, s) and decode(step, j): weight row n, the block loads of step s of
//     that row, and the 64 scaled fp16 weights of block j of the step (from includes/formats/block_decode.h);
//   - decode_lanes(row, s, j, values): the same 64 weights for the work-group forms, in four host lane vectors
//     (the decode's host lane form, includes/formats/block_decode.h), and prefetch_step(row, s), a request for the
//     bytes they read.
// The instances are generated rows: for each element type a few-row table by M (1 to 8) and a generic table
// by M mod 8 (R = 8, 1, ..., 7).
//
// A step covers 256 weights (SBS = 4 blocks of 64) of a row. The few-row kernel (GPU kind 4, at most 8 rows)
// keeps 64 fp16 partial sums per row over the whole of K and folds them by halving at the end; the generic
// kernel folds each step's 256 products of a row to one fp16 value and adds it to the row's lane of a 64-lane
// accumulator, rows in groups of VS = 8 and a tail of R rows. Both have work-group forms for the host (loops
// over the work-items, no fibers) with the same roundings in the same order.

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include "includes/formats/block_decode.h"
#include "includes/formats/formats.h"
#include "includes/elements/lane_sums.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;
namespace lsc = sycl::ext::common::experimental::esimd;
using esimd::cache_hint;
using sycl::half;

inline constexpr uint64_t SBS = 4;          // 64-weight blocks per step
inline constexpr uint64_t VS = 8;           // rows per row group of the generic kernels
inline constexpr uint64_t largest_batch = 64;
inline constexpr uint32_t staged_row_bytes = 512;  // one row's 256 fp16 values of a step
inline constexpr uint32_t generic_local_memory = largest_batch * staged_row_bytes;
inline constexpr const char* record_name = "batch forward kernel";

// ---- device pieces ---------------------------------------------------------------------------------------

// Block loads of N 32-bit words with the hints of the batch kernels: weight codes are read once (uncached in
// L1 and L3), scales cached in L1 only, input rows (read by every work-group) streaming in L1 and cached in L3.
template <int N, class Byte>
inline esimd::simd<uint32_t, N> load_codes(const Byte* address) {
  return lsc::lsc_block_load<uint32_t, N, lsc::lsc_data_size::default_size, cache_hint::uncached,
                             cache_hint::uncached>(reinterpret_cast<const uint32_t*>(address));
}
template <class U, int N>
inline esimd::simd<U, N> load_scales(const uint8_t* address) {
  constexpr int words = N * int(sizeof(U)) / 4;
  esimd::simd<uint32_t, words> loaded =
      lsc::lsc_block_load<uint32_t, words, lsc::lsc_data_size::default_size, cache_hint::cached,
                          cache_hint::uncached>(reinterpret_cast<const uint32_t*>(address));
  return loaded.template bit_cast_view<U>();
}

// 64 input values at `address` as fp16: float rounded to nearest even, fp16 taken as it is.
template <class T>
inline esimd::simd<half, 64> load_input(const T* address) {
  if constexpr (std::is_same_v<T, float>) {
    const esimd::simd<float, 64> values =
        lsc::lsc_block_load<float, 64, lsc::lsc_data_size::default_size, cache_hint::streaming,
                            cache_hint::cached>(address);
    return esimd::simd<half, 64>(values);
  } else {
    esimd::simd<uint32_t, 32> words =
        lsc::lsc_block_load<uint32_t, 32, lsc::lsc_data_size::default_size, cache_hint::streaming,
                            cache_hint::cached>(reinterpret_cast<const uint32_t*>(address));
    return words.template bit_cast_view<half>();
  }
}

// The barrier of the staging kernels: a local-memory fence that waits for this item's writes, then the
// work-group barrier.
inline void step_barrier() {
  esimd::fence<esimd::fence_mask::global_coherent_fence | esimd::fence_mask::local_barrier>();
  esimd::barrier();
}

// One scatter of L results to rows first_row to first_row + L - 1 of column n: lane i at byte offset
// i · N · sizeof(T) from row first_row, offsets in 64 bits (they pass 4 GiB for large N), write-back in L1
// and L3. fp16 results travel in 32-bit lanes.
template <class T, int L>
inline void scatter_rows(T* out, uint64_t N, uint64_t n, uint64_t first_row, const esimd::simd<half, L>& results) {
  const esimd::simd<uint64_t, L> offsets(0, N * sizeof(T));
  T* base = out + first_row * N + n;
  if constexpr (std::is_same_v<T, float>) {
    lsc::lsc_scatter<float, 1, lsc::lsc_data_size::default_size, cache_hint::write_back, cache_hint::write_back, L>(
        base, offsets, esimd::simd<float, L>(results));
  } else {
    const esimd::simd<uint32_t, L> lanes = results.template bit_cast_view<uint16_t>();
    lsc::lsc_scatter<uint32_t, 1, lsc::lsc_data_size::u16u32, cache_hint::write_back, cache_hint::write_back, L>(
        reinterpret_cast<uint32_t*>(base), offsets, lanes);
  }
}

// ---- work-group forms ----------------------------------------------------------------------------------

// On the host, both kernels also run a worker's work-groups as plain loops over their work-items, with the
// lanes of each explicit-SIMD operation sixteen at a time (host::lanes of fp16 values held as floats, exact):
// every product and sum is formed in float and rounded to fp16 once, which is the correctly rounded fp16
// operation the vector types give, in the order the work-item's code gives. The input rows are staged as fp16
// values (the values the work-items stage or load) once per run of work-groups (few-row) or per step of a
// work-group (generic): no local memory and no barrier are needed, and the forms reserve the work-items' local
// memory only for the launch's record.
namespace host = sycl::ext::host;

#define BATCH_LANES inline __attribute__((always_inline))
constexpr int lane_width = 16;
template <int W>
using half_lanes = host::lanes<host::binary16_representation<half>, W>;
// Sixteen lanes in one register where the CPU has it, else in two of eight.
using lanes16 = host::register_lanes<host::binary16_representation<half>, lane_width>;

// 16 held fp16 values at `address`.
BATCH_LANES lanes16 load_lanes(const float* address) { return lanes16::load_held(address); }

// The format policies' decode_lanes(row, s, j, values) give block j of step s of a weight row as the four lane
// vectors of its decode's host lane form (includes/formats/block_decode.h).
static_assert(std::is_same_v<lanes16, block_decode::lanes::half_lanes>, "the decodes' lane vectors");

// Asks for the cache lines of `bytes` bytes from `address` on, which a later step reads.
BATCH_LANES void prefetch(const void* address, uint64_t bytes) {
  // Into the second-level cache (locality 2), where the first would lose them to the decoded weights.
  host::prefetch_lines<2>(address, bytes);
}

// The halving fold of sixteen lanes: lane i plus lane i + 8, then i + 4, i + 2 and i + 1 (lanes held as two
// halves add their halves first).
template <class L, class = std::enable_if_t<L::width >= 4>>
BATCH_LANES half fold(const L& lanes) {
  if constexpr (host::is_paired_lanes_v<L>) {
    return fold(lanes.low + lanes.high);
  } else if constexpr (L::width == 16) {
    const auto v = lanes.v;
    return fold(half_lanes<8>{__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7)} +
                half_lanes<8>{__builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15)});
  } else if constexpr (L::width == 8) {
    const auto v = lanes.v;
    return fold(half_lanes<4>{__builtin_shufflevector(v, v, 0, 1, 2, 3)} +
                half_lanes<4>{__builtin_shufflevector(v, v, 4, 5, 6, 7)});
  } else {
    static_assert(L::width == 4, "sixteen lanes, halved");
    const half_lanes<4> two = lanes + half_lanes<4>{__builtin_shufflevector(lanes.v, lanes.v, 2, 3, 2, 3)};
    const half_lanes<4> one = two + half_lanes<4>{__builtin_shufflevector(two.v, two.v, 1, 1, 1, 1)};
    return one.get(0);
  }
}

// `count` (a multiple of 16) input values rounded to fp16 (as load_input rounds them) and held as floats.
template <class T>
BATCH_LANES void stage_inputs(const T* x, uint64_t count, float* staged) {
  if constexpr (std::is_same_v<T, float>) {
    for (uint64_t i = 0; i < count; i += lane_width) {
      lanes16::of_floats(host::load_vector<float, lane_width>(x + i)).store_held(staged + i);
    }
  } else {
    host::widen_halves(x, staged, count);
  }
}

#undef BATCH_LANES

// Few-row staging policies: how the few-row kernel gets block j of input row r in step s, and how it stores
// its M results.

// The work-group stages the step's M rows in M · 512 bytes of local memory: item lid < 4M loads block
// lid mod 4 of row lid / 4 (to byte 128 · lid), then a barrier; a second barrier ends the step. Results go
// out with one plain store per row.
struct staged_rows {
  static constexpr bool barrier_free = false;
  template <uint64_t M>
  static constexpr uint32_t local_memory_bytes = M * staged_row_bytes;

  template <class T, uint64_t M>
  static void begin_step(const T* x, uint64_t K, uint64_t s, uint32_t lid) {
    if (lid < 4 * M) {
      esimd::slm_block_store<half, 64>(lid * 128, load_input(x + (lid / 4) * K + 256 * s + 64 * (lid % 4)));
    }
    step_barrier();
  }
  template <class T>
  static esimd::simd<half, 64> block(const T*, uint64_t, uint64_t, uint32_t r, uint32_t j) {
    return esimd::slm_block_load<half, 64>(r * staged_row_bytes + j * 128);
  }
  static void end_step() { step_barrier(); }
  template <class T, uint64_t M>
  static void store(T* out, uint64_t N, uint64_t n, const esimd::simd<half, M>& results) {
    for (uint64_t r = 0; r < M; ++r) out[r * N + n] = T(results[r]);
  }
};

// Every item loads its own input blocks from global memory: no local memory, no barrier. One and two rows
// are stored one value per row, three or more with one M-lane scatter.
struct direct_rows {
  static constexpr bool barrier_free = true;
  template <uint64_t M>
  static constexpr uint32_t local_memory_bytes = 0;

  template <class T, uint64_t M>
  static void begin_step(const T*, uint64_t, uint64_t, uint32_t) {}
  template <class T>
  static esimd::simd<half, 64> block(const T* x, uint64_t K, uint64_t s, uint32_t r, uint32_t j) {
    return load_input(x + r * K + 256 * s + 64 * j);
  }
  static void end_step() {}
  template <class T, uint64_t M>
  static void store(T* out, uint64_t N, uint64_t n, const esimd::simd<half, M>& results) {
    if constexpr (M <= 2) {
      staged_rows::store<T, M>(out, N, n, results);
    } else {
      scatter_rows<T, int(M)>(out, N, n, 0, results);
    }
  }
};

// The few-row kernel: M rows (1 to 8), 64 fp16 partial sums per row over all of K (lane e sums the columns
// k ≡ e mod 64 in increasing k), each weight block decoded once per step for all rows.
template <class Format, class T, uint64_t M>
struct few_row_kernel {
  using staging = typename Format::staging;
  // Its work-items wait for each other only where they stage the rows in local memory.
  static constexpr bool barrier_free = staging::barrier_free;
  typename Format::regions weight;
  uint64_t K;
  const T* x;
  uint64_t nsb;
  T* out;
  uint64_t N;

  void operator()(sycl::nd_item<1> item) const SYCL_ESIMD_KERNEL {
    if constexpr (staging::template local_memory_bytes<M> != 0) {
      esimd::slm_init<staging::template local_memory_bytes<M>>();
    }
    const uint64_t n = item.get_global_id(0);
    const uint32_t lid = static_cast<uint32_t>(item.get_local_id(0));
    const auto row = Format::row_of(weight, K >> 6, n);
    esimd::simd<half, 64> partial[M];
    for (uint64_t s = 0; s < nsb; ++s) {
      const auto step = Format::load(row, s);
      staging::template begin_step<T, M>(x, K, s, lid);
      for (uint32_t j = 0; j < SBS; ++j) {
        const esimd::simd<half, 64> w = Format::decode(step, j);
        for (uint32_t r = 0; r < M; ++r) partial[r] += staging::block(x, K, s, r, j) * w;
      }
      staging::end_step();
    }
    esimd::simd<half, M> results;
    for (uint64_t r = 0; r < M; ++r) results[r] = halving_sum<half, 64>(partial[r]);
    staging::template store<T, M>(out, N, n, results);
  }

  // Output feature after output feature: the partial sums of lanes 16q to 16q + 15 of row r in partial[r][q],
  // their fold by halving (lane i + 32, then i + 16 across the vectors, then within one), each result stored.
  // The M input rows, staged in float.
  size_t form_scratch_bytes() const { return M * K * sizeof(float); }
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>&) const {
    return {form_scratch_bytes(), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    if constexpr (staging::template local_memory_bytes<M> != 0) {
      groups.reserve_slm(staging::template local_memory_bytes<M>);
    }
    float* inputs = static_cast<float*>(groups.scratch(form_scratch_bytes()));
    stage_inputs(x, M * K, inputs);
    const uint64_t GS = groups.get_local_range()[0];
    for (uint64_t n = groups.first() * GS; n < groups.last() * GS; ++n) {
      const auto row = Format::row_of(weight, K >> 6, n);
      lanes16 partial[M][4] = {};
      for (uint64_t s = 0; s < nsb; ++s) {
        for (uint32_t j = 0; j < SBS; ++j) {
          lanes16 w[4];
          Format::decode_lanes(row, s, j, w);
          const float* block = inputs + 256 * s + 64 * j;
          for (uint64_t r = 0; r < M; ++r) {
            for (int q = 0; q < 4; ++q) partial[r][q] = partial[r][q] + load_lanes(block + r * K + 16 * q) * w[q];
          }
        }
      }
      for (uint64_t r = 0; r < M; ++r) {
        const lanes16 sum = (partial[r][0] + partial[r][2]) + (partial[r][1] + partial[r][3]);
        out[r * N + n] = T(fold(sum));
      }
    }
  }
};

// The generic kernel: 1 to 64 rows staged in 32768 bytes of local memory, GS / 4 rows per pass (items 4i to
// 4i + 3 stage row p + i, block lid mod 4 each); each row's 256 products of a step folded to one fp16 sum and
// added to the row's accumulator lane; rows in groups of 8 below `boundary`, then the R tail rows; results
// written with one 8-lane scatter per group and one R-lane scatter.
template <class Format, class T, uint64_t R>
struct generic_kernel {
  typename Format::regions weight;
  uint64_t K;
  const T* x;
  uint64_t nsb;
  uint64_t M;
  uint64_t GS;
  uint64_t boundary;
  T* out;
  uint64_t N;

  // The fold of row r's 256 staged values times the step's weights.
  static half step_sum(uint64_t r, const esimd::simd<half, 256>& w) {
    return halving_sum<half, 256>(esimd::slm_block_load<half, 256>(static_cast<uint32_t>(r) * staged_row_bytes) * w);
  }

  void operator()(sycl::nd_item<1> item) const SYCL_ESIMD_KERNEL {
    esimd::slm_init<generic_local_memory>();
    const uint64_t n = item.get_global_id(0);
    const uint64_t lid = item.get_local_id(0);
    const auto row = Format::row_of(weight, K >> 6, n);
    esimd::simd<half, 64> sums;  // lane r: input row r
    for (uint64_t s = 0; s < nsb; ++s) {
      const auto step = Format::load(row, s);
      for (uint64_t p = 0; p < M; p += GS >> 2) {
        const uint64_t r = p + (lid >> 2);
        if (r < M) {
          const uint32_t target = static_cast<uint32_t>(r * staged_row_bytes + 128 * (lid & 3));
          esimd::slm_block_store<half, 64>(target, load_input(x + r * K + 256 * s + 64 * (lid & 3)));
        }
      }
      step_barrier();
      esimd::simd<half, 256> w;
      for (uint32_t j = 0; j < SBS; ++j) w.template select<64, 1>(64 * j) = Format::decode(step, j);
      for (uint64_t g = 0; g < boundary; g += VS) {
        esimd::simd<half, VS> group;
        for (uint64_t i = 0; i < VS; ++i) group[i] = step_sum(g + i, w);
        sums.template select<VS, 1>(g) += group;
      }
      esimd::simd<half, R> tail;
      for (uint64_t i = 0; i < R; ++i) tail[i] = step_sum(boundary + i, w);
      sums.template select<R, 1>(boundary) += tail;
      step_barrier();
    }
    for (uint64_t g = 0; g < boundary; g += VS) scatter_rows<T, VS>(out, N, n, g, sums.template select<VS, 1>(g));
    scatter_rows<T, R>(out, N, n, boundary, sums.template select<R, 1>(boundary));
  }

  // The first four halvings of step_sum for the row values at `row` and the step weights of P features,
  // w[p][0] to w[p][15] (16 values each): the products, then lane i + 128, i + 64, i + 32 and i + 16 across the
  // vectors. The trees are formed depth first, side by side (independent operations): the pairings and so
  // every rounding are the level-by-level order's, with a few partial sums of each tree live rather than all
  // sixteen products, which take more registers than the CPU has.
  template <int P>
  __attribute__((always_inline)) static void step_sum_lanes(const float* row, const lanes16* const w[P],
                                                            lanes16 out[P]) {
    // Formed in a local array, which nothing else can reach (out may alias the weights, for all the compiler
    // knows: the tree's sums formed there would each go through memory).
    lanes16 sum[P];
    halving_node<P, 0, 1>(row, w, sum);
    for (int p = 0; p < P; ++p) out[p] = sum[p];
  }
  // Vector Q after the halvings down to distance HW: vector Q after those down to 2·HW plus vector Q + HW
  // (the products themselves at distance 16).
  template <int P, int Q, int HW>
  __attribute__((always_inline)) static void halving_node(const float* row, const lanes16* const w[P],
                                                          lanes16 (&sum)[P]) {
    if constexpr (HW == 16) {
      const lanes16 values = load_lanes(row + 16 * Q);
      for (int p = 0; p < P; ++p) sum[p] = values * w[p][Q];
    } else {
      lanes16 other[P];
      halving_node<P, Q, 2 * HW>(row, w, sum);
      halving_node<P, Q + HW, 2 * HW>(row, w, other);
      for (int p = 0; p < P; ++p) sum[p] = sum[p] + other[p];
    }
  }

  // A step at a time for the whole work-group: the step's M · 256 input values staged once; then sixteen
  // features at a time (a part) their 256 weights decoded, the first four halvings of each row's step sum
  // formed against them two features at a time, and the step sums of the sixteen finished together and added
  // to the rows' sums in fp16 (the groups of 8 and the tail add the same values lane by lane). A last part of
  // fewer than sixteen features (GS not a multiple of 16) runs with zero weights in the missing ones and stores
  // only its own.
  // A step's M · 256 staged input values, a part's decoded weights, its folded features and the rows' sums.
  size_t form_scratch_bytes() const {
    const uint64_t parts = (GS + lane_width - 1) / lane_width;
    return M * 256 * sizeof(float) + (16 * lane_width + M * (lane_width + parts)) * sizeof(lanes16);
  }
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>&) const {
    return {form_scratch_bytes(), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    groups.reserve_slm(generic_local_memory);
    constexpr int paired = 2;
    const uint64_t parts = (GS + lane_width - 1) / lane_width;
    float* values = static_cast<float*>(groups.scratch(form_scratch_bytes()));
    lanes16* weights = reinterpret_cast<lanes16*>(values + M * 256);  // 16 vectors a feature of the part
    lanes16* folded = weights + 16 * lane_width;                      // the part's sixteen features a row
    lanes16* sums = folded + M * lane_width;                          // parts vectors a row
    for (uint64_t group = groups.first(); group < groups.last(); ++group) {
      const uint64_t first = group * GS;
      for (uint64_t i = 0; i < M * parts; ++i) sums[i] = lanes16::zero();
      for (uint64_t s = 0; s < nsb; ++s) {
        for (uint64_t r = 0; r < M; ++r) stage_inputs(x + r * K + 256 * s, 256, values + r * 256);
        for (uint64_t part = 0; part < parts; ++part) {
          for (uint64_t f = 0; f < lane_width; ++f) {
            lanes16* w = weights + 16 * f;
            const uint64_t i = part * lane_width + f;
            if (i >= GS) {
              for (int q = 0; q < 16; ++q) w[q] = lanes16::zero();
              continue;
            }
            const auto row = Format::row_of(weight, K >> 6, first + i);
            // The feature's next step, read after the group's other features of this one.
            if (s + 1 < nsb) Format::prefetch_step(row, s + 1);
            for (uint32_t j = 0; j < SBS; ++j) Format::decode_lanes(row, s, j, w + 4 * j);
          }
          for (uint64_t r = 0; r < M; ++r) {
            for (uint64_t f = 0; f < lane_width; f += paired) {
              const lanes16* const pair[paired] = {weights + 16 * f, weights + 16 * (f + 1)};
              step_sum_lanes<paired>(values + r * 256, pair, folded + r * lane_width + f);
            }
            sums[r * parts + part] = sums[r * parts + part] + lane_sums::fold_each(folded + r * lane_width);
          }
        }
      }
      for (uint64_t r = 0; r < M; ++r) {
        const float* row_sums = reinterpret_cast<const float*>(sums + r * parts);
        for (uint64_t i = 0; i < GS; ++i) out[r * N + first + i] = T(half(row_sums[i]));
      }
    }
  }
};

// ---- format pieces ----------------------------------------------------------------------------------------

// The few-row work-group size of the staged formats: the smallest of 8, 16 and 32 that holds the 4 · M items
// that stage a step's rows.
constexpr uint64_t staged_group_size(uint64_t M) { return M <= 2 ? 8 : M <= 4 ? 16 : 32; }

// What a format policy takes unless it says otherwise: staged few-row input with its work-group sizes, a
// scales pointer passed on, the submitting call's line in the code locations, and rows beyond 64 left to
// the generic launchers to refuse.
struct format_defaults {
  static constexpr unsigned long few_row_line = 0;
  static constexpr unsigned long generic_line = 0;
  static constexpr uint64_t entry_batch_limit = UINT64_MAX;
  static constexpr bool null_scales = false;
  using staging = staged_rows;
  static constexpr uint64_t few_row_group_size(uint64_t M) { return staged_group_size(M); }
};

// Weight rows of a format with one code region and one scale region (the record of includes/formats/formats.h):
// row n's codes at byte n · nb · code bytes per block, its scales at byte n · nb · scale bytes.
template <class Record>
struct planar_rows {
  static constexpr int64_t block_bytes = Record::block_bytes;
  struct regions {
    const uint8_t* codes;
    const uint8_t* scales;
  };
  using row = regions;
  static regions locate(const uint8_t* weight, uint64_t K, uint64_t N) {
    return {weight, weight + Record::scale_region_offset(K * N / 64)};
  }
  static row row_of(const regions& weight, uint64_t nb, uint64_t n) {
    return {weight.codes + n * nb * Record::code_bytes_per_block, weight.scales + n * nb * Record::scale_bytes};
  }
  static void prefetch_step(const row& weight, uint64_t s) {
    prefetch(weight.codes + s * SBS * Record::code_bytes_per_block, SBS * Record::code_bytes_per_block);
    prefetch(weight.scales + s * SBS * Record::scale_bytes, SBS * Record::scale_bytes);
  }
};

// ---- launchers -----------------------------------------------------------------------------------------

// Every launcher of a format has this signature; the few-row ones read neither the row count nor GS (their
// template values rule).
template <class Format>
using launcher = void (*)(const void* x, typename Format::regions weight, void* out, uint64_t input_size,
                          uint64_t state_size, uint64_t output_size, c10::Device device, uint64_t GS);

// The launchers refuse a size with c10::Error whose message is the failed condition. K must be whole steps:
// the kernels run K / 256 of them and read nothing of a remainder.
inline void check_whole_steps(uint64_t K) { TORCH_CHECK(K % (64 * SBS) == 0, "nb % SBS == 0"); }

template <class Format>
inline void check_scales(const typename Format::regions& weight) {
  if constexpr (Format::null_scales) TORCH_CHECK(weight.scales == nullptr, "scales == nullptr");
}

// One kernel over N work-items in work-groups of GS, recorded under "batch forward kernel", not waited for.
template <class Format, class Kernel>
void submit(const Kernel& kernel, uint64_t N, uint64_t GS, c10::Device device, const char* family,
            unsigned long line) {
  const sycl::nd_range<1> range{sycl::range<1>(N), sycl::range<1>(GS)};
  launch_esimd_kernel(kernel, range, device, record_name, sycl::code_location(Format::unit, family, line, 25));
}

template <class Format, class T, uint64_t M, uint64_t GS>
void few_row_launcher(const void* x, typename Format::regions weight, void* out, uint64_t, uint64_t K, uint64_t N,
                      c10::Device device, uint64_t) {
  const uint64_t nsb = K >> 8;
  check_whole_steps(K);
  TORCH_CHECK(N % GS == 0, "output_size % GS == 0");
  check_scales<Format>(weight);
  const few_row_kernel<Format, T, M> kernel{weight, K, static_cast<const T*>(x), nsb, static_cast<T*>(out), N};
  submit<Format>(kernel, N, GS, device, Format::few_row_family,
                 Format::few_row_line != 0 ? Format::few_row_line : __LINE__);
}

template <class Format, class T, uint64_t R>
void generic_launcher(const void* x, typename Format::regions weight, void* out, uint64_t M, uint64_t K, uint64_t N,
                      c10::Device device, uint64_t GS) {
  const uint64_t nsb = K >> 8;
  check_whole_steps(K);
  TORCH_CHECK(GS % SBS == 0, "GS % SBS == 0");
  // A work-group of 0 items would divide by zero below and stage no row.
  TORCH_CHECK(GS > 0, "GS > 0");
  TORCH_CHECK(N % GS == 0, "output_size % GS == 0");
  TORCH_CHECK(M <= largest_batch, "input_size <= 64");
  check_scales<Format>(weight);
  // Fewer rows than the tail would make `boundary` wrap.
  if (M < R) throw std::runtime_error("unsupported batch size: " + std::to_string(M));
  const uint64_t boundary = M - R;
  TORCH_CHECK(boundary % VS == 0, "boundary % VS == 0");
  const generic_kernel<Format, T, R> kernel{
      weight, K, static_cast<const T*>(x), nsb, M, GS, boundary, static_cast<T*>(out), N};
  submit<Format>(kernel, N, GS, device, Format::generic_family,
                 Format::generic_line != 0 ? Format::generic_line : __LINE__);
}

// The instance tables of a format and element type: few-row entry M - 1 for M = 1 to 8, generic entry i for
// R = i (1 to 7) and entry 0 for R = 8, so that entry M mod 8 serves every M.
template <class Format, class T>
struct launcher_tables {
  template <size_t... I>
  static constexpr std::array<launcher<Format>, 8> few_row(std::index_sequence<I...>) {
    return {&few_row_launcher<Format, T, I + 1, Format::few_row_group_size(I + 1)>...};
  }
  template <size_t... I>
  static constexpr std::array<launcher<Format>, 8> generic(std::index_sequence<I...>) {
    return {&generic_launcher<Format, T, I == 0 ? 8 : I>...};
  }
  static constexpr std::array<launcher<Format>, 8> few_row_table = few_row(std::make_index_sequence<8>{});
  static constexpr std::array<launcher<Format>, 8> generic_table = generic(std::make_index_sequence<8>{});
};

// ---- entry ---------------------------------------------------------------------------------------------

// What the kernels read must be there: both tensors on one XPU device and contiguous, x of M · K elements,
// a packed weight of exactly the N · K / 64 blocks read (the planes after the codes are found from N and K),
// and no negative size.
void check_batch_tensors(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                         int64_t output_size, int64_t block_bytes);

// The per-format entry: element type and row count, the tensors, then the output [M, N] and one launcher
// from the four tables (few-row on GPU kind 4 with at most 8 rows, generic otherwise, GS 16 on GPU kind 0
// and 32 elsewhere); returns while the kernel runs.
template <class Format>
at::Tensor forward(const at::Tensor& x, const at::Tensor& weight, int64_t batch, int64_t state_size,
                   int64_t output_size, int gpu_kind) {
  // A negative batch is refused first, as the allocation of out refuses it.
  if (batch < 0) at::detail::check_size_nonnegative(at::IntArrayRef{batch, output_size});
  const at::ScalarType type = x.scalar_type();
  if (type != at::kHalf && type != at::kFloat) {
    throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  const uint64_t M = static_cast<uint64_t>(batch);
  if (M == 0 || M > Format::entry_batch_limit) throw std::runtime_error("unsupported batch size: " + std::to_string(M));
  check_batch_tensors(x, weight, batch, state_size, output_size, Format::block_bytes);
  at::Tensor out = at::empty({batch, output_size}, at::TensorOptions().device(x.device()).dtype(type));
  if (output_size == 0) return out;
  // The block loads move 32-bit words: data off a 4-byte boundary is read from a copy.
  const at::Tensor words_x = with_aligned_data(x, 4);
  const at::Tensor words_weight = with_aligned_data(weight, 4);
  const uint64_t K = static_cast<uint64_t>(state_size);
  const uint64_t N = static_cast<uint64_t>(output_size);
  const bool few_rows = gpu_kind == 4 && M <= 8;
  const uint64_t GS = gpu_kind != 0 ? 32 : 16;
  const launcher<Format> chosen =
      type == at::kHalf
          ? (few_rows ? launcher_tables<Format, half>::few_row_table[M - 1]
                      : launcher_tables<Format, half>::generic_table[M & 7])
          : (few_rows ? launcher_tables<Format, float>::few_row_table[M - 1]
                      : launcher_tables<Format, float>::generic_table[M & 7]);
  chosen(words_x.data_ptr(), Format::locate(words_weight.data_ptr<uint8_t>(), K, N), out.data_ptr(), M, K, N,
         x.device(), GS);
  return out;
}

// ---- instances ------------------------------------------------------------------------------------------

// The format policies, one or two per src/batch/<unit>.cpp.
struct q4_0_format;
struct q4_1_format;
struct q8_0_format;
struct fp4_format;
struct fp8_e5m2_format;
struct fp6_format;

// The instances of forward, one row each: qtype and format policy. Rows are grouped by the unit that
// instantiates them, src/batch/<unit>.cpp; batch_forward's table is filled from every row. Each instance holds
// its launcher tables, which launcher_tables generates over the row counts.
#define BATCH_INSTANCES_int4(ROW) ROW(qtypes::q4_0, q4_0_format) ROW(qtypes::q4_1, q4_1_format)
#define BATCH_INSTANCES_int8(ROW) ROW(qtypes::q8_0, q8_0_format)
#define BATCH_INSTANCES_fp4(ROW) ROW(qtypes::fp4, fp4_format)
#define BATCH_INSTANCES_fp8(ROW) ROW(qtypes::fp8_e5m2, fp8_e5m2_format)
#define BATCH_INSTANCES_fp6(ROW) ROW(qtypes::fp6, fp6_format)
#define BATCH_INSTANCES(ROW)                                                                              \
  BATCH_INSTANCES_int4(ROW) BATCH_INSTANCES_int8(ROW) BATCH_INSTANCES_fp4(ROW) BATCH_INSTANCES_fp8(ROW) \
  BATCH_INSTANCES_fp6(ROW)

using forward_signature = at::Tensor(const at::Tensor& x, const at::Tensor& weight, int64_t batch,
                                     int64_t state_size, int64_t output_size, int gpu_kind);

// Every other unit takes the instances from their own unit.
#define BATCH_EXTERN_INSTANCE(QTYPE, FORMAT) extern template forward_signature forward<FORMAT>;
BATCH_INSTANCES(BATCH_EXTERN_INSTANCE)
#undef BATCH_EXTERN_INSTANCE

#define BATCH_INSTANCE(QTYPE, FORMAT) template forward_signature forward<FORMAT>;

}  // namespace batch
