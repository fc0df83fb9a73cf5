// Shared local memory (SLM) of the work-group: the kernel reserves it with slm_init and
// addresses it by byte offset. Accesses copy bytes to and from the runtime's work-group arena;
// one that would leave the arena raises sycl::exception instead of touching other memory, and a
// block access breaking its declared alignment (16 bytes by default) raises "Address Alignment
// Error!!".
#pragma once

#include <cstring>
#include <string>
#include <type_traits>

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/device.hpp>
#include <sycl/ext/host/kernel_hooks.hpp>
#include <sycl/ext/common/esimd/simd.hpp>

namespace sycl::ext::common::esimd {
namespace detail {

// Size of the arena every work-group gets: the devices' local memory size.
inline std::size_t slm_arena_bytes() {
  static const std::size_t bytes = [] {
    const auto devices = ::sycl::device::get_devices();
    return devices.empty() ? std::size_t(0) : devices.front().get_info<::sycl::info::device::local_mem_size>();
  }();
  return bytes;
}

// Address of `bytes` bytes at `offset` in the arena, refused when they do not lie inside it.
inline std::byte* slm_address(std::uint32_t offset, std::size_t bytes) {
  if (std::size_t(offset) + bytes > slm_arena_bytes())
    throw ::sycl::exception(::sycl::make_error_code(::sycl::errc::runtime),
                            "shared local memory access of " + std::to_string(bytes) + " bytes at offset " +
                                std::to_string(offset) + " is out of range");
  return ::sycl::ext::host::work_group_slm() + offset;
}

inline void check_offset_alignment(std::uint32_t offset, std::size_t alignment) {
  if (offset & (alignment - 1)) throw_alignment_error();
}

}  // namespace detail

// Reserves `size` bytes of shared local memory for the kernel; refused with sycl::exception
// when the device's local memory is smaller.
inline void slm_init(std::uint32_t size) { ::sycl::ext::host::reserve_slm(size); }
template <std::uint32_t Size>
void slm_init() {
  slm_init(Size);
}

template <class T, int N, class Flags = vector_aligned_tag,
          class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
simd<T, N> slm_block_load(std::uint32_t byte_offset, Flags = {}) {
  detail::check_offset_alignment(byte_offset, Flags::template alignment<T>);
  simd<T, N> result{detail::uninitialized_lanes{}};
  detail::copy_lanes<T, N>(detail::simd_access::lanes(result), detail::slm_address(byte_offset, sizeof(T) * N));
  return result;
}

template <class T, int N, class Flags = vector_aligned_tag,
          class = std::enable_if_t<is_simd_flag_type_v<Flags>>>
void slm_block_store(std::uint32_t byte_offset, const simd<T, N>& values, Flags = {}) {
  detail::check_offset_alignment(byte_offset, Flags::template alignment<T>);
  detail::copy_lanes<T, N>(detail::slm_address(byte_offset, sizeof(T) * N), detail::simd_access::lanes(values));
}

// Lane i reads the T at byte_offsets[i]; masked-off lanes read nothing and return 0.
template <class T, int N>
simd<T, N> slm_gather(const simd<std::uint32_t, N>& byte_offsets, const simd_mask<N>& mask = 1) {
  simd<T, N> result;
  T* lanes = detail::simd_access::lanes(result);
  for (int i = 0; i < N; ++i)
    if (mask[i]) std::memcpy(lanes + i, detail::slm_address(byte_offsets[i], sizeof(T)), sizeof(T));
  return result;
}

// Lane i writes its value at byte_offsets[i], in lane order; masked-off lanes write nothing.
template <class T, int N>
void slm_scatter(const simd<std::uint32_t, N>& byte_offsets, const simd<T, N>& values,
                 const simd_mask<N>& mask = 1) {
  const T* lanes = detail::simd_access::lanes(values);
  for (int i = 0; i < N; ++i)
    if (mask[i]) std::memcpy(detail::slm_address(byte_offsets[i], sizeof(T)), lanes + i, sizeof(T));
}

}  // namespace sycl::ext::common::esimd
