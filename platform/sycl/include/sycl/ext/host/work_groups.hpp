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
//
// A form that asks its worker for memory (scratch(), launch_memory()) says how much beforehand, as a member of the
// kernel functor:
//
//   sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<D>& launch) const;
//
// `launch` spans every work-group of the launch (its scratch() and launch_memory() are not to be asked). The
// runtime gives each worker that may run the launch that memory before any work-group runs, so that memory running
// out is the launch's exception with nothing written; a run that asks for more than was declared is refused
// (sycl::exception, errc::invalid).
//
// A kernel whose work-items never reach a barrier or group function says so, as a member of the kernel functor:
//
//   static constexpr bool barrier_free = true;
//
// Where its work-groups run by their work-items, they then run one work-item after another on the worker's own
// stack, and the launch maps no fiber stacks; a work-item that reaches a barrier or group function all the same
// fails the launch (sycl::exception, errc::invalid).
//
// A form that takes work-groups several at a time, by a code of its own for each number of them, says how many go
// together, as a member of the kernel functor:
//
//   static constexpr size_t groups_together = 2;
//
// The first linear id of every run it is handed is then a multiple of it (and every run but the launch's last a
// whole number of them), so that which groups it takes together depends on the launch alone, not on how many
// workers share it.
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
namespace ext {
namespace host {

// The most memory a run of a work-group form asks its worker for: scratch() and launch_memory() bytes.
struct form_memory {
  size_t scratch_bytes = 0;
  size_t launch_bytes = 0;
};

}  // namespace host
}  // namespace ext

namespace detail {

class kernel_launch;

// slm_init's reservation for `launch` (checked against the device's local memory the same way).
void reserve_launch_slm(const kernel_launch& launch, size_t bytes);

// A worker's scratch memory for work-group forms, kept for its later launches: the scratch of a run, and the
// memory a form keeps across the runs it takes of one launch, both 64-byte aligned. Both are grown to what the
// launch's form declares before any work-group of the launch runs (reserve, on the worker's own thread where the
// team runs it: a block the worker's thread allocates serves its writes faster); a run then only takes them.
class scratch_space {
 public:
  scratch_space() = default;
  scratch_space(const scratch_space&) = delete;
  scratch_space& operator=(const scratch_space&) = delete;
  ~scratch_space() {
    std::free(run_.data);
    std::free(launch_.data);
  }

  // Grows the blocks to `declared` and makes it the launch's; throws std::bad_alloc where the system refuses.
  void reserve(const ext::host::form_memory& declared);

  // Makes `declared` the launch's where the blocks hold it already; false where they must grow (reserve).
  bool declare(const ext::host::form_memory& declared) {
    if (declared.scratch_bytes > run_.bytes || declared.launch_bytes > launch_.bytes) return false;
    declared_ = declared;
    return true;
  }

  void* get(size_t bytes) {
    if (bytes > declared_.scratch_bytes) refuse_undeclared("scratch", bytes, declared_.scratch_bytes);
    return run_.data;
  }

  // `kept`: whether the memory holds what this launch's earlier runs left in it.
  void* get_for_launch(size_t bytes, bool& kept) {
    if (bytes > declared_.launch_bytes) refuse_undeclared("launch memory", bytes, declared_.launch_bytes);
    kept = launch_kept_ && bytes <= launch_asked_;
    launch_kept_ = true;
    if (bytes > launch_asked_) launch_asked_ = bytes;
    return launch_.data;
  }
  // Called as the worker joins a launch.
  void start_launch() {
    launch_kept_ = false;
    launch_asked_ = 0;
  }

 private:
  [[noreturn]] static void refuse_undeclared(const char* what, size_t bytes, size_t declared);

  struct block {
    void* data = nullptr;
    size_t bytes = 0;
    void grow(size_t wanted);
  };
  block run_, launch_;
  ext::host::form_memory declared_;
  size_t launch_asked_ = 0;  // the most bytes of launch memory this launch's runs asked for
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
struct has_form_memory : std::false_type {};
template <class Kernel, int D>
struct has_form_memory<Kernel, D,
                       std::void_t<decltype(std::declval<const Kernel&>().memory_of_form(
                           std::declval<const work_groups<D>&>()))>> : std::true_type {};

template <class Kernel, class = void>
struct declares_barrier_free : std::false_type {};
template <class Kernel>
struct declares_barrier_free<Kernel, std::void_t<decltype(Kernel::barrier_free)>>
    : std::bool_constant<Kernel::barrier_free> {};

template <class Kernel, class = void>
struct groups_together_of : std::integral_constant<size_t, 1> {};
template <class Kernel>
struct groups_together_of<Kernel, std::void_t<decltype(Kernel::groups_together)>>
    : std::integral_constant<size_t, Kernel::groups_together> {};

template <class Kernel, int D, class = void>
struct has_work_group_form : std::false_type {};
template <class Kernel, int D>
struct has_work_group_form<Kernel, D,
                           std::void_t<decltype(std::declval<const Kernel&>().run_work_groups(
                               std::declval<const work_groups<D>&>()))>> : std::true_type {};

}  // namespace host
}  // namespace ext
}  // namespace sycl
