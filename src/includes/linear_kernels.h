#pragma once

// What the linear layer's kernel headers share: the element-type arithmetic of the kernels (the device
// value type, conversions of codes and fp16 scales, the sub-group property, the whole-block check), the
// halving-tree reduction, and the row kernels over a format's code reader: the lane loop (the sums of a
// work-group's rows, which the GEMV and the fused QKV and MLP kernels share), the GEMV and one few-row
// template, which the 2x8, 2x16 and q4_0 families instantiate.
//
// A kernel computes in the device value type of its element type T and keeps no wider accumulator:
// binary16 and bfloat16 operations round their result after every product and sum. Offsets and indices are
// 64-bit, and the kernels require whole 64-weight blocks per weight row.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "includes/linear_routes.h"
#include "utils.h"

namespace quantised_linear {

// The type a kernel computes and stores T in: sycl::half for c10::Half (the same binary16 bits, and every
// operation rounded to binary16 alike), T itself otherwise. c10::BFloat16 keeps its own arithmetic, whose
// conversion from float rounds to nearest even and makes every NaN 0x7FC0.
template <typename T>
struct device_value {
  using type = T;
};
template <>
struct device_value<c10::Half> {
  using type = sycl::half;
};
template <typename T>
using device_value_t = typename device_value<T>::type;

static_assert(sizeof(sycl::half) == sizeof(c10::Half), "sycl::half and c10::Half share the binary16 layout");

template <typename T>
inline const device_value_t<T>* device_pointer(const T* data) {
  return reinterpret_cast<const device_value_t<T>*>(data);
}
template <typename T>
inline device_value_t<T>* device_pointer(T* data) {
  return reinterpret_cast<device_value_t<T>*>(data);
}

// A small integer (a code, or a code minus its zero point) in V; exact in every V.
template <typename V>
inline V integer_in(int value) {
  return V(static_cast<float>(value));
}

// A stored fp16 scale or minimum in V: widened exactly for double and float, used as stored for binary16,
// widened to float and rounded to bfloat16 for c10::BFloat16 (NaN becomes 0x7FC0).
template <typename V>
inline V half_in(sycl::half value) {
  if constexpr (std::is_same_v<V, sycl::half>) {
    return value;
  } else {
    return V(static_cast<float>(value));
  }
}

// Rejects a state_size that does not hold whole 64-element blocks (the kernels' addressing needs them),
// with the message of the size checks: "<k> must be a multiple of 64".
inline void check_whole_blocks(uint64_t state_size, const char* kernel, const char* file = "linear_xpu_kernel") {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel, file);
}
}  // namespace quantised_linear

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

// Summand j of a 16-weight chunk of the planar 4-bit formats: chunk q of a block is code bytes 8q to 8q + 7,
// which hold elements 8q + t and 8q + t + 32; summand 2t is element 8q + t, summand 2t + 1 element 8q + t + 32.
inline int nibble_pair_position(int chunk_in_block, int j) { return 8 * chunk_in_block + j / 2 + 32 * (j % 2); }

// The fp16 block scales that follow the code region, for readers of scaled formats.
struct half_scales {
  const uint8_t* weight;
  int64_t scale_offset;
  template <typename A>
  A scale(int64_t block) const {
    return quantised_linear::half_in<A>(reinterpret_cast<const sycl::half*>(weight + scale_offset)[block]);
  }
};

// The lane loop of the row kernels: a work-group of WG lanes forms the sums of ROWS weight rows over one
// input row. The columns of a row are split into chunks of Reader::chunk weights (64 / chunk per block),
// which go round-robin to the lanes (chunk p of a row to lane p mod WG in its step p div WG). In a step a
// lane decodes each row's chunk once, sums its products with the inputs from zero in the reader's order
// (Reader::position), scales the sum by the block's scale where the format has one, and adds it to that
// row's running sum. Row r is read through readers[r] from block first_blocks[r] on, so the rows may lie in
// different weights. Every product and sum is an operation of T (of sycl::half for c10::Half).
//
// A Reader provides: chunk (8 or 16); scaled; position(chunk_in_block, j), the block column of summand j;
// decode<T>(block, chunk_in_block, values), the chunk's weight values in summation order; and
// scale<T>(block).
template <int WG, int ROWS, class Reader, typename T>
inline void lane_sums(uint64_t state_size, const T* input, int64_t lane, const Reader (&readers)[ROWS],
                      const int64_t (&first_blocks)[ROWS], typename arithmetic<T>::type (&acc)[ROWS]) {
  using A = typename arithmetic<T>::type;
  constexpr int C = Reader::chunk;
  constexpr int chunks_per_block = 64 / C;
  const int chunk_in_block = static_cast<int>(lane % chunks_per_block);
  int position[C];
  for (int j = 0; j < C; ++j) position[j] = Reader::position(chunk_in_block, j);

  for (int r = 0; r < ROWS; ++r) acc[r] = A(0.0f);
  int64_t block_in_row = lane / chunks_per_block;
  const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, C, lane);
  for (int64_t step = 0; step < steps; ++step, block_in_row += WG / chunks_per_block) {
    const T* block_input = input + 64 * block_in_row;
    A x[C];
#pragma GCC unroll 16
    for (int j = 0; j < C; ++j) x[j] = arithmetic<T>::in(block_input[position[j]]);
    A value[ROWS][C];
    for (int r = 0; r < ROWS; ++r) {
      readers[r].template decode<A>(first_blocks[r] + block_in_row, chunk_in_block, value[r]);
    }
    // The rows' sums are independent chains, formed side by side; each keeps its own order of additions.
    A sum[ROWS];
    for (int r = 0; r < ROWS; ++r) sum[r] = A(0.0f);
#pragma GCC unroll 16
    for (int j = 0; j < C; ++j) {
#pragma GCC unroll 4
      for (int r = 0; r < ROWS; ++r) sum[r] = sum[r] + x[j] * value[r][j];
    }
    for (int r = 0; r < ROWS; ++r) {
      if constexpr (Reader::scaled) {
        acc[r] = acc[r] + sum[r] * readers[r].template scale<A>(first_blocks[r] + block_in_row);
      } else {
        acc[r] = acc[r] + sum[r];
      }
    }
  }
}

// The lanes' sums of a work-group's ROWS rows, reduced and stored: lane l's sums go to local memory
// (partial_sums[r·WG + l], ROWS·WG elements), a halving tree sums them, and lane 0 hands the ROWS totals to
// store(totals).
template <int WG, int ROWS, int D, class A, class Store>
inline void reduce_rows(const sycl::nd_item<D>& item, int64_t lane, const A (&acc)[ROWS],
                        const sycl::local_accessor<A, 1>& partial_sums, const Store& store) {
  for (int r = 0; r < ROWS; ++r) partial_sums[r * WG + lane] = acc[r];
  linear_reduction::halving_tree<WG>(item, lane, [&](int64_t at, int64_t distance) {
    for (int r = 0; r < ROWS; ++r) {
      partial_sums[r * WG + at] = partial_sums[r * WG + at] + partial_sums[r * WG + at + distance];
    }
  });
  if (lane == 0) {
    A totals[ROWS];
    for (int r = 0; r < ROWS; ++r) totals[r] = partial_sums[r * WG];
    store(totals);
  }
}

// The rows of one work-group, summed and stored: every lane runs the lane loop over them, then reduce_rows.
template <int WG, int ROWS, int D, class Reader, typename T, class Store>
inline void row_group(const sycl::nd_item<D>& item, uint64_t state_size, const T* input,
                      const Reader (&readers)[ROWS], const int64_t (&first_blocks)[ROWS],
                      const sycl::local_accessor<typename arithmetic<T>::type, 1>& partial_sums,
                      const Store& store) {
  const int64_t lane = item.get_local_id(0);
  typename arithmetic<T>::type acc[ROWS];
  lane_sums<WG>(state_size, input, lane, readers, first_blocks, acc);
  reduce_rows<WG>(item, lane, acc, partial_sums, store);
}

// y = W·x for one input row: ROWS consecutive weight rows per work-group, over the lane loop above.
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
struct gemv {
  using A = typename arithmetic<T>::type;

  uint64_t state_size;
  Reader reader;
  const T* input;
  sycl::local_accessor<A, 1> partial_sums;
  T* output;
  uint64_t output_size;

  void operator()(sycl::nd_item<1> item) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(item.get_group(0));
    // The last group may hold fewer rows; the missing rows are never stored.
    const int rows = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    const int64_t blocks_per_row = static_cast<int64_t>(state_size / 64);
    // Every row of the group is formed, side by side: a row at or beyond n reads the last row's blocks
    // instead and is never stored, so the row loops have compile-time bounds.
    Reader readers[ROWS];
    int64_t first_blocks[ROWS];
    for (int r = 0; r < ROWS; ++r) {
      readers[r] = reader;
      first_blocks[r] = static_cast<int64_t>(first_row + std::min(r, rows - 1)) * blocks_per_row;
    }
    row_group<WG>(item, state_size, input, readers, first_blocks, partial_sums, [&](const A (&totals)[ROWS]) {
      for (int r = 0; r < rows; ++r) output[first_row + r] = arithmetic<T>::out(totals[r]);
    });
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

  // Lane `lane`'s sums acc[i][r] for INPUT_ROWS input rows and the group's two weight rows; the sums of
  // one step are independent chains, formed side by side, each in its own order of additions.
  template <int INPUT_ROWS>
  void accumulate(uint64_t first_input_row, const int64_t first_block_of_row[2], int64_t lane, int chunk_in_block,
                  const int position[Reader::chunk], A acc[2][2]) const {
    constexpr int C = Reader::chunk;
    const T* rows[INPUT_ROWS];
    for (int i = 0; i < INPUT_ROWS; ++i) rows[i] = input + (first_input_row + i) * state_size;
    int64_t block_in_row = lane / chunks_per_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, C, lane);
    for (int64_t step = 0; step < steps; ++step, block_in_row += WG / chunks_per_block) {
      A x[INPUT_ROWS][C];
      for (int i = 0; i < INPUT_ROWS; ++i) {
#pragma GCC unroll 16
        for (int j = 0; j < C; ++j) x[i][j] = arithmetic<T>::in(rows[i][64 * block_in_row + position[j]]);
      }
      A value[2][C];
      for (int r = 0; r < 2; ++r) {
        reader.template decode<A>(first_block_of_row[r] + block_in_row, chunk_in_block, value[r]);
      }
      A sum[INPUT_ROWS][2];
      for (int i = 0; i < INPUT_ROWS; ++i) sum[i][0] = sum[i][1] = A(0.0f);
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) {
#pragma GCC unroll 2
        for (int r = 0; r < 2; ++r) {
#pragma GCC unroll 2
          for (int i = 0; i < INPUT_ROWS; ++i) sum[i][r] = sum[i][r] + x[i][j] * value[r][j];
        }
      }
      for (int r = 0; r < 2; ++r) {
        if constexpr (Reader::scaled) {
          const A scale = reader.template scale<A>(first_block_of_row[r] + block_in_row);
          for (int i = 0; i < INPUT_ROWS; ++i) acc[i][r] = acc[i][r] + sum[i][r] * scale;
        } else {
          for (int i = 0; i < INPUT_ROWS; ++i) acc[i][r] = acc[i][r] + sum[i][r];
        }
      }
    }
  }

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
    // A weight row at or beyond n reads the last weight row's blocks instead and is never stored.
    const int64_t first_block_of_row[2] = {static_cast<int64_t>(first_weight_row) * blocks_per_row,
                                           static_cast<int64_t>(first_weight_row + weight_rows - 1) * blocks_per_row};

    A acc[2][2] = {{A(0.0f), A(0.0f)}, {A(0.0f), A(0.0f)}};
    if (input_rows == 2) {
      accumulate<2>(first_input_row, first_block_of_row, lane, chunk_in_block, position, acc);
    } else {
      accumulate<1>(first_input_row, first_block_of_row, lane, chunk_in_block, position, acc);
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
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         gemv<Reader, T, SG, WG, ROWS>{k, reader, input, partial_sums, out, n});
  };
}

template <class Reader, typename T, int SG, int WG>
command_group batch_command_group(const char* kernel_name, sycl::nd_range<2> range, uint64_t k, uint64_t rows,
                                  Reader reader, const T* input, uint64_t n, T* out) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<typename arithmetic<T>::type, 2> batch_partial_sums(sycl::range<2>(2, 2 * WG), handler);
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         batch<Reader, T, SG, WG>{k, rows, reader, input, batch_partial_sums, n, out});
  };
}

}  // namespace row_kernels

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)
