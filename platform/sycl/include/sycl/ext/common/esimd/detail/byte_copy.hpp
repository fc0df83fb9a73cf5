// Fixed-size byte copies that compile to vector moves: one register-sized copy per piece,
// unrolled, rather than a loop the compiler would turn back into a library call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <sycl/ext/host/lanes.hpp>

namespace sycl::ext::common::esimd::detail {

// The widest register in bytes, and the lanes of a chunk: the operators work on vectors a chunk of
// this many lanes at a time whatever their element type (a float register's worth, so that the
// chunks of one vector line up through a chain of operations on different element types).
inline constexpr int chunk_lanes = ::sycl::ext::host::widest_float_lanes;
inline constexpr std::size_t copy_chunk_bytes = sizeof(float) * chunk_lanes;

// Each piece goes through a register of its width: a memory-to-memory copy may be split into narrower moves
// (as some CPUs' tunings prefer), and a whole-width load of a lane vector waits on narrower stores.
template <std::size_t Width>
inline void copy_piece(unsigned char* to, const unsigned char* from) {
  ::sycl::ext::host::vector_of<unsigned char, Width> piece;
  std::memcpy(&piece, from, Width);
  std::memcpy(to, &piece, Width);
}
template <std::size_t Width, std::size_t... Chunk>
inline void copy_chunks(unsigned char* to, const unsigned char* from, std::index_sequence<Chunk...>) {
  (copy_piece<Width>(to + Width * Chunk, from + Width * Chunk), ...);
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

// Transposes 8 x 8 words of 4 bytes: word r of row c (at from + c * from_stride, in words) to word c of
// row r (at to + r * to_stride).
template <class Word>
inline void transpose_words_8x8(const Word* from, int from_stride, Word* to, int to_stride) {
  static_assert(sizeof(Word) == 4, "words of 4 bytes");
  using words = ::sycl::ext::host::vector_of<std::uint32_t, 8>;
  words rows[8];
  for (int c = 0; c < 8; ++c) std::memcpy(&rows[c], from + c * from_stride, sizeof(words));
  ::sycl::ext::host::transpose_8x8(rows);
  for (int r = 0; r < 8; ++r) std::memcpy(to + r * to_stride, &rows[r], sizeof(words));
}

}  // namespace sycl::ext::common::esimd::detail
