// Fused layer norm and RMS norm: fused_layer_norm and fused_rms_norm normalise the rows of the trailing
// dimensions with one kernel launch, one work-group a row, each work-item holding 32 bytes of its row in private
// memory between the passes that gather the statistics and the pass that writes the output. A call the kernel
// cannot serve is declined: it returns a tensor of sizes {0} on the CPU, and the caller normalises otherwise.
// On the host the kernel runs each work-group as loops over its row, with the work-items' order of additions.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <c10/util/MaybeOwned.h>
#include <sycl/ext/common/aligned_vector.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "includes/elements/float_elements.h"
#include "includes/frame/gpu_kind.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace {

int get_max_work_group_size() {
  const sycl::queue& queue = current_queue(c10::Device(c10::DeviceType::XPU, -1));
  return static_cast<int>(queue.get_device().get_info<sycl::info::device::max_work_group_size>());
}

// The device maximum as the work-group sizes are derived from it: the largest power of two not above it, so
// that halving it keeps every work-group a whole number of 32-item sub-groups.
int init_max_work_group_size() {
  const int device_maximum = run_load_time_query(&get_max_work_group_size, 1024);
  int power = 1;
  while (power <= device_maximum / 2) power *= 2;
  return device_maximum >= 1 ? power : device_maximum;
}

// Stored once at load, before the gpu_kind copies of the other sources (this file is linked first).
const int max_wg = init_max_work_group_size();

// Work-group size for rows of N elements moved Vec at a time: the largest max_wg / 2^k whose half would not
// cover the row.
uint64_t work_group_size(int64_t vec, int64_t N) {
  uint64_t L = static_cast<uint64_t>(max_wg);
  while ((L / 2) * static_cast<uint64_t>(vec) >= static_cast<uint64_t>(N)) L >>= 1;
  return L;
}

template <typename T>
using accumulate_t = std::conditional_t<std::is_same_v<T, double>, double, float>;

// Two sums of a work-item reduced together: layer norm's deviations from the shift and their squares.
template <typename A>
struct row_sums {
  A sum;
  A squares;
};

// The shuffle-down tree over a sub-group: for offsets 1, 2, 4, ... up to `last_offset`, each lane adds the
// sums of the lane that many places above it, so that lane 0 ends with the pairwise sums of lanes 0 to
// 2 * last_offset - 1, adjacent pairs first (the other lanes end with partial sums).
template <typename A>
row_sums<A> shuffle_down_tree(const sycl::sub_group& sg, row_sums<A> sums, uint32_t last_offset) {
  for (uint32_t offset = 1; offset <= last_offset; offset *= 2) {
    const row_sums<A> above = sycl::shift_group_left(sg, sums, offset);
    sums = {sums.sum + above.sum, sums.squares + above.squares};
  }
  return sums;
}

// The same tree's result in lane 0 for values[0 .. 2 * last_offset), formed in place.
template <typename A>
A pairwise_tree(A* values, uint32_t last_offset) {
  for (uint32_t pairs = last_offset; pairs >= 1; pairs /= 2) {
    for (uint32_t m = 0; m < pairs; ++m) values[m] = values[2 * m] + values[2 * m + 1];
  }
  return values[0];
}

// Eight work-items' runs of Vec floats (work-item after work-item) as Vec vectors, vector j holding element j
// of each: runs of 8 turned over whole, runs of 2 and 4 by shuffles within 128-bit halves, which leave the
// work-items in another lane order (store_in_order puts them back).
template <int Vec>
struct element_lanes {
  using floats = sycl::ext::host::vector_of<float, 8>;
  static void transpose(const float* run, floats (&elements)[Vec]) {
    namespace host = sycl::ext::host;
    floats r[Vec];
    for (int k = 0; k < Vec; ++k) r[k] = host::load_vector<float, 8>(run + 8 * k);
    if constexpr (Vec == 1) {
      elements[0] = r[0];
    } else if constexpr (Vec == 2) {
      elements[0] = __builtin_shufflevector(r[0], r[1], 0, 2, 8, 10, 4, 6, 12, 14);
      elements[1] = __builtin_shufflevector(r[0], r[1], 1, 3, 9, 11, 5, 7, 13, 15);
    } else if constexpr (Vec == 4) {
      const floats low01 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
      const floats low23 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
      const floats high01 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
      const floats high23 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
      elements[0] = __builtin_shufflevector(low01, low23, 0, 1, 8, 9, 4, 5, 12, 13);
      elements[1] = __builtin_shufflevector(low01, low23, 2, 3, 10, 11, 6, 7, 14, 15);
      elements[2] = __builtin_shufflevector(high01, high23, 0, 1, 8, 9, 4, 5, 12, 13);
      elements[3] = __builtin_shufflevector(high01, high23, 2, 3, 10, 11, 6, 7, 14, 15);
    } else {
      static_assert(Vec == 8, "runs of 1, 2, 4 or 8 floats");
      host::transpose_8x8(r);
      for (int j = 0; j < 8; ++j) elements[j] = r[j];
    }
  }
  // A transposed vector's lanes stored as the work-items' values in their order.
  static void store_in_order(const floats& lanes, float* out) {
    namespace host = sycl::ext::host;
    if constexpr (Vec == 2) {
      host::store_vector(__builtin_shufflevector(lanes, lanes, 0, 1, 4, 5, 2, 3, 6, 7), out);
    } else if constexpr (Vec == 4) {
      host::store_vector(__builtin_shufflevector(lanes, lanes, 0, 4, 1, 5, 2, 6, 3, 7), out);
    } else {
      host::store_vector(lanes, out);
    }
  }
};

// One level of pairwise_tree's trees, in place of its shuffles: to[m] = from[2m] + from[2m + 1] for m < count.
// Floats go eight sums a step: the pairs as runs of two, turned into their first and second elements, added.
template <typename A>
void adjacent_pair_sums(const A* from, A* to, uint64_t count) {
  uint64_t m = 0;
  if constexpr (std::is_same_v<A, float>) {
    using pairs = element_lanes<2>;
    for (; m + 8 <= count; m += 8) {
      pairs::floats elements[2];
      pairs::transpose(from + 2 * m, elements);
      pairs::store_in_order(elements[0] + elements[1], to + m);
    }
  }
  for (; m < count; ++m) to[m] = from[2 * m] + from[2 * m + 1];
}

// The last offset with which sub-group 0 adds the totals of S sub-groups: the first power of two at least
// (S + 1) / 2, and 16 at the most.
inline uint32_t last_group_offset(uint64_t S) {
  uint32_t offset = 1;
  while (offset < (S + 1) / 2 && offset < 16) offset *= 2;
  return offset;
}

// What the kernel's two forms share: the row element a work-item holds (the input plus the residuals when
// given), the row's statistics from its sums, and one normalised element.
template <typename T, bool RMS>
struct fused_norm_row {
  using A = accumulate_t<T>;

  // x with the residual elements r1 and r2 added (each absent when null; r2 only with r1).
  static T held(T x, const T* r1, const T* r2) {
    if (r1 == nullptr) return x;
    if (r2 == nullptr) return element_out<T>(element_in<A>(x) + element_in<A>(*r1));
    const T pair = element_out<T>(element_in<A>(*r1) + element_in<A>(*r2));
    return element_out<T>(element_in<A>(x) + element_in<A>(pair));
  }

  static A reciprocal_root(A value) {
    if constexpr (std::is_same_v<A, double>) {
      return sycl::rsqrt(value);
    } else {
      return sycl::native::rsqrt(value);
    }
  }

  // RMS norm: the reciprocal root mean square of a row of N elements whose squares sum to s2.
  static A rms_reciprocal(A s2, int32_t N, float eps) {
    return reciprocal_root(s2 / static_cast<A>(N) + static_cast<A>(eps));
  }

  // Layer norm gathers its statistics in two passes over the held row: the sum, whose mean is the shift,
  // then the deviations d = a - shift, whose sum d1 corrects the shift and whose squares d2 give the
  // variance around the mean. A row holding inf or NaN gives NaN statistics, so NaN everywhere; so does a row
  // whose squares overflow A (its variance is unknown; rstd 0 would make it zeros).
  static A shift_of(A total, int32_t N) { return total / static_cast<A>(N); }

  struct deviation_statistics {
    A correction;  // mean - shift
    A rstd;
  };

  static deviation_statistics statistics(A d1, A d2, int32_t N, float eps) {
    const A count = static_cast<A>(N);
    const A correction = d1 / count;
    if (d2 == std::numeric_limits<A>::infinity()) return {correction, std::numeric_limits<A>::quiet_NaN()};
    A variance = (d2 - d1 * correction) / count;
    if (variance < A(0)) variance = A(0);  // rounding only; a NaN variance stays NaN
    return {correction, reciprocal_root(variance + static_cast<A>(eps))};
  }

  // Element `column` of a row, a its value as held; weight and bias as T or as their exact values in A. RMS
  // norm takes neither shift nor correction; layer norm subtracts the correction from the deviation, which
  // keeps the digits a rounded mean would lose on rows far from zero.
  template <typename W, typename B>
  static A normalized(A a, A shift, A correction, A rstd, const W* weight, const B* bias, uint64_t column) {
    A z = RMS ? rstd * a : rstd * ((a - shift) - correction);
    if (weight != nullptr) z = z * element_in<A>(weight[column]);
    if (bias != nullptr) z = z + element_in<A>(bias[column]);
    return z;
  }
};

// One instance: M work-groups of L items, work-group r normalising row r. Residuals are added to the input row
// first when given (the operators pass none).
template <typename T, typename I, int Vec, bool RMS>
struct fused_norm_kernel {
  using A = accumulate_t<T>;
  using row = fused_norm_row<T, RMS>;
  using vector = sycl::ext::common::aligned_vector<T, Vec>;
  static constexpr int chunks = 32 / (sizeof(T) * Vec);  // each work-item keeps 32 bytes of its row

  const T* input;
  const T* residual1;
  const T* residual2;
  T* output;
  const T* weight;
  const T* bias;
  float eps;
  int32_t N;
  uint64_t L;
  sycl::local_accessor<A, 1> sums;
  sycl::local_accessor<A, 1> squares;

  uint64_t sub_groups() const { return L / 32; }

  // The work-group's totals of the work-items' sums, on every work-item: each sub-group's by its
  // shuffle-down tree; with more than one sub-group, lane 0 of each writes them to local memory, and lane j of
  // sub-group 0 takes sub-group j's (and those 32, 64, ... further on), the absent ones zero, for a second
  // tree. It returns once every work-item has read them, so that the local arrays can take the next sums.
  row_sums<A> work_group_total(sycl::nd_item<1> item, const row_sums<A>& own) const {
    const sycl::sub_group sg = item.get_sub_group();
    const row_sums<A> totals = shuffle_down_tree(sg, own, 16);
    if (sub_groups() == 1) return sycl::group_broadcast(sg, totals, 0);
    const uint32_t lane = sg.get_local_linear_id();
    if (lane == 0) {
      sums[sg.get_group_linear_id()] = totals.sum;
      squares[sg.get_group_linear_id()] = totals.squares;
    }
    item.barrier(sycl::access::fence_space::local_space);
    if (sg.get_group_linear_id() == 0) {
      row_sums<A> group{lane < sub_groups() ? sums[lane] : A(0), lane < sub_groups() ? squares[lane] : A(0)};
      for (uint64_t k = lane + 32; k < sub_groups(); k += 32) {
        group.sum += sums[k];
        group.squares += squares[k];
      }
      group = shuffle_down_tree(sg, group, last_group_offset(sub_groups()));
      if (lane == 0) {
        sums[0] = group.sum;
        squares[0] = group.squares;
      }
    }
    item.barrier(sycl::access::fence_space::local_space);
    const row_sums<A> row_totals{sums[0], squares[0]};
    item.barrier(sycl::access::fence_space::local_space);
    return row_totals;
  }

  void operator()(sycl::nd_item<1> item) const {
    const I n = static_cast<I>(N);
    const I base = static_cast<I>(item.get_group(0)) * n;
    const uint64_t lid = item.get_local_id(0);
    const auto column = [&](int i) { return static_cast<I>(static_cast<I>(i * L + lid) * Vec); };

    vector x[chunks];
    A s1 = 0;  // layer norm: the sum
    A s2 = 0;  // RMS norm: the sum of squares
    for (int i = 0; i < chunks; ++i) {
      const I col = column(i);
      if (col >= n) continue;
      x[i] = vector::load(input + base + col);
      // Residual 2 is added only with residual 1.
      const bool second = residual1 != nullptr && residual2 != nullptr;
      vector r1, r2;
      if (residual1 != nullptr) r1 = vector::load(residual1 + base + col);
      if (second) r2 = vector::load(residual2 + base + col);
      for (int j = 0; j < Vec; ++j) {
        x[i][j] = row::held(x[i][j], residual1 != nullptr ? &r1[j] : nullptr, second ? &r2[j] : nullptr);
        const A a = element_in<A>(x[i][j]);
        if constexpr (RMS) {
          s2 += a * a;
        } else {
          s1 += a;
        }
      }
    }

    A shift = 0;
    A correction = 0;
    A rstd;
    if constexpr (RMS) {
      s2 = sycl::reduce_over_group(item.get_group(), s2, sycl::plus<A>());
      if (lid == 0) squares[0] = row::rms_reciprocal(s2, N, eps);
      item.barrier(sycl::access::fence_space::global_and_local);
      rstd = squares[0];
    } else {
      // The squares of the first reduction stay zero.
      shift = row::shift_of(work_group_total(item, row_sums<A>{s1, A(0)}).sum, N);
      row_sums<A> deviations{0, 0};
      for (int i = 0; i < chunks; ++i) {
        if (column(i) >= n) continue;
        for (int j = 0; j < Vec; ++j) {
          const A d = element_in<A>(x[i][j]) - shift;
          deviations.sum += d;
          deviations.squares += d * d;
        }
      }
      const row_sums<A> totals = work_group_total(item, deviations);
      const typename row::deviation_statistics statistics = row::statistics(totals.sum, totals.squares, N, eps);
      correction = statistics.correction;
      rstd = statistics.rstd;
    }

    for (int i = 0; i < chunks; ++i) {
      const I col = column(i);
      if (col >= n) continue;
      vector w, b, y;
      if (weight != nullptr) w = vector::load(weight + col);
      if (bias != nullptr) b = vector::load(bias + col);
      const T* const vector_weight = weight != nullptr ? &w[0] : nullptr;
      const T* const vector_bias = bias != nullptr ? &b[0] : nullptr;
      for (int j = 0; j < Vec; ++j) {
        y[j] = element_out<T>(
            row::normalized(element_in<A>(x[i][j]), shift, correction, rstd, vector_weight, vector_bias, j));
      }
      y.store(output + base + col);
    }
  }

  // ---- the work-group form ----
  // A row at a time, the work-items' sums formed side by side and reduced in the work-items' order (layer
  // norm's trees; RMS norm's group reduction, a left fold over the work-items), so that every row gets the
  // statistics and elements of the work-items.

  // Each work-item's sums of its elements of the row (as held, in A), into sums[s][l] for work-item l:
  // step(totals, element) adds one element to the S totals, the elements in the work-item's order (chunk i,
  // vector i·L + l of the row, elements 0 to Vec - 1), the totals starting from zero. Floats go eight
  // work-items at a time, their elements transposed into lanes (element_lanes), the same step on vectors.
  template <int S, class Step>
  void item_sums(const A* values, uint64_t vectors, A* const (&sums)[S], const Step& step) const {
    const auto chunk_count = [&](uint64_t l) {  // the chunks that hold a vector of work-item l
      int count = 0;
      while (count < chunks && static_cast<uint64_t>(count) * L + l < vectors) ++count;
      return count;
    };
    const auto one_item = [&](uint64_t l) {
      A totals[S] = {};
      const int count = chunk_count(l);
      for (int i = 0; i < count; ++i) {
        for (int j = 0; j < Vec; ++j) step(totals, values[(i * L + l) * Vec + j]);
      }
      for (int k = 0; k < S; ++k) sums[k][l] = totals[k];
    };
    if constexpr (std::is_same_v<A, float>) {
      using lanes = element_lanes<Vec>;
      for (uint64_t l = 0; l < L; l += 8) {  // L is a multiple of 32
        const int count = chunk_count(l);
        if (count != chunk_count(l + 7)) {  // a chunk that ends among these work-items
          for (uint64_t item = l; item < l + 8; ++item) one_item(item);
          continue;
        }
        typename lanes::floats totals[S] = {};
        for (int i = 0; i < count; ++i) {
          typename lanes::floats elements[Vec];
          lanes::transpose(values + (i * L + l) * Vec, elements);
          for (int j = 0; j < Vec; ++j) step(totals, elements[j]);
        }
        for (int k = 0; k < S; ++k) lanes::store_in_order(totals[k], sums[k] + l);
      }
    } else {
      for (uint64_t l = 0; l < L; ++l) one_item(l);
    }
  }

  // work_group_total of one of the sums, partial[l] holding work-item l's: the sub-groups' trees a level at a
  // time (level k leaves each sub-group's 32 / 2^k pair sums), between partial and spare (L / 2 values; both
  // are overwritten), then sub-group 0's tree over the sub-groups' totals.
  A fold_work_items(A* partial, A* spare) const {
    A* from = partial;
    A* to = spare;
    for (uint64_t length = L / 2; length >= L / 32; length /= 2) {
      adjacent_pair_sums(from, to, length);
      std::swap(from, to);
    }
    const uint64_t count = sub_groups();
    if (count == 1) return from[0];
    A lanes[32];
    for (uint64_t lane = 0; lane < 32; ++lane) {
      lanes[lane] = lane < count ? from[lane] : A(0);
      for (uint64_t k = lane + 32; k < count; k += 32) lanes[lane] += from[k];
    }
    return pairwise_tree(lanes, last_group_offset(count));
  }

  // RMS norm's rows in float fold their work-items' sums eight rows side by side (fold_squares); every other
  // instance takes a row at a time.
  static constexpr uint64_t rows_together = RMS && std::is_same_v<A, float> ? 8 : 1;

  // Each of `rows` rows' left fold of its work-items' sums of squares (row g's at partial + g·L):
  // p[0] + p[1] + ... + p[L - 1] in that order. A full set of eight rows goes in the lanes of one vector,
  // their sums turned over eight at a time, so that the eight dependent chains of additions overlap.
  void fold_squares(const A* partial, uint64_t rows, A (&totals)[rows_together]) const {
    namespace host = sycl::ext::host;
    if constexpr (rows_together == 8) {
      if (rows == 8) {
        using floats = host::vector_of<float, 8>;
        floats total{};
        for (uint64_t l = 0; l < L; l += 8) {  // L is a multiple of 32
          floats turned[8];
          for (int g = 0; g < 8; ++g) turned[g] = host::load_vector<float, 8>(partial + g * L + l);
          host::transpose_8x8(turned);
          int k = 0;
          if (l == 0) total = turned[k++];
          for (; k < 8; ++k) total = total + turned[k];
        }
        for (int g = 0; g < 8; ++g) totals[g] = total[g];
        return;
      }
    }
    for (uint64_t g = 0; g < rows; ++g) {
      const A* sums = partial + g * L;
      A total = sums[0];
      for (uint64_t l = 1; l < L; ++l) total += sums[l];
      totals[g] = total;
    }
  }

  // The partial sums, G rows of partial squares and of held values, the widened weight and bias, and the trees'
  // second array.
  size_t form_scratch_bytes() const {
    const uint64_t n = static_cast<uint64_t>(N);
    return (L + rows_together * L + rows_together * n + 2 * n + L / 2) * sizeof(A);
  }
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<1>&) const {
    return {form_scratch_bytes(), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    constexpr uint64_t G = rows_together;
    const uint64_t n = static_cast<uint64_t>(N);
    const uint64_t vectors = n / Vec;  // whole vectors: N is a multiple of Vec
    A* const partial_sums = static_cast<A*>(groups.scratch(form_scratch_bytes()));
    A* const partial_squares = partial_sums + L;  // L for each of G rows
    A* const held = partial_squares + G * L;      // G rows in A, where they are not read where they lie
    // Weight and bias widened once for every row.
    A* const weight_values = held + G * n;
    A* const bias_values = weight_values + n;
    A* const spare = bias_values + n;  // the trees' second array
    if (weight != nullptr) widen_elements(weight, weight_values, n);
    if (bias != nullptr) widen_elements(bias, bias_values, n);
    const auto row_base = [&](size_t linear) {
      return static_cast<uint64_t>(groups.get_group_id(linear)[0]) * n;
    };
    // The row as the work-items hold it: read where it lies when it is a row of A without residuals, else
    // formed in `row_held`.
    const auto row_values = [&](uint64_t base, A* row_held) -> const A* {
      const T* in = input + base;
      if (residual1 != nullptr) {
        for (uint64_t e = 0; e < n; ++e) {
          const T* const r2 = residual2 != nullptr ? residual2 + base + e : nullptr;
          row_held[e] = element_in<A>(row::held(in[e], residual1 + base + e, r2));
        }
        return row_held;
      } else if constexpr (std::is_same_v<T, A>) {
        return in;
      } else {
        widen_elements(in, row_held, n);
        return row_held;
      }
    };
    // The row's elements normalised into the output. With weight and bias known present or absent in each
    // loop, the compiler vectorises it. Elements of A go to the output directly, others through `row_held`.
    const auto normalize_row = [&](uint64_t base, const A* values, A* row_held, A shift, A correction, A rstd) {
      A* const normalized_row = [&] {
        if constexpr (std::is_same_v<T, A>) {
          return output + base;
        } else {
          return row_held;
        }
      }();
      const auto normalize = [&](const auto* row_weight, const auto* row_bias) {
        for (uint64_t e = 0; e < n; ++e) {
          normalized_row[e] = row::normalized(values[e], shift, correction, rstd, row_weight, row_bias, e);
        }
      };
      constexpr const A* none = nullptr;
      if (weight != nullptr && bias != nullptr) {
        normalize(weight_values, bias_values);
      } else if (weight != nullptr) {
        normalize(weight_values, none);
      } else if (bias != nullptr) {
        normalize(none, bias_values);
      } else {
        normalize(none, none);
      }
      if constexpr (!std::is_same_v<T, A>) narrow_elements(row_held, output + base, n);
    };
    for (size_t linear = groups.first(); linear < groups.last(); linear += G) {
      const uint64_t rows = std::min<uint64_t>(G, groups.last() - linear);
      uint64_t bases[G];
      const A* values[G];
      for (uint64_t g = 0; g < rows; ++g) {
        bases[g] = row_base(linear + g);
        values[g] = row_values(bases[g], held + g * n);
      }
      if constexpr (RMS) {
        for (uint64_t g = 0; g < rows; ++g) {
          item_sums<1>(values[g], vectors, {partial_squares + g * L}, [](auto* s2, const auto& a) { s2[0] += a * a; });
        }
        A s2[G];
        fold_squares(partial_squares, rows, s2);
        for (uint64_t g = 0; g < rows; ++g) {
          normalize_row(bases[g], values[g], held + g * n, A(0), A(0), row::rms_reciprocal(s2[g], N, eps));
        }
      } else {
        static_assert(G == 1, "layer norm takes a row at a time");
        item_sums<1>(values[0], vectors, {partial_sums}, [](auto* s1, const auto& a) { s1[0] += a; });
        const A shift = row::shift_of(fold_work_items(partial_sums, spare), N);
        item_sums<2>(values[0], vectors, {partial_sums, partial_squares}, [shift](auto* d12, const auto& a) {
          const auto d = a - shift;
          d12[0] += d;
          d12[1] += d * d;
        });
        const A d1 = fold_work_items(partial_sums, spare);
        const typename row::deviation_statistics statistics =
            row::statistics(d1, fold_work_items(partial_squares, spare), N, eps);
        normalize_row(bases[0], values[0], held, shift, statistics.correction, statistics.rstd);
      }
    }
  }
};

// Where the launch log places every instance of the kernel.
constexpr sycl::code_location fused_norm_kernel1_location("add_norm_fusion", "fused_norm_kernel1", 302, 23);

// The launch of one instance over M rows of N elements.
template <typename T, typename I, int Vec, bool RMS>
void fused_norm_kernel1(const T* input, const T* residual1, const T* residual2, T* output, const T* weight,
                        const T* bias, float eps, int32_t N, int64_t M, c10::Device device) {
  using A = accumulate_t<T>;
  const uint64_t L = work_group_size(Vec, N);
  const sycl::nd_range<1> range{sycl::range<1>(static_cast<uint64_t>(M) * L), sycl::range<1>(L)};
  launch_kernel(
      [&](sycl::handler& handler) {
        sycl::local_accessor<A, 1> sums(sycl::range<1>(L / 32), handler);
        sycl::local_accessor<A, 1> squares(sycl::range<1>(L / 32), handler);
        const fused_norm_kernel<T, I, Vec, RMS> kernel{input, residual1, residual2, output, weight, bias,
                                                       eps, N, L, sums, squares};
        handler.parallel_for(range, required_sub_group_size<32>(), kernel);
      },
      device, "dpcpp_kernel", fused_norm_kernel1_location);
}

template <typename T>
using fused_norm_launcher = void (*)(const T* input, const T* residual1, const T* residual2, T* output,
                                     const T* weight, const T* bias, float eps, int32_t N, int64_t M,
                                     c10::Device device);

// The element types and vector widths of the kernel's instances; each row is built for both index types and
// both norms (52 instances).
#define FOR_EACH_FUSED_NORM_WIDTH(ROW)                                        \
  ROW(double, 2) ROW(double, 1)                                               \
  ROW(float, 4) ROW(float, 2) ROW(float, 1)                                   \
  ROW(c10::Half, 8) ROW(c10::Half, 4) ROW(c10::Half, 2) ROW(c10::Half, 1)     \
  ROW(c10::BFloat16, 8) ROW(c10::BFloat16, 4) ROW(c10::BFloat16, 2) ROW(c10::BFloat16, 1)

template <typename T, bool RMS>
fused_norm_launcher<T> fused_norm_instance(int vec, bool index32) {
#define FUSED_NORM_ROW(TYPE, VEC)                                                                \
  if constexpr (std::is_same_v<T, TYPE>) {                                                       \
    if (vec == VEC) {                                                                            \
      return index32 ? &fused_norm_kernel1<TYPE, unsigned int, VEC, RMS>                         \
                     : &fused_norm_kernel1<TYPE, unsigned long long, VEC, RMS>;                  \
    }                                                                                            \
  }
  FOR_EACH_FUSED_NORM_WIDTH(FUSED_NORM_ROW)
#undef FUSED_NORM_ROW
  TORCH_INTERNAL_ASSERT(false, "no fused norm instance of vector width ", vec);
}

bool aligned_to(const void* address, uint64_t bytes) {
  return reinterpret_cast<uintptr_t>(address) % bytes == 0;
}

// A weight or bias is read as N elements of T on the input's device.
void check_row_parameter(const at::Tensor& parameter, const char* label, const at::Tensor& input, int64_t N) {
  TORCH_CHECK(parameter.numel() == N, label, " must hold the ", N, " elements of a row, got ", parameter.numel());
  check_same_device({input, "input"}, {{parameter, label}});
}

// Declines (returns false) or launches the instance for this call.
template <typename T, bool RMS>
bool launch_fused_norm(const at::Tensor& X, const at::Tensor& gamma, const at::Tensor& beta, int64_t M, int64_t N,
                       double eps, at::Tensor& Y) {
  // The statistics are floats for every element type, and so is eps: a 16-bit T would lose a small one (1e-12 is
  // 0 in half).
  const float eps_used = static_cast<float>(eps);
  constexpr int64_t S = 16 / sizeof(T);  // elements in 16 bytes
  if (N > 2 * S * max_wg) return false;
  int64_t vec = S;
  while ((vec / 2) * max_wg >= N) vec /= 2;

  const T* input = X.data_ptr<T>();
  T* output = Y.data_ptr<T>();
  const T* weight = gamma.defined() ? gamma.data_ptr<T>() : nullptr;
  const T* bias = beta.defined() ? beta.data_ptr<T>() : nullptr;
  if (gamma.defined()) check_row_parameter(gamma, "weight", X, N);
  if (beta.defined()) check_row_parameter(beta, "bias", X, N);
  const bool index32 = can_use_32bit_index_math(X);
  const c10::Device device = X.device();

  // Vector accesses of Vec elements need whole vectors and input and output addresses on their size; a weight
  // or bias off that boundary (a view into a larger buffer) is read from an aligned copy.
  const uint64_t vector_bytes = vec * sizeof(T);
  if (vec > 1 && (N % vec != 0 || !aligned_to(input, vector_bytes) || !aligned_to(output, vector_bytes))) {
    return false;
  }
  if (work_group_size(vec, N) < 32) return false;
  const at::Tensor aligned_gamma = gamma.defined() ? with_aligned_data(gamma, vector_bytes) : gamma;
  const at::Tensor aligned_beta = beta.defined() ? with_aligned_data(beta, vector_bytes) : beta;
  if (aligned_gamma.defined()) weight = aligned_gamma.data_ptr<T>();
  if (aligned_beta.defined()) bias = aligned_beta.data_ptr<T>();
  fused_norm_instance<T, RMS>(static_cast<int>(vec), index32)(input, nullptr, nullptr, output, weight, bias,
                                                              eps_used, static_cast<int32_t>(N), M, device);
  return true;
}

// The dispatch of both norms over the element type; `handled` tells whether the kernel was enqueued.
template <bool RMS>
void LayerNormKernelImpl(const at::Tensor& X, bool& handled, const at::Tensor& gamma, const at::Tensor& beta,
                         int64_t M, int64_t N, double eps, at::Tensor& Y) {
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, X.scalar_type(), "LayerNormKernelImpl", [&] {
    handled = launch_fused_norm<scalar_t, RMS>(X, gamma, beta, M, N, eps, Y);
  });
}

// The rows are the last normalized_shape.size() dimensions (only the length counts); a declined call returns a
// tensor of sizes {0} with default options.
template <bool RMS>
at::Tensor fused_norm_impl(const at::Tensor& input, at::IntArrayRef normalized_shape,
                           const c10::optional<at::Tensor>& weight_opt, const c10::optional<at::Tensor>& bias_opt,
                           double eps) {
  const int64_t row_dims = static_cast<int64_t>(normalized_shape.size());
  check_xpu_tensor({input, "input"});
  TORCH_CHECK(row_dims <= input.dim(), "normalized_shape of ", row_dims,
              " dimensions is longer than the input's ", input.dim());
  const c10::MaybeOwned<at::Tensor> weight = at::borrow_from_optional_tensor(weight_opt);
  const c10::MaybeOwned<at::Tensor> bias = at::borrow_from_optional_tensor(bias_opt);
  const int64_t axis = input.dim() - row_dims;
  int64_t M = 1;
  int64_t N = 1;
  for (int64_t d = 0; d < input.dim(); ++d) (d < axis ? M : N) *= input.size(d);

  at::Tensor output = at::empty(input.sizes(), input.options());
  if (input.numel() == 0) return output;
  const at::Tensor X = input.contiguous();
  const at::Tensor gamma = weight->defined() ? weight->contiguous() : at::Tensor();
  const at::Tensor beta = bias->defined() ? bias->contiguous() : at::Tensor();
  bool handled = false;
  LayerNormKernelImpl<RMS>(X, handled, gamma, beta, M, N, eps, output);
  if (!handled) return at::empty({0});
  return output.reshape(input.sizes());
}

}  // namespace

at::Tensor fast_layer_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                           const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                           double eps) {
  OperatorRecord record("fast_layer_norm", input);
  return fused_norm_impl<false>(input, normalized_shape, weight, bias, eps);
}

at::Tensor fused_rms_norm(const at::Tensor& input, at::IntArrayRef normalized_shape,
                          const c10::optional<at::Tensor>& weight, const c10::optional<at::Tensor>& bias,
                          double eps) {
  OperatorRecord record("fused_rms_norm", input);
  return fused_norm_impl<true>(input, normalized_shape, weight, bias, eps);
}
