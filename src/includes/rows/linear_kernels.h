#pragma once

// What the linear layer's kernel headers share, the one header of it they include: the element-type
// arithmetic of the kernels (the arithmetic type and its lanes, the whole-block check), and the row kernels'
// frame -- each lane sums its chunks of the rows, the lanes' sums meet in a halving tree in local memory, lane
// 0 stores -- one kernel template over a layout of rows and a summation (the 64-weight formats' chunk
// products, the 256-element formats' dot products in includes/kquant/gemv.h), which gives both the work-items
// and the work-group form. The GEMV and few-row kernels of every format, the fused QKV and MLP kernels
// instantiate it.
//
// A kernel computes in the arithmetic type of its element type T and keeps no wider accumulator:
// binary16 and bfloat16 operations round their result after every product and sum. Offsets and indices are
// 64-bit, and the kernels require whole 64-weight blocks per weight row.
//
// The pieces, a header each: row_lanes.h (the arithmetic type and its lanes), row_contract.h (what readers
// and summations declare of themselves, and its check), row_readers.h (the rows of a work-group, prefetches,
// the planar 4-bit reader), chunk_products.h (the 64-weight formats' lane sum) and row_frame.h (the frame);
// here the layouts and command groups of the GEMV and batch routes.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/elements/float_elements.h"
#include "includes/formats/formats.h"
#include "includes/linear/routes.h"
#include "utils.h"

// The pieces, in the order they build on each other.
#include "includes/rows/row_lanes.h"
#include "includes/rows/row_contract.h"
#include "includes/rows/row_readers.h"
#include "includes/rows/chunk_products.h"
#include "includes/rows/row_frame.h"

namespace quantised_linear {

// Rejects a state_size that does not hold whole 64-element blocks (the kernels' addressing needs them),
// with the message of the size checks: "<k> must be a multiple of 64".
inline void check_whole_blocks(uint64_t state_size, const char* kernel, const char* file = "linear_xpu_kernel") {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel, file);
}
}  // namespace quantised_linear

namespace row_kernels {

// A result of partial-sum type P as the output's element type T: the arithmetic type's sums as arithmetic<T>
// gives them back, other sums (float, or T itself) converted by T's own conversion.
template <typename T, typename P>
inline T output_of(P sum) {
  if constexpr (std::is_same_v<P, typename arithmetic<T>::type>) {
    return arithmetic<T>::out(sum);
  } else {
    return T(sum);
  }
}

// One input row, ROWS consecutive weight rows per work-group (group g, the id of dimension 0: rows ROWS·g on),
// summed as Summation says, the tree in P; a row at or beyond n reads the last row's blocks instead and is never
// stored, so the row loops have compile-time bounds. In a work-group of two dimensions (local range {WG,
// SLOTS}) work-item (lane, s) sums rows s, s + SLOTS, ...
template <class Summation, typename T, int WG, int ROWS, int D = 1, int SLOTS = 1,
          typename P = typename Summation::accumulator>
struct gemv_layout {
  using summation = Summation;
  using reader = typename Summation::reader;
  using input_type = typename Summation::input;
  using partial_sum = P;
  using rows_type = group_rows<reader, input_type, ROWS, 1>;
  static constexpr int dimensions = D, work_group_size = WG, rows = ROWS, inputs = 1, slots = SLOTS;

  uint64_t k;
  reader weight_reader;
  const input_type* input;
  sycl::local_accessor<P, 1> local_sums;
  T* output;
  uint64_t output_size;

  uint64_t state_size() const { return k; }
  P* partial_sums() const { return &local_sums[0]; }

  bool rows_of(const sycl::id<D>& group, rows_type& rows) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    // The last group may hold fewer rows; the missing rows are never stored.
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    const int64_t blocks_per_row = static_cast<int64_t>(k / Summation::block_elements);
    for (int r = 0; r < ROWS; ++r) {
      rows.weights.readers[r] = weight_reader;
      rows.weights.first_block[r] = static_cast<int64_t>(first_row + std::min(r, count - 1)) * blocks_per_row;
    }
    rows.inputs[0] = input;
    rows.input_count = 1;
    return true;
  }

  void store(const sycl::id<D>& group, const rows_type&, const P* sums) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    for (int r = 0; r < count; ++r) output[first_row + r] = output_of<T>(sums[r * WG]);
  }
};

template <class Reader, typename T, int SG, int WG, int ROWS = 2>
using gemv = row_group_kernel<gemv_layout<chunk_products<Reader, T>, T, WG, ROWS>>;

// Two input rows by two weight rows per work-group (g0, g1): weight rows 2·g0, 2·g0 + 1 and input rows
// 2·g1, 2·g1 + 1, the columns split as in gemv; every chunk a lane decodes serves both input rows and every
// input value both weight rows. sums[i][r·WG + l] holds lane l's sum for input row i and weight row r.
template <class Reader, typename T, int SG, int WG>
struct batch_layout {
  using summation = chunk_products<Reader, T>;
  using A = typename arithmetic<T>::type;
  using partial_sum = A;
  static constexpr int dimensions = 2, work_group_size = WG, rows = 2, inputs = 2, slots = 1;

  uint64_t k;
  uint64_t batch_size;
  Reader weight_reader;
  const T* input;
  sycl::local_accessor<A, 2> batch_partial_sums;
  uint64_t output_size;
  T* output;

  uint64_t state_size() const { return k; }
  A* partial_sums() const { return batch_partial_sums[0]; }

  bool rows_of(const sycl::id<2>& group, group_rows<Reader, T, 2, 2>& rows) const {
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(group[0]);
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(group[1]);
    if (first_input_row >= batch_size) return false;
    const int weight_rows = output_size - first_weight_row >= 2 ? 2 : 1;
    const int64_t blocks_per_row = static_cast<int64_t>(k / 64);
    // A weight row at or beyond n reads the last weight row's blocks instead and is never stored.
    rows.weights.readers[0] = rows.weights.readers[1] = weight_reader;
    rows.weights.first_block[0] = static_cast<int64_t>(first_weight_row) * blocks_per_row;
    rows.weights.first_block[1] = static_cast<int64_t>(first_weight_row + weight_rows - 1) * blocks_per_row;
    rows.input_count = batch_size - first_input_row >= 2 ? 2 : 1;
    for (int i = 0; i < 2; ++i) rows.inputs[i] = input + (first_input_row + std::min(i, rows.input_count - 1)) * k;
    return true;
  }

  void store(const sycl::id<2>& group, const group_rows<Reader, T, 2, 2>& rows, const A* sums) const {
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(group[0]);
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(group[1]);
    const bool two_weight_rows = output_size - first_weight_row >= 2;
    for (int i = 0; i < rows.input_count; ++i) {
      T* output_row = output + (first_input_row + i) * output_size;
      output_row[first_weight_row] = arithmetic<T>::out(sums[(2 * i) * WG]);
      if (two_weight_rows) output_row[first_weight_row + 1] = arithmetic<T>::out(sums[(2 * i + 1) * WG]);
    }
  }
};

template <class Reader, typename T, int SG, int WG>
using batch = row_group_kernel<batch_layout<Reader, T, SG, WG>>;

// The command groups of the routes: each reserves its kernel's local memory and runs it over `range`.
// The kernels need whole 64-weight blocks per row, so a state_size that is not a multiple of 64 is refused.
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
command_group gemv_command_group(const char* kernel_name, sycl::nd_range<1> range, uint64_t k, Reader reader,
                                 const T* input, T* out, uint64_t n) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 1> partial_sums(sycl::range<1>(ROWS * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         gemv<Reader, T, SG, WG, ROWS>{{k, reader, input, partial_sums, out, n}});
  };
}

template <class Reader, typename T, int SG, int WG>
command_group batch_command_group(const char* kernel_name, sycl::nd_range<2> range, uint64_t k, uint64_t rows,
                                  Reader reader, const T* input, uint64_t n, T* out) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 2> batch_partial_sums(sycl::range<2>(2, 2 * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         batch<Reader, T, SG, WG>{{k, rows, reader, input, batch_partial_sums, n, out}});
  };
}

// The small-batch launch of the batch kernel: k a multiple of sub_block_height, then of whole blocks, and
// a row count that is not negative; ⌈n/2⌉ column pairs by ⌈batch/2⌉ row pairs; no wait. An empty output
// still launches: its range is empty and runs no work-item.
template <class Reader, typename T, int SG, int WG>
void launch_batch_pairs(const char* kernel_name, int64_t sub_block_height, Reader reader, const T* input, T* out,
                        int64_t batch, uint64_t k, uint64_t n, c10::Device device) {
  check_multiple(static_cast<int64_t>(k), sub_block_height, kernel_name);
  quantised_linear::check_whole_blocks(k, kernel_name);
  TORCH_CHECK(batch >= 0, kernel_name, ": the row count must not be negative, got ", batch);
  const uint64_t rows = static_cast<uint64_t>(batch);
  const sycl::nd_range<2> range{sycl::range<2>((n + 1) / 2 * WG, (rows + 1) / 2), sycl::range<2>(WG, 1)};
  launch_kernel(batch_command_group<Reader, T, SG, WG>(kernel_name, range, k, rows, reader, input, n, out), device,
                "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name));
}

}  // namespace row_kernels

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)
