// Fixed-size byte copies that compile to vector moves: one copy of the widest vector register
// per chunk, unrolled, rather than a loop the compiler would turn back into a library call.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace sycl::ext::common::esimd::detail {

#if defined(__AVX512F__)
inline constexpr std::size_t copy_chunk_bytes = 64;
#elif defined(__AVX__)
inline constexpr std::size_t copy_chunk_bytes = 32;
#else
inline constexpr std::size_t copy_chunk_bytes = 16;
#endif

template <std::size_t Width, std::size_t... Chunk>
inline void copy_chunks(unsigned char* to, const unsigned char* from, std::index_sequence<Chunk...>) {
  (std::memcpy(to + Width * Chunk, from + Width * Chunk, Width), ...);
}

// Copies Bytes bytes; neither address needs any alignment.
template <std::size_t Bytes>
inline void copy_bytes(void* to, const void* from) {
  auto* destination = static_cast<unsigned char*>(to);
  const auto* source = static_cast<const unsigned char*>(from);
  if constexpr (Bytes > 1024 || Bytes < 16) {
    std::memcpy(destination, source, Bytes);
  } else {
    // The widest register copy that fits, then the rest with narrower ones.
    constexpr std::size_t width = Bytes >= copy_chunk_bytes ? copy_chunk_bytes : Bytes >= 32 ? 32 : 16;
    constexpr std::size_t whole = Bytes / width * width;
    copy_chunks<width>(destination, source, std::make_index_sequence<Bytes / width>{});
    if constexpr (Bytes % width != 0) copy_bytes<Bytes % width>(destination + whole, source + whole);
  }
}

}  // namespace sycl::ext::common::esimd::detail
