// Work-group forms: an nd_range kernel may say, besides what one work-item does, what a whole
// work-group does, as loops over its work-items with no fiber per work-item. A kernel functor
// that defines
//
//   void run_work_groups(const sycl::ext::host::work_groups<D>& groups) const;
//
// is handed every run of consecutive work-groups a worker takes, and must do for each of them, in
// order of their linear ids, exactly what the work-items of operator()(nd_item<D>) would do,
// reading and writing the same memory (its local accessors included) to the same results. The
// launch itself (ranges, properties, local memory, its record) is the nd_range launch's; a form
// that keeps what its work-items hold in shared local memory elsewhere reserves the same bytes
// with reserve_slm, as their slm_init would, so that the launch records them.
// XPU_HOST_WORK_GROUP_LOOPS=0 runs such kernels by their work-items instead, as on a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include <sycl/nd_item.hpp>
#include <sycl/range.hpp>

namespace sycl {
namespace detail {

class kernel_launch;

// slm_init's reservation for `launch` (checked against the device's local memory the same way).
void reserve_launch_slm(const kernel_launch& launch, size_t bytes);

// A worker's scratch memory for work-group forms, grown on demand, 64-byte aligned, kept for
// its later launches: the scratch of a run, and the memory a form keeps across the runs it takes
// of one launch.
class scratch_space {
 public:
  scratch_space() = default;
  scratch_space(const scratch_space&) = delete;
  scratch_space& operator=(const scratch_space&) = delete;
  ~scratch_space() {
    std::free(run_.data);
    std::free(launch_.data);
  }

  void* get(size_t bytes) { return run_.get(bytes); }

  // `kept`: whether the memory holds what this launch's earlier runs left in it.
  void* get_for_launch(size_t bytes, bool& kept) {
    kept = launch_kept_ && bytes <= launch_.bytes;
    launch_kept_ = true;
    return launch_.get(bytes);
  }
  // Called as the worker joins a launch.
  void start_launch() { launch_kept_ = false; }

 private:
  struct block {
    void* data = nullptr;
    size_t bytes = 0;
    void* get(size_t wanted) {
      if (wanted > bytes) {
        const size_t rounded = (wanted + 63) / 64 * 64;
        void* memory = std::aligned_alloc(64, rounded);
        if (memory == nullptr) throw std::bad_alloc();
        std::free(data);
        data = memory;
        bytes = rounded;
      }
      return data;
    }
  };
  block run_, launch_;
  bool launch_kept_ = false;
};

}  // namespace detail

namespace ext {
namespace host {

// The work-groups [first(), last()) (linear ids) that one worker runs one after another.
template <int D>
class work_groups {
 public:
  work_groups(detail::construct_tag, size_t first, size_t last, const range<D>& local_range,
              const range<D>& group_range, const id<D>& offset, uint32_t sub_group_size,
              unsigned workers, detail::scratch_space* scratch, const detail::kernel_launch* launch)
      : first_(first),
        last_(last),
        local_range_(local_range),
        group_range_(group_range),
        offset_(offset),
        sub_group_size_(sub_group_size),
        workers_(workers),
        scratch_(scratch),
        launch_(launch) {}

  size_t first() const { return first_; }
  size_t last() const { return last_; }
  id<D> get_group_id(size_t linear) const { return detail::delinearize(linear, group_range_); }
  range<D> get_local_range() const { return local_range_; }
  range<D> get_group_range() const { return group_range_; }
  id<D> get_offset() const { return offset_; }
  uint32_t get_sub_group_size() const { return sub_group_size_; }
  // The workers that share the launch's work-groups.
  unsigned workers() const { return workers_; }

  // At least `bytes` bytes of the worker's own memory, 64-byte aligned; their content is
  // undefined on every call, and a later call may move them.
  void* scratch(size_t bytes) const { return scratch_->get(bytes); }

  // At least `bytes` bytes of the worker's own memory, 64-byte aligned, apart from scratch() and
  // kept across the runs the worker takes of one launch: `kept` is false on the first call of a
  // launch and where the bytes grow (their content then undefined), true where they hold what
  // the worker's earlier runs of this launch left there.
  void* launch_memory(size_t bytes, bool& kept) const { return scratch_->get_for_launch(bytes, kept); }

  // Reserves `bytes` of shared local memory for the launch, as slm_init in its work-items would
  // (the largest reservation counts; too many bytes for the device throw sycl::exception).
  void reserve_slm(size_t bytes) const { detail::reserve_launch_slm(*launch_, bytes); }

 private:
  size_t first_, last_;
  range<D> local_range_, group_range_;
  id<D> offset_;
  uint32_t sub_group_size_;
  unsigned workers_;
  detail::scratch_space* scratch_;
  const detail::kernel_launch* launch_;
};

template <class Kernel, int D, class = void>
struct has_work_group_form : std::false_type {};
template <class Kernel, int D>
struct has_work_group_form<Kernel, D,
                           std::void_t<decltype(std::declval<const Kernel&>().run_work_groups(
                               std::declval<const work_groups<D>&>()))>> : std::true_type {};

}  // namespace host
}  // namespace ext
}  // namespace sycl
