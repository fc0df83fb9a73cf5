// aligned_vector<T, N>: N elements of T moved as one memory access of N * sizeof(T) bytes, the
// vector loads and stores of plain (non-ESIMD) kernels. The type is aligned to its own size, as a
// device's 2- to 16-byte vector accesses require; load and store refuse a misaligned address
// with sycl::exception (errc::invalid) before any byte moves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <sycl/exception.hpp>

namespace sycl::ext::common {

template <class T, int N>
struct alignas(sizeof(T) * N) aligned_vector {
  static_assert(N >= 1 && (N & (N - 1)) == 0, "an aligned vector holds a power-of-two number of elements");
  static_assert(std::is_trivially_copyable_v<T>, "aligned vectors hold trivially copyable elements");

  static constexpr int size = N;
  static constexpr std::size_t alignment = sizeof(T) * N;

  T val[N];

  T& operator[](int i) { return val[i]; }
  const T& operator[](int i) const { return val[i]; }

  // The N elements from `source`, which must lie on a multiple of `alignment` bytes.
  static aligned_vector load(const T* source) {
    check_alignment(source);
    aligned_vector result;
    std::memcpy(result.val, source, sizeof result.val);
    return result;
  }

  // Writes the N elements to `destination`, which must lie on a multiple of `alignment` bytes.
  void store(T* destination) const {
    check_alignment(destination);
    std::memcpy(destination, val, sizeof val);
  }

 private:
  static void check_alignment(const void* address) {
    if (reinterpret_cast<std::uintptr_t>(address) % alignment != 0) {
      throw ::sycl::exception(::sycl::errc::invalid, "vector access of " + std::to_string(alignment) +
                                                         " bytes at a misaligned address");
    }
  }
};

}  // namespace sycl::ext::common
