#pragma once

// Sums across the lanes of one explicit-SIMD vector, in the order several kernels specify.

#include <sycl/ext/common/esimd.hpp>

// Sum of the N lanes by halving, in E: the first half plus the second half, down to one lane.
template <typename E, int N>
inline E halving_sum(const sycl::ext::common::esimd::simd<E, N>& lanes) {
  if constexpr (N == 1) {
    return lanes[0];
  } else {
    return halving_sum<E, N / 2>(lanes.template select<N / 2, 1>(0) + lanes.template select<N / 2, 1>(N / 2));
  }
}
