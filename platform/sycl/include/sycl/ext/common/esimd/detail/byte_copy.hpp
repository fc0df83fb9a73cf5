// Fixed-size byte copies that compile to vector moves: one 16-byte copy per chunk, unrolled,
// rather than a loop the compiler would turn back into a library call.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace sycl::ext::common::esimd::detail {

template <std::size_t... Chunk>
inline void copy_chunks(unsigned char* to, const unsigned char* from, std::index_sequence<Chunk...>) {
  (std::memcpy(to + 16 * Chunk, from + 16 * Chunk, 16), ...);
}

// Copies Bytes bytes; neither address needs any alignment.
template <std::size_t Bytes>
inline void copy_bytes(void* to, const void* from) {
  auto* destination = static_cast<unsigned char*>(to);
  const auto* source = static_cast<const unsigned char*>(from);
  if constexpr (Bytes > 1024) {
    std::memcpy(destination, source, Bytes);
  } else {
    constexpr std::size_t whole = Bytes / 16 * 16;
    copy_chunks(destination, source, std::make_index_sequence<Bytes / 16>{});
    if constexpr (Bytes % 16 != 0) std::memcpy(destination + whole, source + whole, Bytes % 16);
  }
}

}  // namespace sycl::ext::common::esimd::detail
