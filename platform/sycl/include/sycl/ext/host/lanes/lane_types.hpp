// The lane types of work-group forms: lanes<Representation, W>, the values of W work-items side by side, each
// operation the value type's own on every lane (one rounding to the type per operation, in the order the
// work-item's code gives); the representations that say how a type's values are held and rounded; pairs of
// lanes for widths beyond the registers; and the choice of lanes by a comparison.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include <sycl/ext/host/lanes/conversions.hpp>
#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/rounding.hpp>
#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// ---- representations
//
// How the values of an arithmetic type are held in lanes: `value_type`, the `held` lane type (float or
// double), round(v) (the exact result of an operation, formed in the held type, rounded to the value
// type), held_of and value_of (one value), and load and store (W consecutive values).

// double and float: held as themselves.
template <class T>
struct exact_representation {
  using value_type = T;
  using held = T;
  template <class V>
  static V round(const V& v) {
    return v;
  }
  static held held_of(T value) { return value; }
  static T value_of(held element) { return element; }
  template <int W>
  static vector_of<held, W> load(const T* in) {
    return load_vector<held, W>(in);
  }
  template <class V>
  static void store(const V& v, T* out) {
    store_vector(v, out);
  }
};

// What rounding to binary16 makes of a NaN: the NaN made quiet, its sign and the top of its payload kept (the
// conversion instruction's rule), or the quiet NaN 0x7E00 with the NaN's sign.
enum class binary16_nan { quiet, signed_canonical };

// A binary16 type (two bytes, constructible from float and convertible to it): held as floats that are
// its values, each operation formed in float and rounded to binary16 once, a NaN as Nan says.
template <class Half, binary16_nan Nan = binary16_nan::quiet>
struct binary16_representation {
  static_assert(sizeof(Half) == 2, "a binary16 value has two bytes");
  using value_type = Half;
  using held = float;
  template <class V>
  static V round(const V& v) {
    if constexpr (Nan == binary16_nan::quiet) {
      return round_to_half(v);
    } else {
      using Bits = vector_of<uint32_t, lane_count_v<V>>;
      const Bits bits = (Bits)v;
      return v != v ? (V)((bits & 0x80000000u) | 0x7FC00000u) : round_to_half(v);
    }
  }
  // The sum a + b and product a · b, rounded; where both are NaN, a's, as a scalar operation keeps it.
  template <class V>
  static V sum(const V& a, const V& b) {
    return round(first_nan_sum(a, b));
  }
  template <class V>
  static V product(const V& a, const V& b) {
    return round(first_nan_product(a, b));
  }
  static held held_of(Half value) { return static_cast<float>(value); }
  static Half value_of(held element) { return Half(element); }
  template <int W>
  static vector_of<held, W> load(const Half* in) {
    return load_halves<W>(in);
  }
  template <class V>
  static void store(const V& v, Half* out) {
    store_halves(v, out);
  }
};

// A bfloat16 type (two bytes, the top half of a float, constructible from float and convertible to it):
// held as floats that are its values, each operation formed in float and rounded as Nan says.
template <class Bfloat16, bfloat16_nan Nan>
struct bfloat16_representation {
  static_assert(sizeof(Bfloat16) == 2, "a bfloat16 value has two bytes");
  using value_type = Bfloat16;
  using held = float;
  template <class V>
  static V round(const V& v) {
    return round_to_bfloat16<Nan>(v);
  }
  static held held_of(Bfloat16 value) { return static_cast<float>(value); }
  static Bfloat16 value_of(held element) { return Bfloat16(element); }
  template <int W>
  static vector_of<held, W> load(const Bfloat16* in) {
    return floats_of_bfloat16_bits(load_vector<uint16_t, W>(in));
  }
  template <class V>
  static void store(const V& v, Bfloat16* out) {
    store_vector(bfloat16_bits_of(v), out);
  }
};

// ---- lanes

// Whether a representation forms sums and products of held values itself (Representation::sum(a, b),
// Representation::product(a, b)).
template <class Representation, class V, class = void>
struct has_sum : std::false_type {};
template <class Representation, class V>
struct has_sum<Representation, V, std::void_t<decltype(Representation::sum(std::declval<V>(), std::declval<V>()))>>
    : std::true_type {};
template <class Representation, class V, class = void>
struct has_product : std::false_type {};
template <class Representation, class V>
struct has_product<Representation, V,
                   std::void_t<decltype(Representation::product(std::declval<V>(), std::declval<V>()))>>
    : std::true_type {};

// W values of Representation's value type, one a work-item.
template <class Representation, int W = widest_float_lanes>
struct lanes {
  using representation = Representation;
  using value_type = typename Representation::value_type;
  using held = typename Representation::held;
  using vector = vector_of<held, W>;
  static constexpr int width = W;

  vector v;

  static lanes splat(value_type value) { return {vector{} + Representation::held_of(value)}; }
  // Every lane `value` as it stands, a negative zero included (splat's sum with zeros makes it +0).
  static lanes broadcast(value_type value) { return {Representation::held_of(value) - vector{}}; }
  static lanes zero() { return {vector{}}; }
  // W consecutive values, and W held values (exact values of the type).
  static lanes load(const value_type* in) { return {Representation::template load<W>(in)}; }
  static lanes load_held(const held* in) { return {load_vector<held, W>(in)}; }
  // Small integers, exact in every value type.
  template <class I>
  static lanes of_integers(const I& integers) {
    return {__builtin_convertvector(integers, vector)};
  }
  // Floats rounded to the value type, each as value_type(float) rounds it.
  static lanes of_floats(const vector_of<float, W>& values) {
    if constexpr (std::is_same_v<held, float>) {
      return {Representation::round(values)};
    } else {
      return {__builtin_convertvector(values, vector)};
    }
  }

  void store(value_type* out) const { Representation::store(v, out); }
  void store_held(held* out) const { store_vector(v, out); }
  // The held values written past the caches (stream_vector).
  void stream_held(held* out) const { stream_vector(v, out); }
  value_type get(int e) const { return Representation::value_of(v[e]); }
  void set(int e, value_type value) { v[e] = Representation::held_of(value); }

  friend lanes operator+(const lanes& a, const lanes& b) {
    if constexpr (has_sum<Representation, vector>::value) {
      return {Representation::sum(a.v, b.v)};
    } else {
      return {Representation::round(a.v + b.v)};
    }
  }
  friend lanes operator*(const lanes& a, const lanes& b) {
    if constexpr (has_product<Representation, vector>::value) {
      return {Representation::product(a.v, b.v)};
    } else {
      return {Representation::round(a.v * b.v)};
    }
  }
};

// ---- lanes wider than the registers

// W lanes (W even) held as two lanes of W/2, the low lanes first, every operation done on both: for widths
// beyond the CPU's registers, whose vectors GCC moves through memory piece by piece wherever one is copied or
// stored whole. register_lanes<Representation, W> is lanes of W where they fit the registers, else these.
template <class Representation, int W>
struct paired_lanes;
template <class Representation, int W>
using register_lanes =
    std::conditional_t<(sizeof(typename Representation::held) * W > sizeof(float) * widest_float_lanes && W % 2 == 0),
                       paired_lanes<Representation, W>, lanes<Representation, W>>;

template <class L>
inline constexpr bool is_paired_lanes_v = false;
template <class Representation, int W>
inline constexpr bool is_paired_lanes_v<paired_lanes<Representation, W>> = true;

template <class Representation, int W>
struct paired_lanes {
  using half = register_lanes<Representation, W / 2>;
  using representation = Representation;
  using value_type = typename Representation::value_type;
  using held = typename Representation::held;
  using vector = vector_of<held, W>;
  static constexpr int width = W;

  half low, high;

  paired_lanes() = default;
  paired_lanes(const half& low_lanes, const half& high_lanes) : low(low_lanes), high(high_lanes) {}
  // The lanes of a vector of held values, as lanes{v} takes them.
  paired_lanes(const vector& v) : low{half_of(v, 0)}, high{half_of(v, 1)} {}

  static paired_lanes splat(value_type value) { return {half::splat(value), half::splat(value)}; }
  static paired_lanes broadcast(value_type value) { return {half::broadcast(value), half::broadcast(value)}; }
  static paired_lanes zero() { return {half::zero(), half::zero()}; }
  static paired_lanes load(const value_type* in) { return {half::load(in), half::load(in + W / 2)}; }
  static paired_lanes load_held(const held* in) { return {half::load_held(in), half::load_held(in + W / 2)}; }
  template <class I>
  static paired_lanes of_integers(const I& integers) {
    return {half::of_integers(half_of(integers, 0)), half::of_integers(half_of(integers, 1))};
  }
  static paired_lanes of_floats(const vector_of<float, W>& values) {
    return {half::of_floats(half_of(values, 0)), half::of_floats(half_of(values, 1))};
  }

  void store(value_type* out) const {
    low.store(out);
    high.store(out + W / 2);
  }
  void store_held(held* out) const {
    low.store_held(out);
    high.store_held(out + W / 2);
  }
  // The held values written past the caches (stream_vector).
  void stream_held(held* out) const {
    low.stream_held(out);
    high.stream_held(out + W / 2);
  }
  value_type get(int e) const { return e < W / 2 ? low.get(e) : high.get(e - W / 2); }
  void set(int e, value_type value) { e < W / 2 ? low.set(e, value) : high.set(e - W / 2, value); }

  friend paired_lanes operator+(const paired_lanes& a, const paired_lanes& b) {
    return {a.low + b.low, a.high + b.high};
  }
  friend paired_lanes operator*(const paired_lanes& a, const paired_lanes& b) {
    return {a.low * b.low, a.high * b.high};
  }
};

// `taken` in the lanes whose mask lane is not zero, `kept` elsewhere.
template <class Representation, int W, class Mask>
inline lanes<Representation, W> select(const Mask& mask, const lanes<Representation, W>& taken,
                                       const lanes<Representation, W>& kept) {
  using held = typename lanes<Representation, W>::held;
  using Bits = vector_of<std::conditional_t<sizeof(held) == 8, int64_t, int32_t>, W>;
  const Bits wide_mask = __builtin_convertvector(mask, Bits);
  return {(typename lanes<Representation, W>::vector)(wide_mask != 0 ? (Bits)taken.v : (Bits)kept.v)};
}

}  // namespace sycl::ext::host
