// Lane-wise operators on vectors, views and scalars. An operation on element types A and B is
// computed in detail::computation_type_t<A, B> (C++'s usual conversions, with 16-bit floats
// ranked between the integers and float); a 16-bit float computation is done in float and
// rounded to the 16-bit type after every operation, which is the correctly rounded result.
#pragma once

#include <functional>
#include <type_traits>

#include <sycl/ext/common/esimd/simd.hpp>

namespace sycl::ext::common::esimd {
namespace detail {

// Either operand a vector or a view, the other one of those or a scalar of an element type.
template <class A, class B>
inline constexpr bool is_simd_operation_v =
    (is_simd_like_v<A> && (is_simd_like_v<B> || is_scalar_v<B>)) || (is_scalar_v<A> && is_simd_like_v<B>);

// The lanes of an operand converted to C; a scalar is converted once and broadcast.
template <class C, int N, class X>
inline void load_lanes(const X& operand, C* out) {
  if constexpr (is_scalar_v<X>) {
    const C lane = convert_scalar<C>(operand);
    for (int i = 0; i < N; ++i) out[i] = lane;
  } else if constexpr (std::is_same_v<remove_cvref_t<X>, simd<element_of_t<X>, N>>) {
    convert_lanes<C, element_of_t<X>, N>(simd_access::lanes(operand), out);
  } else {
    const simd<element_of_t<X>, N> lanes = operand.read();
    convert_lanes<C, element_of_t<X>, N>(simd_access::lanes(lanes), out);
  }
}

// Lane i of an operand as a value of type Lane: C itself, or float for a 16-bit float C. A
// vector already holding Lane values is read in place, a scalar is converted once, anything
// else is converted into a local buffer first.
template <class C, class Lane, int N, class X>
class lane_source {
  static constexpr bool scalar = is_scalar_v<X>;
  static constexpr bool in_place = std::is_same_v<remove_cvref_t<X>, simd<Lane, N>>;

 public:
  explicit lane_source(const X& operand) {
    if constexpr (scalar) {
      if constexpr (is_16bit_float_v<C>)
        value_ = float_of_16bit(convert_scalar<C>(operand));
      else
        value_ = convert_scalar<C>(operand);
    } else if constexpr (in_place) {
      lanes_ = simd_access::lanes(operand);
    } else if constexpr (is_16bit_float_v<C> && std::is_same_v<remove_cvref_t<X>, simd<C, N>>) {
      lanes_to_float<C, N>(simd_access::lanes(operand), buffer_);
      lanes_ = buffer_;
    } else if constexpr (is_16bit_float_v<C>) {
      C narrow[N];
      load_lanes<C, N>(operand, narrow);
      lanes_to_float<C, N>(narrow, buffer_);
      lanes_ = buffer_;
    } else {
      load_lanes<C, N>(operand, buffer_);
      lanes_ = buffer_;
    }
  }
  Lane operator[](int i) const {
    if constexpr (scalar)
      return value_;
    else
      return lanes_[i];
  }

 private:
  struct none {};
  std::conditional_t<scalar, Lane, none> value_;
  std::conditional_t<!scalar, const Lane*, none> lanes_;
  std::conditional_t<!scalar && !in_place, Lane[N], none> buffer_;
};

// Views whose lanes lie next to each other in memory.
template <class X>
struct is_contiguous_view : std::false_type {};
template <class T, int Size, int Stride, class Byte>
struct is_contiguous_view<simd_view<T, Size, Stride, Byte>> : std::bool_constant<Stride == 1 || Size == 1> {};

// An operand of an arithmetic in C (float or a 16-bit float) read as float registers: a scalar
// converted to C once and broadcast; a vector, or a view whose lanes are adjacent, of element type
// C read in place; any other operand converted to a vector of C first.
template <class C, int N, class X>
class float_chunks {
  using E = element_of_t<X>;
  using Operand = remove_cvref_t<X>;
  static constexpr bool scalar = is_scalar_v<X>;
  static constexpr bool vector_in_place = std::is_same_v<Operand, simd<C, N>>;
  static constexpr bool view_in_place = std::is_same_v<E, C> && is_contiguous_view<Operand>::value;
  static constexpr bool converted = !scalar && !vector_in_place && !view_in_place;

 public:
  explicit float_chunks(const X& operand) {
    if constexpr (scalar) {
      value_ = float(convert_scalar<C>(operand));
    } else if constexpr (vector_in_place) {
      lanes_ = simd_access::lanes(operand);
    } else if constexpr (view_in_place) {
      lanes_ = reinterpret_cast<const C*>(view_access::first_byte(operand));
    } else {
      copy_ = simd<C, N>(operand);
      lanes_ = simd_access::lanes(copy_);
    }
  }
  // Lanes first to first + W - 1.
  template <int W>
  float_register_t<W> full(int first) const {
    if constexpr (scalar)
      return broadcast<W>();
    else
      return load_float_chunk<C, W>(lanes_ + first);
  }
  // Lanes first to first + count - 1 (count < W), the others zero.
  template <int W>
  float_register_t<W> part(int first, int count) const {
    if constexpr (scalar)
      return broadcast<W>();
    else
      return load_float_chunk_part<C, W>(lanes_ + first, count);
  }

 private:
  // The scalar in every lane, its sign and NaN payload kept (adding it to a zero register would
  // turn -0 into +0).
  template <int W>
  float_register_t<W> broadcast() const {
    float_register_t<W> chunk;
    for (int j = 0; j < W; ++j) chunk[j] = value_;
    return chunk;
  }
  struct none {
    none() = default;
    explicit none(uninitialized_lanes) {}
  };
  std::conditional_t<scalar, float, none> value_;
  std::conditional_t<!scalar, const C*, none> lanes_;
  std::conditional_t<converted, simd<C, N>, none> copy_{uninitialized_lanes{}};
};

// Applies `op` lane by lane in type C; returns simd<C, N>.
template <class C, class Op, class A, class B>
inline auto arithmetic(const A& a, const B& b, Op op) {
  constexpr int N = common_length<A, B>();
  using Lane = std::conditional_t<is_16bit_float_v<C>, float, C>;
  const lane_source<C, Lane, N, A> x(a);
  const lane_source<C, Lane, N, B> y(b);
  simd<C, N> result{uninitialized_lanes{}};
  if constexpr (is_16bit_float_v<C>) {
    float z[N];
    for (int i = 0; i < N; ++i) z[i] = op(x[i], y[i]);
    float_to_lanes<C, N>(z, simd_access::lanes(result));
  } else {
    C* z = simd_access::lanes(result);
    for (int i = 0; i < N; ++i) z[i] = C(op(x[i], y[i]));
  }
  return result;
}

// The same for + - * / (`op` one of std::plus<> ... std::divides<>), which also apply to whole
// registers: float and 16-bit float lanes are computed in float registers a chunk at a time,
// each chunk rounded once to C. For 16-bit C that is the correctly rounded result, as float holds
// the sum, difference, product or quotient of two 16-bit values to far within half their ulp.
template <class C, class Op, class A, class B>
inline auto register_arithmetic(const A& a, const B& b, Op op) {
  if constexpr (is_chunked_element_v<C>) {
    constexpr int N = common_length<A, B>();
    constexpr int W = chunk_width<N>();
    const float_chunks<C, N, A> x(a);
    const float_chunks<C, N, B> y(b);
    simd<C, N> result{uninitialized_lanes{}};
    C* z = simd_access::lanes(result);
    int i = 0;
    // Unrolled, so that the compiler keeps chunks of temporaries in registers across operators.
#pragma GCC unroll 32
    for (; i + W <= N; i += W) store_float_chunk<C, W>(op(x.template full<W>(i), y.template full<W>(i)), z + i);
    if constexpr (N % W != 0) {
      store_float_chunk_part<C, W>(op(x.template part<W>(i, N % W), y.template part<W>(i, N % W)), z + i, N % W);
    }
    return result;
  } else {
    return arithmetic<C>(a, b, op);
  }
}

// Applies the comparison `op` lane by lane in the computation type; returns simd_mask<N>.
template <class Op, class A, class B>
inline auto comparison(const A& a, const B& b, Op op) {
  using C = computation_type_t<element_of_t<A>, element_of_t<B>>;
  using Lane = std::conditional_t<is_16bit_float_v<C>, float, C>;
  constexpr int N = common_length<A, B>();
  const lane_source<C, Lane, N, A> x(a);
  const lane_source<C, Lane, N, B> y(b);
  simd_mask<N> result;
  std::uint16_t* out = simd_access::lanes(result);
  for (int i = 0; i < N; ++i) out[i] = op(x[i], y[i]) ? 1 : 0;
  return result;
}

template <class A, class B>
using arithmetic_type_t = computation_type_t<element_of_t<A>, element_of_t<B>>;

template <class A, class B>
using integer_type_t = std::enable_if_t<std::is_integral_v<arithmetic_type_t<A, B>>, arithmetic_type_t<A, B>>;

// A shift takes the promoted type of its left operand, as in C++.
template <class A, class B>
using shift_type_t = std::enable_if_t<std::is_integral_v<element_of_t<A>> && std::is_integral_v<element_of_t<B>>,
                                      decltype(std::declval<element_of_t<A>>() << 0)>;

struct shift_left {
  template <class X, class Y>
  auto operator()(X x, Y y) const { return x << y; }
};
struct shift_right {
  template <class X, class Y>
  auto operator()(X x, Y y) const { return x >> y; }
};

}  // namespace detail

#define SYCL_ESIMD_BINARY_OPERATOR(symbol, type_rule, function, implementation)                   \
  template <class A, class B, class = std::enable_if_t<detail::is_simd_operation_v<A, B>>>        \
  auto operator symbol(const A& a, const B& b) {                                                   \
    return detail::implementation<detail::type_rule<A, B>>(a, b, function{});                    \
  }
SYCL_ESIMD_BINARY_OPERATOR(+, arithmetic_type_t, std::plus<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(-, arithmetic_type_t, std::minus<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(*, arithmetic_type_t, std::multiplies<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(/, arithmetic_type_t, std::divides<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(%, integer_type_t, std::modulus<>, arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(&, integer_type_t, std::bit_and<>, arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(|, integer_type_t, std::bit_or<>, arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(^, integer_type_t, std::bit_xor<>, arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(<<, shift_type_t, detail::shift_left, arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(>>, shift_type_t, detail::shift_right, arithmetic)
#undef SYCL_ESIMD_BINARY_OPERATOR

#define SYCL_ESIMD_COMPARISON(symbol, function)                                                   \
  template <class A, class B, class = std::enable_if_t<detail::is_simd_operation_v<A, B>>>        \
  auto operator symbol(const A& a, const B& b) {                                                   \
    return detail::comparison(a, b, function{});                                                  \
  }
SYCL_ESIMD_COMPARISON(==, std::equal_to<>)
SYCL_ESIMD_COMPARISON(!=, std::not_equal_to<>)
SYCL_ESIMD_COMPARISON(<, std::less<>)
SYCL_ESIMD_COMPARISON(<=, std::less_equal<>)
SYCL_ESIMD_COMPARISON(>, std::greater<>)
SYCL_ESIMD_COMPARISON(>=, std::greater_equal<>)
#undef SYCL_ESIMD_COMPARISON

// Negation: promoted integers as in C++; floating lanes flip their sign (exact, NaN included).
template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>
auto operator-(const V& value) {
  using T = detail::element_of_t<V>;
  constexpr int N = detail::length_of<V>();
  if constexpr (detail::is_16bit_float_v<T>) {
    simd<T, N> result = value;
    std::uint16_t bits[N];
    T* lanes = detail::simd_access::lanes(result);
    detail::copy_bytes<sizeof bits>(bits, lanes);
    for (int i = 0; i < N; ++i) bits[i] ^= 0x8000u;
    detail::copy_bytes<sizeof bits>(lanes, bits);
    return result;
  } else {
    using C = decltype(-std::declval<T>());
    C lanes[N];
    detail::load_lanes<C, N>(value, lanes);
    simd<C, N> result;
    C* out = detail::simd_access::lanes(result);
    for (int i = 0; i < N; ++i) out[i] = -lanes[i];
    return result;
  }
}

template <class V, class = std::enable_if_t<detail::is_simd_like_v<V> && std::is_integral_v<detail::element_of_t<V>>>>
auto operator~(const V& value) {
  using C = decltype(~std::declval<detail::element_of_t<V>>());
  return detail::arithmetic<C>(value, C(0), [](C x, C) { return C(~x); });
}

}  // namespace sycl::ext::common::esimd
