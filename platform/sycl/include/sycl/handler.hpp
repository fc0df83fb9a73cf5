// handler: records the one action of a command group (a parallel_for) and its local memory.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <sycl/code_location.hpp>
#include <sycl/detail/kernel_launch.hpp>
#include <sycl/device.hpp>
#include <sycl/ext/host/launch_checks.hpp>
#include <sycl/ext/host/range_rounding.hpp>
#include <sycl/ext/common/properties.hpp>
#include <sycl/range.hpp>

namespace sycl {
// Collects what one command group asks for and turns its parallel_for into a launch the queue can
// run without knowing the kernel's type. The queue builds one handler per submission, passes it to
// the command group, then hands it to run_command_group. The nd_range and range forms follow one
// path: check that no action exists, check the range limits, build a typed launch, fill in its
// description and move it into launch_. Local accessors built on the same handler reserve their
// bytes through reserve_local_memory, a friend.
class handler;
class queue;

namespace detail {
size_t reserve_local_memory(handler& cgh, size_t bytes, size_t alignment);

template <class T>
struct is_property_list : std::false_type {};
template <class... Properties>
struct is_property_list<ext::common::experimental::properties<Properties...>> : std::true_type {
};

template <int D>
range<D> ones() {
  range<D> result;
  for (int i = 0; i < D; ++i) result[i] = 1;
  return result;
}

// Padding with 1 leaves the item count unchanged: {4, 8} becomes {4, 8, 1}, still 32 items.
// Offsets are padded with 0 instead.
template <int D>
std::array<size_t, 3> padded_extents(const range<D>& extents) {
  std::array<size_t, 3> padded{1, 1, 1};
  for (int i = 0; i < D; ++i) padded[i] = extents[i];
  return padded;
}

template <int D>
std::array<size_t, 3> padded_offset(const id<D>& offset) {
  std::array<size_t, 3> padded{0, 0, 0};
  for (int i = 0; i < D; ++i) padded[i] = offset[i];
  return padded;
}
}  // namespace detail

class handler {
 public:
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  template <class KernelName = void, int D, class Kernel>
  void parallel_for(nd_range<D> launch_range, const Kernel& kernel) {
    parallel_for<KernelName>(launch_range, ext::common::experimental::properties{}, kernel);
  }

  // Takes part in overload resolution only when the second argument is a property list. That
  // argument is unnamed because its type alone carries the settings, read below through
  // kernel_properties.
  template <class KernelName = void, int D, class Properties, class Kernel,
            std::enable_if_t<detail::is_property_list<Properties>::value, int> = 0>
  void parallel_for(nd_range<D> launch_range, Properties, const Kernel& kernel) {
    using kernel_properties = ext::host::kernel_properties_of<Properties>;
    static_assert(std::is_invocable_v<const Kernel&, nd_item<D>>,
                  "an nd_range kernel takes an nd_item of the range's dimensions");
    check_no_action_yet();
    ext::host::check_range_limits(D, detail::padded_extents(launch_range.get_global_range()),
                                  detail::padded_extents(launch_range.get_local_range()),
                                  detail::padded_offset(launch_range.get_offset()));
    auto launch = std::make_unique<detail::nd_range_launch<D, Kernel>>(kernel, launch_range);
    // The description has to be filled in before the move below, which leaves the local pointer
    // null.
    describe(launch->info, D, launch_range.get_global_range(), launch_range.get_local_range());
    launch->info.required_sub_group_size = kernel_properties::required_sub_group_size;
    launch->info.esimd = kernel_properties::esimd;
    launch_ = std::move(launch);
  }

  template <class KernelName = void, int D, class Kernel>
  void parallel_for(range<D> extent, const Kernel& kernel) {
    // A one-dimensional kernel may also take a plain size_t, since item<1> and id<1> both convert
    // to one; with more dimensions that conversion is absent.
    static_assert(std::is_invocable_v<const Kernel&, item<D>> ||
                      std::is_invocable_v<const Kernel&, id<D>>,
                  "a range kernel takes an item or an id of the range's dimensions");
    check_no_action_yet();
    range<D> launched = extent;
    // Only the first extent can change here. The limits and the description use the launched
    // range, while range_launch also gets the extent the caller asked for.
    launched[0] = ext::host::launched_first_extent(extent[0]);
    ext::host::check_range_limits(D, detail::padded_extents(launched), {1, 1, 1}, {0, 0, 0});
    auto launch = std::make_unique<detail::range_launch<D, Kernel>>(kernel, extent, launched);
    describe(launch->info, D, launched, detail::ones<D>());
    launch->item_count = launched.size();
    launch_ = std::move(launch);
  }

 private:
  friend class queue;
  friend size_t detail::reserve_local_memory(handler&, size_t, size_t);

  handler(const device& target, const code_location& location)
      : device_(target), location_(location) {}

  void check_no_action_yet() const;

  template <int D>
  void describe(ext::host::launch_info& info, int dimensions, const range<D>& global_range,
                const range<D>& local_range) const {
    info.location = location_;
    info.device_index = device_.ext_host_index();
    info.dimensions = dimensions;
    info.global_range = detail::padded_extents(global_range);
    info.local_range = detail::padded_extents(local_range);
  }

  device device_;
  code_location location_;
  size_t local_memory_bytes_ = 0;
  // Null until a parallel_for stores its launch, so a command group that calls none returns with
  // it still null.
  std::unique_ptr<detail::kernel_launch> launch_;
};

}  // namespace sycl
