// The load/store-cache (LSC) forms of memory access: block loads and stores, gathers and
// scatters on global and shared local memory with data sizes and L1/L3 cache hints, block and
// gather prefetches, and the LSC fence. The host has no such caches: the hints are accepted and
// change nothing, and prefetches do nothing. Block forms move 32-bit units (64-bit ones for
// 8-byte elements), so their addresses must be 4-byte (8-byte) aligned; a misaligned address
// raises sycl::exception "Address Alignment Error!!" before any byte moves.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/common/esimd/detail/byte_copy.hpp>
#include <sycl/ext/common/esimd/memory.hpp>
#include <sycl/ext/common/esimd/slm.hpp>

namespace sycl::ext::common::esimd {

enum class cache_hint : std::uint8_t {
  none = 0,
  uncached = 1,
  cached = 2,
  write_back = 3,
  write_through = 4,
  streaming = 5,
  read_invalidate = 6,
};

}  // namespace sycl::ext::common::esimd

namespace sycl::ext::common::experimental::esimd {

using ::sycl::ext::common::esimd::cache_hint;

// Size of each element in memory; u8u32 and u16u32 carry an 8- or 16-bit memory value
// zero-extended in a 32-bit lane (u16u32h in the lane's upper half).
enum class lsc_data_size : std::uint8_t {
  default_size = 0,
  u8 = 1,
  u16 = 2,
  u32 = 3,
  u64 = 4,
  u8u32 = 5,
  u16u32 = 6,
  u16u32h = 7,
};

enum class lsc_memory_kind : std::uint8_t { untyped_global = 0, untyped_global_low_pri = 1, typed_global = 2, shared_local = 3 };
enum class lsc_fence_op : std::uint8_t { none = 0, evict = 1, invalidate = 2, discard = 3, clean = 4, flushl3 = 5 };
enum class lsc_scope : std::uint8_t { group = 0, local = 1, tile = 2, gpu = 3, gpus = 4, system = 5, sysacq = 6 };

namespace detail {

namespace common_esimd = ::sycl::ext::common::esimd;
using common_esimd::detail::simd_access;

// Byte offsets of global gathers and scatters.
template <class Offset>
inline constexpr bool is_global_offset_v = std::is_same_v<Offset, std::uint32_t> || std::is_same_v<Offset, std::uint64_t>;

template <class T, lsc_data_size DS>
constexpr std::size_t block_alignment() {
  return (sizeof(T) == 8 || DS == lsc_data_size::u64) ? 8 : 4;
}

template <class T, int NElts>
constexpr void check_block_shape() {
  static_assert(NElts >= 1, "a block has at least one element");
  static_assert(sizeof(T) >= 4 || (NElts * sizeof(T)) % 4 == 0, "a block of small elements fills whole 32-bit units");
}

// Bytes one lane moves, and how they sit in the lane's T.
template <class T, lsc_data_size DS>
struct lane_format {
  static constexpr bool widened =
      DS == lsc_data_size::u8u32 || DS == lsc_data_size::u16u32 || DS == lsc_data_size::u16u32h;
  static_assert(!widened || sizeof(T) == 4, "widening data sizes need 32-bit lanes");
  static constexpr std::size_t memory_bytes = DS == lsc_data_size::u8u32                                   ? 1
                                              : DS == lsc_data_size::u16u32 || DS == lsc_data_size::u16u32h ? 2
                                                                                                            : sizeof(T);
  static constexpr int shift = DS == lsc_data_size::u16u32h ? 16 : 0;
};

template <class T, lsc_data_size DS>
inline T read_lane(const std::byte* address) {
  using format = lane_format<T, DS>;
  T value;
  if constexpr (format::widened) {
    std::uint32_t narrow = 0;
    std::memcpy(&narrow, address, format::memory_bytes);
    narrow <<= format::shift;
    std::memcpy(&value, &narrow, 4);
  } else {
    std::memcpy(&value, address, sizeof(T));
  }
  return value;
}

template <class T, lsc_data_size DS>
inline void write_lane(std::byte* address, const T& value) {
  using format = lane_format<T, DS>;
  if constexpr (format::widened) {
    std::uint32_t lane;
    std::memcpy(&lane, &value, 4);
    lane >>= format::shift;
    std::memcpy(address, &lane, format::memory_bytes);
  } else {
    std::memcpy(address, &value, sizeof(T));
  }
}

}  // namespace detail

using ::sycl::ext::common::esimd::simd;
using ::sycl::ext::common::esimd::simd_mask;

// NElts consecutive elements at `address`; a clear predicate reads nothing and returns zeros.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
simd<T, NElts> lsc_block_load(const T* address, simd_mask<1> predicate = 1) {
  detail::check_block_shape<T, NElts>();
  simd<T, NElts> result;
  if (!predicate[0]) return result;
  detail::common_esimd::detail::check_alignment(address, detail::block_alignment<T, DS>());
  detail::common_esimd::detail::copy_lanes<T, NElts>(detail::simd_access::lanes(result), address);
  return result;
}

template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
void lsc_block_store(T* address, const simd<T, NElts>& values, simd_mask<1> predicate = 1) {
  detail::check_block_shape<T, NElts>();
  if (!predicate[0]) return;
  detail::common_esimd::detail::check_alignment(address, detail::block_alignment<T, DS>());
  detail::common_esimd::detail::copy_lanes<T, NElts>(address, detail::simd_access::lanes(values));
}

// Lane i reads one element at `base` + byte_offsets[i]; masked-off lanes return 0. The offsets are
// 32-bit or 64-bit.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none, int N, class Offset>
simd<T, N * NElts> lsc_gather(const T* base, const simd<Offset, N>& byte_offsets,
                              const simd_mask<N>& predicate = 1) {
  static_assert(NElts == 1, "gathers move one element per address");
  static_assert(detail::is_global_offset_v<Offset>, "global byte offsets are 32-bit or 64-bit unsigned");
  simd<T, N> result;
  T* lanes = detail::simd_access::lanes(result);
  const auto* bytes = reinterpret_cast<const std::byte*>(base);
  for (int i = 0; i < N; ++i)
    if (predicate[i]) lanes[i] = detail::read_lane<T, DS>(bytes + byte_offsets[i]);
  return result;
}

// Lane i writes one element at `base` + byte_offsets[i], in lane order; masked-off lanes write
// nothing. The offsets are 32-bit or 64-bit: 64-bit ones address lanes 4 GiB and more apart.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none, int N, class Offset>
void lsc_scatter(T* base, const simd<Offset, N>& byte_offsets, const simd<T, N * NElts>& values,
                 const simd_mask<N>& predicate = 1) {
  static_assert(NElts == 1, "scatters move one element per address");
  static_assert(detail::is_global_offset_v<Offset>, "global byte offsets are 32-bit or 64-bit unsigned");
  const T* lanes = detail::simd_access::lanes(values);
  auto* bytes = reinterpret_cast<std::byte*>(base);
  for (int i = 0; i < N; ++i)
    if (predicate[i]) detail::write_lane<T, DS>(bytes + byte_offsets[i], lanes[i]);
}

// Prefetches only steer caches the host does not have.
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
void lsc_prefetch(const T*, simd_mask<1> = 1) {
  detail::check_block_shape<T, NElts>();
}
template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none, int N>
void lsc_prefetch(const T*, const simd<std::uint32_t, N>&, const simd_mask<N>& = 1) {}

template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size>
simd<T, NElts> lsc_slm_block_load(std::uint32_t byte_offset, simd_mask<1> predicate = 1) {
  detail::check_block_shape<T, NElts>();
  simd<T, NElts> result;
  if (!predicate[0]) return result;
  detail::common_esimd::detail::check_offset_alignment(byte_offset, detail::block_alignment<T, DS>());
  detail::common_esimd::detail::copy_lanes<T, NElts>(
      detail::simd_access::lanes(result), detail::common_esimd::detail::slm_address(byte_offset, sizeof(T) * NElts));
  return result;
}

template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size>
void lsc_slm_block_store(std::uint32_t byte_offset, const simd<T, NElts>& values, simd_mask<1> predicate = 1) {
  detail::check_block_shape<T, NElts>();
  if (!predicate[0]) return;
  detail::common_esimd::detail::check_offset_alignment(byte_offset, detail::block_alignment<T, DS>());
  detail::common_esimd::detail::copy_lanes<T, NElts>(
      detail::common_esimd::detail::slm_address(byte_offset, sizeof(T) * NElts), detail::simd_access::lanes(values));
}

template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size, int N>
simd<T, N * NElts> lsc_slm_gather(const simd<std::uint32_t, N>& byte_offsets, const simd_mask<N>& predicate = 1) {
  static_assert(NElts == 1, "gathers move one element per address");
  simd<T, N> result;
  T* lanes = detail::simd_access::lanes(result);
  constexpr std::size_t bytes = detail::lane_format<T, DS>::memory_bytes;
  for (int i = 0; i < N; ++i)
    if (predicate[i])
      lanes[i] = detail::read_lane<T, DS>(detail::common_esimd::detail::slm_address(byte_offsets[i], bytes));
  return result;
}

template <class T, int NElts = 1, lsc_data_size DS = lsc_data_size::default_size, int N>
void lsc_slm_scatter(const simd<std::uint32_t, N>& byte_offsets, const simd<T, N * NElts>& values,
                     const simd_mask<N>& predicate = 1) {
  static_assert(NElts == 1, "scatters move one element per address");
  const T* lanes = detail::simd_access::lanes(values);
  constexpr std::size_t bytes = detail::lane_format<T, DS>::memory_bytes;
  for (int i = 0; i < N; ++i)
    if (predicate[i])
      detail::write_lane<T, DS>(detail::common_esimd::detail::slm_address(byte_offsets[i], bytes), lanes[i]);
}

template <lsc_memory_kind Kind = lsc_memory_kind::untyped_global, lsc_fence_op FenceOp = lsc_fence_op::none,
          lsc_scope Scope = lsc_scope::group, int N = 16>
void lsc_fence(simd_mask<N> = 1) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace sycl::ext::common::experimental::esimd
