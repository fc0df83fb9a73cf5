#pragma once

// Element values in a kernel's arithmetic type A and back: binary16 through the platform's half conversions
// (runs of them converted together where the processor converts several at once), every other type by its own
// conversion. Every value converts the same way alone and in a run. Also the values that kernels take into
// their value types: small integers, and stored fp16 fields.

#include <cstdint>
#include <type_traits>

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

static_assert(sizeof(sycl::half) == sizeof(c10::Half), "sycl::half and c10::Half share the binary16 layout");

// A small integer (a code, a code less its zero point, a scale or a min) in V; exact in every V.
template <typename V>
inline V integer_in(int value) {
  return V(static_cast<float>(value));
}

template <typename T>
inline constexpr bool is_binary16 = std::is_same_v<T, c10::Half> || std::is_same_v<T, sycl::half>;

// A stored fp16 value (sycl::half or c10::Half) in V: as stored, bit for bit, for a binary16 V; widened
// exactly for double and float; widened to float and rounded for bfloat16 (NaN becomes 0x7FC0).
template <typename V, typename H>
inline V half_in(H value) {
  static_assert(is_binary16<H>, "a stored fp16 value");
  if constexpr (std::is_same_v<V, H>) {
    return value;
  } else if constexpr (std::is_same_v<V, c10::Half>) {
    return c10::Half(value.bits(), c10::Half::from_bits());
  } else if constexpr (std::is_same_v<V, sycl::half>) {
    return sycl::half::from_bits(value.x);
  } else {
    return V(static_cast<float>(value));
  }
}

// code value × scale, formed in T: exact in double and float; for binary16 the scale and the product rounded
// to fp16; for bfloat16 the scale rounded to bfloat16 and the product formed in float and rounded to bfloat16.
// The code values of the formats that take it are exact in every T.
template <typename T>
inline T scaled_value(float code_value, float scale) {
  if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(code_value) * static_cast<double>(scale);
  } else if constexpr (std::is_same_v<T, float>) {
    return code_value * scale;
  } else if constexpr (is_binary16<T>) {
    return T(code_value) * T(scale);
  } else {
    static_assert(std::is_same_v<T, c10::BFloat16>, "a scaled value in double, float, binary16 or bfloat16");
    return c10::BFloat16(code_value * static_cast<float>(c10::BFloat16(scale)));
  }
}

// code value × d + m from stored fp16 fields d and m, formed in T: one rounding in double and float (the
// product is exact); for binary16 the product and then the sum rounded to fp16; for bfloat16 d and m rounded to
// bfloat16 first, the product and then the sum formed in float and each rounded to bfloat16.
template <typename T, typename H>
inline T affine_value(float code_value, H d, H m) {
  if constexpr (std::is_same_v<T, double>) {
    return static_cast<double>(code_value) * static_cast<float>(d) + static_cast<float>(m);
  } else if constexpr (std::is_same_v<T, float>) {
    return code_value * static_cast<float>(d) + static_cast<float>(m);
  } else if constexpr (is_binary16<T>) {
    const T product = T(code_value) * half_in<T>(d);
    return product + half_in<T>(m);
  } else {
    static_assert(std::is_same_v<T, c10::BFloat16>, "an offset value in double, float, binary16 or bfloat16");
    const c10::BFloat16 product(code_value * static_cast<float>(half_in<c10::BFloat16>(d)));
    return c10::BFloat16(static_cast<float>(product) + static_cast<float>(half_in<c10::BFloat16>(m)));
  }
}

namespace row_kernels {

// The work-group forms hold W work-items' values of an arithmetic type A side by side (sycl::ext::host::lanes): double
// and float as themselves, sycl::half, c10::Half and c10::BFloat16 as floats that are their values, rounded
// after every operation as the type rounds (c10::Half makes a NaN 0x7E00 with its sign, c10::BFloat16 every
// NaN 0x7FC0).
template <typename A>
struct lane_representation {
  using type = sycl::ext::host::exact_representation<A>;
};
template <>
struct lane_representation<sycl::half> {
  using type = sycl::ext::host::binary16_representation<sycl::half>;
};
template <>
struct lane_representation<c10::Half> {
  using type = sycl::ext::host::binary16_representation<c10::Half, sycl::ext::host::binary16_nan::signed_canonical>;
};
template <>
struct lane_representation<c10::BFloat16> {
  using type = sycl::ext::host::bfloat16_representation<c10::BFloat16, sycl::ext::host::bfloat16_nan::canonical>;
};

}  // namespace row_kernels

// W values of T held as T's lanes hold them (float lanes, double lanes for double), stored as T: as T's lane
// representation stores them, float values past the caches where STREAM (the writer fences its stores).
template <typename T, bool STREAM = false, class Held>
inline void store_lanes(const Held& values, T* out) {
  if constexpr (std::is_same_v<T, float> && STREAM) {
    sycl::ext::host::stream_vector(values, out);
  } else {
    row_kernels::lane_representation<T>::type::store(values, out);
  }
}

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
  if constexpr (is_binary16<T> && std::is_same_v<A, float>) {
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
