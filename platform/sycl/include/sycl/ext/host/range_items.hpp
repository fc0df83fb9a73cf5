// Range forms: a plain-range kernel may say, besides what one work-item does, what a run of
// consecutive work-items does. A kernel functor that defines
//
//   void run_range_items(const sycl::ext::host::range_items<D>& items) const;
//
// is handed every run of consecutive linear indices a worker takes (row-major over the launched
// range, whose first extent may exceed the requested one), and must do for each index of the run
// whose id lies in the requested range exactly what operator() would do for it, reading and
// writing the same memory to the same results; it does nothing for the indices beyond.
// XPU_HOST_WORK_GROUP_LOOPS=0 runs such kernels by their work-items instead, as on a device.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

namespace sycl {
namespace ext {
namespace host {

// The linear indices [first(), last()) of a plain-range launch that one worker runs in one go.
template <int D>
class range_items {
 public:
  range_items(detail::construct_tag, size_t first, size_t last, const range<D>& requested,
              const range<D>& launched)
      : first_(first), last_(last), requested_(requested), launched_(launched) {}

  size_t first() const { return first_; }
  size_t last() const { return last_; }
  // The range the kernel was launched over, and the one the runtime runs (dimension 0 rounded up).
  range<D> get_range() const { return requested_; }
  range<D> launched_range() const { return launched_; }
  // The id of linear index `linear` of the launched range.
  id<D> get_id(size_t linear) const { return detail::delinearize(linear, launched_); }

 private:
  size_t first_, last_;
  range<D> requested_, launched_;
};

template <class Kernel, int D, class = void>
struct has_range_form : std::false_type {};
template <class Kernel, int D>
struct has_range_form<Kernel, D,
                      std::void_t<decltype(std::declval<const Kernel&>().run_range_items(
                          std::declval<const range_items<D>&>()))>> : std::true_type {};

}  // namespace host
}  // namespace ext
}  // namespace sycl
