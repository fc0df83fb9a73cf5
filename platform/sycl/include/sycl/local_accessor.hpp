// local_accessor: a piece of the work-group's local memory, declared in the command group.
#pragma once

#include <cstddef>
#include <type_traits>

#include <sycl/detail/work_group_execution.hpp>
#include <sycl/range.hpp>

namespace sycl {
class handler;

namespace detail {
// Reserves `bytes` at `alignment` in the command group's local memory; returns the offset.
size_t reserve_local_memory(handler& cgh, size_t bytes, size_t alignment);
}  // namespace detail

template <class T, int D = 1>
class local_accessor {
  static_assert(D == 1 || D == 2, "local accessors have one or two dimensions");

 public:
  local_accessor(range<D> extent, handler& cgh)
      : extent_(extent),
        offset_(detail::reserve_local_memory(cgh, extent.size() * sizeof(T), alignof(T))) {}

  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  T& operator[](size_t index) const {
    return data()[index];
  }
  template <int E = D, std::enable_if_t<E == 1, int> = 0>
  T& operator[](id<1> index) const {
    return data()[index[0]];
  }
  // acc[i][j] for two dimensions: a row pointer.
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  T* operator[](size_t row) const {
    return data() + row * extent_[1];
  }
  template <int E = D, std::enable_if_t<E == 2, int> = 0>
  T& operator[](id<2> index) const {
    return data()[index[0] * extent_[1] + index[1]];
  }

  range<D> get_range() const { return extent_; }

 private:
  T* data() const { return reinterpret_cast<T*>(detail::current_local_memory + offset_); }

  range<D> extent_;
  size_t offset_;
};

}  // namespace sycl
