// Views into the lanes of a simd vector: regions chosen with select<Size, Stride>(offset) and
// reinterpretations made with bit_cast_view<U>(). A view reads and writes the vector it came
// from, so it works as an rvalue (converting to a simd) and as an lvalue (assignment, compound
// assignment, merge). Views of a const vector are read-only.
#pragma once

#include <cstring>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/detail/lane_conversion.hpp>
#include <sycl/ext/common/esimd/detail/simd_traits.hpp>

namespace sycl::ext::common::esimd {
namespace detail {

// A region of Size lanes, Stride apart, starting at `offset`, must lie inside Length lanes.
template <int Size, int Stride, int Length>
inline void check_region(unsigned offset) {
  static_assert(Size >= 1 && Stride >= 1, "a region has at least one lane and a positive stride");
  static_assert((Size - 1) * Stride < Length, "region larger than the vector");
  if (offset + unsigned((Size - 1) * Stride) >= unsigned(Length))
    throw std::out_of_range("simd region out of range");
}

// Compound assignments shared by vectors and views: target = target op value.
template <class Derived>
struct compound_assignment {
#define SYCL_ESIMD_COMPOUND_ASSIGNMENT(op)      \
  template <class X>                            \
  Derived& operator op##=(const X& value) {     \
    auto& self = static_cast<Derived&>(*this);  \
    self = self op value;                       \
    return self;                                \
  }
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(+)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(-)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(*)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(/)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(%)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(&)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(|)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(^)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(<<)
  SYCL_ESIMD_COMPOUND_ASSIGNMENT(>>)
#undef SYCL_ESIMD_COMPOUND_ASSIGNMENT
};

// One lane of a view, read and written through byte copies.
template <class T, class Byte>
class simd_lane {
 public:
  explicit simd_lane(Byte* address) : address_(address) {}
  operator T() const {
    T value;
    std::memcpy(&value, address_, sizeof(T));
    return value;
  }
  simd_lane& operator=(const T& value) {
    static_assert(!std::is_const_v<Byte>, "lane of a read-only view");
    std::memcpy(address_, &value, sizeof(T));
    return *this;
  }
  simd_lane& operator=(const simd_lane& other) { return *this = T(other); }

 private:
  Byte* address_;
};

// The address of lane 0 of a view, for the layer's own chunked loops.
struct view_access {
  template <class View>
  static auto first_byte(const View& view) {
    return view.first_;
  }
};

}  // namespace detail

template <class T, int Size, int Stride, class Byte = std::byte>
class simd_view : public detail::compound_assignment<simd_view<T, Size, Stride, Byte>> {
  static constexpr bool writable = !std::is_const_v<Byte>;

 public:
  using element_type = T;
  using value_type = simd<T, Size>;
  static constexpr int length = Size;

  // `first` is the address of lane 0; lane i lies i * Stride elements further.
  explicit simd_view(Byte* first) : first_(first) {}
  simd_view(const simd_view&) = default;

  simd<T, Size> read() const {
    simd<T, Size> result{detail::uninitialized_lanes{}};
    auto* lanes = detail::simd_access::lanes(result);
    if constexpr (Stride == 1) {
      detail::copy_lanes<T, Size>(lanes, first_);
    } else {
      for (int i = 0; i < Size; ++i) std::memcpy(lanes + i, first_ + lane_bytes(i), sizeof(T));
    }
    return result;
  }

  void write(const simd<T, Size>& value) {
    static_assert(writable, "assignment to a read-only view");
    const auto* lanes = detail::simd_access::lanes(value);
    if constexpr (Stride == 1) {
      detail::copy_lanes<T, Size>(first_, lanes);
    } else {
      for (int i = 0; i < Size; ++i) std::memcpy(first_ + lane_bytes(i), lanes + i, sizeof(T));
    }
  }

  // Assignment copies lanes, never the view itself; the source is read completely first, so
  // overlapping regions of one vector assign correctly.
  simd_view& operator=(const simd_view& other) {
    write(other.read());
    return *this;
  }
  template <class X, class = std::enable_if_t<detail::is_simd_like_v<X> || detail::is_scalar_v<X>>>
  simd_view& operator=(const X& value) {
    static_assert(writable, "assignment to a read-only view");
    using U = detail::element_of_t<X>;
    if constexpr (converts_in_place<X>) {
      const auto* source = reinterpret_cast<const unsigned char*>(detail::simd_access::lanes(value));
      const auto* target = reinterpret_cast<const unsigned char*>(first_);
      const std::less<const unsigned char*> before;
      if (!before(target, source + sizeof(value)) || !before(source, target + sizeof(T) * Size)) {
        detail::convert_lanes<T, U, Size>(detail::simd_access::lanes(value), reinterpret_cast<T*>(first_));
        return *this;
      }
    }
    write(simd<T, Size>(value));
    return *this;
  }
  // A temporary vector is apart from this view's lanes.
  template <class U>
  simd_view& operator=(simd<U, Size>&& value) {
    static_assert(writable, "assignment to a read-only view");
    if constexpr (converts_in_place<simd<U, Size>>)
      detail::convert_lanes<T, U, Size>(detail::simd_access::lanes(value), reinterpret_cast<T*>(first_));
    else
      write(simd<T, Size>(value));
    return *this;
  }

  detail::simd_lane<T, Byte> operator[](int i) const {
    return detail::simd_lane<T, Byte>(first_ + lane_bytes(i));
  }

  template <int SubSize, int SubStride = 1>
  simd_view<T, SubSize, Stride * SubStride, Byte> select(std::uint16_t offset = 0) const {
    detail::check_region<SubSize, SubStride, Size>(offset);
    return simd_view<T, SubSize, Stride * SubStride, Byte>(first_ + lane_bytes(offset));
  }

  // The same bytes seen as lanes of U; only contiguous views can be reinterpreted.
  template <class U>
  simd_view<U, Size * int(sizeof(T)) / int(sizeof(U)), 1, Byte> bit_cast_view() const {
    static_assert(Stride == 1 || Size == 1, "bit_cast_view of a strided region");
    static_assert((Size * sizeof(T)) % sizeof(U) == 0, "region size is not a multiple of the new element");
    return simd_view<U, Size * int(sizeof(T)) / int(sizeof(U)), 1, Byte>(first_);
  }

  template <int Rep>
  simd<T, Rep * Size> replicate() const {
    return read().template replicate<Rep>();
  }
  template <int Rep, int W>
  simd<T, Rep * W> replicate_w(std::uint16_t offset) const {
    return read().template replicate_w<Rep, W>(offset);
  }
  template <int Rep, int VS, int W>
  simd<T, Rep * W> replicate_vs_w(std::uint16_t offset) const {
    return read().template replicate_vs_w<Rep, VS, W>(offset);
  }
  template <int Rep, int VS, int W, int HS>
  simd<T, Rep * W> replicate_vs_w_hs(std::uint16_t offset) const {
    return read().template replicate_vs_w_hs<Rep, VS, W, HS>(offset);
  }

  // Lanes where `mask` is set take `value`; the others keep theirs.
  void merge(const simd<T, Size>& value, const simd_mask<Size>& mask) {
    simd<T, Size> merged = read();
    merged.merge(value, mask);
    write(merged);
  }
  // Lanes where `mask` is set take `on`, the others `off`.
  void merge(const simd<T, Size>& on, const simd<T, Size>& off, const simd_mask<Size>& mask) {
    simd<T, Size> merged = off;
    merged.merge(on, mask);
    write(merged);
  }

 private:
  friend struct detail::view_access;
  static constexpr std::size_t lane_bytes(int i) { return std::size_t(i) * Stride * sizeof(T); }
  // A vector apart from a contiguous view's lanes converts straight into them, where the
  // conversion reads and writes lanes at any address.
  template <class X>
  static constexpr bool converts_in_place =
      Stride == 1 && std::is_same_v<detail::remove_cvref_t<X>, simd<detail::element_of_t<X>, Size>> &&
      detail::register_conversion<T, detail::element_of_t<X>, Size>::any_address;
  Byte* first_;
};

}  // namespace sycl::ext::common::esimd
