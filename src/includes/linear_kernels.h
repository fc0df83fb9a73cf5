#pragma once

// What the linear layer's kernel headers share: the element-type arithmetic of the kernels (the arithmetic
// type, conversions of codes and fp16 scales, the sub-group property, the whole-block check), the
// halving-tree reduction, and the row kernels -- one lane loop and one kernel template over a layout of rows
// and a format's code reader, which the GEMV and few-row kernels of the 2x8, 2x16 and q4_0 families
// instantiate.
//
// A kernel computes in the arithmetic type of its element type T and keeps no wider accumulator:
// binary16 and bfloat16 operations round their result after every product and sum. Offsets and indices are
// 64-bit, and the kernels require whole 64-weight blocks per weight row.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "includes/lanes.h"
#include "includes/linear_routes.h"
#include "utils.h"

namespace row_kernels {

// The type a kernel computes and stores T in: sycl::half for c10::Half (the same binary16 bits, every
// operation rounded once to binary16, in float registers), T itself otherwise. c10::BFloat16 keeps its own
// arithmetic, whose conversion from float rounds to nearest even and makes every NaN 0x7FC0. in and out move
// a value between the two; pointer views T data as the arithmetic type.
template <typename T>
struct arithmetic {
  using type = T;
  static T in(T value) { return value; }
  static T out(T value) { return value; }
  static const T* pointer(const T* data) { return data; }
  static T* pointer(T* data) { return data; }
};

template <>
struct arithmetic<c10::Half> {
  using type = sycl::half;
  static sycl::half in(c10::Half value) { return sycl::half::from_bits(value.x); }
  static c10::Half out(sycl::half value) { return c10::Half(value.bits(), c10::Half::from_bits()); }
  static const sycl::half* pointer(const c10::Half* data) { return reinterpret_cast<const sycl::half*>(data); }
  static sycl::half* pointer(c10::Half* data) { return reinterpret_cast<sycl::half*>(data); }
};

template <typename T>
using arithmetic_t = typename arithmetic<T>::type;

static_assert(sizeof(sycl::half) == sizeof(c10::Half), "sycl::half and c10::Half share the binary16 layout");

}  // namespace row_kernels

namespace quantised_linear {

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

// The same tree as one loop, for work-group forms: add(lane, distance) for every lane below each distance.
template <int WG, class Add>
inline void halving_tree_loop(const Add& add) {
  for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
    for (int64_t lane = 0; lane < distance; ++lane) add(lane, distance);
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

// ---- the lane loop ------------------------------------------------------------------------------------
//
// y = W·x for one input row (gemv) or Y = X·Wᵀ for a few (batch), ROWS weight rows per work-group of WG
// lanes. A Reader describes the format: the columns of a weight row are split into chunks of
// Reader::chunk weights (64 / chunk per block), which go round-robin to the lanes (chunk p of a row to
// lane p mod WG in its step p div WG). In a step a lane decodes each row's chunk once, sums its products
// with the inputs from zero in the reader's order (Reader::position), scales the sum by the block's scale
// where the format has one, and adds it to that row's running sum; the lanes' sums meet in a halving tree
// in local memory. Every product and sum is an operation of T (of sycl::half for c10::Half).
//
// A Reader provides: chunk (8 or 16); scaled; position(chunk_in_block, j), the block column of summand j;
// decode<A>(block, chunk_in_block, values), the chunk's weight values in summation order; scale<A>(block);
// and optionally decode_lanes<A>(first_block, lanes), the chunks of eight consecutive lanes at once (lane
// e takes chunk e mod (64 / chunk) of block first_block + e div (64 / chunk)).

// The weight rows a work-group sums: row r through readers[r], from block first_block[r] of its weight.
template <class Reader, int ROWS>
struct weight_rows {
  Reader readers[ROWS];
  int64_t first_block[ROWS];
};

// A work-group's rows and inputs: input i (i < input_count, at most INPUTS) is the row inputs[i].
template <class Reader, typename T, int ROWS, int INPUTS>
struct group_rows {
  weight_rows<Reader, ROWS> weights;
  const T* inputs[INPUTS];
  int input_count;
};

template <class Reader, typename A, class = void>
struct has_lane_decode : std::false_type {};
template <class Reader, typename A>
struct has_lane_decode<Reader, A,
                       std::void_t<decltype(std::declval<const Reader&>().template decode_lanes<A>(
                           int64_t{}, static_cast<lanes::lanes<A>*>(nullptr)))>> : std::true_type {};

// The lane loop of a row kernel of WG lanes over the rows of a group_rows: one lane's sums (sums, as the
// work-items run it), or eight lanes' at once (lane_group_sums, for work-group forms) over inputs staged in
// the order the eight-lane steps read them.
template <class Reader, typename T, int WG>
struct lane_loop {
  using A = typename arithmetic<T>::type;
  using L = lanes::lanes<A>;
  using held = typename L::held;
  static constexpr int C = Reader::chunk;
  static constexpr int chunks_per_block = 64 / C;
  static constexpr int blocks_per_step = WG / chunks_per_block;
  static constexpr int lane_groups = WG / lanes::width;
  static_assert(WG % lanes::width == 0 && lanes::width % chunks_per_block == 0,
                "eight lanes cover whole blocks");

  // Chunks of a row, and the steps every lane takes.
  static int64_t runs(uint64_t state_size) { return static_cast<int64_t>(state_size / C); }
  static int64_t full_steps(uint64_t state_size) { return runs(state_size) / WG; }

  // One step of lane `lane` (its chunk_in_block and summand positions given), at block_in_row: acc[i][r] gains
  // the scaled sum of products of input i with weight row r.
  template <int ROWS, int INPUTS>
  static void step(const group_rows<Reader, T, ROWS, INPUTS>& rows, int64_t block_in_row, int chunk_in_block,
                   const int position[C], A acc[INPUTS][ROWS]) {
    A x[INPUTS][C];
    for (int i = 0; i < INPUTS; ++i) {
      const T* block_input = rows.inputs[i] + 64 * block_in_row;
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) x[i][j] = arithmetic<T>::in(block_input[position[j]]);
    }
    A value[ROWS][C];
    for (int r = 0; r < ROWS; ++r) {
      rows.weights.readers[r].template decode<A>(rows.weights.first_block[r] + block_in_row, chunk_in_block,
                                                 value[r]);
    }
    // The sums are independent chains, formed side by side; each keeps its own order of additions.
    A sum[INPUTS][ROWS];
    for (int i = 0; i < INPUTS; ++i) {
      for (int r = 0; r < ROWS; ++r) sum[i][r] = A(0.0f);
    }
#pragma GCC unroll 16
    for (int j = 0; j < C; ++j) {
#pragma GCC unroll 8
      for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
        for (int i = 0; i < INPUTS; ++i) sum[i][r] = sum[i][r] + x[i][j] * value[r][j];
      }
    }
    for (int r = 0; r < ROWS; ++r) {
      if constexpr (Reader::scaled) {
        const A scale = rows.weights.readers[r].template scale<A>(rows.weights.first_block[r] + block_in_row);
        for (int i = 0; i < INPUTS; ++i) acc[i][r] = acc[i][r] + sum[i][r] * scale;
      } else {
        for (int i = 0; i < INPUTS; ++i) acc[i][r] = acc[i][r] + sum[i][r];
      }
    }
  }

  static void positions(int chunk_in_block, int position[C]) {
    for (int j = 0; j < C; ++j) position[j] = Reader::position(chunk_in_block, j);
  }

  // Lane `lane`'s sums over the whole row, from zero.
  template <int ROWS, int INPUTS>
  static void sums(const group_rows<Reader, T, ROWS, INPUTS>& rows, uint64_t state_size, int64_t lane,
                   A acc[INPUTS][ROWS]) {
    const int chunk_in_block = static_cast<int>(lane % chunks_per_block);
    int position[C];
    positions(chunk_in_block, position);
    for (int i = 0; i < INPUTS; ++i) {
      for (int r = 0; r < ROWS; ++r) acc[i][r] = A(0.0f);
    }
    int64_t block_in_row = lane / chunks_per_block;
    const int64_t steps = linear_reduction::steps_of_lane<WG>(state_size, C, lane);
    for (int64_t s = 0; s < steps; ++s, block_in_row += blocks_per_step) {
      step<ROWS, INPUTS>(rows, block_in_row, chunk_in_block, position, acc);
    }
  }

  // ---- eight lanes at once

  // Held values of the input row in the order the lane vectors read it: for each step s every lane takes,
  // lane group g, summand j and lane e of the group, the input at 64·(block of lane 8g + e in step s) +
  // position(chunk of that lane, j). full_steps · WG · C values.
  static size_t staged_size(uint64_t state_size) { return static_cast<size_t>(full_steps(state_size)) * WG * C; }

  static void stage(const T* input, uint64_t state_size, held* staged) {
    int position[chunks_per_block][C];
    for (int q = 0; q < chunks_per_block; ++q) positions(q, position[q]);
    const int64_t steps = full_steps(state_size);
    for (int64_t s = 0; s < steps; ++s) {
      for (int lane = 0; lane < WG; ++lane) {
        const int q = lane % chunks_per_block;
        const T* block_input = input + 64 * (lane / chunks_per_block + s * blocks_per_step);
        held* lane_values = staged + ((s * lane_groups + lane / lanes::width) * C) * lanes::width + lane % lanes::width;
        for (int j = 0; j < C; ++j) {
          const A value = arithmetic<T>::in(block_input[position[q][j]]);
          lane_values[j * lanes::width] = lanes::representation<A>::element(value);
        }
      }
    }
  }

  static void decode_lanes(const Reader& reader, int64_t first_block, L value[C]) {
    if constexpr (has_lane_decode<Reader, A>::value) {
      reader.template decode_lanes<A>(first_block, value);
    } else {
      for (int e = 0; e < lanes::width; ++e) {
        A chunk_values[C];
        reader.template decode<A>(first_block + e / chunks_per_block, e % chunks_per_block, chunk_values);
        for (int j = 0; j < C; ++j) value[j].set(e, chunk_values[j]);
      }
    }
  }

  static L scale_lanes(const Reader& reader, int64_t first_block) {
    constexpr int blocks = lanes::width / chunks_per_block;
    A scale[blocks];
    for (int b = 0; b < blocks; ++b) scale[b] = reader.template scale<A>(first_block + b);
    L result;
    for (int e = 0; e < lanes::width; ++e) result.set(e, scale[e / chunks_per_block]);
    return result;
  }

  // The sums of lanes 8g to 8g + 7 over the whole row, from zero: the steps every lane takes from the staged
  // inputs staged[i], eight lanes at once, then the last step of the lanes that take one more, lane by lane.
  template <int ROWS, int INPUTS>
  static void lane_group_sums(const group_rows<Reader, T, ROWS, INPUTS>& rows, const held* const staged[INPUTS],
                              uint64_t state_size, int g, L acc[INPUTS][ROWS]) {
    for (int i = 0; i < INPUTS; ++i) {
      for (int r = 0; r < ROWS; ++r) acc[i][r] = L::zero();
    }
    const int first_lane = lanes::width * g;
    const int64_t steps = full_steps(state_size);
    int64_t first_block = first_lane / chunks_per_block;
    for (int64_t s = 0; s < steps; ++s, first_block += blocks_per_step) {
      L x[INPUTS][C];
      for (int i = 0; i < INPUTS; ++i) {
        const held* step_values = staged[i] + ((s * lane_groups + g) * C) * lanes::width;
#pragma GCC unroll 16
        for (int j = 0; j < C; ++j) x[i][j] = L::load_held(step_values + j * lanes::width);
      }
      L value[ROWS][C];
      for (int r = 0; r < ROWS; ++r) {
        decode_lanes(rows.weights.readers[r], rows.weights.first_block[r] + first_block, value[r]);
      }
      L sum[INPUTS][ROWS];
      for (int i = 0; i < INPUTS; ++i) {
        for (int r = 0; r < ROWS; ++r) sum[i][r] = L::zero();
      }
#pragma GCC unroll 16
      for (int j = 0; j < C; ++j) {
#pragma GCC unroll 8
        for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 2
          for (int i = 0; i < INPUTS; ++i) sum[i][r] = sum[i][r] + x[i][j] * value[r][j];
        }
      }
      for (int r = 0; r < ROWS; ++r) {
        if constexpr (Reader::scaled) {
          const L scale = scale_lanes(rows.weights.readers[r], rows.weights.first_block[r] + first_block);
          for (int i = 0; i < INPUTS; ++i) acc[i][r] = acc[i][r] + sum[i][r] * scale;
        } else {
          for (int i = 0; i < INPUTS; ++i) acc[i][r] = acc[i][r] + sum[i][r];
        }
      }
    }
    const int64_t remainder = runs(state_size) % WG;
    for (int e = 0; e < lanes::width && first_lane + e < remainder; ++e) {
      const int64_t lane = first_lane + e;
      const int chunk_in_block = static_cast<int>(lane % chunks_per_block);
      int position[C];
      positions(chunk_in_block, position);
      A lane_acc[INPUTS][ROWS];
      for (int i = 0; i < INPUTS; ++i) {
        for (int r = 0; r < ROWS; ++r) lane_acc[i][r] = acc[i][r].get(e);
      }
      step<ROWS, INPUTS>(rows, lane / chunks_per_block + steps * blocks_per_step, chunk_in_block, position, lane_acc);
      for (int i = 0; i < INPUTS; ++i) {
        for (int r = 0; r < ROWS; ++r) acc[i][r].set(e, lane_acc[i][r]);
      }
    }
  }
};

// ---- row kernels over a layout -----------------------------------------------------------------------
//
// A row kernel's work-group sums ROWS weight rows against up to INPUTS input rows, lane by lane, meets the
// lanes' sums in a halving tree in local memory (sums[(i·ROWS + r)·WG + lane]) and stores what lane 0 makes
// of them. The Layout says which rows and inputs a group takes and what it stores:
//
//   using reader, element; static constexpr int dimensions, work_group_size, rows, inputs;
//   uint64_t state_size() const;
//   bool rows_of(const sycl::id<D>& group, group_rows<...>& rows) const;  false: the group does nothing
//   A* partial_sums() const;                                              the local array
//   void store(const sycl::id<D>& group, const group_rows<...>& rows, const A* sums) const;  lane 0's part
//
// The kernel runs as its work-items (operator()) or, on the host, by its work-group form: every group's
// lanes as loops, eight lanes at once over inputs staged once per run of groups, with the same operations
// in the same order for every lane.
template <class Layout>
struct row_group_kernel {
  using Reader = typename Layout::reader;
  using T = typename Layout::element;
  static constexpr int D = Layout::dimensions;
  static constexpr int WG = Layout::work_group_size;
  static constexpr int ROWS = Layout::rows;
  static constexpr int INPUTS = Layout::inputs;
  using loop = lane_loop<Reader, T, WG>;
  using A = typename loop::A;
  using L = typename loop::L;
  using held = typename loop::held;
  using rows_type = group_rows<Reader, T, ROWS, INPUTS>;

  Layout layout;

  // Folds lane at + distance into lane `at` for every input and row in use.
  static void add_lanes(A* sums, int input_count, int64_t at, int64_t distance) {
    for (int i = 0; i < input_count; ++i) {
      for (int r = 0; r < ROWS; ++r) {
        A* row_sums = sums + (i * ROWS + r) * WG;
        row_sums[at] = row_sums[at] + row_sums[at + distance];
      }
    }
  }

  template <int USED>
  static void lane_sums(const rows_type& rows, uint64_t state_size, int64_t lane, A acc[INPUTS][ROWS]) {
    group_rows<Reader, T, ROWS, USED> used{rows.weights, {}, USED};
    for (int i = 0; i < USED; ++i) used.inputs[i] = rows.inputs[i];
    A used_acc[USED][ROWS];
    loop::template sums<ROWS, USED>(used, state_size, lane, used_acc);
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < ROWS; ++r) acc[i][r] = used_acc[i][r];
    }
  }

  void operator()(sycl::nd_item<D> item) const {
    rows_type rows;
    const sycl::id<D> group = item.get_group().get_group_id();
    if (!layout.rows_of(group, rows)) return;  // whole work-groups only: no lane reaches a barrier
    const int64_t lane = item.get_local_id(0);
    A acc[INPUTS][ROWS];
    if (INPUTS == 1 || rows.input_count == INPUTS) {
      lane_sums<INPUTS>(rows, layout.state_size(), lane, acc);
    } else {
      lane_sums<1>(rows, layout.state_size(), lane, acc);
    }
    A* sums = layout.partial_sums();
    for (int i = 0; i < rows.input_count; ++i) {
      for (int r = 0; r < ROWS; ++r) sums[(i * ROWS + r) * WG + lane] = acc[i][r];
    }
    linear_reduction::halving_tree<WG>(item, lane, [&](int64_t at, int64_t distance) {
      add_lanes(sums, rows.input_count, at, distance);
    });
    if (lane == 0) layout.store(group, rows, sums);
  }

  // The staged inputs of a run of groups: a few rows kept by their address, replaced in turn.
  struct staging {
    static constexpr int slots = INPUTS == 1 ? 1 : 8;
    held* memory;
    size_t row_values;
    const T* tags[slots] = {};
    int next = 0;

    const held* row(const T* input, uint64_t state_size) {
      for (int s = 0; s < slots; ++s) {
        if (tags[s] == input) return memory + s * row_values;
      }
      const int s = next;
      next = (next + 1) % slots;
      tags[s] = input;
      loop::stage(input, state_size, memory + s * row_values);
      return memory + s * row_values;
    }
  };

  template <int USED>
  static void lane_group_sums(const rows_type& rows, staging& staged, uint64_t state_size, int g,
                              L acc[INPUTS][ROWS]) {
    group_rows<Reader, T, ROWS, USED> used{rows.weights, {}, USED};
    const held* inputs[USED];
    for (int i = 0; i < USED; ++i) {
      used.inputs[i] = rows.inputs[i];
      inputs[i] = staged.row(rows.inputs[i], state_size);
    }
    L used_acc[USED][ROWS];
    loop::template lane_group_sums<ROWS, USED>(used, inputs, state_size, g, used_acc);
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < ROWS; ++r) acc[i][r] = used_acc[i][r];
    }
  }

  void run_work_groups(const sycl::ext::host::work_groups<D>& groups) const {
    const uint64_t state_size = layout.state_size();
    const size_t row_values = (loop::staged_size(state_size) + 15) / 16 * 16;
    staging staged{static_cast<held*>(groups.scratch(staging::slots * row_values * sizeof(held))), row_values};
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<D> group = groups.get_group_id(linear);
      rows_type rows;
      if (!layout.rows_of(group, rows)) continue;
      A* sums = layout.partial_sums();
      for (int g = 0; g < loop::lane_groups; ++g) {
        L acc[INPUTS][ROWS];
        if (INPUTS == 1 || rows.input_count == INPUTS) {
          lane_group_sums<INPUTS>(rows, staged, state_size, g, acc);
        } else {
          lane_group_sums<1>(rows, staged, state_size, g, acc);
        }
        for (int i = 0; i < rows.input_count; ++i) {
          for (int r = 0; r < ROWS; ++r) acc[i][r].store(sums + (i * ROWS + r) * WG + lanes::width * g);
        }
      }
      for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
        int64_t at = 0;
        for (; distance >= lanes::width && at < distance; at += lanes::width) {
          for (int i = 0; i < rows.input_count; ++i) {
            for (int r = 0; r < ROWS; ++r) {
              A* row_sums = sums + (i * ROWS + r) * WG;
              (L::load(row_sums + at) + L::load(row_sums + at + distance)).store(row_sums + at);
            }
          }
        }
        for (; at < distance; ++at) add_lanes(sums, rows.input_count, at, distance);
      }
      layout.store(group, rows, sums);
    }
  }
};

// One input row, ROWS consecutive weight rows per work-group (group g: rows ROWS·g on); a row at or beyond n
// reads the last row's blocks instead and is never stored, so the row loops have compile-time bounds.
template <class Reader, typename T, int SG, int WG, int ROWS = 2>
struct gemv_layout {
  using reader = Reader;
  using element = T;
  using A = typename arithmetic<T>::type;
  static constexpr int dimensions = 1, work_group_size = WG, rows = ROWS, inputs = 1;

  uint64_t k;
  Reader weight_reader;
  const T* input;
  sycl::local_accessor<A, 1> local_sums;
  T* output;
  uint64_t output_size;

  uint64_t state_size() const { return k; }
  A* partial_sums() const { return &local_sums[0]; }

  bool rows_of(const sycl::id<1>& group, group_rows<Reader, T, ROWS, 1>& rows) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    // The last group may hold fewer rows; the missing rows are never stored.
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    const int64_t blocks_per_row = static_cast<int64_t>(k / 64);
    for (int r = 0; r < ROWS; ++r) {
      rows.weights.readers[r] = weight_reader;
      rows.weights.first_block[r] = static_cast<int64_t>(first_row + std::min(r, count - 1)) * blocks_per_row;
    }
    rows.inputs[0] = input;
    rows.input_count = 1;
    return true;
  }

  void store(const sycl::id<1>& group, const group_rows<Reader, T, ROWS, 1>&, const A* sums) const {
    const uint64_t first_row = ROWS * static_cast<uint64_t>(group[0]);
    const int count = static_cast<int>(std::min<uint64_t>(ROWS, output_size - first_row));
    for (int r = 0; r < count; ++r) output[first_row + r] = arithmetic<T>::out(sums[r * WG]);
  }
};

template <class Reader, typename T, int SG, int WG, int ROWS = 2>
using gemv = row_group_kernel<gemv_layout<Reader, T, SG, WG, ROWS>>;

// Two input rows by two weight rows per work-group (g0, g1): weight rows 2·g0, 2·g0 + 1 and input rows
// 2·g1, 2·g1 + 1, the columns split as in gemv; every chunk a lane decodes serves both input rows and every
// input value both weight rows. sums[i][r·WG + l] holds lane l's sum for input row i and weight row r.
template <class Reader, typename T, int SG, int WG>
struct batch_layout {
  using reader = Reader;
  using element = T;
  using A = typename arithmetic<T>::type;
  static constexpr int dimensions = 2, work_group_size = WG, rows = 2, inputs = 2;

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

}  // namespace row_kernels

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)
