#pragma once

// Eight work-items' values of a kernel's arithmetic type side by side, for the work-group forms of the row
// kernels: element e of a lanes<A> is work-item e's value, and every operation is A's own operation on each
// element (one rounding to A per operation, in the order the work-item's code gives), so a loop over the
// work-items of a group computes what the work-items would, eight at a time.
//
// The arithmetic types are double (held as doubles), float, sycl::half and c10::BFloat16 (held as floats
// that are exact values of the type: a sum or product is formed in float and rounded as the type rounds).

#include <c10/util/BFloat16.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace lanes {

constexpr int width = 8;

typedef float f32x8 __attribute__((vector_size(32)));
typedef double f64x8 __attribute__((vector_size(64)));
typedef int32_t i32x8 __attribute__((vector_size(32)));
typedef uint32_t u32x8 __attribute__((vector_size(32)));
typedef uint64_t u64x8 __attribute__((vector_size(64)));

// How A's values are held and rounded: `held` is the element type of the vector, `round` rounds the
// exact-in-float result of an operation to A, `load` and `store` move eight A values.
template <typename A>
struct representation;

// double and float are held as themselves.
template <typename T, typename V>
struct own_representation {
  using held = T;
  using vector = V;
  static vector round(vector v) { return v; }
  static vector load(const T* p) {
    vector v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(vector v, T* p) { std::memcpy(p, &v, sizeof v); }
  static T element(T value) { return value; }
  static T value(T element) { return element; }
};

template <>
struct representation<double> : own_representation<double, f64x8> {};
template <>
struct representation<float> : own_representation<float, f32x8> {};

template <>
struct representation<sycl::half> {
  using held = float;
  using vector = f32x8;
  static vector round(vector v) {
#if defined(__F16C__)
    return (vector)_mm256_cvtph_ps(_mm256_cvtps_ph((__m256)v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
    for (int e = 0; e < width; ++e) v[e] = float(sycl::half(v[e]));
    return v;
#endif
  }
  static vector load(const sycl::half* p) {
    vector v;
    sycl::detail::widen_halves(p, reinterpret_cast<float*>(&v), width);
    return v;
  }
  static void store(vector v, sycl::half* p) {
    sycl::detail::narrow_to_halves(reinterpret_cast<const float*>(&v), p, width);
  }
  static float element(sycl::half value) { return float(value); }
  static sycl::half value(float element) { return sycl::half(element); }
};

// c10::BFloat16 rounds to nearest even and makes every NaN 0x7FC0.
template <>
struct representation<c10::BFloat16> {
  using held = float;
  using vector = f32x8;
  static vector round(vector v) {
    const u32x8 bits = (u32x8)v;
    const u32x8 rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
    return (vector)(v != v ? u32x8{} + 0x7FC00000u : rounded);
  }
  static vector load(const c10::BFloat16* p) {
    uint16_t raw[width];
    std::memcpy(raw, p, sizeof raw);
    u32x8 bits;
    for (int e = 0; e < width; ++e) bits[e] = uint32_t(raw[e]) << 16;
    return (vector)bits;
  }
  static void store(vector v, c10::BFloat16* p) {
    const u32x8 bits = (u32x8)v >> 16;
    uint16_t raw[width];
    for (int e = 0; e < width; ++e) raw[e] = static_cast<uint16_t>(bits[e]);
    std::memcpy(p, raw, sizeof raw);
  }
  static float element(c10::BFloat16 value) { return float(value); }
  static c10::BFloat16 value(float element) { return c10::BFloat16(element); }
};

template <typename A>
struct lanes {
  using rep = representation<A>;
  using held = typename rep::held;
  using vector = typename rep::vector;

  vector v;

  static lanes splat(A value) { return {vector{} + rep::element(value)}; }
  static lanes zero() { return {vector{}}; }
  // Eight consecutive values of A, and the eight held values at p (exact values of A).
  static lanes load(const A* p) { return {rep::load(p)}; }
  static lanes load_held(const held* p) {
    vector v;
    std::memcpy(&v, p, sizeof v);
    return {v};
  }
  // Small integers, exact in every A.
  static lanes of_integers(i32x8 values) { return {__builtin_convertvector(values, vector)}; }
  // Floats rounded to A, each as A(float) rounds it.
  static lanes of_floats(f32x8 values) {
    if constexpr (std::is_same_v<held, double>) {
      return {__builtin_convertvector(values, vector)};
    } else {
      return {rep::round(values)};
    }
  }

  void store(A* p) const { rep::store(v, p); }
  A get(int e) const { return rep::value(v[e]); }
  void set(int e, A value) { v[e] = rep::element(value); }

  friend lanes operator+(lanes a, lanes b) { return {rep::round(a.v + b.v)}; }
  friend lanes operator*(lanes a, lanes b) { return {rep::round(a.v * b.v)}; }
};

// `taken` where the work-item's mask element is set, `kept` elsewhere.
template <typename A>
inline lanes<A> select(i32x8 mask, lanes<A> taken, lanes<A> kept) {
  using vector = typename lanes<A>::vector;
  if constexpr (sizeof(typename lanes<A>::held) == 8) {
    typedef int64_t i64x8 __attribute__((vector_size(64)));
    return {(vector)(__builtin_convertvector(mask, i64x8) != 0 ? (i64x8)taken.v : (i64x8)kept.v)};
  } else {
    return {(vector)(mask != 0 ? (i32x8)taken.v : (i32x8)kept.v)};
  }
}

// The float values of eight binary16 bit patterns (in the low 16 bits of each element).
inline f32x8 floats_of_half_bits(i32x8 bits) {
  typedef uint16_t u16x8 __attribute__((vector_size(16)));
  const u16x8 narrow = __builtin_convertvector(bits & 0xFFFF, u16x8);
#if defined(__F16C__)
  return (f32x8)_mm256_cvtph_ps((__m128i)narrow);
#else
  f32x8 values;
  for (int e = 0; e < width; ++e) values[e] = float(sycl::half::from_bits(narrow[e]));
  return values;
#endif
}

// table[index] for eight indices from 0 to 15.
inline f32x8 lookup16(const float table[16], i32x8 index) {
  f32x8 low, high;
  std::memcpy(&low, table, sizeof low);
  std::memcpy(&high, table + width, sizeof high);
  return __builtin_shuffle(low, high, index);
}

// The bytes of eight 64-bit words (64 bytes from `address` on): element e of (*this)[t] is byte t (0 to 7)
// of word e, from 0 to 255.
class word_bytes {
 public:
  explicit word_bytes(const uint8_t* address) : word_bytes(load_words(address)) {}
  explicit word_bytes(u64x8 words)
      : halves_{__builtin_convertvector(words, i32x8), __builtin_convertvector(words >> 32, i32x8)} {}
  i32x8 operator[](int t) const { return (halves_[t / 4] >> (8 * (t % 4))) & 0xFF; }

 private:
  static u64x8 load_words(const uint8_t* address) {
    u64x8 words;
    std::memcpy(&words, address, sizeof words);
    return words;
  }
  i32x8 halves_[2];
};

// Work-item indices first, first + 1, ... first + 7.
inline i32x8 indices_from(int first) { return i32x8{0, 1, 2, 3, 4, 5, 6, 7} + first; }

}  // namespace lanes
