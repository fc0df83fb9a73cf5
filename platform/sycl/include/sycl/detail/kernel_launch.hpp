// A command group's kernel, type-erased once per launch. The work-item loops are templates
// over the kernel type, so the per-item path has no indirect call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/detail/work_group_execution.hpp>
#include <sycl/ext/host/launch_info.hpp>
#include <sycl/ext/host/range_items.hpp>
#include <sycl/ext/host/work_groups.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

namespace sycl {
namespace detail {

class kernel_launch {
 public:
  enum class kind { nd_range, plain_range };

  explicit kernel_launch(kind launch_kind) : launch_kind(launch_kind) {}
  virtual ~kernel_launch() = default;

  const kind launch_kind;
  ext::host::launch_info info;
  // Shared local memory reserved by the kernel itself while it runs (slm_init).
  mutable std::atomic<size_t> reserved_slm_bytes{0};
};

// nd_range kernels run by work-group; the engine calls these from fibers or plain loops.
class work_group_kernel : public kernel_launch {
 public:
  work_group_kernel() : kernel_launch(kind::nd_range) {}

  size_t group_count = 0;
  uint32_t work_group_size = 1;
  uint32_t sub_group_size = 1;
  // The workers that share the launch (set as it is executed).
  unsigned workers = 1;

  // Runs work-items [first, last) of work-group `group`, in local linear order.
  virtual void run_work_items(work_group_state* state, size_t group, uint32_t first,
                              uint32_t last) const = 0;

  // Whether the kernel has a work-group form (ext/host/work_groups.hpp), and running
  // work-groups [first, last) by it.
  bool has_work_group_form = false;
  virtual void run_work_group_form(size_t first, size_t last, scratch_space& scratch) const = 0;
  // The worker memory the form declares for this launch (none where it declares none).
  virtual ext::host::form_memory memory_of_form() const = 0;
  // Whether the kernel declares that its work-items reach no barrier or group function (ext/host/work_groups.hpp).
  bool barrier_free = false;
  // The work-groups its form takes together: every run starts at a multiple of it (ext/host/work_groups.hpp).
  size_t groups_together = 1;
};

// Plain-range kernels run as loops over linear indices of the launched range.
class range_kernel : public kernel_launch {
 public:
  range_kernel() : kernel_launch(kind::plain_range) {}

  size_t item_count = 0;

  virtual void run_range_items(size_t first, size_t last) const = 0;

  // Whether the kernel has a range form (ext/host/range_items.hpp), and running the linear
  // indices [first, last) by it.
  bool has_range_form = false;
  virtual void run_range_form(size_t first, size_t last) const = 0;
};

// Advances a row-major index within `extent` by one.
template <int D>
inline void advance_index(id<D>& index, const range<D>& extent) {
  for (int i = D - 1; i > 0; --i) {
    if (++index[i] < extent[i]) return;
    index[i] = 0;
  }
  ++index[0];
}

template <int D, class Kernel>
class nd_range_launch final : public work_group_kernel {
 public:
  nd_range_launch(const Kernel& kernel, const nd_range<D>& launch_range)
      : kernel_(kernel),
        local_range_(launch_range.get_local_range()),
        group_range_(launch_range.get_group_range()),
        offset_(launch_range.get_offset()) {
    has_work_group_form = ext::host::has_work_group_form<Kernel, D>::value;
    barrier_free = ext::host::declares_barrier_free<Kernel>::value;
    groups_together = ext::host::groups_together_of<Kernel>::value;
    static_assert(ext::host::groups_together_of<Kernel>::value >= 1, "groups_together: one work-group or more");
  }

  void run_work_items(work_group_state* state, size_t group, uint32_t first,
                      uint32_t last) const override {
    // Local copies: the kernel's stores cannot alias them, so its captures and the ranges
    // stay in registers across work-items.
    const Kernel kernel = kernel_;
    const range<D> local_range = local_range_, group_range = group_range_;
    const id<D> offset = offset_;
    const uint32_t sub_group_size = this->sub_group_size;
    const id<D> group_id = delinearize(group, group_range);
    if constexpr (D == 1) {
      for (uint32_t linear = first; linear < last; ++linear)
        kernel(nd_item<1>(construct_tag{}, state, group_id, id<1>(linear), local_range,
                          group_range, offset, sub_group_size));
    } else {
      id<D> local_id = delinearize(first, local_range);
      for (uint32_t linear = first; linear < last; ++linear) {
        kernel(nd_item<D>(construct_tag{}, state, group_id, local_id, local_range, group_range,
                          offset, sub_group_size));
        advance_index(local_id, local_range);
      }
    }
  }

  void run_work_group_form(size_t first, size_t last, scratch_space& scratch) const override {
    if constexpr (ext::host::has_work_group_form<Kernel, D>::value) {
      kernel_.run_work_groups(ext::host::work_groups<D>(construct_tag{}, first, last, local_range_,
                                                        group_range_, offset_,
                                                        this->sub_group_size, this->workers,
                                                        &scratch, this));
    }
  }

  ext::host::form_memory memory_of_form() const override {
    if constexpr (ext::host::has_form_memory<Kernel, D>::value) {
      return kernel_.memory_of_form(ext::host::work_groups<D>(construct_tag{}, 0, group_count, local_range_,
                                                              group_range_, offset_, this->sub_group_size,
                                                              this->workers, nullptr, this));
    } else {
      return {};
    }
  }

 private:
  const Kernel kernel_;
  const range<D> local_range_;
  const range<D> group_range_;
  const id<D> offset_;
};

template <int D, class Kernel>
class range_launch final : public range_kernel {
 public:
  // `launched` may extend dimension 0 beyond `requested`; those work-items do nothing.
  range_launch(const Kernel& kernel, const range<D>& requested, const range<D>& launched)
      : kernel_(kernel), requested_(requested), launched_(launched) {
    has_range_form = ext::host::has_range_form<Kernel, D>::value;
  }

  void run_range_items(size_t first, size_t last) const override {
    const Kernel kernel = kernel_;
    const range<D> requested = requested_, launched = launched_;
    id<D> index = delinearize(first, launched);
    for (size_t linear = first; linear < last; ++linear) {
      if (index[0] < requested[0]) {
        if constexpr (std::is_invocable_v<const Kernel&, item<D>>)
          kernel(item<D>(construct_tag{}, index, requested));
        else
          kernel(index);
      }
      advance_index(index, launched);
    }
  }

  void run_range_form(size_t first, size_t last) const override {
    if constexpr (ext::host::has_range_form<Kernel, D>::value) {
      kernel_.run_range_items(ext::host::range_items<D>(construct_tag{}, first, last, requested_, launched_));
    }
  }

 private:
  const Kernel kernel_;
  const range<D> requested_;
  const range<D> launched_;
};

}  // namespace detail
}  // namespace sycl
