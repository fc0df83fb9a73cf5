// range, id and nd_range: small fixed arrays of sizes and indices, one to three dimensions.
#pragma once

#include <cstddef>
#include <type_traits>

namespace sycl {
namespace detail {

// Element storage and the element-wise operators that range and id share.
template <int D, class Derived>
class index_array {
  // The limit matches the constructor below, which takes three values.
  static_assert(D >= 1 && D <= 3, "ranges and ids have one to three dimensions");

 public:
  // No access here checks its bounds: the dimension must lie between 0 and D - 1.
  constexpr size_t get(int dimension) const { return values_[dimension]; }
  constexpr size_t& operator[](int dimension) { return values_[dimension]; }
  constexpr size_t operator[](int dimension) const { return values_[dimension]; }

  friend constexpr bool operator==(const Derived& a, const Derived& b) {
    for (int i = 0; i < D; ++i)
      if (a.values_[i] != b.values_[i]) return false;
    return true;
  }
  friend constexpr bool operator!=(const Derived& a, const Derived& b) { return !(a == b); }

// Defines one operator in five forms: two arrays, array with scalar, scalar with array, and the
// two compound assignments. The first form demands the exact Derived type for both operands, which
// keeps implicit conversions out of it and leaves numbers to the scalar forms. Scalars are cast to
// size_t, so a negative one wraps: id 5 plus -1 still gives 4. For / and % no divisor element may
// be zero, and shift counts must stay below the width of size_t.
#define SYCL_HOST_INDEX_OPERATOR(op)                                                  \
  template <class A, class B,                                                         \
            std::enable_if_t<std::is_same_v<A, Derived> && std::is_same_v<B, Derived>,  \
                             int> = 0>                                                \
  friend constexpr Derived operator op(const A& a, const B& b) {                      \
    Derived result;                                                                   \
    for (int i = 0; i < D; ++i) result.values_[i] = a.values_[i] op b.values_[i];     \
    return result;                                                                    \
  }                                                                                   \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>              \
  friend constexpr Derived operator op(const Derived& a, T b) {                       \
    Derived result;                                                                   \
    for (int i = 0; i < D; ++i) result.values_[i] = a.values_[i] op size_t(b);        \
    return result;                                                                    \
  }                                                                                   \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>              \
  friend constexpr Derived operator op(T a, const Derived& b) {                       \
    Derived result;                                                                   \
    for (int i = 0; i < D; ++i) result.values_[i] = size_t(a) op b.values_[i];        \
    return result;                                                                    \
  }                                                                                   \
  friend constexpr Derived& operator op##=(Derived& a, const Derived& b) {            \
    for (int i = 0; i < D; ++i) a.values_[i] op## = b.values_[i];                     \
    return a;                                                                         \
  }                                                                                   \
  template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>              \
  friend constexpr Derived& operator op##=(Derived& a, T b) {                         \
    for (int i = 0; i < D; ++i) a.values_[i] op## = size_t(b);                        \
    return a;                                                                         \
  }
  // Works element by element in integer arithmetic: {7, 9} / 2 gives {3, 4}, while 2 * {7, 9}
  // gives {14, 18}.
  SYCL_HOST_INDEX_OPERATOR(+)
  SYCL_HOST_INDEX_OPERATOR(-)
  SYCL_HOST_INDEX_OPERATOR(*)
  SYCL_HOST_INDEX_OPERATOR(/)
  SYCL_HOST_INDEX_OPERATOR(%)
  SYCL_HOST_INDEX_OPERATOR(<<)
  SYCL_HOST_INDEX_OPERATOR(>>)
  SYCL_HOST_INDEX_OPERATOR(&)
  SYCL_HOST_INDEX_OPERATOR(|)
  SYCL_HOST_INDEX_OPERATOR(^)
#undef SYCL_HOST_INDEX_OPERATOR

 protected:
  // Zeroes the elements, so a default range has size 0 and a default id is the origin.
  constexpr index_array() : values_{} {}
  // Takes three values whatever D is and keeps the first D, so range and id can pass 0 for the
  // dimensions they lack: id<2>(5, 7) passes (5, 7, 0) and stores 5 and 7.
  constexpr index_array(size_t v0, size_t v1, size_t v2) : values_{} {
    const size_t given[3] = {v0, v1, v2};
    for (int i = 0; i < D; ++i) values_[i] = given[i];
  }

  size_t values_[D];
};

// Target of the scalar conversion of multi-dimensional ids, which cannot be named outside.
struct not_convertible {
 private:
  // The constructor is private, so index_or_nothing needs friendship to return an object of this
  // type.
  template <int D>
  friend constexpr std::conditional_t<D == 1, size_t, not_convertible> index_or_nothing(size_t);
  constexpr not_convertible() = default;
};

template <int D>
constexpr std::conditional_t<D == 1, size_t, not_convertible> index_or_nothing(size_t index) {
  // The two branches return different types, so the choice has to be made at compile time; an
  // ordinary if would not compile.
  if constexpr (D == 1)
    return index;
  else
    return not_convertible();
}

}  // namespace detail

template <int D = 1>
class range : public detail::index_array<D, range<D>> {
  using base = detail::index_array<D, range<D>>;

 public:
  constexpr range() = default;
  // E repeats D as a parameter of the constructor itself, so a mismatch removes just this overload
  // instead of failing the whole class. Not being explicit, it lets a plain number stand for a
  // range<1>.
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  constexpr range(size_t size0) : base(size0, 0, 0) {}
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  constexpr range(size_t size0, size_t size1) : base(size0, size1, 0) {}
  template <int E = D, std::enable_if_t<E == 3, int> = 0>
  constexpr range(size_t size0, size_t size1, size_t size2) : base(size0, size1, size2) {}

  // Multiplies the extents: {2, 3, 4} gives 24, and one zero extent makes the result 0. The
  // product wraps if it exceeds size_t.
  constexpr size_t size() const {
    size_t product = 1;
    for (int i = 0; i < D; ++i) product *= this->values_[i];
    return product;
  }
};

template <int D = 1>
class id : public detail::index_array<D, id<D>> {
  using base = detail::index_array<D, id<D>>;

 public:
  constexpr id() = default;
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  constexpr id(size_t index0) : base(index0, 0, 0) {}
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  constexpr id(size_t index0, size_t index1) : base(index0, index1, 0) {}
  template <int E = D, std::enable_if_t<E == 3, int> = 0>
  constexpr id(size_t index0, size_t index1, size_t index2) : base(index0, index1, index2) {}
  // Explicit, so a range is not silently accepted where an id is expected.
  explicit constexpr id(const range<D>& extent) {
    for (int i = 0; i < D; ++i) this->values_[i] = extent[i];
  }

  // A one-dimensional id converts to its index.
  constexpr operator std::conditional_t<D == 1, size_t, detail::not_convertible>() const {
    return detail::index_or_nothing<D>(this->values_[0]);
  }
};

// The guides take the dimension count from the number of arguments. Without them D would fall back
// to its default of 1, and range(4, 8) would find no constructor.
range(size_t) -> range<1>;
range(size_t, size_t) -> range<2>;
range(size_t, size_t, size_t) -> range<3>;
id(size_t) -> id<1>;
id(size_t, size_t) -> id<2>;
id(size_t, size_t, size_t) -> id<3>;

// Stores its three parts as given and checks nothing; the handler passes them to
// check_range_limits at launch.
template <int D = 1>
class nd_range {
 public:
  constexpr nd_range(range<D> global_size, range<D> local_size, id<D> offset = id<D>())
      : global_(global_size), local_(local_size), offset_(offset) {}

  constexpr range<D> get_global_range() const { return global_; }
  constexpr range<D> get_local_range() const { return local_; }
  constexpr range<D> get_group_range() const {
    range<D> groups;
    // A zero local extent yields zero groups instead of a division by zero. A remainder is
    // dropped: 10 items in groups of 4 count as 2 groups.
    for (int i = 0; i < D; ++i) groups[i] = local_[i] == 0 ? 0 : global_[i] / local_[i];
    return groups;
  }
  constexpr id<D> get_offset() const { return offset_; }

 private:
  range<D> global_;
  range<D> local_;
  id<D> offset_;
};

namespace detail {

// Row-major linear index of `index` in `extent`: the last dimension varies fastest.
template <int D, class Index>
constexpr size_t linearize(const Index& index, const range<D>& extent) {
  // Index {1, 2, 3} in {2, 4, 5} runs 1, then 1 * 4 + 2 = 6, then 6 * 5 + 3 = 33. The first extent
  // is never read, so an index beyond it goes unnoticed.
  size_t linear = index[0];
  for (int i = 1; i < D; ++i) linear = linear * extent[i] + index[i];
  return linear;
}

// Inverse of linearize, peeling off the fastest dimension first: 33 in {2, 4, 5} gives 33 % 5 = 3,
// then 6 % 4 = 2, and leaves 1, hence {1, 2, 3}. Extents after the first must not be zero, since
// they are divisors.
template <int D>
constexpr id<D> delinearize(size_t linear, const range<D>& extent) {
  id<D> index;
  for (int i = D - 1; i > 0; --i) {
    index[i] = linear % extent[i];
    linear /= extent[i];
  }
  // Whatever is left goes here without a modulo, so a linear index past the end gives a first
  // index at or beyond extent[0].
  index[0] = linear;
  return index;
}

}  // namespace detail
}  // namespace sycl
