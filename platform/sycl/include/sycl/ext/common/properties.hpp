// Kernel properties passed to parallel_for: the required sub-group size and the ESIMD marker.
#pragma once

#include <cstdint>
#include <type_traits>

namespace sycl {
namespace ext {
namespace common {
namespace experimental {

template <uint32_t Size>
struct sub_group_size_property {
  static_assert(Size > 0, "a sub-group has at least one work-item");
  static constexpr uint32_t value = Size;
};

template <uint32_t Size>
inline constexpr sub_group_size_property<Size> sub_group_size{};

template <class... Properties>
class properties {
 public:
  constexpr properties(Properties...) noexcept {}
};

template <class... Properties>
properties(Properties...) -> properties<Properties...>;

}  // namespace experimental

namespace esimd {

// Marks an ESIMD kernel: each work-item is one SIMD thread and its sub-group size is 1.
struct esimd_kernel_property {};
inline constexpr esimd_kernel_property esimd_kernel{};

}  // namespace esimd
}  // namespace common

namespace host {

// What the runtime reads from a kernel's property list.
template <class Properties>
struct kernel_properties_of;

template <class... Properties>
struct kernel_properties_of<common::experimental::properties<Properties...>> {
 private:
  template <class P>
  static constexpr uint32_t sub_group_size_of(const P*) { return 0; }
  template <uint32_t Size>
  static constexpr uint32_t sub_group_size_of(
      const common::experimental::sub_group_size_property<Size>*) {
    return Size;
  }

 public:
  static constexpr uint32_t required_sub_group_size =
      (0u | ... | sub_group_size_of(static_cast<const Properties*>(nullptr)));
  static constexpr bool esimd =
      (false || ... || std::is_same_v<Properties, common::esimd::esimd_kernel_property>);
};

}  // namespace host
}  // namespace ext
}  // namespace sycl
