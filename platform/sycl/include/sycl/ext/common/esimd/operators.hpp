// Lane-wise operators on vectors, views and scalars. An operation on element types A and B is
// computed in detail::computation_type_t<A, B> (C++'s usual conversions, with 16-bit floats
// ranked between the integers and float); a 16-bit float computation is done in float and
// rounded to the 16-bit type after every operation, which is the correctly rounded result.
#pragma once

#include <cstdint>
#include <cstring>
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

// An operand of a register operation in C read a chunk of W lanes at a time: for float and the
// 16-bit floats as float registers, for integers as integer registers of C lanes. A scalar is
// converted to C once and broadcast; a vector, or a view whose lanes are adjacent, is read in
// place where its lanes load straight into the registers (lanes of C; for integer C, lanes of any
// integer type, converted as they load); any other operand is converted to a vector of C (float
// C) or copied into a vector (integer C) first.
template <class C, int N, class X>
class register_chunks {
  static constexpr bool integer = std::is_integral_v<C>;
  using E = element_of_t<X>;
  using Operand = remove_cvref_t<X>;
  using Stored = std::conditional_t<integer, E, C>;  // lane type behind the chunks
  using Scalar = std::conditional_t<integer, C, float>;
  static constexpr bool scalar = is_scalar_v<X>;
  static constexpr bool loads_in_place = integer || std::is_same_v<E, C>;
  static constexpr bool vector_in_place = loads_in_place && std::is_same_v<Operand, simd<E, N>>;
  static constexpr bool view_in_place = loads_in_place && is_contiguous_view<Operand>::value;
  static constexpr bool converted = !scalar && !vector_in_place && !view_in_place;

 public:
  explicit register_chunks(const X& operand) {
    if constexpr (scalar) {
      value_ = Scalar(convert_scalar<C>(operand));
    } else if constexpr (vector_in_place) {
      lanes_ = simd_access::lanes(operand);
    } else if constexpr (view_in_place) {
      lanes_ = reinterpret_cast<const Stored*>(view_access::first_byte(operand));
    } else {
      copy_ = simd<Stored, N>(operand);
      lanes_ = simd_access::lanes(copy_);
    }
  }
  // Lanes first to first + W - 1.
  template <int W>
  auto full(int first) const {
    if constexpr (scalar)
      return broadcast<W>();
    else if constexpr (integer)
      return load_integer_chunk<C, W>(lanes_ + first);
    else
      return load_float_chunk<C, W>(lanes_ + first);
  }
  // Lanes first to first + count - 1 (count < W), the others zero.
  template <int W>
  auto part(int first, int count) const {
    if constexpr (scalar)
      return broadcast<W>();
    else if constexpr (integer)
      return load_integer_chunk_part<C, W>(lanes_ + first, count);
    else
      return load_float_chunk_part<C, W>(lanes_ + first, count);
  }

 private:
  // The scalar in every lane; a float is broadcast as its bit pattern, which keeps its sign and
  // NaN payload (adding it to a zero float register would turn -0 into +0), in one register
  // instruction (a lane loop is built in narrower pieces through memory).
  template <int W>
  auto broadcast() const {
    if constexpr (integer) {
      return integer_register_t<C, W>{} + sized_integer_t<C>(value_);
    } else {
      std::uint32_t bits;
      std::memcpy(&bits, &value_, sizeof bits);
      return (float_register_t<W>)(integer_register_t<std::uint32_t, W>{} + bits);
    }
  }
  struct none {
    none() = default;
    explicit none(uninitialized_lanes) {}
  };
  std::conditional_t<scalar, Scalar, none> value_;
  std::conditional_t<!scalar, const Stored*, none> lanes_;
  std::conditional_t<converted, simd<Stored, N>, none> copy_{uninitialized_lanes{}};
};

// The lane type of a scalar or of an integer register, and the same lanes unsigned.
template <class X, class = void>
struct lane_of {
  using type = X;
};
template <class X>
struct lane_of<X, std::enable_if_t<!std::is_arithmetic_v<X>>> {
  using type = remove_cvref_t<decltype(std::declval<X&>()[0])>;
};
template <class X>
using lane_of_t = typename lane_of<X>::type;
template <class X, bool = std::is_arithmetic_v<X>>
struct unsigned_lanes {
  using type = std::make_unsigned_t<X>;
};
template <class X>
struct unsigned_lanes<X, false> {
  using type = integer_register_t<std::make_unsigned_t<lane_of_t<X>>, int(sizeof(X) / sizeof(lane_of_t<X>))>;
};
template <class X>
using unsigned_lanes_t = typename unsigned_lanes<X>::type;

// Shifts of integer lanes (scalars or registers) by a count taken modulo the lane width, as the
// CPU's scalar shifts take it, so that every count is defined; a left shift moves the bits of a
// negative lane as of its two's complement, a right shift of a signed lane copies its sign.
struct shift_left {
  template <class X>
  X operator()(X x, X y) const {
    using U = unsigned_lanes_t<X>;
    constexpr int last_bit = 8 * int(sizeof(lane_of_t<X>)) - 1;
    return (X)((U)x << ((U)y & last_bit));
  }
};
struct shift_right {
  template <class X>
  X operator()(X x, X y) const {
    constexpr int last_bit = 8 * int(sizeof(lane_of_t<X>)) - 1;
    return x >> (y & last_bit);
  }
};

// The operators applied to whole integer registers: + - * (wrapping, on unsigned lanes), & | ^
// and the shifts. Division and remainder stay lane by lane (a zero divisor is the caller's).
template <class Op>
inline constexpr bool is_wrapping_operation_v =
    std::is_same_v<Op, std::plus<>> || std::is_same_v<Op, std::minus<>> || std::is_same_v<Op, std::multiplies<>>;
template <class Op>
inline constexpr bool is_integer_register_operation_v =
    is_wrapping_operation_v<Op> || std::is_same_v<Op, std::bit_and<>> || std::is_same_v<Op, std::bit_or<>> ||
    std::is_same_v<Op, std::bit_xor<>> || std::is_same_v<Op, shift_left> || std::is_same_v<Op, shift_right>;

template <class Op, class V>
inline V integer_lanes(Op op, const V& x, const V& y) {
  if constexpr (is_wrapping_operation_v<Op>) {
    using U = unsigned_lanes_t<V>;
    return (V)op((U)x, (U)y);
  } else {
    return op(x, y);
  }
}

// The float operation of a computation in C: for half, a sum or product of two NaNs is the first
// operand's NaN, as sycl::half's own + and * and the work-group lanes keep it.
template <class C, class Op, class X>
inline X float_operation(Op op, const X& x, const X& y) {
  if constexpr (is_half_v<C> && std::is_same_v<Op, std::plus<>>)
    return host::first_nan_sum(x, y);
  else if constexpr (is_half_v<C> && std::is_same_v<Op, std::multiplies<>>)
    return host::first_nan_product(x, y);
  else
    return op(x, y);
}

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
    for (int i = 0; i < N; ++i) z[i] = float_operation<C>(op, float(x[i]), float(y[i]));
    float_to_lanes<C, N>(z, simd_access::lanes(result));
  } else if constexpr (std::is_integral_v<C>) {
    C* z = simd_access::lanes(result);
    for (int i = 0; i < N; ++i) z[i] = C(integer_lanes(op, x[i], y[i]));
  } else {
    C* z = simd_access::lanes(result);
    for (int i = 0; i < N; ++i) z[i] = C(op(x[i], y[i]));
  }
  return result;
}

// The same for the operators that also apply to whole registers, a chunk at a time: + - * / of
// float and 16-bit float lanes in float registers, each chunk rounded once to C (for 16-bit C the
// correctly rounded result, as float holds the sum, difference, product or quotient of two 16-bit
// values to far within half their ulp); + - * & | ^ << >> of integer lanes in integer registers.
template <class C, class Op, class A, class B>
inline auto register_arithmetic(const A& a, const B& b, Op op) {
  if constexpr (is_chunked_element_v<C>) {
    constexpr int N = common_length<A, B>();
    constexpr int W = chunk_width<N>();
    const register_chunks<C, N, A> x(a);
    const register_chunks<C, N, B> y(b);
    simd<C, N> result{uninitialized_lanes{}};
    C* z = simd_access::lanes(result);
    int i = 0;
    // Unrolled, so that the compiler keeps chunks of temporaries in registers across operators.
#pragma GCC unroll 32
    for (; i + W <= N; i += W) {
      store_float_chunk<C, W>(float_operation<C>(op, x.template full<W>(i), y.template full<W>(i)), z + i);
    }
    if constexpr (N % W != 0) {
      store_float_chunk_part<C, W>(float_operation<C>(op, x.template part<W>(i, N % W), y.template part<W>(i, N % W)),
                                   z + i, N % W);
    }
    return result;
  } else if constexpr (std::is_integral_v<C> && is_integer_register_operation_v<Op> &&
                       fills_a_chunk_v<common_length<A, B>()>) {
    constexpr int N = common_length<A, B>();
    constexpr int W = integer_chunk_width<N, sizeof(C)>();
    const register_chunks<C, N, A> x(a);
    const register_chunks<C, N, B> y(b);
    simd<C, N> result{uninitialized_lanes{}};
    C* z = simd_access::lanes(result);
    for_each_chunk<N, W>(
        [&](int i, auto) {
          store_integer_chunk<C, W, C>(integer_lanes(op, x.template full<W>(i), y.template full<W>(i)), z + i);
        },
        [&](int i, int count, auto) {
          store_integer_chunk_part<C, W, C>(
              integer_lanes(op, x.template part<W>(i, count), y.template part<W>(i, count)), z + i, count);
        });
    return result;
  } else {
    return arithmetic<C>(a, b, op);
  }
}

// Applies the comparison `op` lane by lane in the computation type; returns simd_mask<N>. Integer,
// float and 16-bit float lanes (the latter widened exactly) compare a register at a time.
template <class Op, class A, class B>
inline auto comparison(const A& a, const B& b, Op op) {
  using C = computation_type_t<element_of_t<A>, element_of_t<B>>;
  constexpr int N = common_length<A, B>();
  simd_mask<N> result{uninitialized_lanes{}};
  std::uint16_t* out = simd_access::lanes(result);
  // A register comparison gives lanes of all ones or zero, a mask lane one or zero.
  const auto store = [&](const auto& set, int first, int count, auto width) {
    constexpr int W = decltype(width)::value;
    using Set = lane_of_t<remove_cvref_t<decltype(set)>>;
    if (count == W)
      store_integer_chunk<std::uint16_t, W, Set>(set & 1, out + first);
    else
      store_integer_chunk_part<std::uint16_t, W, Set>(set & 1, out + first, count);
  };
  if constexpr (std::is_integral_v<C> && fills_a_chunk_v<N>) {
    constexpr int W = integer_chunk_width<N, sizeof(C)>();
    const register_chunks<C, N, A> x(a);
    const register_chunks<C, N, B> y(b);
    for_each_chunk<N, W>([&](int i, auto w) { store(op(x.template full<W>(i), y.template full<W>(i)), i, W, w); },
                         [&](int i, int count, auto w) {
                           store(op(x.template part<W>(i, count), y.template part<W>(i, count)), i, count, w);
                         });
  } else if constexpr (is_chunked_element_v<C> && N >= 4) {
    constexpr int W = chunk_width<N>();
    const register_chunks<C, N, A> x(a);
    const register_chunks<C, N, B> y(b);
    for_each_chunk<N, W>([&](int i, auto w) { store(op(x.template full<W>(i), y.template full<W>(i)), i, W, w); },
                         [&](int i, int count, auto w) {
                           store(op(x.template part<W>(i, count), y.template part<W>(i, count)), i, count, w);
                         });
  } else {
    using Lane = std::conditional_t<is_16bit_float_v<C>, float, C>;
    const lane_source<C, Lane, N, A> x(a);
    const lane_source<C, Lane, N, B> y(b);
    for (int i = 0; i < N; ++i) out[i] = op(x[i], y[i]) ? 1 : 0;
  }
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
SYCL_ESIMD_BINARY_OPERATOR(&, integer_type_t, std::bit_and<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(|, integer_type_t, std::bit_or<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(^, integer_type_t, std::bit_xor<>, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(<<, shift_type_t, detail::shift_left, register_arithmetic)
SYCL_ESIMD_BINARY_OPERATOR(>>, shift_type_t, detail::shift_right, register_arithmetic)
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
  } else if constexpr (std::is_integral_v<T>) {
    using C = decltype(-std::declval<T>());
    return detail::register_arithmetic<C>(C(0), value, std::minus<>{});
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
  return detail::register_arithmetic<C>(value, C(~C(0)), std::bit_xor<>{});
}

}  // namespace sycl::ext::common::esimd
