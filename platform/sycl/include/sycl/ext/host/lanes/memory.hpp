// Memory moves of lane vectors: loads and stores at any alignment, stores past the caches, loads of a vector's
// first lanes, and prefetches of the cache lines of a span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sycl/ext/host/lanes/vectors.hpp>

namespace sycl::ext::host {

// W values at `in` (any alignment) as a vector, and a vector written to `out`.
template <class T, int W>
SYCL_HOST_LANES_INLINE vector_of<T, W> load_vector(const void* in) {
  vector_of<T, W> v;
  std::memcpy(&v, in, sizeof v);
  return v;
}
template <class V>
SYCL_HOST_LANES_INLINE void store_vector(const V& v, void* out) {
  std::memcpy(out, &v, sizeof v);
}

// A vector written to `out` past the caches where it fills aligned registers of 32 bytes or one of 16 (a
// non-temporal store: no read of the line first, and no line of the caches taken), else stored; the writer
// calls stream_fence() before what it wrote is read elsewhere.
template <class V>
SYCL_HOST_LANES_INLINE void stream_vector(const V& v, void* out) {
#if defined(__AVX__)
  if constexpr (sizeof(V) % 32 == 0) {
    if (reinterpret_cast<uintptr_t>(out) % 32 == 0) {
      for (size_t offset = 0; offset < sizeof(V); offset += 32) {
        __m256i piece;
        std::memcpy(&piece, reinterpret_cast<const char*>(&v) + offset, 32);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(static_cast<char*>(out) + offset), piece);
      }
      return;
    }
  } else if constexpr (sizeof(V) == 16) {
    if (reinterpret_cast<uintptr_t>(out) % 16 == 0) {
      _mm_stream_si128(static_cast<__m128i*>(out), (__m128i)v);
      return;
    }
  }
#endif
  store_vector(v, out);
}
SYCL_HOST_LANES_INLINE void stream_fence() {
#if defined(__AVX__)
  _mm_sfence();
#endif
}

// The first COUNT values at `in` (any alignment) in the first lanes of a vector of W, the other lanes 0, loaded
// as scalars into the register: a partial store into a vector followed by its whole load would wait for the
// store to leave the CPU's store buffer.
template <class T, int W, int COUNT>
SYCL_HOST_LANES_INLINE vector_of<T, W> load_first_lanes(const void* in) {
  constexpr int bytes = COUNT * int(sizeof(T));
  static_assert(COUNT >= 1 && COUNT <= W, "a count of lanes");
  if constexpr (COUNT == W) {
    return load_vector<T, W>(in);
  } else if constexpr (bytes % 8 == 0) {
    vector_of<uint64_t, W * sizeof(T) / 8> words{};
    for (int w = 0; w < bytes / 8; ++w) {
      uint64_t word;
      std::memcpy(&word, static_cast<const unsigned char*>(in) + 8 * w, 8);
      words[w] = word;
    }
    return (vector_of<T, W>)words;
  } else if constexpr (bytes == 4 && sizeof(T) * W % 4 == 0) {
    vector_of<uint32_t, W * sizeof(T) / 4> words{};
    uint32_t word;
    std::memcpy(&word, in, 4);
    words[0] = word;
    return (vector_of<T, W>)words;
  } else {
    vector_of<T, W> v{};
    for (int e = 0; e < COUNT; ++e) {
      T value;
      std::memcpy(&value, static_cast<const unsigned char*>(in) + e * sizeof(T), sizeof(T));
      v[e] = value;
    }
    return v;
  }
}

// Asks for every cache line of the `bytes` bytes from `address` on (for reads ahead of a run of lanes, whose
// bytes may span several lines), into the cache level of LOCALITY (__builtin_prefetch's: 3 the first). A span of
// at most 128 bytes touches at most three lines, those of its first byte, of the byte 64 on (in a span longer
// than a line) and of its last byte: asked for with no loop, whose count would follow the span's place in its
// lines. Longer spans ask for each line from the first byte's on.
template <int LOCALITY = 3>
SYCL_HOST_LANES_INLINE void prefetch_lines(const void* address, size_t bytes) {
  const char* first = static_cast<const char*>(address);
  if (bytes == 0) return;
  if (bytes <= 128) {
    __builtin_prefetch(first, 0, LOCALITY);
    __builtin_prefetch(first + bytes - 1, 0, LOCALITY);
    if (bytes > 64) __builtin_prefetch(first + 64, 0, LOCALITY);
    return;
  }
  const uintptr_t first_line = reinterpret_cast<uintptr_t>(first) & ~uintptr_t{63};
  const uintptr_t end = reinterpret_cast<uintptr_t>(first) + bytes;
#pragma GCC unroll 4
  for (uintptr_t line = first_line; line < end; line += 64) {
    __builtin_prefetch(reinterpret_cast<const char*>(line), 0, LOCALITY);
  }
}

}  // namespace sycl::ext::host
