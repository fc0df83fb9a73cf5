// The work-item views a kernel receives: item (plain ranges), nd_item, group and sub_group.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sycl/access.hpp>
#include <sycl/detail/work_group_execution.hpp>
#include <sycl/range.hpp>

namespace sycl {
namespace detail {
// Gives a kernel its position in the launch as small value objects. An nd_item stores the group
// id, the local id, the two ranges and the offset, and works out global ids from them on demand.
// Its group and sub_group views are built from those same values and share its work_group_state
// pointer, through which barrier reaches the other work-items of the group. An item is simpler: an
// index and an extent, with no group state. Constructors take a construct_tag first, which marks
// them as meant for the runtime.
struct construct_tag {};
}  // namespace detail

template <int D = 1>
class item {
 public:
  item(detail::construct_tag, const id<D>& index, const range<D>& extent)
      : index_(index), extent_(extent) {}

  id<D> get_id() const { return index_; }
  size_t get_id(int dimension) const { return index_[dimension]; }
  size_t operator[](int dimension) const { return index_[dimension]; }
  range<D> get_range() const { return extent_; }
  size_t get_range(int dimension) const { return extent_[dimension]; }
  size_t get_linear_id() const { return detail::linearize(index_, extent_); }

  // A one-dimensional item converts to its index.
  operator std::conditional_t<D == 1, size_t, detail::not_convertible>() const {
    // The value passed here is dropped when D is above 1; the result is then a not_convertible,
    // which is of no use as a number.
    return detail::index_or_nothing<D>(index_[0]);
  }

 private:
  id<D> index_;
  range<D> extent_;
};

// Splits the work-group's linear ids into consecutive runs of size_, the last of which may be
// shorter. With 10 work-items and size 4, local linear id 9 lies in sub-group 2 at position 1. The
// size must not be zero, because the queries divide by it.
class sub_group {
 public:
  sub_group(detail::construct_tag, detail::work_group_state* state, uint32_t local_linear_id,
            uint32_t work_group_size, uint32_t size)
      : state_(state),
        local_linear_id_(local_linear_id),
        work_group_size_(work_group_size),
        size_(size) {}

  id<1> get_local_id() const { return id<1>(local_linear_id_ % size_); }
  range<1> get_local_range() const {
    // Linear id of the sub-group's first work-item. For id 9 of 10 with size 4 it is 8, so 2
    // work-items remain and the range is 2, not 4.
    const uint32_t first = local_linear_id_ - local_linear_id_ % size_;
    const uint32_t remaining = work_group_size_ - first;
    return range<1>(remaining < size_ ? remaining : size_);
  }
  id<1> get_group_id() const { return id<1>(local_linear_id_ / size_); }
  // Rounds up so that a short last sub-group is counted: (10 + 4 - 1) / 4 = 3.
  range<1> get_group_range() const { return range<1>((work_group_size_ + size_ - 1) / size_); }
  uint32_t get_local_linear_id() const { return local_linear_id_ % size_; }
  uint32_t get_group_linear_id() const { return local_linear_id_ / size_; }
  // The nominal size, which the last sub-group may not reach; get_local_range gives the actual
  // one.
  range<1> get_max_local_range() const { return range<1>(size_); }

  detail::work_group_state* ext_host_state() const { return state_; }

 private:
  detail::work_group_state* state_;
  uint32_t local_linear_id_;  // within the work-group
  uint32_t work_group_size_;
  uint32_t size_;
};

// Holds the local id of the work-item that asked for it, so views of the same group taken by two
// work-items differ in that field.
template <int D = 1>
class group {
 public:
  group(detail::construct_tag, detail::work_group_state* state, const id<D>& group_id,
        const id<D>& local_id, const range<D>& local_range, const range<D>& group_range)
      : state_(state),
        group_id_(group_id),
        local_id_(local_id),
        local_range_(local_range),
        group_range_(group_range) {}

  id<D> get_group_id() const { return group_id_; }
  size_t get_group_id(int dimension) const { return group_id_[dimension]; }
  size_t operator[](int dimension) const { return group_id_[dimension]; }
  id<D> get_local_id() const { return local_id_; }
  size_t get_local_id(int dimension) const { return local_id_[dimension]; }
  range<D> get_local_range() const { return local_range_; }
  size_t get_local_range(int dimension) const { return local_range_[dimension]; }
  range<D> get_group_range() const { return group_range_; }
  size_t get_group_range(int dimension) const { return group_range_[dimension]; }
  size_t get_group_linear_id() const { return detail::linearize(group_id_, group_range_); }
  size_t get_local_linear_id() const { return detail::linearize(local_id_, local_range_); }
  size_t get_local_linear_range() const { return local_range_.size(); }
  size_t get_group_linear_range() const { return group_range_.size(); }

  detail::work_group_state* ext_host_state() const { return state_; }

 private:
  // Borrowed: the view never deletes it, so the state must outlive the view and its copies.
  detail::work_group_state* state_;
  id<D> group_id_;
  id<D> local_id_;
  range<D> local_range_;
  range<D> group_range_;
};

template <int D = 1>
class nd_item {
 public:
  nd_item(detail::construct_tag, detail::work_group_state* state, const id<D>& group_id,
          const id<D>& local_id, const range<D>& local_range, const range<D>& group_range,
          const id<D>& offset, uint32_t sub_group_size)
      : state_(state),
        group_id_(group_id),
        local_id_(local_id),
        local_range_(local_range),
        group_range_(group_range),
        offset_(offset),
        sub_group_size_(sub_group_size) {}

  id<D> get_global_id() const {
    id<D> global;
    for (int i = 0; i < D; ++i) global[i] = get_global_id(i);
    return global;
  }
  size_t get_global_id(int dimension) const {
    // With group id 2, local range 4, local id 3 and offset 10 this gives 2 * 4 + 3 + 10 = 21.
    return group_id_[dimension] * local_range_[dimension] + local_id_[dimension] +
           offset_[dimension];
  }
  size_t get_global_linear_id() const {
    // The offset is taken out again so that linear ids start at 0 whatever the offset. Global id
    // {12, 3} with offset {10, 0} in a global range of {4, 8} gives 2 * 8 + 3 = 19.
    size_t linear = get_global_id(0) - offset_[0];
    for (int i = 1; i < D; ++i)
      linear = linear * get_global_range(i) + (get_global_id(i) - offset_[i]);
    return linear;
  }
  id<D> get_local_id() const { return local_id_; }
  size_t get_local_id(int dimension) const { return local_id_[dimension]; }
  size_t get_local_linear_id() const { return detail::linearize(local_id_, local_range_); }
  group<D> get_group() const {
    return group<D>(detail::construct_tag{}, state_, group_id_, local_id_, local_range_,
                    group_range_);
  }
  size_t get_group(int dimension) const { return group_id_[dimension]; }
  size_t get_group_linear_id() const { return detail::linearize(group_id_, group_range_); }
  // Sub-groups follow the row-major local id and can cross rows: with local range {2, 6} and size
  // 4, sub-group 1 is {0, 4}, {0, 5}, {1, 0}, {1, 1}. The casts require the work-group's size to
  // fit in 32 bits.
  sub_group get_sub_group() const {
    return sub_group(detail::construct_tag{}, state_,
                     static_cast<uint32_t>(get_local_linear_id()),
                     static_cast<uint32_t>(local_range_.size()), sub_group_size_);
  }
  // Derived from whole groups, so it is a multiple of the local range in each dimension.
  range<D> get_global_range() const { return local_range_ * group_range_; }
  size_t get_global_range(int dimension) const {
    return local_range_[dimension] * group_range_[dimension];
  }
  range<D> get_local_range() const { return local_range_; }
  size_t get_local_range(int dimension) const { return local_range_[dimension]; }
  range<D> get_group_range() const { return group_range_; }
  size_t get_group_range(int dimension) const { return group_range_[dimension]; }
  id<D> get_offset() const { return offset_; }
  nd_range<D> get_nd_range() const {
    return nd_range<D>(get_global_range(), local_range_, offset_);
  }

  // Work-group barrier; work-items of one group share memory of every space, so the fence
  // space needs nothing beyond the barrier itself.
  void barrier(access::fence_space = access::fence_space::global_and_local) const {
    detail::group_barrier(state_, detail::exchange_scope::work_group);
  }

 private:
  detail::work_group_state* state_;
  id<D> group_id_;
  id<D> local_id_;
  range<D> local_range_;
  range<D> group_range_;
  id<D> offset_;
  uint32_t sub_group_size_;
};

}  // namespace sycl
