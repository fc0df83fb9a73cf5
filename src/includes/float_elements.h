#pragma once

// Element values in a kernel's arithmetic type A and back: binary16 through the platform's half conversions
// (runs of them converted together where the processor converts several at once), every other type by its own
// conversion. Every value converts the same way alone and in a run.

#include <cstdint>
#include <type_traits>

#include <c10/util/Half.h>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

static_assert(sizeof(sycl::half) == sizeof(c10::Half), "sycl::half and c10::Half share the binary16 layout");

template <typename A, typename T>
inline A element_in(T value) {
  if constexpr (std::is_same_v<T, c10::Half>) {
    return static_cast<A>(static_cast<float>(sycl::half::from_bits(value.x)));
  } else {
    return static_cast<A>(value);
  }
}

template <typename T, typename A>
inline T element_out(A value) {
  if constexpr (std::is_same_v<T, c10::Half>) {
    return c10::Half(sycl::half(static_cast<float>(value)).bits(), c10::Half::from_bits());
  } else {
    return static_cast<T>(value);
  }
}

template <typename T, typename A>
inline void widen_elements(const T* in, A* out, uint64_t count) {
  if constexpr (std::is_same_v<T, c10::Half> && std::is_same_v<A, float>) {
    sycl::ext::host::widen_halves(in, out, count);
  } else {
    for (uint64_t i = 0; i < count; ++i) out[i] = element_in<A>(in[i]);
  }
}

template <typename T, typename A>
inline void narrow_elements(const A* in, T* out, uint64_t count) {
  if constexpr (std::is_same_v<T, c10::Half> && std::is_same_v<A, float>) {
    sycl::ext::host::narrow_to_halves(in, out, count);
  } else {
    for (uint64_t i = 0; i < count; ++i) out[i] = element_out<T>(in[i]);
  }
}
