// Function objects of the group algorithms.
#pragma once

#include <utility>

namespace sycl {

template <class T = void>
struct plus {
  T operator()(const T& a, const T& b) const { return a + b; }
};

template <>
struct plus<void> {
  template <class T, class U>
  auto operator()(T&& a, U&& b) const {
    return std::forward<T>(a) + std::forward<U>(b);
  }
};

}  // namespace sycl
