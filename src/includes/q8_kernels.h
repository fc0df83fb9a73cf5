#pragma once

// The row kernels of the quantised linear layer, one GEMV and one few-row template over a format's code
// reader (this header's 2x8 family of the one-byte formats q8_0, fp8_e4m3 and fp8_e5m2, and the 2x16
// family of fp_kernels.h), with the halving-tree reduction they share; the one-byte formats' readers and
// their routes; and the tile dequantisers of q8_0 and fp8_e5m2, which run the linear-path dequantiser's
// kernel over a tile.
//
// Every kernel computes in its element type T with no wider accumulator: c10::Half and c10::BFloat16 round
// every product and every sum to T. Offsets and indices are 64-bit, and the kernels require whole 64-weight
// blocks per weight row, so every route rejects a state_size that is not a multiple of 64.

#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>

#include "includes/formats.h"
#include "includes/formats_fp8.h"
#include "includes/linear_routes.h"
#include "includes/q4_kernels.h"
#include "linear_xpu_kernel_dequantize.h"
#include "utils.h"

// The 64 code bytes of one block of a one-byte format (q8_0, fp8_e4m3, fp8_e5m2): block b is record b of
// the code region.
struct block_fp8_qs {
  uint8_t qs[64];
};
static_assert(sizeof(block_fp8_qs) == 64, "a one-byte block has 64 code bytes");

namespace linear_reduction {

// Sums lane l's partial sums over the work-group: for distance WG/2 down to 1, every lane below the
// distance calls add(lane, distance), then every lane passes a barrier (also those that added nothing).
template <int WG, int D, class Add>
inline void halving_tree(const sycl::nd_item<D>& item, int64_t lane, const Add& add) {
  sycl::group_barrier(item.get_group());
  for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
    if (lane < distance) add(lane, distance);
    sycl::group_barrier(item.get_group());
  }
}

// Steps of a lane that takes `run` weights of a row per step, its work-group WG·run per step: the lanes
// below the remainder of whole runs take one more.
template <int WG>
inline int64_t steps_of_lane(uint64_t state_size, int run, int64_t lane) {
  const int64_t runs = static_cast<int64_t>(state_size / run);
  return runs / WG + (lane < runs % WG ? 1 : 0);
}

}  // namespace linear_reduction

namespace row_kernels {

// The type a kernel computes in for element type T. c10::Half values are computed as sycl::half, whose
// conversions use the processor's fp16 instructions: the same values, each operation rounded once.
template <typename T>
struct arithmetic {
  using type = T;
  static T in(T value) { return value; }
  static T out(T value) { return value; }
};

template <>
struct arithmetic<c10::Half> {
  using type = sycl::half;
  static sycl::half in(c10::Half value) { return sycl::half::from_bits(value.x); }
  static c10::Half out(sycl::half value) { return c10::Half(value.bits(), c10::Half::from_bits()); }
};

// y = W·x for one input row (gemv) or Y = X·Wᵀ for a few (batch), ROWS weight rows per work-group of WG
// lanes. A Reader describes the format: the columns of a weight row are split into chunks of
// Reader::chunk weights (64 / chunk per block), which go round-robin to the lanes (chunk p of a row to
// lane p mod WG in its step p div WG). In a step a lane decodes each row's chunk once, sums its products
// with the inputs from zero in the reader's order (Reader::position), scales the sum by the block's scale
// where the format has one, and adds it to that row's running sum; the lanes' sums meet in a halving tree
// in local memory. Every product and sum is an operation of T (of sycl::half for c10::Half).
//
// A Reader provides: chunk (8 or 16); scaled; position(chunk_in_block, j), the block column of summand j;
// decode<T>(block, chunk_in_block, values), the chunk's weight values in summation order; and
// scale<T>(block).
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
struct gemv {
  static constexpr int chunks_per_block = 64 / Reader::chunk;
  using A = typename arithmetic<T>::type;

  uint64_t state_size;
  Reader reader;
  const T* input;
  sycl::local_accessor<A, 1> partial_sums;
  T* output;
  uint64_t output_size;

  void operator()(sycl::nd_item<1> item) const {
    constexpr int C = Reader::chunk;
    const int64_t lane = item.get_local_id(0);
    const uint64_t first_row = ROWS * static_cast<uint64_t>(item.get_group(0));
    // The last group may hold fewer rows; the missing rows are neither read nor stored.
    const int rows = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    const int64_t blocks_per_row = static_cast<int64_t>(state_size / 64);
    const int chunk_in_block = static_cast<int>(lane % chunks_per_block);
    int position[C];
    for (int j = 0; j < C; ++j) position[j] = Reader::position(chunk_in_block, j);

    A acc[ROWS];
    for (int r = 0; r < ROWS; ++r) acc[r] = A(0.0f);
    int64_t block_in_row = lane / chunks_per_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, C, lane);
    for (int64_t step = 0; step < steps; ++step, block_in_row += WG / chunks_per_block) {
      const T* block_input = input + 64 * block_in_row;
      A x[C];
      for (int j = 0; j < C; ++j) x[j] = arithmetic<T>::in(block_input[position[j]]);
      for (int r = 0; r < rows; ++r) {
        const int64_t block = (first_row + r) * blocks_per_row + block_in_row;
        A value[C];
        reader.template decode<A>(block, chunk_in_block, value);
        A sum = A(0.0f);
        for (int j = 0; j < C; ++j) sum = sum + x[j] * value[j];
        if constexpr (Reader::scaled) {
          acc[r] = acc[r] + sum * reader.template scale<A>(block);
        } else {
          acc[r] = acc[r] + sum;
        }
      }
    }

    for (int r = 0; r < ROWS; ++r) partial_sums[r * WG + lane] = acc[r];
    linear_reduction::halving_tree<WG>(item, lane, [&](int64_t at, int64_t distance) {
      for (int r = 0; r < ROWS; ++r) {
        partial_sums[r * WG + at] = partial_sums[r * WG + at] + partial_sums[r * WG + at + distance];
      }
    });
    if (lane == 0) {
      for (int r = 0; r < rows; ++r) output[first_row + r] = arithmetic<T>::out(partial_sums[r * WG]);
    }
  }
};

// Two input rows by two weight rows per work-group, the columns split as in gemv: every chunk a lane
// decodes serves both input rows and every input value both weight rows. batch_partial_sums[i][r·WG + l]
// holds lane l's sum for input row i and weight row r of the group.
template <class Reader, typename T, int SG, int WG>
struct batch {
  static constexpr int chunks_per_block = 64 / Reader::chunk;
  using A = typename arithmetic<T>::type;

  uint64_t state_size;
  uint64_t batch_size;
  Reader reader;
  const T* input;
  sycl::local_accessor<A, 2> batch_partial_sums;
  uint64_t output_size;
  T* output;

  void operator()(sycl::nd_item<2> item) const {
    constexpr int C = Reader::chunk;
    const int64_t lane = item.get_local_id(0);
    const uint64_t first_weight_row = 2 * static_cast<uint64_t>(item.get_group(0));
    const uint64_t first_input_row = 2 * static_cast<uint64_t>(item.get_group(1));
    if (first_input_row >= batch_size) return;  // whole work-groups only: no lane reaches a barrier
    const int input_rows = batch_size - first_input_row >= 2 ? 2 : 1;
    const int weight_rows = output_size - first_weight_row >= 2 ? 2 : 1;
    const int64_t blocks_per_row = static_cast<int64_t>(state_size / 64);
    const int chunk_in_block = static_cast<int>(lane % chunks_per_block);
    int position[C];
    for (int j = 0; j < C; ++j) position[j] = Reader::position(chunk_in_block, j);
    const T* rows[2] = {input + first_input_row * state_size, input + (first_input_row + 1) * state_size};

    A acc[2][2] = {{A(0.0f), A(0.0f)}, {A(0.0f), A(0.0f)}};
    int64_t block_in_row = lane / chunks_per_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, C, lane);
    for (int64_t step = 0; step < steps; ++step, block_in_row += WG / chunks_per_block) {
      A x[2][C];
      for (int i = 0; i < input_rows; ++i) {
        for (int j = 0; j < C; ++j) x[i][j] = arithmetic<T>::in(rows[i][64 * block_in_row + position[j]]);
      }
      for (int r = 0; r < weight_rows; ++r) {
        const int64_t block = (first_weight_row + r) * blocks_per_row + block_in_row;
        A value[C];
        reader.template decode<A>(block, chunk_in_block, value);
        A scale = A(1.0f);
        if constexpr (Reader::scaled) scale = reader.template scale<A>(block);
        for (int i = 0; i < input_rows; ++i) {
          A sum = A(0.0f);
          for (int j = 0; j < C; ++j) sum = sum + x[i][j] * value[j];
          if constexpr (Reader::scaled) {
            acc[i][r] = acc[i][r] + sum * scale;
          } else {
            acc[i][r] = acc[i][r] + sum;
          }
        }
      }
    }

    for (int i = 0; i < input_rows; ++i) {
      batch_partial_sums[sycl::id<2>(i, lane)] = acc[i][0];
      batch_partial_sums[sycl::id<2>(i, WG + lane)] = acc[i][1];
    }
    linear_reduction::halving_tree<WG>(item, lane, [&](int64_t at, int64_t distance) {
      for (int i = 0; i < input_rows; ++i) {
        for (int64_t column_of_sum : {at, WG + at}) {
          batch_partial_sums[sycl::id<2>(i, column_of_sum)] =
              batch_partial_sums[sycl::id<2>(i, column_of_sum)] +
              batch_partial_sums[sycl::id<2>(i, column_of_sum + distance)];
        }
      }
    });
    if (lane == 0) {
      for (int i = 0; i < input_rows; ++i) {
        T* output_row = output + (first_input_row + i) * output_size;
        output_row[first_weight_row] = arithmetic<T>::out(batch_partial_sums[sycl::id<2>(i, 0)]);
        if (weight_rows == 2) {
          output_row[first_weight_row + 1] = arithmetic<T>::out(batch_partial_sums[sycl::id<2>(i, WG)]);
        }
      }
    }
  }
};

// The command groups of the routes: each reserves its kernel's local memory and runs it over `range`.
// The kernels need whole 64-weight blocks per row, so a state_size that is not a multiple of 64 is refused.
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
command_group gemv_command_group(const char* kernel_name, sycl::nd_range<1> range, uint64_t k, Reader reader,
                                 const T* input, T* out, uint64_t n) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 1> partial_sums(sycl::range<1>(ROWS * WG), handler);
    handler.parallel_for(range, quantised_linear::required_sub_group_size<SG>(),
                         gemv<Reader, T, SG, WG, ROWS>{k, reader, input, partial_sums, out, n});
  };
}

template <class Reader, typename T, int SG, int WG>
command_group batch_command_group(const char* kernel_name, sycl::nd_range<2> range, uint64_t k, uint64_t rows,
                                  Reader reader, const T* input, uint64_t n, T* out) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 2> batch_partial_sums(sycl::range<2>(2, 2 * WG), handler);
    handler.parallel_for(range, quantised_linear::required_sub_group_size<SG>(),
                         batch<Reader, T, SG, WG>{k, rows, reader, input, batch_partial_sums, n, out});
  };
}

}  // namespace row_kernels

namespace byte_linear {

using quantised_linear::integer_in;

// The granularity of state_size that the 2x8 launches test first.
constexpr int SUB_BLK_H = 8;

// The readers of the 2x8 family: a chunk is eight consecutive codes of a block_fp8_qs record, summed in
// column order; the float32 block scale (where the format applies one) sits at scale_offset + 4·block.
template <class Codes>
struct reader {
  static constexpr int chunk = 8;
  static constexpr bool scaled = Codes::scaled;

  const uint8_t* weight;
  int64_t scale_offset;
  Codes codes;

  static int position(int chunk_in_block, int j) { return 8 * chunk_in_block + j; }

  template <typename T>
  void decode(int64_t block, int chunk_in_block, T value[8]) const {
    const uint8_t* run = reinterpret_cast<const block_fp8_qs*>(weight)[block].qs + 8 * chunk_in_block;
    for (int j = 0; j < 8; ++j) value[j] = codes.template value<T>(run[j]);
  }

  // The float32 scale in T: widened for double, rounded for the 16-bit types.
  template <typename T>
  T scale(int64_t block) const {
    return T(reinterpret_cast<const float*>(weight + scale_offset)[block]);
  }
};

// q8_0: a signed 8-bit integer times the block's float32 scale.
struct q8_0_codes {
  static constexpr bool scaled = true;
  template <typename T>
  T value(uint8_t code) const {
    return integer_in<T>(static_cast<int8_t>(code));
  }
};

// fp8_e4m3: decoded exactly to fp16, converted to T (exact in every T), times the float32 block scale.
struct fp8_e4m3_codes {
  static constexpr bool scaled = true;
  uint16_t subnormal_base;
  template <typename T>
  T value(uint8_t code) const {
    return dequantize_frame::half_value<T>(
        formats::fp8_e4m3_to_half(code, c10::Half(subnormal_base, c10::Half::from_bits())));
  }
};

// fp8_e5m2: the fp16 number with bits (code << 8) | 0x80, converted to T; no block scale applies.
struct fp8_e5m2_codes {
  static constexpr bool scaled = false;
  template <typename T>
  T value(uint8_t code) const {
    return dequantize_frame::half_value<T>(formats::fp8_e5m2::code_value(code));
  }
};

// A tile dequantiser's launch must give every work-group one tile row of whole steps: L work-items, each
// step L values (L / 64 blocks), k / L steps.
inline void check_tile_launch(const char* kernel_name, const sycl::nd_range<1>& range, uint64_t k, int64_t steps,
                              int64_t blocks_per_step, int64_t values_per_step) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  const int64_t local_size = static_cast<int64_t>(range.get_local_range()[0]);
  TORCH_CHECK(values_per_step == local_size && values_per_step == 64 * blocks_per_step &&
                  steps * values_per_step == static_cast<int64_t>(k),
              kernel_name, ": a launch of ", local_size, " work-items, ", steps, " steps of ", values_per_step,
              " values (", blocks_per_step, " blocks) does not cover rows of ", k, " values");
}

}  // namespace byte_linear

// The routes of the linear dispatch (includes/linear_routes.h).

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q8_0_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::q8_0_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_q8_0_2x8", range, k, {weight, scale_offset, {}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e4m3_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, uint16_t two, const T* input, T* out,
                                             uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::fp8_e4m3_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e4m3_2x8", range, k, {weight, scale_offset, {two}}, input, out, n);
}

// fp8_e5m2 reads no scale: scale_offset is accepted and unused.
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<byte_linear::reader<byte_linear::fp8_e5m2_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e5m2_2x8", range, k, {weight, scale_offset, {}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8_batch(sycl::nd_range<2> range, uint64_t k, uint64_t batch,
                                                   const uint8_t* weight, int64_t scale_offset, const T* input,
                                                   uint64_t n, T* out) {
  return row_kernels::batch_command_group<byte_linear::reader<byte_linear::fp8_e5m2_codes>, T, SG, WG>(
      "qlinear_xpu_kernel_fp8_e5m2_2x8_batch", range, k, batch, {weight, scale_offset, {}}, input, n, out);
}

// The q8_0 small-batch launcher: checks k (a multiple of SUB_BLK_H first, as specified, then whole blocks),
// launches ⌈n/2⌉ column pairs by ⌈batch/2⌉ row pairs and returns without waiting.
template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q8_0_2x8_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                       uint64_t n, c10::Device device) {
  constexpr const char* kernel_name = "qlinear_xpu_kernel_q8_0_2x8_batch";
  check_multiple(static_cast<int64_t>(k), byte_linear::SUB_BLK_H, kernel_name);
  TORCH_CHECK(batch >= 0, kernel_name, ": the row count must not be negative, got ", batch);
  const uint64_t batch_size = static_cast<uint64_t>(batch);
  const int64_t scale_offset = static_cast<int64_t>(formats::q8_0::scale_region_offset(n * k / 64));
  const sycl::nd_range<2> range{sycl::range<2>((n + 1) / 2 * WG, (batch_size + 1) / 2), sycl::range<2>(WG, 1)};
  launch_kernel(row_kernels::batch_command_group<byte_linear::reader<byte_linear::q8_0_codes>, T, SG, WG>(
                    kernel_name, range, k, batch_size, {weight, scale_offset, {}}, input, n, out),
                device, "dpcpp_kernel", sycl::code_location("linear_xpu_kernel", kernel_name));
}

// Tile dequantisers: the linear-path dequantiser's one-value kernel with the code (and scale) pointers at
// the tile's first block, so work-group r expands tile row r.
template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_q8_0_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                          const float* scales, const int8_t* codes, T* tile,
                                                          int64_t blocks_per_step, int64_t values_per_step) {
  byte_linear::check_tile_launch("qlinear_xpu_tile_dequantize_kernel_q8_0_1x1", range, k, steps, blocks_per_step,
                                 values_per_step);
  const dequantize_frame::kernel<formats::q8_0, 1, T, SG> body{k,
                                                              steps,
                                                              reinterpret_cast<const uint8_t*>(scales),
                                                              reinterpret_cast<const uint8_t*>(codes),
                                                              tile,
                                                              blocks_per_step};
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, quantised_linear::required_sub_group_size<SG>(), body);
  };
}

template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                             const uint8_t* codes, T* tile, int64_t blocks_per_step,
                                                             int64_t values_per_step) {
  byte_linear::check_tile_launch("qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1", range, k, steps,
                                 blocks_per_step, values_per_step);
  const dequantize_frame::kernel<formats::fp8_e5m2, 1, T, SG> body{k, steps, nullptr, codes, tile, blocks_per_step};
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, quantised_linear::required_sub_group_size<SG>(), body);
  };
}

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_BYTE_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                                  \
  INSTANCE(float)                                   \
  INSTANCE(c10::Half)                               \
  INSTANCE(c10::BFloat16)
