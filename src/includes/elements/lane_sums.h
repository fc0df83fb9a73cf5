#pragma once

// Sums across the lanes of one explicit-SIMD vector, in the order several kernels specify, and the same
// sums of many vectors at once in the work-group forms (lanes side by side, sycl::ext::host::lanes).

#include <utility>

#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>

// Sum of the N lanes by halving, in E: the first half plus the second half, down to one lane.
template <typename E, int N>
inline E halving_sum(const sycl::ext::common::esimd::simd<E, N>& lanes) {
  if constexpr (N == 1) {
    return lanes[0];
  } else {
    return halving_sum<E, N / 2>(lanes.template select<N / 2, 1>(0) + lanes.template select<N / 2, 1>(N / 2));
  }
}

namespace lane_sums {

namespace host = sycl::ext::host;

#define LANE_SUMS_INLINE inline __attribute__((always_inline))

// Lane l of the result of fold_each: the halving fold of the W lanes of folded[l] (what halving_sum gives
// for each), with two vectors' lanes paired per add: at each halving, of every pair of vectors a and b and
// every group of 2g lanes, the first g lanes of a's group then b's go into one vector, the last g into the
// other, and their sum holds both halvings. Fed in bit-reversed order, the W results come out in lane
// order. Lanes held as two halves pair the halves' lanes at g = W/2 and each half's own below.
template <int WIDTH, int G, bool HIGH>
constexpr int paired_lane(int lane) {
  const int group = lane / (2 * G), within = lane % (2 * G);
  const int source = 2 * G * group + within % G + (HIGH ? G : 0);
  return within < G ? source : WIDTH + source;
}
template <int G, bool HIGH, class L, size_t... I>
LANE_SUMS_INLINE L paired(L a, L b, std::index_sequence<I...>) {
  return {__builtin_shufflevector(a.v, b.v, paired_lane<L::width, G, HIGH>(int(I))...)};
}
template <int G, class L>
LANE_SUMS_INLINE L paired_halving(L a, L b) {
  if constexpr (!host::is_paired_lanes_v<L>) {
    constexpr auto lanes = std::make_index_sequence<L::width>{};
    return paired<G, false>(a, b, lanes) + paired<G, true>(a, b, lanes);
  } else if constexpr (2 * G == L::width) {
    return L{a.low, b.low} + L{a.high, b.high};
  } else {
    return L{paired_halving<G>(a.low, b.low), paired_halving<G>(a.high, b.high)};
  }
}

// The index of p with its `bits` low bits in reverse order.
constexpr int bit_reversed(int p, int bits) {
  int reversed = 0;
  for (int b = 0; b < bits; ++b) reversed |= ((p >> b) & 1) << (bits - 1 - b);
  return reversed;
}

// The halvings at g = G, G/2, ..., 1 of the pairs of `level` (2G vectors), leaving the result in level[0].
template <int G, class L>
LANE_SUMS_INLINE void fold_levels(L* level) {
  for (int p = 0; p < G; ++p) level[p] = paired_halving<G>(level[2 * p], level[2 * p + 1]);
  if constexpr (G > 1) fold_levels<G / 2>(level);
}

template <class L>
LANE_SUMS_INLINE L fold_each(const L* folded) {
  constexpr int W = L::width;
  constexpr int bits = __builtin_ctz(W);
  L level[W / 2];
  for (int p = 0; p < W / 2; ++p) {
    level[p] = paired_halving<W / 2>(folded[bit_reversed(2 * p, bits)], folded[bit_reversed(2 * p + 1, bits)]);
  }
  if constexpr (W > 2) fold_levels<W / 4>(level);
  return level[0];
}

}  // namespace lane_sums

#undef LANE_SUMS_INLINE
