// Conversions of whole lane arrays between element types, and of register-sized chunks of lanes
// to and from float and integer registers (the operators work chunk by chunk). The 16-bit float
// conversions are the host layer's (sycl/ext/host/lanes.hpp: the CPU's half-precision conversion
// instructions where it has them); integer registers are the compiler's generic vectors, as wide
// as the CPU's (AVX-512F, AVX2, else 16 bytes).
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE4_1__) || defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/detail/element_type.hpp>
#include <sycl/ext/host/lanes.hpp>

namespace sycl::ext::common::esimd::detail {

namespace host = ::sycl::ext::host;

#if defined(__AVX512F__)
// The 64-byte integer conversions take an all-lanes mask (every bit of the mask type a conversion
// takes): the unmasked forms read an undefined source register that GCC warns about.
struct every_lane_mask {
  template <class Mask>
  constexpr operator Mask() const {
    return Mask(~Mask(0));
  }
};
inline constexpr every_lane_mask every_lane{};
#endif

// Reads N binary16 values starting at `in` (any alignment) into floats, and writes N floats as
// binary16 values starting at `out`, rounding to nearest even.
template <int N>
inline void half_lanes_to_float(const void* in, float* out) {
  host::widen_halves(in, out, N);
}
template <int N>
inline void float_lanes_to_half(const float* in, void* out) {
  host::narrow_to_halves(in, out, N);
}

template <int N>
inline void bfloat16_lanes_to_float(const void* in, float* out) {
  std::uint16_t bits[N];
  copy_bytes<sizeof bits>(bits, in);
  std::uint32_t widened[N];
  for (int i = 0; i < N; ++i) widened[i] = std::uint32_t(bits[i]) << 16;
  copy_bytes<sizeof widened>(out, widened);
}

// Rounds N floats to bfloat16 (nearest even, NaNs kept quiet) in registers of the widest width
// that fits, the last lanes value by value.
template <int N>
inline void float_lanes_to_bfloat16(const float* in, void* out) {
  constexpr int W = N >= host::widest_float_lanes ? host::widest_float_lanes : N >= 8 ? 8 : N >= 4 ? 4 : 1;
  auto* bytes = static_cast<unsigned char*>(out);
  int i = 0;
  for (; i + W <= N; i += W) {
    const auto rounded = host::round_to_bfloat16<host::bfloat16_nan::quiet>(host::load_vector<float, W>(in + i));
    host::store_vector(host::bfloat16_bits_of(rounded), bytes + 2 * i);
  }
  for (; i < N; ++i) {
    const std::uint16_t bits = ::sycl::detail::bfloat16_bits_from_float(in[i]);
    std::memcpy(bytes + 2 * i, &bits, 2);
  }
}

template <class T, int N>
inline void lanes_to_float(const T* in, float* out) {
  if constexpr (is_half_v<T>) {
    half_lanes_to_float<N>(in, out);
  } else if constexpr (is_bfloat16_v<T>) {
    bfloat16_lanes_to_float<N>(in, out);
  } else {
    for (int i = 0; i < N; ++i) out[i] = static_cast<float>(in[i]);
  }
}

template <class T, int N>
inline void float_to_lanes(const float* in, T* out) {
  if constexpr (is_half_v<T>) {
    float_lanes_to_half<N>(in, out);
  } else if constexpr (is_bfloat16_v<T>) {
    float_lanes_to_bfloat16<N>(in, out);
  } else {
    for (int i = 0; i < N; ++i) out[i] = static_cast<T>(in[i]);
  }
}

// Registers of W float lanes, W = 4, 8 or 16 (lane-wise + - * / in one instruction each).
template <int W>
using float_register_t = host::vector_of<float, W>;

// The widest float register of the CPU (a chunk of lanes), and the chunk width for vectors of N
// lanes of any element type: the widest register, a narrower one for short vectors.
inline constexpr int widest_float_register = chunk_lanes;
template <int N>
constexpr int chunk_width() {
  return N >= 16 && widest_float_register >= 16 ? 16 : N >= 8 && widest_float_register >= 8 ? 8 : 4;
}
// Whether N lanes fill the narrowest chunk: shorter integer vectors are worked lane by lane.
template <int N>
inline constexpr bool fills_a_chunk_v = N >= 4;

// Element types whose lanes the chunked arithmetic loads and stores: float and the 16-bit floats.
template <class T>
inline constexpr bool is_chunked_element_v = std::is_same_v<T, float> || is_16bit_float_v<T>;

// The fixed-width integer type of T's size and signedness (int8_t ... uint64_t), the lane type
// of T's integer registers: char, long and long long lanes share registers with their namesakes.
template <std::size_t Bytes, bool Signed>
struct sized_integer;
template <>
struct sized_integer<1, true> { using type = std::int8_t; };
template <>
struct sized_integer<1, false> { using type = std::uint8_t; };
template <>
struct sized_integer<2, true> { using type = std::int16_t; };
template <>
struct sized_integer<2, false> { using type = std::uint16_t; };
template <>
struct sized_integer<4, true> { using type = std::int32_t; };
template <>
struct sized_integer<4, false> { using type = std::uint32_t; };
template <>
struct sized_integer<8, true> { using type = std::int64_t; };
template <>
struct sized_integer<8, false> { using type = std::uint64_t; };
template <class T>
using sized_integer_t = typename sized_integer<sizeof(T), std::is_signed_v<T>>::type;

// Registers of W integer lanes of T's size and signedness, W a power of two (GCC vector types:
// lane-wise + - * & | ^ << >> and comparisons in one instruction each, conversions between lane
// types with __builtin_convertvector). A register wider than the CPU's is a few of its registers.
template <class T, int W>
struct integer_register {
  using lane = sized_integer_t<T>;
  typedef lane type __attribute__((vector_size(sizeof(lane) * W)));
};
template <class T, int W>
using integer_register_t = typename integer_register<T, W>::type;
// The same type for loads and stores at any address that may hold lanes of any type.
template <class T, int W>
struct unaligned_integer_register {
  using lane = sized_integer_t<T>;
  typedef lane type __attribute__((vector_size(sizeof(lane) * W), aligned(1), may_alias));
};
template <class T, int W>
using unaligned_integer_register_t = typename unaligned_integer_register<T, W>::type;

// The widest integer register of the CPU in bytes (AVX-512F and AVX2 have whole-width 32- and
// 64-bit lane arithmetic and conversions), and the chunk width of integer vectors of N lanes
// whose widest lane type has Lane bytes: a chunk of lanes as for every element type, fewer where
// they would not fit one register (64-bit lanes, or 32-bit ones on a CPU whose integer registers
// are narrower than its float registers).
using host::widest_integer_register_bytes;
template <int N, std::size_t Lane>
constexpr int integer_chunk_width() {
  constexpr int fitting = widest_integer_register_bytes / int(Lane);
  return chunk_width<N>() < fitting ? chunk_width<N>() : fitting;
}

#if defined(__SSE4_1__)
// The `Bytes` bytes at `in` (any alignment) in the low bytes of an SSE register, or (32 bytes)
// an AVX one: the sources of the CPU's widening conversions (2 to 32 bytes).
template <int Bytes>
inline auto load_extension_source(const void* in) {
  if constexpr (Bytes <= 4) {
    int bits = 0;
    std::memcpy(&bits, in, Bytes);
    return _mm_cvtsi32_si128(bits);
  } else if constexpr (Bytes == 8) {
    return _mm_loadl_epi64(static_cast<const __m128i*>(in));
  } else if constexpr (Bytes == 16) {
    return _mm_loadu_si128(static_cast<const __m128i*>(in));
  } else {
    static_assert(Bytes == 32, "a widening conversion reads 2 to 32 bytes");
    return _mm256_loadu_si256(static_cast<const __m256i*>(in));
  }
}

// One widening conversion instruction (sign- or zero-extending by From's signedness) into a
// register of R bytes, where the CPU has one: SSE4.1 for 16 bytes, AVX2 for 32, AVX-512F for 64
// (AVX-512BW for bytes to 16-bit lanes; the 64-byte forms take an all-lanes mask, as the unmasked
// ones read an undefined register). Returns the int 0 where it has none.
#define SYCL_ESIMD_EXTENSION(R, prefix, from_bits, to_bits, arguments)                                   \
  if constexpr (Bytes == R && 8 * sizeof(From) == from_bits && 8 * sizeof(To) == to_bits) {              \
    const auto source = load_extension_source<Bytes * from_bits / to_bits>(in);                          \
    if constexpr (std::is_signed_v<From>)                                                                \
      return prefix##_cvtepi##from_bits##_epi##to_bits arguments;                                        \
    else                                                                                                 \
      return prefix##_cvtepu##from_bits##_epi##to_bits arguments;                                        \
  } else
#define SYCL_ESIMD_EXTENSIONS(R, prefix, arguments)                                                      \
  SYCL_ESIMD_EXTENSION(R, prefix, 8, 32, arguments)                                                      \
  SYCL_ESIMD_EXTENSION(R, prefix, 8, 64, arguments)                                                      \
  SYCL_ESIMD_EXTENSION(R, prefix, 16, 32, arguments)                                                     \
  SYCL_ESIMD_EXTENSION(R, prefix, 16, 64, arguments)                                                     \
  SYCL_ESIMD_EXTENSION(R, prefix, 32, 64, arguments)
template <class To, class From, int Bytes>
inline auto extended_register(const void* in) {
  SYCL_ESIMD_EXTENSIONS(16, _mm, (source))
  SYCL_ESIMD_EXTENSION(16, _mm, 8, 16, (source))
#if defined(__AVX2__)
  SYCL_ESIMD_EXTENSIONS(32, _mm256, (source))
  SYCL_ESIMD_EXTENSION(32, _mm256, 8, 16, (source))
#endif
#if defined(__AVX512F__)
  SYCL_ESIMD_EXTENSIONS(64, _mm512_maskz, (every_lane, source))
#endif
#if defined(__AVX512BW__)
  SYCL_ESIMD_EXTENSION(64, _mm512_maskz, 8, 16, (every_lane, source))
#endif
  return 0;
}
#undef SYCL_ESIMD_EXTENSIONS
#undef SYCL_ESIMD_EXTENSION
#endif

// The compiler's conversion of a register of E lanes to C lanes. It widens to a lane type twice as
// wide in whole registers and wider lane by lane, so wider conversions take doubling steps (each
// extending by the signedness of E, as one step would).
template <class C, int W, class E>
inline integer_register_t<C, W> converted_register(const integer_register_t<E, W>& lanes) {
  if constexpr (sizeof(C) > 2 * sizeof(E)) {
    using Twice = typename sized_integer<2 * sizeof(E), std::is_signed_v<E>>::type;
    return converted_register<C, W, Twice>(__builtin_convertvector(lanes, integer_register_t<Twice, W>));
  } else {
    return __builtin_convertvector(lanes, integer_register_t<C, W>);
  }
}

// W lanes of integer type E at `in` (any alignment) as a register of C lanes, each converted as
// static_cast<C> converts it: widened by one instruction where the CPU has it.
template <class C, int W, class E>
inline integer_register_t<C, W> load_integer_chunk(const E* in) {
  const integer_register_t<E, W> lanes = *reinterpret_cast<const unaligned_integer_register_t<E, W>*>(in);
  if constexpr (std::is_same_v<sized_integer_t<E>, sized_integer_t<C>>) {
    return lanes;
  } else {
#if defined(__SSE4_1__)
    using Lanes = integer_register_t<C, W>;
    using Extended = decltype(extended_register<sized_integer_t<C>, sized_integer_t<E>, int(sizeof(Lanes))>(in));
    if constexpr (sizeof(C) > sizeof(E) && !std::is_same_v<Extended, int>)
      return (Lanes)extended_register<sized_integer_t<C>, sized_integer_t<E>, int(sizeof(Lanes))>(in);
    else
#endif
      return converted_register<C, W, E>(lanes);
  }
}

// The lanes of a register of C lanes narrowed to T lanes (the low bits of each), in one
// instruction where the CPU has one (AVX-512F: from 64 bytes, AVX-512VL: from 32; BW for 16-bit
// lanes to bytes), else by the compiler's conversion.
template <class T, int W, class C>
inline integer_register_t<T, W> narrowed_register(const integer_register_t<C, W>& chunk) {
  using Lanes = integer_register_t<T, W>;
#if defined(__AVX512F__)
  constexpr int from_bits = 8 * sizeof(C);
  constexpr int to_bits = 8 * sizeof(T);
  constexpr int bytes = int(sizeof(chunk));
  [[maybe_unused]] const auto low_bytes = [](const auto& narrow) {
    Lanes lanes;
    std::memcpy(&lanes, &narrow, sizeof lanes);
    return lanes;
  };
#define SYCL_ESIMD_NARROWING(prefix, from, to)                                                            \
  if constexpr (from_bits == from && to_bits == to) return low_bytes(prefix##_maskz_cvtepi##from##_epi##to(every_lane, source));
#define SYCL_ESIMD_NARROWINGS(prefix)                                                                    \
  SYCL_ESIMD_NARROWING(prefix, 32, 16)                                                                   \
  SYCL_ESIMD_NARROWING(prefix, 32, 8)                                                                    \
  SYCL_ESIMD_NARROWING(prefix, 64, 32)                                                                   \
  SYCL_ESIMD_NARROWING(prefix, 64, 16)                                                                   \
  SYCL_ESIMD_NARROWING(prefix, 64, 8)
  if constexpr (bytes == 64) {
    const __m512i source = (__m512i)chunk;
    SYCL_ESIMD_NARROWINGS(_mm512)
#if defined(__AVX512BW__)
    SYCL_ESIMD_NARROWING(_mm512, 16, 8)
#endif
  }
#if defined(__AVX512VL__)
  if constexpr (bytes == 32) {
    const __m256i source = (__m256i)chunk;
    SYCL_ESIMD_NARROWINGS(_mm256)
#if defined(__AVX512BW__)
    SYCL_ESIMD_NARROWING(_mm256, 16, 8)
#endif
  }
#endif
#undef SYCL_ESIMD_NARROWINGS
#undef SYCL_ESIMD_NARROWING
#endif
  return __builtin_convertvector(chunk, Lanes);
}

// Writes the W lanes of a register of C lanes as T at `out`, each converted as static_cast<T>
// converts it (narrowing keeps the low bits).
template <class T, int W, class C>
inline void store_integer_chunk(const integer_register_t<C, W>& chunk, T* out) {
  auto* lanes = reinterpret_cast<unaligned_integer_register_t<T, W>*>(out);
  if constexpr (std::is_same_v<sized_integer_t<T>, sized_integer_t<C>>)
    *lanes = chunk;
  else if constexpr (sizeof(T) < sizeof(C))
    *lanes = narrowed_register<T, W, C>(chunk);
  else
    *lanes = converted_register<T, W, C>(chunk);
}

// The same for the first `count` (< W) lanes: the missing lanes read as zero, and only `count`
// lanes are written.
template <class C, int W, class E>
inline integer_register_t<C, W> load_integer_chunk_part(const E* in, int count) {
  E lanes[W] = {};
  std::memcpy(lanes, in, sizeof(E) * count);
  return load_integer_chunk<C, W>(lanes);
}
template <class T, int W, class C>
inline void store_integer_chunk_part(const integer_register_t<C, W>& chunk, T* out, int count) {
  T lanes[W];
  store_integer_chunk<T, W, C>(chunk, lanes);
  std::memcpy(out, lanes, sizeof(T) * count);
}

// W lanes of T at `in` (any alignment) as a float register, exactly.
template <class T, int W>
inline float_register_t<W> load_float_chunk(const T* in) {
  float_register_t<W> chunk;
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(&chunk, in, sizeof chunk);
    return chunk;
  }
  if constexpr (is_bfloat16_v<T>) {
    // The bits widened to 32-bit lanes as they load, moved to the upper half.
    return (float_register_t<W>)(load_integer_chunk<std::uint32_t, W>(reinterpret_cast<const std::uint16_t*>(in)) << 16);
  }
  if constexpr (is_half_v<T>) {
    return host::load_halves<W>(in);
  }
  if constexpr (!std::is_same_v<T, float> && !is_16bit_float_v<T>) {
    float lanes[W];
    lanes_to_float<T, W>(in, lanes);
    std::memcpy(&chunk, lanes, sizeof chunk);
    return chunk;
  }
}

// Writes the W lanes of `chunk` as T at `out`, each rounded once (to nearest even).
template <class T, int W>
inline void store_float_chunk(const float_register_t<W>& chunk, T* out) {
  if constexpr (std::is_same_v<T, float>) {
    std::memcpy(out, &chunk, sizeof chunk);
    return;
  }
  if constexpr (is_bfloat16_v<T>) {
    // Rounded in 32-bit lanes, then narrowed to the upper halves: a lane loop of one register's width
    // is built lane by lane in scalar registers.
    using Bits = integer_register_t<std::uint32_t, W>;
    const Bits lanes = (Bits)host::round_to_bfloat16<host::bfloat16_nan::quiet>(chunk) >> 16;
    store_integer_chunk<std::uint16_t, W, std::uint32_t>(lanes, reinterpret_cast<std::uint16_t*>(out));
    return;
  }
  if constexpr (is_half_v<T>) {
    host::store_halves(chunk, out);
    return;
  }
  if constexpr (!std::is_same_v<T, float> && !is_16bit_float_v<T>) {
    float lanes[W];
    std::memcpy(lanes, &chunk, sizeof chunk);
    float_to_lanes<T, W>(lanes, out);
  }
}

// The same for the first `count` (< W) lanes: the missing lanes read as zero, and only `count`
// lanes are written.
template <class T, int W>
inline float_register_t<W> load_float_chunk_part(const T* in, int count) {
  T lanes[W] = {};
  std::memcpy(lanes, in, sizeof(T) * count);
  return load_float_chunk<T, W>(lanes);
}
template <class T, int W>
inline void store_float_chunk_part(const float_register_t<W>& chunk, T* out, int count) {
  T lanes[W];
  store_float_chunk<T, W>(chunk, lanes);
  std::memcpy(out, lanes, sizeof(T) * count);
}

// Calls chunk(first, width_tag) for the N lanes in chunks of W, unrolled, so that the compiler
// keeps the chunks of a chain of lane operations in registers; then part(first, count, width_tag)
// for the last N mod W lanes.
template <int W>
using chunk_width_tag = std::integral_constant<int, W>;
template <int N, int W, class Chunk, class Part>
inline void for_each_chunk(Chunk chunk, Part part) {
  int i = 0;
#pragma GCC unroll 32
  for (; i + W <= N; i += W) chunk(i, chunk_width_tag<W>{});
  if constexpr (N % W != 0) part(i, N % W, chunk_width_tag<W>{});
}

// The conversions that run chunk by chunk in registers: between integers (vectors of a chunk at
// least), between float and the 16-bit floats, and from small integers to the 16-bit floats
// (exact in float, or for half exact below 65520, where anything larger is infinity anyway). They
// read and write lanes at any address; so do copies between equal types.
template <class To, class From, int N>
struct register_conversion {
  static constexpr bool integers = std::is_integral_v<From> && std::is_integral_v<To> && fills_a_chunk_v<N>;
  static constexpr bool floats = is_chunked_element_v<From> && is_chunked_element_v<To>;
  static constexpr bool small_integer_to_16bit = is_16bit_float_v<To> && std::is_integral_v<From> &&
                                                 (sizeof(From) <= 2 || (is_half_v<To> && sizeof(From) <= 4));
  static constexpr bool any_address = std::is_same_v<To, From> || integers || floats || small_integer_to_16bit;
};

// Lane-wise convert_scalar<To>, with fast paths for every conversion through float that is exact
// or rounds only once.
template <class To, class From, int N>
inline void convert_lanes(const From* in, To* out) {
  using kind = register_conversion<To, From, N>;
  constexpr bool integers = kind::integers, floats = kind::floats, small_integer_to_16bit = kind::small_integer_to_16bit;
  if constexpr (std::is_same_v<To, From>) {
    copy_lanes<From, N>(out, in);
  } else if constexpr (integers) {
    constexpr int W = integer_chunk_width<N, (sizeof(From) > sizeof(To) ? sizeof(From) : sizeof(To))>();
    // Widened as the lanes are loaded, narrowed as they are stored.
    using Lane = std::conditional_t<(sizeof(To) > sizeof(From)), To, From>;
    for_each_chunk<N, W>(
        [&](int i, auto) { store_integer_chunk<To, W, Lane>(load_integer_chunk<Lane, W>(in + i), out + i); },
        [&](int i, int count, auto) {
          store_integer_chunk_part<To, W, Lane>(load_integer_chunk_part<Lane, W>(in + i, count), out + i, count);
        });
  } else if constexpr (floats) {
    constexpr int W = chunk_width<N>();
    for_each_chunk<N, W>(
        [&](int i, auto) { store_float_chunk<To, W>(load_float_chunk<From, W>(in + i), out + i); },
        [&](int i, int count, auto) {
          store_float_chunk_part<To, W>(load_float_chunk_part<From, W>(in + i, count), out + i, count);
        });
  } else if constexpr (small_integer_to_16bit) {
    constexpr int W = chunk_width<N>();
    // Narrower lanes are widened to 32 bits as they load (one instruction), then converted to
    // float lane for lane: the compiler's direct conversion from bytes or 16-bit lanes to float
    // goes lane by lane through scalar registers.
    using Wide = std::conditional_t<(sizeof(From) < 4), std::int32_t, From>;
    const auto widened = [](const integer_register_t<Wide, W>& lanes) {
      return __builtin_convertvector(lanes, float_register_t<W>);
    };
    for_each_chunk<N, W>(
        [&](int i, auto) { store_float_chunk<To, W>(widened(load_integer_chunk<Wide, W>(in + i)), out + i); },
        [&](int i, int count, auto) {
          store_float_chunk_part<To, W>(widened(load_integer_chunk_part<Wide, W>(in + i, count)), out + i, count);
        });
  } else if constexpr (is_16bit_float_v<From>) {
    float widened[N];
    lanes_to_float<From, N>(in, widened);
    for (int i = 0; i < N; ++i) out[i] = static_cast<To>(widened[i]);
  } else {
    for (int i = 0; i < N; ++i) out[i] = convert_scalar<To>(in[i]);
  }
}

}  // namespace sycl::ext::common::esimd::detail
