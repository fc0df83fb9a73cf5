// Lanes for work-group forms: the values of W work-items side by side in vector registers, so that a
// loop over a work-group's work-items computes what they would, W at a time. Element e of a lanes<...>
// value is work-item e's value, and every operation is the value type's own operation on each
// element: one rounding to the type per operation, in the order the work-item's code gives.
//
// Also the one set of conversions that the host forms (and the explicit-SIMD vectors) use: binary16
// bit patterns to and from float registers, rounding of float registers to binary16 and bfloat16,
// integer lanes to float, and runs of binary16 values to and from floats. The conversions use the
// CPU's half-precision instructions where it has them (F16C, AVX-512; the 16-lane forms take an
// all-lanes mask, as the unmasked ones read an undefined register), else the portable roundings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <sycl/detail/narrow_float.hpp>

#if defined(__F16C__) || defined(__AVX512F__) || defined(__AVX2__) || defined(__BMI2__)
#include <immintrin.h>
#endif

#define SYCL_HOST_LANES_INLINE inline __attribute__((always_inline))

// Vectors wider than the CPU's registers pass between these inline functions as a few registers; the
// warning that such arguments would change a call's ABI does not concern them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sycl::ext::host {

// The lanes of the CPU's widest float register: the default width of lanes.
#if defined(__AVX512F__)
inline constexpr int widest_float_lanes = 16;
#elif defined(__AVX__)
inline constexpr int widest_float_lanes = 8;
#else
inline constexpr int widest_float_lanes = 4;
#endif

// W lanes of T in one GCC vector (W a power of two): lane-wise arithmetic, comparisons and shifts in
// one operation each, registers wider than the CPU's as a few of its registers.
template <class T, int W>
struct vector_type {
  typedef T type __attribute__((vector_size(sizeof(T) * W)));
};
template <class T, int W>
using vector_of = typename vector_type<T, W>::type;

// The lane count and lane type of a vector.
template <class V>
inline constexpr int lane_count_v = int(sizeof(V) / sizeof(std::declval<V>()[0]));
template <class V>
using lane_type_t = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<V>()[0])>>;

// W values at `in` (any alignment) as a vector, and a vector written to `out`.
template <class T, int W>
SYCL_HOST_LANES_INLINE vector_of<T, W> load_vector(const void* in) {
  vector_of<T, W> v;
  std::memcpy(&v, in, sizeof v);
  return v;
}
template <class V>
SYCL_HOST_LANES_INLINE void store_vector(const V& v, void* out) {
  std::memcpy(out, &v, sizeof v);
}

// A vector written to `out` past the caches where it fills aligned registers of 32 bytes or one of 16 (a
// non-temporal store: no read of the line first, and no line of the caches taken), else stored; the writer
// calls stream_fence() before what it wrote is read elsewhere.
template <class V>
SYCL_HOST_LANES_INLINE void stream_vector(const V& v, void* out) {
#if defined(__AVX__)
  if constexpr (sizeof(V) % 32 == 0) {
    if (reinterpret_cast<uintptr_t>(out) % 32 == 0) {
      for (size_t offset = 0; offset < sizeof(V); offset += 32) {
        __m256i piece;
        std::memcpy(&piece, reinterpret_cast<const char*>(&v) + offset, 32);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(static_cast<char*>(out) + offset), piece);
      }
      return;
    }
  } else if constexpr (sizeof(V) == 16) {
    if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
      _mm_stream_si128(static_cast<__m128i*>(out), (__m128i)v);
      return;
    }
  }
#endif
  store_vector(v, out);
}
SYCL_HOST_LANES_INLINE void stream_fence() {
#if defined(__AVX__)
  _mm_sfence();
#endif
}

// The first COUNT values at `in` (any alignment) in the first lanes of a vector of W, the other lanes 0, loaded
// as scalars into the register: a partial store into a vector followed by its whole load would wait for the
// store to leave the CPU's store buffer.
template <class T, int W, int COUNT>
SYCL_HOST_LANES_INLINE vector_of<T, W> load_first_lanes(const void* in) {
  constexpr int bytes = COUNT * int(sizeof(T));
  static_assert(COUNT >= 1 && COUNT <= W, "a count of lanes");
  if constexpr (COUNT == W) {
    return load_vector<T, W>(in);
  } else if constexpr (bytes % 8 == 0) {
    vector_of<uint64_t, W * sizeof(T) / 8> words{};
    for (int w = 0; w < bytes / 8; ++w) {
      uint64_t word;
      std::memcpy(&word, static_cast<const unsigned char*>(in) + 8 * w, 8);
      words[w] = word;
    }
    return (vector_of<T, W>)words;
  } else if constexpr (bytes == 4 && sizeof(T) * W % 4 == 0) {
    vector_of<uint32_t, W * sizeof(T) / 4> words{};
    uint32_t word;
    std::memcpy(&word, in, 4);
    words[0] = word;
    return (vector_of<T, W>)words;
  } else {
    vector_of<T, W> v{};
    for (int e = 0; e < COUNT; ++e) {
      T value;
      std::memcpy(&value, static_cast<const unsigned char*>(in) + e * sizeof(T), sizeof(T));
      v[e] = value;
    }
    return v;
  }
}

// The lanes of two vectors of W/2 lanes, a's first, joined in registers (two stores and a wide load of the
// join through memory would wait for the stores).
template <class V, size_t... E>
SYCL_HOST_LANES_INLINE auto concatenation(const V& a, const V& b, std::index_sequence<E...>) {
  return __builtin_shufflevector(a, b, E...);
}
template <class V>
SYCL_HOST_LANES_INLINE auto joined(const V& a, const V& b) {
  return concatenation(a, b, std::make_index_sequence<2 * lane_count_v<V>>());
}
// The first (part 0) or last (part 1) half of a vector's lanes.
template <class V>
SYCL_HOST_LANES_INLINE auto half_of(const V& v, int part) {
  vector_of<lane_type_t<V>, lane_count_v<V> / 2> half;
  std::memcpy(&half, reinterpret_cast<const unsigned char*>(&v) + part * sizeof half, sizeof half);
  return half;
}

// Whether any lane of a comparison's result (each lane 0 or all ones) is set: one test of the whole register
// where the CPU has it, so that a rare lane costs its caller a branch, not a scan of the lanes.
template <class Mask>
SYCL_HOST_LANES_INLINE bool any_lane(const Mask& mask) {
#if defined(__AVX512F__)
  if constexpr (sizeof(Mask) == 64) return _mm512_test_epi64_mask((__m512i)mask, (__m512i)mask) != 0;
#endif
#if defined(__AVX__)
  if constexpr (sizeof(Mask) == 32) return !_mm256_testz_si256((__m256i)mask, (__m256i)mask);
#endif
  if constexpr (sizeof(Mask) > 32 && lane_count_v<Mask> % 2 == 0) {
    return any_lane(half_of(mask, 0)) || any_lane(half_of(mask, 1));
  } else {
    lane_type_t<Mask> any = 0;
    for (int e = 0; e < lane_count_v<Mask>; ++e) any |= mask[e];
    return any != 0;
  }
}

// f(e) for each lane e set in a comparison's result, after one whole-register test: for lanes that need a
// rare value formed again one by one.
template <class Mask, class F>
SYCL_HOST_LANES_INLINE void for_each_set_lane(const Mask& mask, F&& f) {
  if (!any_lane(mask)) return;
  for (int e = 0; e < lane_count_v<Mask>; ++e) {
    if (mask[e]) f(e);
  }
}

// Work-item indices first, first + 1, ..., first + W - 1.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> lane_indices(int32_t first) {
  vector_of<int32_t, W> indices;
  for (int e = 0; e < W; ++e) indices[e] = e;
  return indices + first;
}

// ---- lanes chosen by the bits of a word
//
// Bit e of a word stands for lane e, as the CPU's mask registers (AVX-512) hold a choice of lanes; where the CPU
// has none, the bits become lanes of all ones or zeros, as comparisons give them.

// Lane e all ones where bit e of `bits` is set, else 0 (32-bit lanes, at most 32 of them).
template <class I>
SYCL_HOST_LANES_INLINE I lanes_of_bits(uint32_t bits) {
  static_assert(sizeof(lane_type_t<I>) == 4 && lane_count_v<I> <= 32, "at most 32 lanes of 32 bits");
  using Unsigned = vector_of<uint32_t, lane_count_v<I>>;
  const Unsigned lane_bits = (Unsigned{} + bits) >> (Unsigned)lane_indices<lane_count_v<I>>(0);
  return (I)(Unsigned{} - (lane_bits & 1u));
}

// Whether or_where of I is one instruction of the CPU (an OR under a mask register).
template <class I>
inline constexpr bool one_instruction_or_where =
#if defined(__AVX512F__)
    sizeof(I) == 64 ||
#endif
#if defined(__AVX512VL__)
    sizeof(I) == 32 || sizeof(I) == 16 ||
#endif
    false;

// Lane e of `lanes` ORed with `value` where bit e of `bits` is set, as it is elsewhere (32-bit integer lanes).
template <class I>
SYCL_HOST_LANES_INLINE I or_where(uint32_t bits, const I& lanes, lane_type_t<I> value) {
  static_assert(sizeof(lane_type_t<I>) == 4, "32-bit lanes");
#if defined(__AVX512F__)
  if constexpr (sizeof(I) == 64) {
    const __m512i v = (__m512i)lanes;
    return (I)_mm512_mask_or_epi32(v, static_cast<__mmask16>(bits), v, _mm512_set1_epi32(static_cast<int>(value)));
  }
#endif
#if defined(__AVX512VL__)
  if constexpr (sizeof(I) == 32) {
    const __m256i v = (__m256i)lanes;
    return (I)_mm256_mask_or_epi32(v, static_cast<__mmask8>(bits), v, _mm256_set1_epi32(static_cast<int>(value)));
  }
  if constexpr (sizeof(I) == 16) {
    const __m128i v = (__m128i)lanes;
    return (I)_mm_mask_or_epi32(v, static_cast<__mmask8>(bits), v, _mm_set1_epi32(static_cast<int>(value)));
  }
#endif
  return lanes | (lanes_of_bits<I>(bits) & value);
}

// ---- bits deposited

// The low bits of `value`, lowest first, at the places of the bits set in `mask`, every other bit 0: one
// instruction where the CPU has it (BMI2), else a step for each bit of the mask.
SYCL_HOST_LANES_INLINE uint64_t deposit_bits(uint64_t value, uint64_t mask) {
#if defined(__BMI2__)
  return _pdep_u64(value, mask);
#else
  uint64_t deposited = 0;
  for (uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (value & bit) deposited |= mask & (~mask + 1);
  }
  return deposited;
#endif
}

// Bit e of `bits` (e from 0 to 7) as bit BIT of byte e of a word, every other bit 0: the deposit where the CPU
// has it, else the eight bits copied to every byte by one multiply, byte e keeping its bit e, which adding 0x7F
// carries into bit 7.
template <int BIT>
SYCL_HOST_LANES_INLINE uint64_t bits_to_bytes(unsigned bits) {
  static_assert(BIT >= 0 && BIT < 8, "a bit of a byte");
#if defined(__BMI2__)
  return deposit_bits(bits, 0x0101010101010101ull << BIT);
#else
  const uint64_t kept = ((bits & 0xFFu) * 0x0101010101010101ull) & 0x8040201008040201ull;
  return ((kept + 0x7F7F7F7F7F7F7F7Full) & 0x8080808080808080ull) >> (7 - BIT);
#endif
}

// ---- conversions -------------------------------------------------------------------------------------

// Integer lanes as float lanes (exact for integers below 2^24 in magnitude).
template <class I>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<I>> floats_of(const I& integers) {
  return __builtin_convertvector(integers, vector_of<float, lane_count_v<I>>);
}

// Whether the CPU converts 16 lanes (AVX-512F) and 4 or 8 lanes (F16C) between binary16 and float in one
// instruction; the 16-lane forms take an all-lanes mask.
#if defined(__AVX512F__)
inline constexpr bool has_16_lane_conversions = true;
inline constexpr __mmask16 all_16_lanes = 0xFFFF;
#else
inline constexpr bool has_16_lane_conversions = false;
#endif
#if defined(__F16C__)
inline constexpr bool has_8_lane_conversions = true;
inline constexpr int nearest_even = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
#else
inline constexpr bool has_8_lane_conversions = false;
#endif

// The float values of binary16 bit patterns, one in the low 16 bits of each integer lane.
template <class Bits>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<Bits>> floats_of_half_bits(const Bits& bits) {
  constexpr int W = lane_count_v<Bits>;
  using Halves = vector_of<uint16_t, W>;
  Halves halves;
  if constexpr (std::is_same_v<lane_type_t<Bits>, uint16_t>) {
    halves = bits;
  } else {
    halves = __builtin_convertvector(bits, Halves);  // the low 16 bits of each lane
  }
  using Floats = vector_of<float, W>;
  if constexpr (W == 16 && has_16_lane_conversions) {
#if defined(__AVX512F__)
    return (Floats)_mm512_maskz_cvtph_ps(all_16_lanes, (__m256i)halves);
#endif
  } else if constexpr (W == 8 && has_8_lane_conversions) {
#if defined(__F16C__)
    return (Floats)_mm256_cvtph_ps((__m128i)halves);
#endif
  } else if constexpr (W == 4 && has_8_lane_conversions) {
#if defined(__F16C__)
    __m128i low = _mm_setzero_si128();
    std::memcpy(&low, &halves, sizeof halves);
    return (Floats)_mm_cvtph_ps(low);
#endif
  } else if constexpr (W > 8 && has_8_lane_conversions) {
    return joined(floats_of_half_bits(half_of(halves, 0)), floats_of_half_bits(half_of(halves, 1)));
  } else {
    Floats values;
    for (int e = 0; e < W; ++e) values[e] = ::sycl::detail::float_from_half_bits(halves[e]);
    return values;
  }
}

// Float lanes rounded to binary16 (nearest even, NaNs kept quiet), as bit patterns.
template <class Floats>
SYCL_HOST_LANES_INLINE vector_of<uint16_t, lane_count_v<Floats>> half_bits_of_floats(const Floats& values) {
  constexpr int W = lane_count_v<Floats>;
  using Halves = vector_of<uint16_t, W>;
  if constexpr (W == 16 && has_16_lane_conversions) {
#if defined(__AVX512F__)
    return (Halves)_mm512_maskz_cvtps_ph(all_16_lanes, (__m512)values, nearest_even);
#endif
  } else if constexpr (W == 8 && has_8_lane_conversions) {
#if defined(__F16C__)
    return (Halves)_mm256_cvtps_ph((__m256)values, nearest_even);
#endif
  } else if constexpr (W == 4 && has_8_lane_conversions) {
#if defined(__F16C__)
    const __m128i narrowed = _mm_cvtps_ph((__m128)values, nearest_even);
    Halves halves;
    std::memcpy(&halves, &narrowed, sizeof halves);
    return halves;
#endif
  } else if constexpr (W > 8 && has_8_lane_conversions) {
    return joined(half_bits_of_floats(half_of(values, 0)), half_bits_of_floats(half_of(values, 1)));
  } else {
    Halves halves;
    for (int e = 0; e < W; ++e) halves[e] = ::sycl::detail::half_bits_from_float(values[e]);
    return halves;
  }
}

// Float lanes rounded to binary16 values, held as floats.
template <class Floats>
SYCL_HOST_LANES_INLINE Floats round_to_half(const Floats& values) {
  return floats_of_half_bits(half_bits_of_floats(values));
}

// W binary16 values at `in` (any alignment) as floats, and float lanes written as binary16 values.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> load_halves(const void* in) {
  return floats_of_half_bits(load_vector<uint16_t, W>(in));
}
template <class Floats>
SYCL_HOST_LANES_INLINE void store_halves(const Floats& values, void* out) {
  store_vector(half_bits_of_floats(values), out);
}

// What rounding to bfloat16 makes of a NaN: the NaN made quiet, its sign and the top of its payload
// kept, or every NaN the positive quiet NaN 0x7FC0.
enum class bfloat16_nan { quiet, canonical };

// Float lanes rounded to bfloat16 (nearest even), held as floats (the low 16 bits zero).
template <bfloat16_nan Nan, class Floats>
SYCL_HOST_LANES_INLINE Floats round_to_bfloat16(const Floats& values) {
  using Bits = vector_of<uint32_t, lane_count_v<Floats>>;
  const Bits bits = (Bits)values;
  const Bits rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u;
  Bits nan;
  if constexpr (Nan == bfloat16_nan::quiet) {
    nan = (bits & 0xFFFF0000u) | 0x00400000u;
  } else {
    nan = Bits{} + 0x7FC00000u;
  }
  // A NaN is the lane unequal to itself: one float comparison, where the unsigned comparison of the magnitude's
  // bits takes two instructions and a mask without AVX-512.
  return (Floats)(values != values ? nan : rounded);
}

// The float values of bfloat16 bit patterns (the low 16 bits of each integer lane), and the bit
// patterns of floats that are bfloat16 values.
template <class Bits>
SYCL_HOST_LANES_INLINE vector_of<float, lane_count_v<Bits>> floats_of_bfloat16_bits(const Bits& bits) {
  using Wide = vector_of<uint32_t, lane_count_v<Bits>>;
  return (vector_of<float, lane_count_v<Bits>>)((__builtin_convertvector(bits, Wide) & 0xFFFFu) << 16);
}
template <class Floats>
SYCL_HOST_LANES_INLINE vector_of<uint16_t, lane_count_v<Floats>> bfloat16_bits_of(const Floats& values) {
  using Bits = vector_of<uint32_t, lane_count_v<Floats>>;
  return __builtin_convertvector((Bits)values >> 16, vector_of<uint16_t, lane_count_v<Floats>>);
}

// Runs of `count` binary16 values at `in` (any alignment) widened to floats, and floats rounded to
// binary16 values at `out`: the widest registers first, then narrower ones, then value by value.
inline void widen_halves(const void* in, float* out, size_t count) noexcept {
  const auto* bytes = static_cast<const unsigned char*>(in);
  size_t i = 0;
  if constexpr (has_8_lane_conversions) {
    for (; i + widest_float_lanes <= count; i += widest_float_lanes) {
      store_vector(load_halves<widest_float_lanes>(bytes + 2 * i), out + i);
    }
    if constexpr (widest_float_lanes > 8) {
      for (; i + 8 <= count; i += 8) store_vector(load_halves<8>(bytes + 2 * i), out + i);
    }
  }
  // The rest value by value, stepping pointers (an index scaled by 2 makes GCC warn of an overflow it
  // cannot rule out).
  const unsigned char* half = bytes + 2 * i;
  for (float* value = out + i; value != out + count; ++value, half += 2) {
    uint16_t bits;
    std::memcpy(&bits, half, 2);
    *value = ::sycl::detail::float_from_half_bits(bits);
  }
}

inline void narrow_to_halves(const float* in, void* out, size_t count) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t i = 0;
  if constexpr (has_8_lane_conversions) {
    for (; i + widest_float_lanes <= count; i += widest_float_lanes) {
      store_halves(load_vector<float, widest_float_lanes>(in + i), bytes + 2 * i);
    }
    if constexpr (widest_float_lanes > 8) {
      for (; i + 8 <= count; i += 8) store_halves(load_vector<float, 8>(in + i), bytes + 2 * i);
    }
  }
  unsigned char* half = bytes + 2 * i;
  for (const float* value = in + i; value != in + count; ++value, half += 2) {
    const uint16_t bits = ::sycl::detail::half_bits_from_float(*value);
    std::memcpy(half, &bits, 2);
  }
}

// ---- representations ---------------------------------------------------------------------------------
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

// a + b and a · b of float lanes with a as the instruction's first operand, so that where both are NaN the
// result is a's NaN (made quiet), as this CPU's operations keep it; the compiler may order the operands of a
// vector addition or product either way.
#if defined(__AVX512F__)
inline constexpr int widest_register_bytes = 64;
#else
inline constexpr int widest_register_bytes = 32;
#endif
template <class V>
inline constexpr bool in_one_register = sizeof(V) == 16 || sizeof(V) == 32 || sizeof(V) == widest_register_bytes;

template <class V>
SYCL_HOST_LANES_INLINE V first_nan_sum(const V& a, const V& b) {
  static_assert(std::is_same_v<lane_type_t<V>, float>, "float lanes");
#if defined(__AVX__)
  if constexpr (in_one_register<V>) {
    V sum;
    asm("vaddps %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
    return sum;
  }
#endif
  return (a != a) & (b != b) ? a : a + b;
}
template <class V>
SYCL_HOST_LANES_INLINE V first_nan_product(const V& a, const V& b) {
  static_assert(std::is_same_v<lane_type_t<V>, float>, "float lanes");
#if defined(__AVX__)
  if constexpr (in_one_register<V>) {
    V product;
    asm("vmulps %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
    return product;
  }
#endif
  return (a != a) & (b != b) ? a : a * b;
}

// The same of two floats.
SYCL_HOST_LANES_INLINE float first_nan_sum(float a, float b) {
#if defined(__AVX__)
  float sum;
  asm("vaddss %2, %1, %0" : "=v"(sum) : "v"(a), "vm"(b));
  return sum;
#else
  asm("addss %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}
SYCL_HOST_LANES_INLINE float first_nan_product(float a, float b) {
#if defined(__AVX__)
  float product;
  asm("vmulss %2, %1, %0" : "=v"(product) : "v"(a), "vm"(b));
  return product;
#else
  asm("mulss %1, %0" : "+x"(a) : "xm"(b));
  return a;
#endif
}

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

// ---- lanes -------------------------------------------------------------------------------------------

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

// Each lane shifted left so that its bit `bit` is the sign bit (for blends, which read only that bit).
template <class I>
SYCL_HOST_LANES_INLINE I with_sign_bit_from(const I& lanes, int bit) {
  using Unsigned = vector_of<uint32_t, lane_count_v<I>>;
  return (I)((Unsigned)lanes << (31 - bit));
}

#if defined(__AVX2__)
// table[code] for 8 four-bit codes given twice: `low` with the code's low three bits as its own (the 8-lane
// lookup reads only those), `top` with its bit 3 as its sign bit (which the blend reads); the other bits of
// either any value. Two lookups and a blend, no mask.
SYCL_HOST_LANES_INLINE vector_of<float, 8> lookup16_by_split_code(const float (&table)[16],
                                                                  const vector_of<int32_t, 8>& low,
                                                                  const vector_of<int32_t, 8>& top) {
  const __m256 first = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), (__m256i)low);
  const __m256 second = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), (__m256i)low);
  return (vector_of<float, 8>)_mm256_blendv_ps(first, second, _mm256_castsi256_ps((__m256i)top));
}
#endif

// table[index] for W indices from 0 to 15.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup16(const float (&table)[16], const vector_of<int32_t, W>& index) {
#if defined(__AVX2__) && !defined(__AVX512VL__)
  if constexpr (W == 8) return lookup16_by_split_code(table, index, with_sign_bit_from(index, 3));
#endif
  if constexpr (W == 16) {
    return __builtin_shuffle(load_vector<float, 16>(table), index);
  } else if constexpr (W == 8) {
    return __builtin_shuffle(load_vector<float, 8>(table), load_vector<float, 8>(table + 8), index);
  } else {
    vector_of<float, W> values;
    for (int e = 0; e < W; ++e) values[e] = table[index[e]];
    return values;
  }
}

// W bytes at `in` (any alignment), signed (int8_t) or unsigned (uint8_t), widened to int32 lanes by the CPU's
// sign- or zero-extensions where it has them (the vector conversion would move them one at a time; the
// 16-lane forms take an all-lanes mask).
template <class Byte, int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> integers_of_bytes(const void* in) {
  static_assert(std::is_same_v<Byte, int8_t> || std::is_same_v<Byte, uint8_t>, "bytes");
  using Integers = vector_of<int32_t, W>;
  constexpr bool is_signed = std::is_same_v<Byte, int8_t>;
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    const __m128i bytes = _mm_loadu_si128(static_cast<const __m128i*>(in));
    return (Integers)(is_signed ? _mm512_maskz_cvtepi8_epi32(all_16_lanes, bytes)
                                : _mm512_maskz_cvtepu8_epi32(all_16_lanes, bytes));
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    const __m128i bytes = _mm_loadl_epi64(static_cast<const __m128i*>(in));
    return (Integers)(is_signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
  }
#endif
  if constexpr (W > widest_float_lanes && W % 2 == 0) {
    return joined(integers_of_bytes<Byte, W / 2>(in),
                  integers_of_bytes<Byte, W / 2>(static_cast<const unsigned char*>(in) + W / 2));
  } else {
    return __builtin_convertvector(load_vector<Byte, W>(in), Integers);
  }
}

#if defined(__SSE4_1__)
template <class Word, class Get, size_t... E>
SYCL_HOST_LANES_INLINE __m128i inserted_quarter(const Get& word, std::index_sequence<E...>) {
  __m128i words = _mm_setzero_si128();
  if constexpr (sizeof(Word) == 4) {
    ((words = _mm_insert_epi32(words, word(E), E)), ...);
  } else {
    ((words = _mm_insert_epi16(words, word(E), E)), ...);
  }
  return words;
}
#endif

// The 32-bit (Word int32_t) or 16-bit (uint16_t) words at address(e) (any alignment), each loaded alone and
// inserted into the register, a 128-bit quarter at a time: the compiler builds a vector of loaded words
// through memory, whose wide load then waits for the narrow stores.
template <class Word, int W, class Address>
SYCL_HOST_LANES_INLINE vector_of<Word, W> inserted_words(const Address& address) {
  static_assert(std::is_same_v<Word, int32_t> || std::is_same_v<Word, uint16_t>, "32- or 16-bit words");
  const auto word = [&](int e) {
    Word value;
    std::memcpy(&value, address(e), sizeof value);
    return value;
  };
#if defined(__SSE4_1__)
  constexpr int quarter = 16 / sizeof(Word);
  if constexpr (W == quarter) {
    return (vector_of<Word, W>)inserted_quarter<Word>(word, std::make_index_sequence<W>());
  } else if constexpr (W % (2 * quarter) == 0) {
    return joined(inserted_words<Word, W / 2>(address),
                  inserted_words<Word, W / 2>([&](int e) { return address(e + W / 2); }));
  }
#endif
  vector_of<Word, W> words;
  for (int e = 0; e < W; ++e) words[e] = word(e);
  return words;
}

// The 32-bit words at first + stride·e, as inserted_words loads them.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> strided_words(const void* first, size_t stride) {
  return inserted_words<int32_t, W>([&](int e) { return static_cast<const unsigned char*>(first) + e * stride; });
}

// The 32-bit words at base + byte_offsets[e] (any alignment, each word inside the caller's memory), as the
// CPU's gathers load them.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<int32_t, W> gather_words(const void* base, const vector_of<int32_t, W>& byte_offsets) {
  using Words = vector_of<int32_t, W>;
  // The masked forms, with every lane taken: the unmasked ones read an undefined register.
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    return (Words)_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), all_16_lanes, (__m512i)byte_offsets, base, 1);
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    return (Words)_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), static_cast<const int*>(base),
                                              (__m256i)byte_offsets, _mm256_set1_epi32(-1), 1);
  }
#endif
  Words words;
  for (int e = 0; e < W; ++e) std::memcpy(&words[e], static_cast<const unsigned char*>(base) + byte_offsets[e], 4);
  return words;
}

// Per 32-bit lane, the sum of the products of its four unsigned bytes in `small` (each below 128) with its four
// signed bytes in `codes`: exact, by the CPU's byte multiply-adds where it has them.
template <class I>
SYCL_HOST_LANES_INLINE I byte_dot_products(const I& small, const I& codes) {
  static_assert(std::is_same_v<lane_type_t<I>, int32_t>, "int32 lanes");
#if defined(__AVX512BW__)
  if constexpr (lane_count_v<I> == 16) {
    return (I)_mm512_madd_epi16(_mm512_maddubs_epi16((__m512i)small, (__m512i)codes), _mm512_set1_epi16(1));
  }
#endif
#if defined(__AVX2__)
  if constexpr (lane_count_v<I> == 8) {
    return (I)_mm256_madd_epi16(_mm256_maddubs_epi16((__m256i)small, (__m256i)codes), _mm256_set1_epi16(1));
  }
#endif
  I sum = small & 0;
  for (int b = 0; b < 4; ++b) sum = sum + ((small >> (8 * b)) & 0xFF) * ((codes << (24 - 8 * b)) >> 24);
  return sum;
}

// byte_dot_products(small & ~negative, codes) − byte_dot_products(small & negative, codes): per 32-bit lane the
// products of `small` with `codes`, those of the bytes where `negative` is 0xFF subtracted. Where the CPU has
// byte multiply-adds, each pair's sum less twice its negative part in int16 lanes, wrapping: the true pair
// result is at most 2·127·128 in magnitude, so it comes out exactly.
template <class I>
SYCL_HOST_LANES_INLINE I signed_byte_dot_products(const I& small, const I& negative, const I& codes) {
  static_assert(std::is_same_v<lane_type_t<I>, int32_t>, "int32 lanes");
#if defined(__AVX512BW__)
  if constexpr (lane_count_v<I> == 16) {
    const __m512i all = _mm512_maddubs_epi16((__m512i)small, (__m512i)codes);
    const __m512i part = _mm512_maddubs_epi16((__m512i)(small & negative), (__m512i)codes);
    return (I)_mm512_madd_epi16(_mm512_sub_epi16(_mm512_sub_epi16(all, part), part), _mm512_set1_epi16(1));
  }
#endif
#if defined(__AVX2__)
  if constexpr (lane_count_v<I> == 8) {
    const __m256i all = _mm256_maddubs_epi16((__m256i)small, (__m256i)codes);
    const __m256i part = _mm256_maddubs_epi16((__m256i)(small & negative), (__m256i)codes);
    return (I)_mm256_madd_epi16(_mm256_sub_epi16(_mm256_sub_epi16(all, part), part), _mm256_set1_epi16(1));
  }
#endif
  return byte_dot_products(small & ~negative, codes) - byte_dot_products(small & negative, codes);
}

// Whether lookup16_low_bits of W lanes is one instruction of the CPU (else two lookups and a blend, which
// cost more than a few integer operations where the values follow from the index).
template <int W>
inline constexpr bool one_instruction_lookup16 =
#if defined(__AVX512F__)
    W == 16 ||
#endif
#if defined(__AVX512VL__)
    W == 8 ||
#endif
    false;

// table[index mod 16] for W indices of any value: the low four bits of each index choose (no mask where the
// CPU's lookup reads only those bits, as its 16-lane and AVX-512 8-lane lookups do).
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup16_low_bits(const float (&table)[16],
                                                            const vector_of<int32_t, W>& index) {
#if defined(__AVX512F__)
  if constexpr (W == 16) {
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    return (vector_of<float, W>)_mm512_maskz_permutexvar_ps(all_16_lanes, (__m512i)index, _mm512_loadu_ps(table));
  }
#endif
#if defined(__AVX512VL__)
  if constexpr (W == 8) {
    return (vector_of<float, W>)_mm256_permutex2var_ps(_mm256_loadu_ps(table), (__m256i)index,
                                                       _mm256_loadu_ps(table + 8));
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) return lookup16_by_split_code(table, index, with_sign_bit_from(index, 3));
#endif
  return lookup16<W>(table, index & 15);
}

// table[index mod 8] for W indices of any value (the table's first eight entries are read): one lookup
// instruction where the CPU has one of eight or of sixteen float lanes.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<float, W> lookup8_low_bits(const float (&table)[16],
                                                           const vector_of<int32_t, W>& index) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    return (vector_of<float, W>)_mm256_permutevar8x32_ps(_mm256_loadu_ps(table), (__m256i)index);
  }
#endif
  if constexpr (one_instruction_lookup16<W>) {
    alignas(64) float doubled[16];
    for (int i = 0; i < 16; ++i) doubled[i] = table[i % 8];
    return lookup16_low_bits<W>(doubled, index);
  } else {
    return lookup16<W>(table, index & 7);
  }
}

// Asks for every cache line of the `bytes` bytes from `address` on (for reads ahead of a run of lanes, whose
// bytes may span several lines), into the cache level of LOCALITY (__builtin_prefetch's: 3 the first). A span of
// at most 128 bytes touches at most three lines, those of its first byte, of the byte 64 on (in a span longer
// than a line) and of its last byte: asked for with no loop, whose count would follow the span's place in its
// lines. Longer spans ask for each line from the first byte's on.
template <int LOCALITY = 3>
SYCL_HOST_LANES_INLINE void prefetch_lines(const void* address, size_t bytes) {
  const char* first = static_cast<const char*>(address);
  if (bytes == 0) return;
  if (bytes <= 128) {
    __builtin_prefetch(first, 0, LOCALITY);
    __builtin_prefetch(first + bytes - 1, 0, LOCALITY);
    if (bytes > 64) __builtin_prefetch(first + 64, 0, LOCALITY);
    return;
  }
  const uintptr_t first_line = reinterpret_cast<uintptr_t>(first) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(first) + bytes;
#pragma GCC unroll 4
  for (uintptr_t line = first_line; line < end; line += 64) {
    __builtin_prefetch(reinterpret_cast<const char*>(line), 0, LOCALITY);
  }
}

// ---- words turned over

// Eight rows of eight 4-byte words turned over in registers: rows[r] becomes word r of every row (lane c: row
// c's), by unpacking pairs of words, then pairs of pairs, then 128-bit halves.
template <class V>
SYCL_HOST_LANES_INLINE void transpose_8x8(V (&rows)[8]) {
  static_assert(sizeof(V) == 32 && sizeof(rows[0][0]) == 4, "vectors of eight 4-byte words");
  using index = vector_of<int32_t, 8>;
  const index low_words{0, 8, 1, 9, 4, 12, 5, 13}, high_words{2, 10, 3, 11, 6, 14, 7, 15};
  const index low_pairs{0, 1, 8, 9, 4, 5, 12, 13}, high_pairs{2, 3, 10, 11, 6, 7, 14, 15};
  const index low_halves{0, 1, 2, 3, 8, 9, 10, 11}, high_halves{4, 5, 6, 7, 12, 13, 14, 15};
  V t[8], u[8];
  for (int c = 0; c < 8; c += 2) {
    t[c] = __builtin_shuffle(rows[c], rows[c + 1], low_words);
    t[c + 1] = __builtin_shuffle(rows[c], rows[c + 1], high_words);
  }
  for (int c = 0; c < 8; c += 4) {
    u[c] = __builtin_shuffle(t[c], t[c + 2], low_pairs);           // words 0 and 4 of rows c .. c + 3
    u[c + 1] = __builtin_shuffle(t[c], t[c + 2], high_pairs);      // words 1 and 5
    u[c + 2] = __builtin_shuffle(t[c + 1], t[c + 3], low_pairs);   // words 2 and 6
    u[c + 3] = __builtin_shuffle(t[c + 1], t[c + 3], high_pairs);  // words 3 and 7
  }
  for (int r = 0; r < 4; ++r) {
    rows[r] = __builtin_shuffle(u[r], u[r + 4], low_halves);       // word r of all eight rows
    rows[r + 4] = __builtin_shuffle(u[r], u[r + 4], high_halves);  // word r + 4
  }
}

// ---- bytes turned over
//
// The bytes of W words side by side, turned so that runs of W bytes hold one byte of every word: byte b·W + e of
// a result is byte b of word e. Work-group forms whose work-items each read a word decode a byte of every
// work-item at once this way, in registers of bytes or of 16-bit halves of them.

// The bytes of W 32-bit words at `in` (any alignment) turned over: byte b·W + e is byte b (0 to 3) of word e.
template <int W>
SYCL_HOST_LANES_INLINE vector_of<uint8_t, 4 * W> transposed_word_bytes(const void* in) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // In each half (words 0-3 and 4-7) byte b of its four words as its 32-bit lane b, then the lanes in order.
    const __m256i words = _mm256_loadu_si256(static_cast<const __m256i*>(in));
    const __m256i by_byte = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6,
                                10, 14, 3, 7, 11, 15));
    return (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(by_byte, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  }
#endif
  const auto bytes = load_vector<uint8_t, 4 * W>(in);
  vector_of<uint8_t, 4 * W> index;
  for (int b = 0; b < 4; ++b) {
    for (int e = 0; e < W; ++e) index[b * W + e] = static_cast<uint8_t>(4 * e + b);
  }
  return __builtin_shuffle(bytes, index);
}

// The bytes of W 64-bit words at `in` (any alignment) turned over: byte b·W + e of turned[0] is byte b (0 to 3) of
// word e, of turned[1] byte b + 4.
template <int W>
SYCL_HOST_LANES_INLINE void transposed_double_word_bytes(const void* in, vector_of<uint8_t, 4 * W> (&turned)[2]) {
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // In each half of a register (two words) byte b of both as its 16-bit lane b; the halves of words 0-1 and
    // 4-5, and of 2-3 and 6-7, side by side; their 16-bit lanes interleaved (bytes 0-3 of words 0-3 and 4-7 as
    // 32-bit lanes, and bytes 4-7), then the 32-bit lanes in order.
    const __m256i pair_index = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2,
                                                10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(static_cast<const __m256i*>(in)), pair_index);
    const __m256i second =
        _mm256_shuffle_epi8(_mm256_loadu_si256(static_cast<const __m256i*>(in) + 1), pair_index);
    const __m256i even = _mm256_permute2x128_si256(first, second, 0x20);
    const __m256i odd = _mm256_permute2x128_si256(first, second, 0x31);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    turned[0] = (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(_mm256_unpacklo_epi16(even, odd), order);
    turned[1] = (vector_of<uint8_t, 32>)_mm256_permutevar8x32_epi32(_mm256_unpackhi_epi16(even, odd), order);
    return;
  }
#endif
  const auto first = load_vector<uint8_t, 4 * W>(in);
  const auto second = load_vector<uint8_t, 4 * W>(static_cast<const unsigned char*>(in) + 4 * W);
  for (int half = 0; half < 2; ++half) {
    vector_of<uint8_t, 4 * W> index;
    for (int b = 0; b < 4; ++b) {
      for (int e = 0; e < W; ++e) index[b * W + e] = static_cast<uint8_t>(8 * e + 4 * half + b);
    }
    turned[half] = __builtin_shuffle(first, second, index);
  }
}

// Byte b of the 64-bit words at words[0] to words[7] (any alignment) turned over: bytes[b / 2] holds byte b of
// the eight words in its bytes 8·(b mod 2) to 8·(b mod 2) + 7 (word e in byte 8·(b mod 2) + e). In-lane
// interleaves only: where the CPU rounds to binary16 with the same units as it permutes across lanes, those
// would take turns with the roundings.
SYCL_HOST_LANES_INLINE void word_byte_columns(const uint8_t* const (&words)[8], vector_of<uint8_t, 16> (&bytes)[4]) {
#if defined(__AVX2__)
  __m128i word[8];
  for (int e = 0; e < 8; ++e) word[e] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(words[e]));
  // Pairs of words byte by byte, then fours of them 16 bits at a time, then the eights 32 bits at a time.
  const __m128i pair01 = _mm_unpacklo_epi8(word[0], word[1]), pair23 = _mm_unpacklo_epi8(word[2], word[3]);
  const __m128i pair45 = _mm_unpacklo_epi8(word[4], word[5]), pair67 = _mm_unpacklo_epi8(word[6], word[7]);
  const __m128i low0123 = _mm_unpacklo_epi16(pair01, pair23), high0123 = _mm_unpackhi_epi16(pair01, pair23);
  const __m128i low4567 = _mm_unpacklo_epi16(pair45, pair67), high4567 = _mm_unpackhi_epi16(pair45, pair67);
  bytes[0] = (vector_of<uint8_t, 16>)_mm_unpacklo_epi32(low0123, low4567);
  bytes[1] = (vector_of<uint8_t, 16>)_mm_unpackhi_epi32(low0123, low4567);
  bytes[2] = (vector_of<uint8_t, 16>)_mm_unpacklo_epi32(high0123, high4567);
  bytes[3] = (vector_of<uint8_t, 16>)_mm_unpackhi_epi32(high0123, high4567);
#else
  for (int b = 0; b < 8; ++b) {
    for (int e = 0; e < 8; ++e) bytes[b / 2][8 * (b % 2) + e] = words[e][b];
  }
#endif
}

// Sixteen binary16 patterns as two byte planes, the low bytes (planes[0] to planes[15]) then the high ones; and
// the floats of the entries that the low four bits of bytes 8·half to 8·half + 7 of `index` choose (lane e:
// byte 8·half + e's), one byte lookup a plane.
SYCL_HOST_LANES_INLINE void half_pattern_planes(const vector_of<uint16_t, 16>& patterns, uint8_t (&planes)[32]) {
  using bytes = vector_of<uint8_t, 32>;
  const bytes split = __builtin_shufflevector((bytes)patterns, (bytes)patterns, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20,
                                              22, 24, 26, 28, 30, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                              29, 31);
  std::memcpy(planes, &split, sizeof planes);
}
SYCL_HOST_LANES_INLINE vector_of<float, 8> looked_up_half_patterns(const uint8_t (&planes)[32],
                                                                   const vector_of<uint8_t, 16>& index, int half) {
#if defined(__AVX2__)
  const __m128i entries = (__m128i)(index & 15);
  const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes)), entries);
  const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(planes + 16)), entries);
  const __m128i patterns = half == 0 ? _mm_unpacklo_epi8(low, high) : _mm_unpackhi_epi8(low, high);
  return floats_of_half_bits((vector_of<uint16_t, 8>)patterns);
#else
  vector_of<uint16_t, 8> patterns;
  for (int e = 0; e < 8; ++e) {
    const int entry = index[8 * half + e] & 15;
    patterns[e] = static_cast<uint16_t>(planes[entry] | (planes[16 + entry] << 8));
  }
  return floats_of_half_bits(patterns);
#endif
}

// table[index] for each byte of `index` (each from 0 to 15), by the CPU's byte lookups where it has them.
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes lookup16_bytes(const uint8_t (&table)[16], const Bytes& index) {
#if defined(__AVX512BW__)
  if constexpr (sizeof(Bytes) == 64) {
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    const __m512i entries =
        _mm512_maskz_broadcast_i32x4(all_16_lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return (Bytes)_mm512_shuffle_epi8(entries, (__m512i)index);
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Bytes) == 32) {
    const __m256i entries = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
    return (Bytes)_mm256_shuffle_epi8(entries, (__m256i)index);
  }
#endif
  Bytes looked_up;
  for (int i = 0; i < lane_count_v<Bytes>; ++i) looked_up[i] = table[index[i] & 15];
  return looked_up;
}

// The byte shuffle's selection of byte B of every 32-bit lane (0x80: a zero).
template <int B>
struct word_byte_selection {
  alignas(64) uint8_t bytes[64];
  constexpr word_byte_selection() : bytes{} {
    for (int p = 0; p < 64; ++p) bytes[p] = p % 4 == 0 ? static_cast<uint8_t>(p % 16 + B) : 0x80;
  }
};
template <int B>
inline constexpr word_byte_selection<B> word_byte_selected{};

// Byte B (0 to 3) of each 32-bit lane, zero-extended, in one operation: the lowest by a mask and the highest by
// a shift (which more of the CPU's units run than its byte shuffles), the middle two by a byte shuffle where
// the CPU has them (a shift and a mask otherwise; the generic two-operand shuffle with zeros leaves GCC an OR
// with a zero register).
template <int B, class Words>
SYCL_HOST_LANES_INLINE Words word_byte(const Words& words) {
  static_assert(sizeof(lane_type_t<Words>) == 4 && B >= 0 && B < 4, "bytes of 32-bit lanes");
  using unsigned_words = vector_of<uint32_t, lane_count_v<Words>>;
  if constexpr (B == 0) return (Words)((unsigned_words)words & 0xFFu);
  if constexpr (B == 3) return (Words)((unsigned_words)words >> 24);
#if defined(__AVX512BW__)
  if constexpr (sizeof(Words) == 64) {
    return (Words)_mm512_shuffle_epi8((__m512i)words, _mm512_load_si512(word_byte_selected<B>.bytes));
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Words) == 32) {
    return (Words)_mm256_shuffle_epi8((__m256i)words,
                                      _mm256_load_si256(reinterpret_cast<const __m256i*>(word_byte_selected<B>.bytes)));
  }
#endif
  return (Words)(((unsigned_words)words >> (8 * B)) & 0xFFu);
}

// Each unsigned byte less `amount`, 0 where that would be negative: one instruction where the CPU has it.
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes saturating_difference_bytes(const Bytes& bytes, uint8_t amount) {
  static_assert(std::is_same_v<lane_type_t<Bytes>, uint8_t>, "unsigned bytes");
#if defined(__AVX512BW__)
  if constexpr (sizeof(Bytes) == 64) {
    return (Bytes)_mm512_subs_epu8((__m512i)bytes, _mm512_set1_epi8(static_cast<char>(amount)));
  }
#endif
#if defined(__AVX2__)
  if constexpr (sizeof(Bytes) == 32) {
    return (Bytes)_mm256_subs_epu8((__m256i)bytes, _mm256_set1_epi8(static_cast<char>(amount)));
  }
#endif
  return bytes > amount ? bytes - amount : Bytes{};
}

// Whether lookup128_bytes of Bytes is one instruction of the CPU (a lookup in two registers of 64 bytes).
template <class Bytes>
inline constexpr bool one_instruction_lookup128_bytes =
#if defined(__AVX512VBMI__)
    sizeof(Bytes) == 64 ||
#endif
    false;

// table[index mod 128] for each byte of `index` (bit 7 of each index ignored).
template <class Bytes>
SYCL_HOST_LANES_INLINE Bytes lookup128_bytes(const uint8_t (&table)[128], const Bytes& index) {
#if defined(__AVX512VBMI__)
  if constexpr (sizeof(Bytes) == 64) {
    const __m512i first = _mm512_loadu_si512(table), second = _mm512_loadu_si512(table + 64);
    // The masked form with every lane set: the unmasked one makes GCC warn of an uninitialised temporary.
    return (Bytes)_mm512_maskz_permutex2var_epi8(~__mmask64{0}, first, (__m512i)index, second);
  }
#endif
  Bytes looked_up;
  for (int i = 0; i < lane_count_v<Bytes>; ++i) looked_up[i] = table[index[i] & 127];
  return looked_up;
}

// Binary16 bit patterns of bytes turned over (byte b·W + e): halves[b] lane e is high[b·W + e] << 8 | low[b·W + e],
// for b = 0 to 3 -- one interleave of two registers of bytes where the CPU has it.
template <int W>
SYCL_HOST_LANES_INLINE void half_bits_of_bytes(const vector_of<uint8_t, 4 * W>& high,
                                               const vector_of<uint8_t, 4 * W>& low,
                                               vector_of<uint16_t, W> (&halves)[4]) {
#if defined(__AVX512BW__)
  if constexpr (W == 16) {
    // Each 128-bit quarter b interleaved: its first 8 patterns in `even`'s quarter b, its last 8 in `odd`'s.
    const __m512i even = _mm512_unpacklo_epi8((__m512i)low, (__m512i)high);
    const __m512i odd = _mm512_unpackhi_epi8((__m512i)low, (__m512i)high);
    using patterns = vector_of<uint16_t, 32>;
    const auto first = (patterns)_mm512_permutex2var_epi64(even, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), odd);
    const auto second = (patterns)_mm512_permutex2var_epi64(even, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), odd);
    halves[0] = half_of(first, 0);
    halves[1] = half_of(first, 1);
    halves[2] = half_of(second, 0);
    halves[3] = half_of(second, 1);
    return;
  }
#endif
#if defined(__AVX2__)
  if constexpr (W == 8) {
    // The interleave of each 128-bit half: runs 0 and 2 from the low 8 bytes of the halves, 1 and 3 from the high 8.
    const __m256i even = _mm256_unpacklo_epi8((__m256i)low, (__m256i)high);
    const __m256i odd = _mm256_unpackhi_epi8((__m256i)low, (__m256i)high);
    halves[0] = (vector_of<uint16_t, 8>)_mm256_castsi256_si128(even);
    halves[1] = (vector_of<uint16_t, 8>)_mm256_castsi256_si128(odd);
    halves[2] = (vector_of<uint16_t, 8>)_mm256_extracti128_si256(even, 1);
    halves[3] = (vector_of<uint16_t, 8>)_mm256_extracti128_si256(odd, 1);
    return;
  }
#endif
  for (int b = 0; b < 4; ++b) {
    for (int e = 0; e < W; ++e) halves[b][e] = static_cast<uint16_t>(high[b * W + e] << 8 | low[b * W + e]);
  }
}

// Floats whose top two bytes are given and whose low two bytes are zero, from bytes turned over (byte b·W + e):
// lane e of floats[b] has the bits high[b·W + e] << 24 | low[b·W + e] << 16, for b = 0 to 3 -- one byte permute
// of the two registers a result where the CPU has it.
template <int W>
SYCL_HOST_LANES_INLINE void floats_of_top_bytes(const vector_of<uint8_t, 4 * W>& high,
                                                const vector_of<uint8_t, 4 * W>& low,
                                                vector_of<float, W> (&floats)[4]) {
#if defined(__AVX512VBMI__)
  if constexpr (W == 16) {
    // Byte 4e + 2 of result b is low's byte 16b + e, byte 4e + 3 high's (the second register's, 64 on); bytes
    // 4e and 4e + 1 are cleared by the mask.
    for (int b = 0; b < 4; ++b) {
      alignas(64) uint8_t index[64];
      for (int e = 0; e < 16; ++e) {
        index[4 * e] = index[4 * e + 1] = 0;
        index[4 * e + 2] = static_cast<uint8_t>(16 * b + e);
        index[4 * e + 3] = static_cast<uint8_t>(64 + 16 * b + e);
      }
      floats[b] = (vector_of<float, W>)_mm512_maskz_permutex2var_epi8(
          0xCCCCCCCCCCCCCCCCull, (__m512i)low, _mm512_load_si512(index), (__m512i)high);
    }
    return;
  }
#endif
  using words = vector_of<uint32_t, W>;
  for (int b = 0; b < 4; ++b) {
    words bits;
    for (int e = 0; e < W; ++e) bits[e] = uint32_t{high[b * W + e]} << 24 | uint32_t{low[b * W + e]} << 16;
    floats[b] = (vector_of<float, W>)bits;
  }
}

// The bytes of W 64-bit words (8·W bytes from `address` on): lane e of (*this)[t] is byte t (0 to 7) of
// word e, from 0 to 255 (of signed_byte(t), the same byte from -128 to 127); from(t, bits) is word e's bits
// from bit 8·t + bits on, shifted down (the bits above the byte arbitrary: for lookups of their low bits).
template <int W = widest_float_lanes>
class word_bytes {
 public:
  using words = vector_of<uint64_t, W>;
  using integers = vector_of<int32_t, W>;

  explicit word_bytes(const void* address) : word_bytes(load_vector<uint64_t, W>(address)) {}
  explicit word_bytes(const words& w)
      : halves_{__builtin_convertvector(w, integers), __builtin_convertvector(w >> 32, integers)} {}
  // The words' low and high 32 bits, each lane e word e's.
  word_bytes(const integers& low, const integers& high) : halves_{low, high} {}
  integers operator[](int t) const { return (halves_[t / 4] >> (8 * (t % 4))) & 0xFF; }
  // Byte t of each word as a signed byte.
  integers signed_byte(int t) const {
    return (integers)((vector_of<uint32_t, W>)halves_[t / 4] << (24 - 8 * (t % 4))) >> 24;
  }
  integers from(int t, int bits) const { return halves_[t / 4] >> (8 * (t % 4) + bits); }
  // The four bits of each word from bit 8·t + bits on (bits at most 4) as 0 to 15, or less 8 (centred: bit 3
  // flipped, then the four bits' sign extension): moved to the top of the lane and shifted down, no mask.
  integers nibble(int t, int bits) const {
    return (integers)((vector_of<uint32_t, W>)halves_[t / 4] << (28 - 8 * (t % 4) - bits) >> 28);
  }
  integers centred_nibble(int t, int bits) const {
    return (integers)((vector_of<uint32_t, W>)(halves_[t / 4] ^ (integers{} + int32_t(0x88888888)))
                      << (28 - 8 * (t % 4) - bits)) >>
           28;
  }
  // table[those four bits]: where the lookup reads only an index's low three bits, their bit 3 moved to the
  // sign bit for the blend rather than tested.
  vector_of<float, W> lookup16(const float (&table)[16], int t, int bits) const {
#if defined(__AVX2__) && !defined(__AVX512VL__)
    if constexpr (W == 8) {
      const int code_bit_3 = 8 * (t % 4) + bits + 3;
      return lookup16_by_split_code(table, from(t, bits), with_sign_bit_from(halves_[t / 4], code_bit_3));
    }
#endif
    return lookup16_low_bits<W>(table, from(t, bits));
  }

 private:
  integers halves_[2];
};

// ---- nibbles looked up a register at a time
//
// A table of sixteen floats as its byte planes (plane b: byte b of every entry, twice, for the two 128-bit
// halves of a register), for looked_up_nibbles.
struct nibble_lookup_planes {
  alignas(32) uint8_t planes[4][32];
  // Whether every entry's low two bytes are zero (values of bfloat16, and small integers and halves of them):
  // the top two planes then make the floats.
  bool top_halves_only = true;
  explicit nibble_lookup_planes(const float (&table)[16]) {
    for (int i = 0; i < 16; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &table[i], sizeof bits);
      for (int b = 0; b < 4; ++b) planes[b][i] = planes[b][16 + i] = static_cast<uint8_t>(bits >> (8 * b));
      if ((bits & 0xFFFFu) != 0) top_halves_only = false;
    }
  }
};

// The sixteen 4-bit codes of each of W 64-bit words at `words` looked up in `table` (`planes` its byte planes):
// lane e of values[2t] is table[the four bits of byte t of word e from bit first_shift on], of values[2t + 1]
// from bit second_shift on (shifts 0 and 4); TOP_HALVES where the entries' low halves are zero
// (planes.top_halves_only), so that two planes make them. With AVX2 and eight lanes, 32 codes a register: the
// words' bytes turned over so that each 128-bit half holds byte t of four words at 4t to 4t + 3, each byte plane
// looked up by one byte shuffle and the planes interleaved back into floats, whose lanes are then the words in
// order -- the table's own floats, in byte shuffles and interleaves rather than lane permutes (which some CPUs run
// at under one a cycle).
template <int W, bool TOP_HALVES = false>
SYCL_HOST_LANES_INLINE void looked_up_nibbles(const void* words, const nibble_lookup_planes& planes,
                                              const float (&table)[16], int first_shift, int second_shift,
                                              vector_of<float, W> (&values)[16]) {
#if defined(__AVX2__) && !defined(__AVX512VL__)
  if constexpr (W == 8) {
    const __m256i* in = static_cast<const __m256i*>(words);
    const __m256i low_then_high = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    // Words 0-3 and 4-7: bytes 0-3 of each, then bytes 4-7.
    const __m256i first = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(in), low_then_high);
    const __m256i second = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(in + 1), low_then_high);
    // In each half dword i is word i's (or 4 + i's) four bytes; turned over, byte 4b + i is its byte b.
    const __m256i turn = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1,
                                          5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i bytes[2] = {_mm256_shuffle_epi8(_mm256_permute2x128_si256(first, second, 0x20), turn),
                              _mm256_shuffle_epi8(_mm256_permute2x128_si256(first, second, 0x31), turn)};
    const __m256i plane[4] = {_mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[0])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[1])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[2])),
                              _mm256_load_si256(reinterpret_cast<const __m256i*>(planes.planes[3]))};
    const __m256i nibble_mask = _mm256_set1_epi8(0x0F);
    for (int h = 0; h < 2; ++h) {
      for (int c = 0; c < 2; ++c) {
        const int shift = c == 0 ? first_shift : second_shift;
        const __m256i index =
            _mm256_and_si256(shift == 0 ? bytes[h] : _mm256_srli_epi16(bytes[h], shift), nibble_mask);
        __m256i byte[4];
        for (int b = TOP_HALVES ? 2 : 0; b < 4; ++b) byte[b] = _mm256_shuffle_epi8(plane[b], index);
        const __m256i zero = _mm256_setzero_si256();
        const __m256i low_pairs = TOP_HALVES ? zero : _mm256_unpacklo_epi8(byte[0], byte[1]);
        const __m256i high_pairs = TOP_HALVES ? zero : _mm256_unpackhi_epi8(byte[0], byte[1]);
        const __m256i low_tops = _mm256_unpacklo_epi8(byte[2], byte[3]);
        const __m256i high_tops = _mm256_unpackhi_epi8(byte[2], byte[3]);
        // Floats of the entries at 4b to 4b + 3 of each half: byte t = 4h + b of words 0-3 and 4-7.
        const __m256i floats[4] = {_mm256_unpacklo_epi16(low_pairs, low_tops),
                                   _mm256_unpackhi_epi16(low_pairs, low_tops),
                                   _mm256_unpacklo_epi16(high_pairs, high_tops),
                                   _mm256_unpackhi_epi16(high_pairs, high_tops)};
        for (int b = 0; b < 4; ++b) values[2 * (4 * h + b) + c] = (vector_of<float, 8>)floats[b];
      }
    }
    return;
  }
#endif
  (void)planes;
  const word_bytes<W> bytes(words);
  for (int t = 0; t < 8; ++t) {
    values[2 * t] = bytes.lookup16(table, t, first_shift);
    values[2 * t + 1] = bytes.lookup16(table, t, second_shift);
  }
}

}  // namespace sycl::ext::host

#pragma GCC diagnostic pop
