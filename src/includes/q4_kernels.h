#pragma once

// The q4_0 and q4_1 linear kernels: the q4_0 code reader that the row kernels of includes/linear_kernels.h
// run with for its GEMV and its by-batch and batch launchers, and its tile dequantisers; the q4_1 GEMV and
// batch kernels. They compute in the device value type V of their element type T with no wider accumulator.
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

#include "includes/formats.h"
#include "includes/linear_kernels.h"
#include "includes/linear_routes.h"
#include "linear_xpu_kernel_dequantize.h"
#include "utils.h"

// The granularity of state_size that the q4_0 and q4_1 GEMV and batch launches test first.
constexpr int SUB_BLK_H = 16;

namespace q4_0_kernels {

using quantised_linear::integer_in;

// The q4_0 reader of the row kernels (includes/linear_kernels.h): a chunk is the 16 weights of one block
// quarter, summand 2t the low nibble of byte t and summand 2t + 1 its high nibble, each code minus 8 in the
// arithmetic type, the sum scaled by the block's fp16 scale.
struct reader : row_kernels::half_scales {
  static constexpr int chunk = 16;
  static constexpr bool scaled = true;
  static int position(int quarter, int j) { return row_kernels::nibble_pair_position(quarter, j); }
  template <typename A>
  void decode(int64_t block, int quarter, A value[16]) const {
    const uint8_t* bytes = reinterpret_cast<const block_q4_0_qs*>(weight)[block].qs + 8 * quarter;
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      value[2 * t] = integer_in<A>((bytes[t] & 0x0F) - 8);
      value[2 * t + 1] = integer_in<A>((bytes[t] >> 4) - 8);
    }
  }
  // W lanes (L = lanes<A, W>): the quarters of blocks `first_block` to first_block + W/4 - 1, whose code bytes
  // follow each other; lane e's byte t is byte t of 64-bit word e.
  template <class L>
  void decode_lanes(int64_t first_block, L value[16]) const {
    const row_kernels::host::word_bytes<L::width> bytes(reinterpret_cast<const block_q4_0_qs*>(weight)[first_block].qs);
#pragma GCC unroll 8
    for (int t = 0; t < 8; ++t) {
      const auto byte = bytes[t];
      value[2 * t] = L::of_integers((byte & 0x0F) - 8);
      value[2 * t + 1] = L::of_integers((byte >> 4) - 8);
    }
  }
};

// Shared launch of the by-batch and batch kernels, which differ only in name: the size checks (a multiple of
// 16 first, then whole blocks of 64), a 2-D range of ⌈n/2⌉ column pairs by ⌈batch/2⌉ row pairs, no wait.
template <typename T, int SG, int WG>
void launch_two_by_two(const char* kernel_name, const T* input, const uint8_t* weight, T* out, int64_t batch,
                       uint64_t k, uint64_t n, c10::Device device) {
  check_multiple(static_cast<int64_t>(k), SUB_BLK_H, kernel_name);
  quantised_linear::check_whole_blocks(k, kernel_name);
  TORCH_CHECK(batch >= 0, kernel_name, ": the row count must not be negative, got ", batch);
  // An empty output still launches: its range is empty and runs no work-item.
  const uint64_t batch_size = static_cast<uint64_t>(batch);
  const int64_t scale_offset = static_cast<int64_t>(formats::q4_0::scale_region_offset(n * k / 64));
  const sycl::nd_range<2> range{sycl::range<2>((n + 1) / 2 * WG, (batch_size + 1) / 2), sycl::range<2>(WG, 1)};
  launch_kernel(row_kernels::batch_command_group<reader, T, SG, WG>(kernel_name, range, k, batch_size,
                                                                    {{weight, scale_offset}}, input, n, out),
                device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name));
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

using quantised_linear::half_in;
using quantised_linear::integer_in;

// The (d, m) pair of block b: two fp16 values at scale offset + 4·b.
inline sycl::half scale_of(const sycl::half* pairs, int64_t block) { return pairs[2 * block]; }
inline sycl::half minimum_of(const sycl::half* pairs, int64_t block) { return pairs[2 * block + 1]; }

// One output row of y = W·x, two rows per work-group of WG lanes, split over k as the q4_0 GEMV. Since
// w = q·d + m, a lane forms per block slice d·Σ(q·x) + m·Σx; the sum of inputs Σx serves both rows.
template <typename V, int SG, int WG>
struct gemv {
  uint64_t state_size;
  const uint8_t* weight;
  int64_t scale_offset;
  const V* x;
  sycl::local_accessor<V, 1> partial_sums;
  V* out;
  uint64_t output_size;

  int rows_of(uint64_t first_row) const { return static_cast<int>(std::min<uint64_t>(2, output_size - first_row)); }

  // Lane `lane`'s sums of the group's rows.
  void lane_sums(uint64_t first_row, int rows, int64_t lane, V acc[2]) const {
    const int64_t blocks_per_row = state_size / 64;
    const int byte_in_block = 8 * (lane % 4);
    const auto* blocks = reinterpret_cast<const block_q4_0_qs*>(weight);
    const auto* pairs = reinterpret_cast<const sycl::half*>(weight + scale_offset);

    acc[0] = acc[1] = V(0.0f);
    int64_t block = first_row * blocks_per_row + lane / 4;
    int64_t position = 64 * (lane / 4) + byte_in_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, 16, lane);
    for (int64_t step = 0; step < steps; ++step, block += WG / 4, position += 16 * WG) {
      V sum_code_times_input[2] = {V(0.0f), V(0.0f)};
      V sum_input = V(0.0f);
      const uint8_t* codes = blocks[block].qs + byte_in_block;
      for (int j = 0; j < 8; ++j) {
        const V low = x[position + j];
        const V high = x[position + 32 + j];
        sum_code_times_input[0] = sum_code_times_input[0] + low * integer_in<V>(codes[j] & 0x0F);
        sum_code_times_input[0] = sum_code_times_input[0] + high * integer_in<V>(codes[j] >> 4);
        sum_input = sum_input + low;
        sum_input = sum_input + high;
      }
      if (rows == 2) {
        const uint8_t* second_codes = blocks[block + blocks_per_row].qs + byte_in_block;
        for (int j = 0; j < 8; ++j) {
          sum_code_times_input[1] = sum_code_times_input[1] + x[position + j] * integer_in<V>(second_codes[j] & 0x0F);
          sum_code_times_input[1] =
              sum_code_times_input[1] + x[position + 32 + j] * integer_in<V>(second_codes[j] >> 4);
        }
      }
      for (int r = 0; r < rows; ++r) {
        const int64_t row_block = block + r * blocks_per_row;
        const V scale = half_in<V>(scale_of(pairs, row_block));
        const V minimum = half_in<V>(minimum_of(pairs, row_block));
        acc[r] = acc[r] + (sum_code_times_input[r] * scale + sum_input * minimum);
      }
    }
  }

  static void add_lanes(V* sums, int64_t at, int64_t distance) {
    sums[at] = sums[at] + sums[at + distance];
    sums[WG + at] = sums[WG + at] + sums[WG + at + distance];
  }

  void store(uint64_t first_row, int rows, const V* sums) const {
    out[first_row] = sums[0];
    if (rows == 2) out[first_row + 1] = sums[WG];
  }

  void operator()(sycl::nd_item<1> item) const {
    const int64_t lane = item.get_local_id(0);
    const uint64_t first_row = 2 * static_cast<uint64_t>(item.get_group(0));
    const int rows = rows_of(first_row);
    V acc[2];
    lane_sums(first_row, rows, lane, acc);
    V* sums = &partial_sums[0];
    sums[lane] = acc[0];
    sums[WG + lane] = acc[1];
    linear_reduction::halving_tree<WG>(item, lane,
                                       [&](int64_t at, int64_t distance) { add_lanes(sums, at, distance); });
    if (lane == 0) store(first_row, rows, sums);
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    V* sums = &partial_sums[0];
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      const uint64_t first_row = 2 * static_cast<uint64_t>(group);
      const int rows = rows_of(first_row);
      for (int64_t lane = 0; lane < WG; ++lane) {
        V acc[2];
        lane_sums(first_row, rows, lane, acc);
        sums[lane] = acc[0];
        sums[WG + lane] = acc[1];
      }
      linear_reduction::halving_tree_loop<WG>([&](int64_t at, int64_t distance) { add_lanes(sums, at, distance); });
      store(first_row, rows, sums);
    }
  }
};

// A tile of two weight rows by two input rows per work-group of WG lanes; partial_sums[i][r·WG + l] holds
// lane l's sum for input row i and weight row r of the group.
template <typename V, int SG, int WG>
struct batch {
  uint64_t batch_size;
  uint64_t state_size;
  const uint8_t* weight;
  int64_t scale_offset;
  const V* input;
  sycl::local_accessor<V, 2> partial_sums;
  uint64_t output_size;
  V* output;

  // Lane `lane`'s sums acc[r][i] of the group's weight rows r and input rows i.
  void lane_sums(uint64_t first_weight_row, uint64_t first_input_row, int weight_rows, int input_rows, int64_t lane,
                 V acc[2][2]) const {
    const int64_t blocks_per_row = state_size / 64;
    const int byte_in_block = 8 * (lane % 4);
    const auto* blocks = reinterpret_cast<const block_q4_0_qs*>(weight);
    const auto* pairs = reinterpret_cast<const sycl::half*>(weight + scale_offset);
    const V* rows[2] = {input + first_input_row * state_size, input + (first_input_row + 1) * state_size};

    for (int r = 0; r < 2; ++r) acc[r][0] = acc[r][1] = V(0.0f);

    int64_t block = first_weight_row * blocks_per_row + lane / 4;
    int64_t position = 64 * (lane / 4) + byte_in_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, 16, lane);
    for (int64_t step = 0; step < steps; ++step, block += WG / 4, position += 16 * WG) {
      V low[2][8], high[2][8];
      for (int i = 0; i < input_rows; ++i) {
        for (int j = 0; j < 8; ++j) {
          low[i][j] = rows[i][position + j];
          high[i][j] = rows[i][position + 32 + j];
        }
      }
      for (int r = 0; r < weight_rows; ++r) {
        const int64_t row_block = block + r * blocks_per_row;
        const uint8_t* codes = blocks[row_block].qs + byte_in_block;
        V sum_code_times_input[2] = {V(0.0f), V(0.0f)};
        V sum_input[2] = {V(0.0f), V(0.0f)};
        for (int j = 0; j < 8; ++j) {
          const V low_code = integer_in<V>(codes[j] & 0x0F);
          const V high_code = integer_in<V>(codes[j] >> 4);
          for (int i = 0; i < input_rows; ++i) {
            sum_code_times_input[i] = (sum_code_times_input[i] + low[i][j] * low_code) + high[i][j] * high_code;
            sum_input[i] = sum_input[i] + (low[i][j] + high[i][j]);
          }
        }
        const V scale = half_in<V>(scale_of(pairs, row_block));
        const V minimum = half_in<V>(minimum_of(pairs, row_block));
        for (int i = 0; i < input_rows; ++i) {
          acc[r][i] = acc[r][i] + (sum_code_times_input[i] * scale + sum_input[i] * minimum);
        }
      }
    }
  }

  // partial_sums[i][c] lies at sums[2·WG·i + c].
  static void add_lanes(V* sums, int input_rows, int64_t at, int64_t distance) {
    for (int i = 0; i < input_rows; ++i) {
      for (int64_t column : {at, WG + at}) {
        sums[2 * WG * i + column] = sums[2 * WG * i + column] + sums[2 * WG * i + column + distance];
      }
    }
  }

  void store(uint64_t first_weight_row, uint64_t first_input_row, int weight_rows, int input_rows,
             const V* sums) const {
    for (int i = 0; i < input_rows; ++i) {
      V* output_row = output + (first_input_row + i) * output_size;
      output_row[first_weight_row] = sums[2 * WG * i];
      if (weight_rows == 2) output_row[first_weight_row + 1] = sums[2 * WG * i + WG];
    }
  }

  void operator()(sycl::nd_item<2> item) const {
    const int64_t lane = item.get_local_id(0);
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(item.get_group(1));
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(item.get_group(0));
    if (first_input_row >= batch_size) return;  // whole work-groups only: no lane reaches a barrier
    const int input_rows = static_cast<int>(std::min<uint64_t>(2, batch_size - first_input_row));
    const int weight_rows = static_cast<int>(std::min<uint64_t>(2, output_size - first_weight_row));
    V acc[2][2];
    lane_sums(first_weight_row, first_input_row, weight_rows, input_rows, lane, acc);
    V* sums = partial_sums[0];
    for (int i = 0; i < input_rows; ++i) {
      sums[2 * WG * i + lane] = acc[0][i];
      sums[2 * WG * i + WG + lane] = acc[1][i];
    }
    linear_reduction::halving_tree<WG>(
        item, lane, [&](int64_t at, int64_t distance) { add_lanes(sums, input_rows, at, distance); });
    if (lane == 0) store(first_weight_row, first_input_row, weight_rows, input_rows, sums);
  }

  void run_work_groups(const sycl::ext::host::work_groups<2>& groups) const {
    V* sums = partial_sums[0];
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<2> group = groups.get_group_id(linear);
      const uint64_t first_input_row = 2 * static_cast<uint64_t>(group[1]);
      const uint64_t first_weight_row = 2 * static_cast<uint64_t>(group[0]);
      if (first_input_row >= batch_size) continue;
      const int input_rows = static_cast<int>(std::min<uint64_t>(2, batch_size - first_input_row));
      const int weight_rows = static_cast<int>(std::min<uint64_t>(2, output_size - first_weight_row));
      for (int64_t lane = 0; lane < WG; ++lane) {
        V acc[2][2];
        lane_sums(first_weight_row, first_input_row, weight_rows, input_rows, lane, acc);
        for (int i = 0; i < input_rows; ++i) {
          sums[2 * WG * i + lane] = acc[0][i];
          sums[2 * WG * i + WG + lane] = acc[1][i];
        }
      }
      linear_reduction::halving_tree_loop<WG>(
          [&](int64_t at, int64_t distance) { add_lanes(sums, input_rows, at, distance); });
      store(first_weight_row, first_input_row, weight_rows, input_rows, sums);
    }
  }
};

}  // namespace q4_1_kernels

// The routes of the linear dispatch (includes/linear_routes.h).

template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_q4_0_2x16(sycl::nd_range<1> range, const T* input, const uint8_t* weight,
                                           int64_t scale_offset, uint64_t k, uint64_t n, T* out) {
  return row_kernels::gemv_command_group<q4_0_kernels::reader, T, SG, WG, ROWS>(
      "qlinear_xpu_kernel_q4_0_2x16", range, k, {{weight, scale_offset}}, input, out, n);
}

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_by_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                           uint64_t n, c10::Device device) {
  q4_0_kernels::launch_two_by_two<T, SG, WG>("qlinear_xpu_kernel_q4_0_2x16_by_batch", input, weight, out, batch, k, n,
                                             device);
}

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                        uint64_t n, c10::Device device) {
  q4_0_kernels::launch_two_by_two<T, SG, WG>("qlinear_xpu_kernel_q4_0_2x16_batch", input, weight, out, batch, k, n,
                                             device);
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
  quantised_linear::check_whole_blocks(k, "qlinear_xpu_kernel_q4_1_2x16");
  using V = row_kernels::arithmetic_t<T>;
  const V* x = row_kernels::arithmetic<T>::pointer(input);
  V* y = row_kernels::arithmetic<T>::pointer(out);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<V, 1> partial_sums(sycl::range<1>(2 * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         q4_1_kernels::gemv<V, SG, WG>{k, weight, scale_offset, x, partial_sums, y, n});
  };
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16_batch(sycl::nd_range<2> range, uint64_t batch, uint64_t k,
                                                 const uint8_t* weight, int64_t scale_offset, const T* input,
                                                 uint64_t n, T* out) {
  quantised_linear::check_whole_blocks(k, "qlinear_xpu_kernel_q4_1_2x16_batch");
  using V = row_kernels::arithmetic_t<T>;
  const V* x = row_kernels::arithmetic<T>::pointer(input);
  V* y = row_kernels::arithmetic<T>::pointer(out);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<V, 2> partial_sums(sycl::range<2>(2, 2 * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         q4_1_kernels::batch<V, SG, WG>{batch, k, weight, scale_offset, x, partial_sums, n, y});
  };
}
