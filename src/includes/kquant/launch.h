#pragma once

// The launchers of the 256-element formats' kernels, written once over the rows of includes/kquant/forward.h.
// Only src/linear/<format>.cpp include this: each compiles its row's launchers, and with them its kernels,
// once, with that file's compile flags.

#include <sycl/sycl.hpp>

#include <cstdint>
#include <type_traits>

#include "includes/kquant/forward.h"
#include "utils.h"

namespace kquant {

// The dimensions of a butterfly GEMV's range; 0 for a GEMV whose lanes meet in a tree.
template <class Kernel>
struct butterfly_dimensions : std::integral_constant<int, 0> {};
template <class Summation, typename T, int D>
struct butterfly_dimensions<butterfly_gemv<Summation, T, D>> : std::integral_constant<int, D> {};

// `groups` work-groups of `size` (× `slots` in a range of two dimensions) along dimension 0.
template <int D>
sycl::nd_range<D> group_range(uint64_t groups, uint64_t size, uint64_t slots) {
  if constexpr (D == 1) {
    return {sycl::range<1>(size * groups), sycl::range<1>(size)};
  } else {
    return {sycl::range<2>(size * groups, slots), sycl::range<2>(size, slots)};
  }
}

// parallel_for with the row's sub-group size required, or none.
template <int SG, int D, class Kernel>
void parallel_for_sub_groups(sycl::handler& handler, const sycl::nd_range<D>& range, const Kernel& kernel) {
  if constexpr (SG == 0) {
    handler.parallel_for(range, kernel);
  } else {
    handler.parallel_for(range, required_sub_group_size<SG>(), kernel);
  }
}

// The one-row GEMV of a row's format over n output rows: one sub-group of 32 lanes per output row whose sums
// meet in the butterfly, or the work-groups of the kernel's layout (ROWS output rows each, in SLOTS slots),
// whose sums meet in a tree of partial sums in local memory, one per lane and row. On q8_1 records it is waited
// for: the forward releases their tensor when it returns.
template <int QTYPE, typename T>
void launch_gemv(const uint8_t* weight, const gemv_activation<QTYPE, T>* input, T* output, uint64_t state_size,
                 uint64_t output_size, c10::Device device) {
  using row = forward_row<QTYPE>;
  using kernel_type = typename row::template gemv<T>;
  constexpr int butterfly = butterfly_dimensions<kernel_type>::value;
  static_assert((row::sums == lane_sums::butterfly) == (butterfly > 0), "the row names how its kernel's sums meet");
  const auto* blocks = reinterpret_cast<const qtype_table::record<QTYPE>*>(weight);
  const sycl::code_location where("linear_xpu_kernel", row::gemv_name);
  const bool wait = row::input == gemv_input::q8_1_records;
  if constexpr (butterfly > 0) {
    static_assert(row::sub_group_size == 32, "the butterfly meets the 32 lanes of one sub-group");
    const sycl::nd_range<butterfly> range = group_range<butterfly>(output_size, 32, 1);
    const kernel_type kernel{state_size, {blocks}, input, output};
    launch_kernel(
        [=](sycl::handler& handler) { parallel_for_sub_groups<row::sub_group_size>(handler, range, kernel); },
        device, "dpcpp_kernel", where, wait);
  } else {
    constexpr uint64_t size = kernel_type::WG, rows = kernel_type::ROWS;
    const sycl::nd_range<kernel_type::D> range =
        group_range<kernel_type::D>((output_size + rows - 1) / rows, size, kernel_type::SLOTS);
    launch_kernel(
        [=](sycl::handler& handler) {
          sycl::local_accessor<typename kernel_type::P, 1> partial_sums(sycl::range<1>(size * rows), handler);
          const kernel_type kernel{{state_size, {blocks}, input, partial_sums, output, output_size}};
          parallel_for_sub_groups<row::sub_group_size>(handler, range, kernel);
        },
        device, "dpcpp_kernel", where, wait);
  }
}

// The whole-weight dequantiser of a row's format into `output` [n, k] (includes/kquant/dequantize.h).
template <int QTYPE, typename T>
void launch_dequantizer(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                        c10::Device device) {
  using row = forward_row<QTYPE>;
  launch_dequantize_blocks<typename row::dequantizer_layout, T>(row::dequantizer_name, weight, output, state_size,
                                                               output_size, device, row::dequantizer_waits);
}

}  // namespace kquant
