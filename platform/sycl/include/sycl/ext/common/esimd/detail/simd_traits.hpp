// What the operators and functions of the layer accept: simd vectors, views of them, and
// scalars of an element type; and the raw lane storage behind a vector.
#pragma once

#include <type_traits>

#include <sycl/ext/common/esimd/common.hpp>
#include <sycl/ext/common/esimd/detail/element_type.hpp>

namespace sycl::ext::common::esimd::detail {

template <class X>
struct simd_like_traits {
  static constexpr bool value = false;
};
template <class T, int N>
struct simd_like_traits<simd<T, N>> {
  static constexpr bool value = true;
  using element_type = T;
  static constexpr int length = N;
};
template <class T, int Size, int Stride, class Byte>
struct simd_like_traits<simd_view<T, Size, Stride, Byte>> {
  static constexpr bool value = true;
  using element_type = T;
  static constexpr int length = Size;
};

template <class X>
using remove_cvref_t = std::remove_cv_t<std::remove_reference_t<X>>;
template <class X>
inline constexpr bool is_simd_like_v = simd_like_traits<remove_cvref_t<X>>::value;
template <class X>
inline constexpr bool is_scalar_v = is_element_type_v<remove_cvref_t<X>>;

// Element type of a vector, a view or a scalar operand.
template <class X, class = void>
struct element_of {
  using type = remove_cvref_t<X>;
};
template <class X>
struct element_of<X, std::enable_if_t<is_simd_like_v<X>>> {
  using type = typename simd_like_traits<remove_cvref_t<X>>::element_type;
};
template <class X>
using element_of_t = typename element_of<X>::type;

// Views whose lanes lie next to each other in memory.
template <class X>
struct is_contiguous_view : std::false_type {};
template <class T, int Size, int Stride, class Byte>
struct is_contiguous_view<simd_view<T, Size, Stride, Byte>> : std::bool_constant<Stride == 1 || Size == 1> {};

template <class X>
constexpr int length_of() {
  if constexpr (is_simd_like_v<X>)
    return simd_like_traits<remove_cvref_t<X>>::length;
  else
    return 0;
}

// Lane count of an operation on two operands, at least one of them a vector or view.
template <class A, class B>
constexpr int common_length() {
  constexpr int a = length_of<A>();
  constexpr int b = length_of<B>();
  static_assert(a == 0 || b == 0 || a == b, "operands have different lane counts");
  return a != 0 ? a : b;
}

// Tag of the simd constructor that leaves the lanes unset.
struct uninitialized_lanes {};

// The lane array inside a simd object, for the layer's own loops.
struct simd_access {
  template <class T, int N>
  static T* lanes(simd<T, N>& v) {
    return v.data_;
  }
  template <class T, int N>
  static const T* lanes(const simd<T, N>& v) {
    return v.data_;
  }
  template <int N>
  static std::uint16_t* lanes(simd_mask<N>& m) {
    return m.data_;
  }
  template <int N>
  static const std::uint16_t* lanes(const simd_mask<N>& m) {
    return m.data_;
  }
};

}  // namespace sycl::ext::common::esimd::detail
