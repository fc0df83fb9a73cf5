// Declarations every part of the explicit-SIMD layer shares: kernel markers, the alignment
// flags of block accesses, and the alignment error those accesses raise.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/exception.hpp>

// On this host the explicit-SIMD kernel body is ordinary C++: the markers expand to nothing.
#define SYCL_ESIMD_KERNEL
#define SYCL_ESIMD_FUNCTION

namespace sycl::ext::common::esimd {

template <class T, int N>
class simd;
template <int N>
class simd_mask;
template <class T, int Size, int Stride, class Byte>
class simd_view;

// What a block access promises about its address: the element's own alignment, the 16 bytes of
// a vector (oword) access, or a stated power of two.
struct element_aligned_tag {
  template <class T>
  static constexpr std::size_t alignment = alignof(T);
};
struct vector_aligned_tag {
  template <class T>
  static constexpr std::size_t alignment = 16;
};
template <std::size_t Alignment>
struct overaligned_tag {
  static_assert((Alignment & (Alignment - 1)) == 0, "alignment must be a power of two");
  template <class T>
  static constexpr std::size_t alignment = Alignment;
};

template <class Flags>
inline constexpr bool is_simd_flag_type_v = false;
template <>
inline constexpr bool is_simd_flag_type_v<element_aligned_tag> = true;
template <>
inline constexpr bool is_simd_flag_type_v<vector_aligned_tag> = true;
template <std::size_t Alignment>
inline constexpr bool is_simd_flag_type_v<overaligned_tag<Alignment>> = true;

inline constexpr element_aligned_tag element_aligned{};
inline constexpr vector_aligned_tag vector_aligned{};
template <std::size_t Alignment>
inline constexpr overaligned_tag<Alignment> overaligned{};

namespace detail {

// A block access whose address breaks its declared alignment is refused before any byte moves.
[[noreturn]] inline void throw_alignment_error() {
  throw ::sycl::exception(::sycl::make_error_code(::sycl::errc::runtime), "Address Alignment Error!!");
}

inline void check_alignment(const void* address, std::size_t alignment) {
  if (reinterpret_cast<std::uintptr_t>(address) & (alignment - 1)) throw_alignment_error();
}

}  // namespace detail
}  // namespace sycl::ext::common::esimd
