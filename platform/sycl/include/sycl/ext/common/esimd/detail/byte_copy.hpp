// Fixed-size byte copies that compile to vector moves: one register-sized copy per piece,
// unrolled, rather than a loop the compiler would turn back into a library call.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include <sycl/ext/host/lanes.hpp>

namespace sycl::ext::common::esimd::detail {

// The widest register in bytes, and the lanes of a chunk: the operators work on vectors a chunk of
// this many lanes at a time whatever their element type (a float register's worth, so that the
// chunks of one vector line up through a chain of operations on different element types).
inline constexpr int chunk_lanes = ::sycl::ext::host::widest_float_lanes;
inline constexpr std::size_t copy_chunk_bytes = sizeof(float) * chunk_lanes;

template <std::size_t Width, std::size_t... Chunk>
inline void copy_chunks(unsigned char* to, const unsigned char* from, std::index_sequence<Chunk...>) {
  (std::memcpy(to + Width * Chunk, from + Width * Chunk, Width), ...);
}

// Copies Bytes bytes in pieces of Piece bytes (the widest register by default); neither address
// needs any alignment.
template <std::size_t Bytes, std::size_t Piece = copy_chunk_bytes>
inline void copy_bytes(void* to, const void* from) {
  auto* destination = static_cast<unsigned char*>(to);
  const auto* source = static_cast<const unsigned char*>(from);
  if constexpr (Bytes > 1024 || Bytes < 16) {
    std::memcpy(destination, source, Bytes);
  } else {
    // The widest piece that fits, then the rest with narrower ones.
    constexpr std::size_t width = Bytes >= Piece ? Piece : Bytes >= 32 ? 32 : 16;
    constexpr std::size_t whole = Bytes / width * width;
    copy_chunks<width>(destination, source, std::make_index_sequence<Bytes / width>{});
    if constexpr (Bytes % width != 0) copy_bytes<Bytes % width, Piece>(destination + whole, source + whole);
  }
}

// The piece in which vectors of lanes of Lane bytes are copied: one chunk of lanes as the operators
// load and store them, at most a register. Copied piece by piece alike, the compiler passes each
// piece from the store that produced it to the load that uses it, in registers.
template <std::size_t Lane>
inline constexpr std::size_t lane_copy_bytes = Lane * chunk_lanes < copy_chunk_bytes ? Lane * chunk_lanes : copy_chunk_bytes;

// Copies N lanes of T.
template <class T, std::size_t N>
inline void copy_lanes(void* to, const void* from) {
  copy_bytes<sizeof(T) * N, lane_copy_bytes<sizeof(T)>>(to, from);
}

}  // namespace sycl::ext::common::esimd::detail
