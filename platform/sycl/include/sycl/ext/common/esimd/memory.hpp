// Global memory: block loads and stores of contiguous lanes, and gathers and scatters with
// per-lane 32-bit byte offsets and lane masks. Every access copies bytes, so the C++ assumes no
// alignment; a block access whose address breaks the alignment its flags declare (16 bytes by
// default, the vector form) raises sycl::exception "Address Alignment Error!!" before any byte
// moves.
#pragma once

#include <cstring>
#include <type_traits>

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/simd.hpp>

namespace sycl::ext::common::esimd {

template <class T, int N, class Flags = vector_aligned_tag,
          class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
simd<T, N> block_load(const T* address, Flags = {}) {
  detail::check_alignment(address, Flags::template alignment<T>);
  simd<T, N> result{detail::uninitialized_lanes{}};
  detail::copy_lanes<T, N>(detail::simd_access::lanes(result), address);
  return result;
}

template <class T, int N, class Flags = vector_aligned_tag,
          class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
void block_store(T* address, const simd<T, N>& values, Flags = {}) {
  detail::check_alignment(address, Flags::template alignment<T>);
  detail::copy_lanes<T, N>(address, detail::simd_access::lanes(values));
}

// Lane i reads the T at `base` + byte_offsets[i]; lanes whose mask is clear read nothing and
// return 0.
template <class T, int N, class Offset>
simd<T, N> gather(const T* base, const simd<Offset, N>& byte_offsets, const simd_mask<N>& mask = 1) {
  static_assert(std::is_integral_v<Offset>, "byte offsets are integers");
  simd<T, N> result;
  T* lanes = detail::simd_access::lanes(result);
  const auto* bytes = reinterpret_cast<const unsigned char*>(base);
  for (int i = 0; i < N; ++i)
    if (mask[i]) std::memcpy(lanes + i, bytes + byte_offsets[i], sizeof(T));
  return result;
}

// Lane i writes its value to `base` + byte_offsets[i], in lane order (the highest of several
// lanes with one address wins); lanes whose mask is clear write nothing.
template <class T, int N, class Offset>
void scatter(T* base, const simd<Offset, N>& byte_offsets, const simd<T, N>& values,
             const simd_mask<N>& mask = 1) {
  static_assert(std::is_integral_v<Offset>, "byte offsets are integers");
  const T* lanes = detail::simd_access::lanes(values);
  auto* bytes = reinterpret_cast<unsigned char*>(base);
  for (int i = 0; i < N; ++i)
    if (mask[i]) std::memcpy(bytes + byte_offsets[i], lanes + i, sizeof(T));
}

}  // namespace sycl::ext::common::esimd
