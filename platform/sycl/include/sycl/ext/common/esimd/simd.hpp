// simd<T, N>: N lanes of element type T, the register value of an explicit-SIMD kernel, and
// simd_mask<N>: N predicate lanes (0 or 1). Lanes are a plain array, so every lane loop below
// is a fixed-size loop the compiler turns into vector instructions.
#pragma once

#include <cstring>
#include <type_traits>

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/detail/lane_conversion.hpp>
#include <sycl/ext/common/esimd/detail/simd_traits.hpp>
#include <sycl/ext/common/esimd/simd_view.hpp>

namespace sycl::ext::common::esimd {
namespace detail {

// out[i] = set[i] ? on[i] : off[i] (mask lanes 0 or 1) on the lanes' bit patterns, a register at
// a time; `out` may be `on` or `off`.
template <class T, int N>
inline void merge_lanes(const T* on, const T* off, const std::uint16_t* set, T* out) {
  if constexpr (!fills_a_chunk_v<N>) {
    for (int i = 0; i < N; ++i) out[i] = set[i] ? on[i] : off[i];
  } else {
    // The mask lanes are loaded as lanes of T's size, which the selection takes.
    using Bits = typename sized_integer<sizeof(T), true>::type;
    constexpr int W = integer_chunk_width<N, sizeof(T)>();
    using Lanes = integer_register_t<Bits, W>;
    const auto merged = [](const Lanes& mask, const Lanes& a, const Lanes& b) { return mask != 0 ? a : b; };
    const auto* on_bits = reinterpret_cast<const Bits*>(on);
    const auto* off_bits = reinterpret_cast<const Bits*>(off);
    auto* out_bits = reinterpret_cast<Bits*>(out);
    for_each_chunk<N, W>(
        [&](int i, auto) {
          store_integer_chunk<Bits, W, Bits>(merged(load_integer_chunk<Bits, W>(set + i),
                                                    load_integer_chunk<Bits, W>(on_bits + i),
                                                    load_integer_chunk<Bits, W>(off_bits + i)),
                                             out_bits + i);
        },
        [&](int i, int count, auto) {
          store_integer_chunk_part<Bits, W, Bits>(merged(load_integer_chunk_part<Bits, W>(set + i, count),
                                                         load_integer_chunk_part<Bits, W>(on_bits + i, count),
                                                         load_integer_chunk_part<Bits, W>(off_bits + i, count)),
                                                  out_bits + i, count);
        });
  }
}

}  // namespace detail

template <int N>
class simd_mask {
  static_assert(N >= 1, "a mask has at least one lane");

 public:
  using element_type = std::uint16_t;
  static constexpr int length = N;

  // Every lane clear.
  simd_mask() {
    for (int i = 0; i < N; ++i) data_[i] = 0;
  }
  // Lanes left unset, for results the layer fills completely.
  explicit simd_mask(detail::uninitialized_lanes) {}
  // Every lane set when `value` is non-zero, every lane clear otherwise.
  template <class I, class = std::enable_if_t<std::is_integral_v<I>>>
  simd_mask(I value) {
    for (int i = 0; i < N; ++i) data_[i] = value != 0;
  }

  std::uint16_t operator[](int i) const { return data_[i]; }
  bool any() const {
    unsigned set = 0;
    for (int i = 0; i < N; ++i) set |= data_[i];
    return set != 0;
  }
  bool all() const {
    unsigned set = 1;
    for (int i = 0; i < N; ++i) set &= data_[i];
    return set != 0;
  }

  friend simd_mask operator&(const simd_mask& a, const simd_mask& b) { return combine(a, b, [](unsigned x, unsigned y) { return x & y; }); }
  friend simd_mask operator|(const simd_mask& a, const simd_mask& b) { return combine(a, b, [](unsigned x, unsigned y) { return x | y; }); }
  friend simd_mask operator^(const simd_mask& a, const simd_mask& b) { return combine(a, b, [](unsigned x, unsigned y) { return x ^ y; }); }
  friend simd_mask operator&&(const simd_mask& a, const simd_mask& b) { return a & b; }
  friend simd_mask operator||(const simd_mask& a, const simd_mask& b) { return a | b; }
  friend simd_mask operator!(const simd_mask& a) { return combine(a, a, [](unsigned x, unsigned) { return x ^ 1u; }); }
  friend simd_mask operator~(const simd_mask& a) { return !a; }

 private:
  friend struct detail::simd_access;
  template <class Op>
  static simd_mask combine(const simd_mask& a, const simd_mask& b, Op op) {
    simd_mask result;
    for (int i = 0; i < N; ++i) result.data_[i] = std::uint16_t(op(a.data_[i], b.data_[i]));
    return result;
  }
  std::uint16_t data_[N];
};

template <class T, int N>
class simd : public detail::compound_assignment<simd<T, N>> {
  static_assert(detail::is_element_type_v<T>, "unsupported simd element type");
  static_assert(N >= 1, "a simd vector has at least one lane");

 public:
  using element_type = T;
  using value_type = T;
  static constexpr int length = N;

  // Every lane zero.
  simd() {
    for (int i = 0; i < N; ++i) data_[i] = T();
  }
  // Lanes left unset, for results the layer fills completely.
  explicit simd(detail::uninitialized_lanes) {}
  simd(const simd&) = default;
  simd& operator=(const simd&) = default;

  // Every lane `value`, converted to T.
  template <class U, class = std::enable_if_t<detail::is_scalar_v<U>>>
  simd(U value) {
    const T lane = detail::convert_scalar<T>(value);
    for (int i = 0; i < N; ++i) data_[i] = lane;
  }
  // Lane i is base + i * step.
  simd(T base, T step) {
    if constexpr (detail::is_16bit_float_v<T>) {
      for (int i = 0; i < N; ++i)
        data_[i] = detail::convert_scalar<T>(detail::float_of_16bit(base) + float(i) * detail::float_of_16bit(step));
    } else {
      for (int i = 0; i < N; ++i) data_[i] = T(base + T(i) * step);
    }
  }
  // Lane-wise conversion from a vector or view of another element type (or a view of T).
  template <class V, class = std::enable_if_t<detail::is_simd_like_v<V>>>
  simd(const V& other) {
    static_assert(detail::length_of<V>() == N, "lane counts differ");
    using U = detail::element_of_t<V>;
    if constexpr (std::is_same_v<V, simd<U, N>>) {
      detail::convert_lanes<T, U, N>(detail::simd_access::lanes(other), data_);
    } else if constexpr (detail::is_contiguous_view<V>::value && detail::register_conversion<T, U, N>::any_address) {
      detail::convert_lanes<T, U, N>(reinterpret_cast<const U*>(detail::view_access::first_byte(other)), data_);
    } else {
      const simd<U, N> lanes = other.read();
      detail::convert_lanes<T, U, N>(detail::simd_access::lanes(lanes), data_);
    }
  }
  template <class Flags = element_aligned_tag, class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
  explicit simd(const T* source, Flags flags = {}) {
    copy_from(source, flags);
  }

  T& operator[](int i) { return data_[i]; }
  T operator[](int i) const { return data_[i]; }

  template <class Flags = element_aligned_tag, class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
  void copy_from(const T* source, Flags = {}) {
    detail::check_alignment(source, Flags::template alignment<T>);
    detail::copy_lanes<T, N>(data_, source);
  }
  template <class Flags = element_aligned_tag, class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
  void copy_to(T* destination, Flags = {}) const {
    detail::check_alignment(destination, Flags::template alignment<T>);
    detail::copy_lanes<T, N>(destination, data_);
  }

  // Regions: a view on a vector object, a copy of the lanes on a const or temporary one.
  template <int Size, int Stride = 1>
  simd_view<T, Size, Stride, std::byte> select(std::uint16_t offset = 0) & {
    detail::check_region<Size, Stride, N>(offset);
    return simd_view<T, Size, Stride, std::byte>(reinterpret_cast<std::byte*>(data_ + offset));
  }
  template <int Size, int Stride = 1>
  simd<T, Size> select(std::uint16_t offset = 0) const& {
    detail::check_region<Size, Stride, N>(offset);
    return simd_view<T, Size, Stride, const std::byte>(reinterpret_cast<const std::byte*>(data_ + offset)).read();
  }

  template <class U>
  simd_view<U, N * int(sizeof(T)) / int(sizeof(U)), 1, std::byte> bit_cast_view() & {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "vector size is not a multiple of the new element");
    return simd_view<U, N * int(sizeof(T)) / int(sizeof(U)), 1, std::byte>(reinterpret_cast<std::byte*>(data_));
  }
  template <class U>
  simd<U, N * int(sizeof(T)) / int(sizeof(U))> bit_cast_view() const& {
    static_assert((N * sizeof(T)) % sizeof(U) == 0, "vector size is not a multiple of the new element");
    simd<U, N * int(sizeof(T)) / int(sizeof(U))> result{detail::uninitialized_lanes{}};
    // In the pieces of the narrower lane type, which lie within the chunks of either type.
    using Narrower = std::conditional_t<(sizeof(U) < sizeof(T)), U, T>;
    detail::copy_lanes<Narrower, N * sizeof(T) / sizeof(Narrower)>(detail::simd_access::lanes(result), data_);
    return result;
  }

  // Rep copies of the whole vector.
  template <int Rep>
  simd<T, Rep * N> replicate() const {
    return replicate_vs_w_hs<Rep, 0, N, 1>(0);
  }
  // Rep copies of the W lanes from `offset`.
  template <int Rep, int W>
  simd<T, Rep * W> replicate_w(std::uint16_t offset) const {
    return replicate_vs_w_hs<Rep, 0, W, 1>(offset);
  }
  template <int Rep, int VS, int W>
  simd<T, Rep * W> replicate_vs_w(std::uint16_t offset) const {
    return replicate_vs_w_hs<Rep, VS, W, 1>(offset);
  }
  // Lane r * W + w of the result is lane offset + r * VS + w * HS of this vector.
  template <int Rep, int VS, int W, int HS>
  simd<T, Rep * W> replicate_vs_w_hs(std::uint16_t offset) const {
    static_assert(Rep >= 1 && W >= 1 && VS >= 0 && HS >= 0, "bad replication shape");
    constexpr int last = (Rep - 1) * VS + (W - 1) * HS;
    static_assert(last < N, "replication reaches beyond the vector");
    if (offset + unsigned(last) >= unsigned(N)) throw std::out_of_range("simd region out of range");
    simd<T, Rep * W> result{detail::uninitialized_lanes{}};
    T* lanes = detail::simd_access::lanes(result);
    if constexpr (Rep == 8 && VS == 1 && W % 8 == 0 && sizeof(T) == 4) {
      // Eight consecutive lanes of each of W columns, HS apart: a transpose of 8 x 8 words a time.
      for (int w = 0; w < W; w += 8) detail::transpose_words_8x8(data_ + offset + w * HS, HS, lanes + w, W);
    } else {
      for (int r = 0; r < Rep; ++r)
        for (int w = 0; w < W; ++w) lanes[r * W + w] = data_[offset + r * VS + w * HS];
    }
    return result;
  }

  // Lanes where `mask` is set take `value`; the others keep theirs.
  void merge(const simd& value, const simd_mask<N>& mask) {
    detail::merge_lanes<T, N>(value.data_, data_, detail::simd_access::lanes(mask), data_);
  }
  // Lanes where `mask` is set take `on`, the others `off`.
  void merge(const simd& on, const simd& off, const simd_mask<N>& mask) {
    detail::merge_lanes<T, N>(on.data_, off.data_, detail::simd_access::lanes(mask), data_);
  }

 private:
  friend struct detail::simd_access;
  T data_[N];
};

// Lane-wise conversion to element type To.
template <class To, class From, int N>
simd<To, N> convert(const simd<From, N>& value) {
  return simd<To, N>(value);
}

// Lanes where `mask` is set come from `on`, the others from `off`.
template <class T, int N>
simd<T, N> merge(const simd<T, N>& on, const simd<T, N>& off, const simd_mask<N>& mask) {
  simd<T, N> result = off;
  result.merge(on, mask);
  return result;
}

}  // namespace sycl::ext::common::esimd
