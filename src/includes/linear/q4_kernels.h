#pragma once

// The q4_0 and q4_1 linear kernels: the q4_0 and q4_1 code readers that the row kernels of
// includes/rows/linear_kernels.h run with for their GEMV, by-batch and batch launchers, and the q4_0 tile
// dequantisers. They compute in the arithmetic type of their element type T with no wider accumulator.
//
// Offsets, block numbers and positions are 64-bit. The kernels assume whole 64-element blocks per weight
// row, so every entry rejects a state_size that is not a multiple of 64.

#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sycl/sycl.hpp>
#include <type_traits>

#include "includes/formats/formats.h"
#include "includes/rows/linear_kernels.h"
#include "includes/linear/routes.h"
#include "includes/dequantize/linear_path.h"
#include "utils.h"

// The granularity of state_size that the q4_0 and q4_1 GEMV and batch launches test first.
constexpr int SUB_BLK_H = 16;

namespace q4_0_kernels {

// The q4_0 reader of the row kernels (includes/rows/linear_kernels.h): each code's integer value, exact in every
// arithmetic type, the sum scaled by the block's fp16 scale.
using reader = row_kernels::nibble_reader<formats::q4_0, true>;

inline int64_t scale_offset(uint64_t k, uint64_t n) {
  return static_cast<int64_t>(formats::q4_0::scale_region_offset(n * k / 64));
}

// Tile dequantisers: the whole-weight dequantiser's kernel run over `rows` work-groups with the code and
// scale pointers moved to the tile's first block, so work-group r expands weight row first_row + r into
// tile row r, with VALUES_PER_ITEM values per work-item and step (4 for 1x4, 2 for 1x2).
template <typename T, int SG, int VALUES_PER_ITEM>
void launch_tile_dequantize(const char* kernel_name, bool wait, const uint8_t* weight, T* tile, uint64_t k, uint64_t n,
                            uint64_t rows, uint64_t first_row, c10::Device device) {
  check_multiple(static_cast<int64_t>(k), 64, kernel_name);
  TORCH_CHECK(first_row <= n && rows <= n - first_row, kernel_name, ": rows ", first_row, " to ", first_row + rows,
              " lie outside a weight of ", n, " rows");
  const uint64_t first_block = first_row * (k / 64);
  const uint8_t* codes = weight + first_block * formats::q4_0::code_bytes_per_block;
  const uint8_t* scales =
      weight + formats::q4_0::scale_region_offset(n * k / 64) + first_block * formats::q4_0::scale_bytes;
  const uint64_t size = dequantize_frame::work_group_size(k, VALUES_PER_ITEM);
  const uint64_t values_per_step = size * VALUES_PER_ITEM;
  const dequantize_frame::kernel<formats::q4_0, VALUES_PER_ITEM, T, SG> body{
      k, static_cast<int64_t>(k / values_per_step), scales, codes, tile, static_cast<int64_t>(values_per_step / 64)};
  const sycl::nd_range<1> range{sycl::range<1>(size * rows), sycl::range<1>(size)};
  launch_kernel(
      [=](sycl::handler& handler) {
        handler.parallel_for(range, required_sub_group_size<SG>(), body);
      },
      device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name), wait);
}

}  // namespace q4_0_kernels

namespace q4_1_kernels {


// The q4_1 readers of the row kernels: chunks as q4_0's, each code as it stands; since w = q·d + m, a chunk
// adds d·Σ(q·x) + m·Σx, its block's (d, m) pair two fp16 values at the scale offset + 4·block. The GEMV sums
// the chunk's inputs one by one, the batch kernel (PAIRED_INPUTS) in pairs, each low input plus its high one.
template <bool PAIRED_INPUTS>
struct reader : row_kernels::nibble_reader<formats::q4_1, true> {
  using capability = row_kernels::capability;
  static constexpr row_kernels::capabilities provides{capability::prefetch, capability::lane_decode,
                                                      capability::input_sums, capability::pair_floats,
                                                      capability::code_index, capability::four_plane_decode};
  const sycl::half* pairs() const { return reinterpret_cast<const sycl::half*>(weight + scale_offset); }
  template <typename A>
  A scale(int64_t block) const {
    return half_in<A>(pairs()[2 * block]);
  }
  template <typename A>
  A minimum(int64_t block) const {
    return half_in<A>(pairs()[2 * block + 1]);
  }
  // The scales are pairs, not a run of scales (the base's run is not this reader's).
  template <int W, int COUNT>
  void scale_floats(int64_t) const = delete;
  // Where block's (d, m) pair is stored.
  const uint8_t* scale_address(int64_t block) const { return weight + scale_offset + 4 * block; }
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    prefetch_blocks<sizeof(block_q4_0_qs), 4>(first_block, blocks);
  }
  // The (d, m) pairs of COUNT consecutive blocks from `block` on as floats, in the first COUNT of W lanes.
  template <int W, int COUNT>
  void pair_floats(int64_t block, row_kernels::host::vector_of<float, W>& scales,
                   row_kernels::host::vector_of<float, W>& minimums) const {
    const auto words = row_kernels::host::load_first_lanes<uint32_t, W, COUNT>(weight + scale_offset + 4 * block);
    scales = row_kernels::host::floats_of_half_bits(words);
    minimums = row_kernels::host::floats_of_half_bits(words >> 16);
  }

  template <class V>
  static V input_sum(const V x[16]) {
    V sum = row_kernels::value_traits<V>::zero();
    if constexpr (PAIRED_INPUTS) {
      for (int t = 0; t < 8; ++t) sum = sum + (x[2 * t] + x[2 * t + 1]);
    } else {
      for (int j = 0; j < 16; ++j) sum = sum + x[j];
    }
    return sum;
  }
};

}  // namespace q4_1_kernels

// The launchers the per-format forwards call (includes/linear/forward.h, src/linear/<format>.cpp).

template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_q4_0_2x16(sycl::nd_range<1> range, const T* input, const uint8_t* weight,
                                           int64_t scale_offset, uint64_t k, uint64_t n, T* out) {
  return row_kernels::gemv_command_group<q4_0_kernels::reader, T, SG, WG, ROWS>(
      "qlinear_xpu_kernel_q4_0_2x16", range, k, {{weight, scale_offset}}, input, out, n);
}

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_by_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                           uint64_t n, c10::Device device) {
  row_kernels::launch_batch_pairs<q4_0_kernels::reader, T, SG, WG>(
      "qlinear_xpu_kernel_q4_0_2x16_by_batch", SUB_BLK_H, {{weight, q4_0_kernels::scale_offset(k, n)}}, input, out,
      batch, k, n, device);
}

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                        uint64_t n, c10::Device device) {
  row_kernels::launch_batch_pairs<q4_0_kernels::reader, T, SG, WG>(
      "qlinear_xpu_kernel_q4_0_2x16_batch", SUB_BLK_H, {{weight, q4_0_kernels::scale_offset(k, n)}}, input, out, batch,
      k, n, device);
}

// The four-value tile dequantiser returns once its kernel is submitted; the two-value one waits for it.
template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x4(const uint8_t* weight, T* tile, uint64_t k, uint64_t n, uint64_t rows,
                                                 uint64_t first_row, c10::Device device) {
  q4_0_kernels::launch_tile_dequantize<T, SG, 4>("qlinear_xpu_tile_dequantize_kernel_q4_0_1x4", false, weight, tile, k,
                                                 n, rows, first_row, device);
}

template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x2(const uint8_t* weight, T* tile, uint64_t k, uint64_t n, uint64_t rows,
                                                 uint64_t first_row, c10::Device device) {
  q4_0_kernels::launch_tile_dequantize<T, SG, 2>("qlinear_xpu_tile_dequantize_kernel_q4_0_1x2", true, weight, tile, k,
                                                 n, rows, first_row, device);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                           int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<q4_1_kernels::reader<false>, T, SG, WG>(
      "qlinear_xpu_kernel_q4_1_2x16", range, k, {{{weight, scale_offset}}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16_batch(sycl::nd_range<2> range, uint64_t batch, uint64_t k,
                                                 const uint8_t* weight, int64_t scale_offset, const T* input,
                                                 uint64_t n, T* out) {
  return row_kernels::batch_command_group<q4_1_kernels::reader<true>, T, SG, WG>(
      "qlinear_xpu_kernel_q4_1_2x16_batch", range, k, batch, {{{weight, scale_offset}}}, input, n, out);
}
