#pragma once

// The row kernels' arithmetic: the type a kernel computes T in, and the lanes of W work-items' values that
// the work-group forms hold side by side.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/elements/float_elements.h"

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

namespace host = sycl::ext::host;

// ---- lanes -------------------------------------------------------------------------------------------
//
// The work-group forms hold W work-items' values of an arithmetic type A side by side, as A's lane
// representation (includes/elements/float_elements.h) holds them.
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

}  // namespace row_kernels
