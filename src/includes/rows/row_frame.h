#pragma once

// The row kernels' frame: each lane sums its chunks of a work-group's rows as a summation says, the lanes'
// sums meet in a halving tree in local memory, lane 0 stores; one kernel template over a layout of rows and a
// summation, which gives both the work-items and the work-group form.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/rows/row_contract.h"
#include "includes/rows/row_lanes.h"
#include "includes/rows/row_readers.h"

namespace row_kernels {

// ---- the frame: lane sums, a halving tree in local memory, lane 0's store --------------------------------
//
// A row kernel's work-group of WG lanes (by SLOTS in its second dimension, where it has one) sums ROWS weight
// rows against up to INPUTS input rows: every lane forms its sums of the rows' chunks (chunk p of a row in
// lane p mod WG, step p div WG) as its Summation says, the lanes' sums meet in a halving tree of partial
// sums in local memory (sums[(i·ROWS + r)·WG + lane], added in the partial-sum type), and lane 0 stores
// what it makes of them. The Layout says which rows and inputs a group takes and what it stores:
//
//   using summation;      how a lane sums (chunk_products, or the 256-element formats' dots)
//   using partial_sum;    the type of the tree
//   static constexpr int dimensions, work_group_size, rows, inputs;
//   static constexpr int slots;  work-items (lane, s) sum the rows r with r mod slots = s (1: one dimension)
//   uint64_t state_size() const;
//   bool rows_of(const sycl::id<D>& group, group_rows<...>& rows) const;  false: the group does nothing
//   partial_sum* partial_sums() const;                                    the local array
//   void store(const sycl::id<D>& group, const group_rows<...>& rows, const partial_sum* sums) const;
//
// A Summation has: reader, input and accumulator (a lane's sum) types; block_elements, the weights of a block,
// and parts(reader), the chunks of a block (chunk p of a row is chunk p mod parts of block p div parts);
// lane_width, the most lanes its work-group forms take at once; in_lanes<W>, whether they take W lanes at a
// time (else one lane at a time, as the work-items); step<V>(rows, staged, block, part, acc), which adds chunk
// `part` of block `block` of every row to acc for one lane (V the accumulator) or, where in_lanes, the W chunks
// from there on for W lanes (V = lanes<accumulator, W>); staged and staged_value (void when not staged), and
// if staged staged_values(count) and stage<W>(input, count, values): the inputs of the first `count` chunks of
// an input row as the lanes' steps read them; and `provides`, the capabilities it lists (row_contract.h).
// parts_step takes the steps of N runs of W lanes at once (chunk parts[a] of block blocks[a] into acc[a]),
// each run's operations those of its own step.
//
// The kernel runs as its work-items (operator()) or, on the host, by its work-group form: every group's
// lanes W at a time, the steps every lane takes as lanes, the lanes with one more step finished lane by
// lane, with the same operations in the same order for every lane.

// The halving tree of the work-items: a barrier, then for distance WG/2 down to 1 add(distance) in every
// lane below the distance and a barrier that every lane reaches (also those that added nothing).
template <int WG, int D, class Add>
inline void halving_tree(const sycl::nd_item<D>& item, int64_t lane, const Add& add) {
  sycl::group_barrier(item.get_group());
  for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
    if (lane < distance) add(distance);
    sycl::group_barrier(item.get_group());
  }
}

// The lane sums of a Summation over work-groups of WG lanes: one lane's (sums, as a work-item forms them), or
// W consecutive lanes' at once (lane_group_sums, for work-group forms).
template <class Summation, int WG, int W = Summation::lane_width>
struct lane_loop {
  // The reader's and the summation's lists of capabilities checked against their members (row_contract.h).
  static_assert(checked_reader<typename Summation::reader>::value && checked_summation<Summation>::value);
  using reader = typename Summation::reader;
  using input = typename Summation::input;
  using S = typename Summation::accumulator;
  using L = lanes<S, W>;
  using staged_value = typename Summation::staged_value;
  static_assert(WG % W == 0, "whole lanes");

  // The chunks of a row of state_size weights.
  static int64_t chunks(const reader& weight_reader, uint64_t state_size) {
    return static_cast<int64_t>(state_size / Summation::block_elements) * Summation::parts(weight_reader);
  }

  // Lane `lane`'s sums of the rows, from zero, over `chunks` chunks of each row. (Out of line, the loop keeps
  // the registers to itself; the sums are formed in a local array, which nothing else can reach.)
  template <int R, int USED>
  __attribute__((noinline)) static void sums(const group_rows<reader, input, R, USED>& rows, int64_t chunks,
                                             int64_t lane, S acc[USED][R]) {
    S sum[USED][R];
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < R; ++r) sum[i][r] = value_traits<S>::zero();
    }
    // WG is a multiple of the chunks of a block: a lane keeps its part and steps WG / parts blocks on.
    const int parts = Summation::parts(rows.weights.readers[0]);
    const int part = static_cast<int>(lane % parts);
    const int64_t blocks_per_step = WG / parts;
    const int64_t steps = chunks / WG + (lane < chunks % WG ? 1 : 0);
    int64_t block = lane / parts;
    for (int64_t s = 0; s < steps; ++s, block += blocks_per_step) {
      Summation::template step<S, R, USED>(rows, nullptr, block, part, sum);
    }
    for (int i = 0; i < USED; ++i) {
      for (int r = 0; r < R; ++r) acc[i][r] = sum[i][r];
    }
  }

  // The sums of lanes first_lane to first_lane + W - 1, from zero: the steps every lane takes as lanes, then
  // the last step of the lanes that take one more, as lanes where all W take it, else lane by lane (over the
  // inputs of the first chunks / W · W chunks, staged where the summation stages them).
  template <int R, int USED>
  static void lane_group_sums(const group_rows<reader, input, R, USED>& rows, const staged_value* const staged[USED],
                              int64_t chunks, int first_lane, L acc[USED][R]) {
    parts_sums<R, USED, 1>(rows, staged, chunks, first_lane, reinterpret_cast<L(*)[USED][R]>(acc));
  }

  // The blocks of the rows `ahead` (the rows of a later group, or none) that step s of `steps` reads, asked for
  // (the last step asks for the rows' tail too; rows shorter than a step are asked for whole at step 0).
  template <int R>
  ROW_PREFETCH static void prefetch_step(const weight_rows<reader, R>* ahead, int64_t s, int64_t steps,
                                         int64_t blocks_per_step, int64_t blocks) {
    if constexpr (reader::provides[capability::prefetch]) {
      if (ahead == nullptr) return;
      const int64_t from = s * blocks_per_step;
      const int64_t count = s + 1 >= steps ? blocks - from : blocks_per_step;
      for (int r = 0; r < R; ++r) ahead->readers[r].prefetch(ahead->first_block[r] + from, count);
    }
  }

  // The same for PARTS runs of W lanes at once, part a lanes first_lane + a·W on: in each step the parts take
  // their chunks one after another, so that a step reads the rows' blocks in order.
  //
  // Where `ahead` gives the rows of a later group, each step asks for the blocks of them it reads of its own
  // rows: the requests spread over the group's time, a few lines at once, rather than the rows at its start.
  template <int R, int USED, int PARTS>
  __attribute__((noinline)) static void parts_sums(const group_rows<reader, input, R, USED>& rows,
                                                   const staged_value* const staged[USED], int64_t chunks,
                                                   int first_lane, L acc[PARTS][USED][R],
                                                   const weight_rows<reader, R>* ahead = nullptr) {
    L sum[PARTS][USED][R];
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) sum[a][i][r] = L::zero();
      }
    }
    // Several runs cover the whole work-group, so start at lane 0: each step's blocks and parts are then known
    // to the compiler, which forms what the runs of one block share (its fields, their conversions) once.
    static_assert(PARTS == 1 || PARTS * W == WG, "several runs cover the work-group");
    if constexpr (PARTS > 1) first_lane = 0;
    const int parts = Summation::parts(rows.weights.readers[0]);
    const int64_t blocks_per_step = WG / parts;
    const int64_t steps = chunks / WG;
    if (steps == 0) prefetch_step(ahead, 0, 0, 0, chunks / parts);
    for (int64_t s = 0; s < steps; ++s) {
      prefetch_step(ahead, s, steps, blocks_per_step, chunks / parts);
      if constexpr (Summation::provides[capability::parts_step]) {
        constexpr int AT_ONCE = Summation::template parts_at_once<R, USED, PARTS>();
        int64_t blocks[PARTS];
        int part[PARTS];
        for (int a = 0; a < PARTS; ++a) {
          const int lane = first_lane + a * W;
          blocks[a] = lane / parts + s * blocks_per_step;
          part[a] = lane % parts;
        }
        for (int a = 0; a < PARTS; a += AT_ONCE) {
          Summation::template parts_step<L, R, USED, AT_ONCE>(rows, staged, blocks + a, part + a, sum + a);
        }
      } else {
        for (int a = 0; a < PARTS; ++a) {
          const int lane = first_lane + a * W;
          Summation::template step<L, R, USED>(rows, staged, lane / parts + s * blocks_per_step, lane % parts,
                                               sum[a]);
        }
      }
    }
    // The last step, taken by the first chunks % WG lanes: whole runs of W lanes as lanes, the run cut short
    // lane by lane.
    const int64_t remainder = chunks % WG;
    for (int a = 0; a < PARTS; ++a) {
      if (first_lane + (a + 1) * W <= remainder) {
        const int64_t chunk = steps * WG + first_lane + a * W;
        Summation::template step<L, R, USED>(rows, staged, chunk / parts, static_cast<int>(chunk % parts), sum[a]);
        continue;
      }
      for (int e = 0; e < W && first_lane + a * W + e < remainder; ++e) {
        S lane_sum[USED][R];
        for (int i = 0; i < USED; ++i) {
          for (int r = 0; r < R; ++r) lane_sum[i][r] = sum[a][i][r].get(e);
        }
        const int64_t chunk = steps * WG + first_lane + a * W + e;
        Summation::template step<S, R, USED>(rows, nullptr, chunk / parts, static_cast<int>(chunk % parts), lane_sum);
        for (int i = 0; i < USED; ++i) {
          for (int r = 0; r < R; ++r) sum[a][i][r].set(e, lane_sum[i][r]);
        }
      }
    }
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) acc[a][i][r] = sum[a][i][r];
      }
    }
  }
};

// The staged input rows of a worker's work-group forms in a launch, for summations that stage them: a few rows
// kept by their address in the worker's launch memory, replaced in turn. A worker takes several runs of groups
// of a launch, and staging a row costs about what summing a few weight rows against it does: each row is staged
// once per worker and launch rather than once per run.
template <class Summation, int W, int SLOTS, int D>
class staged_inputs {
 public:
  using value = typename Summation::staged_value;
  using input = typename Summation::input;
  explicit staged_inputs(const host::work_groups<D>& groups) : groups_(groups) {}

  // The launch memory that staging rows of `count` chunks takes.
  static size_t launch_bytes(int64_t count) { return sizeof(record) + SLOTS * row_values(count) * sizeof(value); }

  // The first `count` chunks of `row`, staged (count the same for every row of the launch: the chunks of a row of
  // the launch's state size).
  const value* row(const input* row, int64_t count) {
    const size_t row_values = staged_inputs::row_values(count);
    if (record_ == nullptr) {
      bool kept = false;
      record_ = static_cast<record*>(groups_.launch_memory(launch_bytes(count), kept));
      if (!kept) *record_ = record{};
    }
    value* const values = reinterpret_cast<value*>(record_ + 1);
    for (int s = 0; s < SLOTS; ++s) {
      if (record_->tags[s] == row) return values + s * row_values;
    }
    const int s = record_->next;
    record_->next = (s + 1) % SLOTS;
    record_->tags[s] = row;
    Summation::template stage<W>(row, count, values + s * row_values);
    return values + s * row_values;
  }

 private:
  // Which rows the slots hold, ahead of the staged values.
  struct alignas(64) record {
    const input* tags[SLOTS];
    int next;
  };
  static size_t row_values(int64_t count) { return (Summation::staged_values(count) + 15) / 16 * 16; }
  const host::work_groups<D>& groups_;
  record* record_ = nullptr;
};

template <class Layout>
struct row_group_kernel {
  using summation = typename Layout::summation;
  using reader = typename summation::reader;
  using input = typename summation::input;
  using S = typename summation::accumulator;
  using P = typename Layout::partial_sum;
  static constexpr int D = Layout::dimensions;
  static constexpr int WG = Layout::work_group_size;
  static constexpr int ROWS = Layout::rows;
  static constexpr int INPUTS = Layout::inputs;
  static constexpr int SLOTS = Layout::slots;
  static constexpr int W = summation::lane_width;
  using loop = lane_loop<summation, WG, W>;
  using L = typename loop::L;
  using rows_type = group_rows<reader, input, ROWS, INPUTS>;
  static_assert(ROWS % SLOTS == 0, "whole rows per slot");

  Layout layout;

  // Lane `lane`'s sums of the rows slot, slot + STRIDE, ... for `USED` inputs, into their places in the partial
  // sums: work-item (lane, slot)'s (STRIDE = SLOTS), or all of the lane's (STRIDE = 1, slot 0).
  template <int USED, int STRIDE = SLOTS>
  void item_sums(const rows_type& rows, int64_t lane, int slot, P* sums) const {
    constexpr int R = ROWS / STRIDE;
    group_rows<reader, input, R, USED> own{};
    for (int k = 0; k < R; ++k) {
      own.weights.readers[k] = rows.weights.readers[slot + k * STRIDE];
      own.weights.first_block[k] = rows.weights.first_block[slot + k * STRIDE];
    }
    for (int i = 0; i < USED; ++i) own.inputs[i] = rows.inputs[i];
    own.input_count = USED;
    S acc[USED][R];
    loop::template sums<R, USED>(own, loop::chunks(rows.weights.readers[0], layout.state_size()), lane, acc);
    for (int i = 0; i < USED; ++i) {
      for (int k = 0; k < R; ++k) sums[(i * ROWS + slot + k * STRIDE) * WG + lane] = P(acc[i][k]);
    }
  }

  void operator()(sycl::nd_item<D> item) const {
    rows_type rows;
    const sycl::id<D> group = item.get_group().get_group_id();
    if (!layout.rows_of(group, rows)) return;  // whole work-groups only: no lane reaches a barrier
    const int64_t lane = item.get_local_id(0);
    const int slot = SLOTS == 1 ? 0 : static_cast<int>(item.get_local_id(1));
    P* sums = layout.partial_sums();
    if (INPUTS == 1 || rows.input_count == INPUTS) {
      item_sums<INPUTS>(rows, lane, slot, sums);
    } else {
      item_sums<1>(rows, lane, slot, sums);
    }
    halving_tree<WG>(item, lane, [&](int64_t distance) {
      for (int i = 0; i < rows.input_count; ++i) {
        for (int r = slot; r < ROWS; r += SLOTS) {
          P* row_sums = sums + (i * ROWS + r) * WG;
          row_sums[lane] = row_sums[lane] + row_sums[lane + distance];
        }
      }
    });
    if (lane == 0 && slot == 0) layout.store(group, rows, sums);
  }

  // ---- the work-group form

  struct no_staging {
    explicit no_staging(const host::work_groups<D>&) {}
  };
  // A run of groups of several inputs takes the launch's input rows in turn (the input rows vary fastest):
  // room for all of them, up to the 20 rows of the largest few-row route and more, stages each row once.
  static constexpr int staged_rows = INPUTS == 1 ? 1 : 32;
  using staging = std::conditional_t<summation::staged, staged_inputs<summation, W, staged_rows, D>, no_staging>;

  // The sums of PARTS runs of W lanes from first_lane on (part a: lanes first_lane + a·W on) for USED inputs,
  // of a group's R rows (R = ROWS, or the rows of groups taken together).
  template <int USED, int PARTS = 1, int R>
  static void lane_group_sums(const group_rows<reader, input, R, INPUTS>& all_rows, staging& staged, int64_t chunks,
                              int first_lane, L (*acc)[INPUTS][R], const weight_rows<reader, R>* ahead = nullptr) {
    group_rows<reader, input, R, USED> rows{all_rows.weights, {}, USED};
    for (int i = 0; i < USED; ++i) rows.inputs[i] = all_rows.inputs[i];
    const typename loop::staged_value* inputs[USED] = {};
    if constexpr (summation::staged) {
      for (int i = 0; i < USED; ++i) inputs[i] = staged.row(rows.inputs[i], chunks / W * W);
    }
    L used_acc[PARTS][USED][R];
    loop::template parts_sums<R, USED, PARTS>(rows, inputs, chunks, first_lane, used_acc, ahead);
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < USED; ++i) {
        for (int r = 0; r < R; ++r) acc[a][i][r] = used_acc[a][i][r];
      }
    }
  }

  // W lanes' sums as partial sums at `out`, each converted as P(sum) converts it.
  static void store_partial(const L& acc, P* out) {
    if constexpr (std::is_same_v<P, S>) {
      acc.store(out);
    } else if constexpr (has_lanes<P> && std::is_same_v<S, float>) {
      lanes<P, W>::of_floats(acc.v).store(out);
    } else {
      for (int e = 0; e < W; ++e) out[e] = P(acc.get(e));
    }
  }

  // Whether the work-group form keeps a group's partial sums in registers for the tree: where they are lanes
  // of the tree's type, converted from the lanes' sums as store_partial converts them.
  using tree_lanes = lanes<P, W>;
  static constexpr int PARTS = WG / W;
  static constexpr bool tree_in_registers =
      has_lanes<P> && (std::is_same_v<P, S> || std::is_same_v<S, float>) && PARTS <= 8;

  static tree_lanes tree_value(const L& acc) {
    if constexpr (std::is_same_v<P, S>) {
      return acc;
    } else {
      return tree_lanes::of_floats(acc.v);
    }
  }

  // A group's lane sums and their halving tree, the partial sums held in registers: part a holds lanes a·W to
  // a·W + W - 1. A distance of W or more adds whole parts, a smaller one each lane of part 0 and the lane
  // `distance` on -- the adds of the tree in local memory, in its order; lane 0's result goes to its place in
  // the partial sums, the only place a layout's store reads.
  void lane_tree(const rows_type& rows, staging& staged, int64_t chunks, P* sums,
                 const weight_rows<reader, ROWS>* ahead) const {
    L acc[PARTS][INPUTS][ROWS];
    if (INPUTS == 1 || rows.input_count == INPUTS) {
      lane_group_sums<INPUTS, PARTS>(rows, staged, chunks, 0, acc, ahead);
    } else {
      lane_group_sums<1, PARTS>(rows, staged, chunks, 0, acc, ahead);
    }
    register_tree(acc, rows.input_count, sums);
  }

  static void register_tree(const L (&acc)[PARTS][INPUTS][ROWS], int input_count, P* sums) {
    tree_lanes part[PARTS][INPUTS][ROWS];
    for (int a = 0; a < PARTS; ++a) {
      for (int i = 0; i < input_count; ++i) {
        for (int r = 0; r < ROWS; ++r) part[a][i][r] = tree_value(acc[a][i][r]);
      }
    }
    for (int i = 0; i < input_count; ++i) {
      for (int r = 0; r < ROWS; ++r) {
        for (int parts = PARTS / 2; parts > 0; parts /= 2) {
          for (int a = 0; a < parts; ++a) part[a][i][r] = part[a][i][r] + part[a + parts][i][r];
        }
        tree_lanes sum = part[0][i][r];
        for (int distance = W / 2; distance > 0; distance /= 2) {
          sum = sum + tree_lanes{lanes_on(sum.v, distance)};
        }
        sums[(i * ROWS + r) * WG] = sum.get(0);
      }
    }
  }

  // ---- two groups at once
  //
  // Where a group's rows give the lanes' loop fewer than eight independent chains of sums (its rows, times the
  // runs of lanes it takes at once where it takes several), the latency of each chain's additions rather than
  // the CPU's throughput bounds it: two groups of the same input row then go through the loop together, their
  // rows side by side as the rows of one group, each row's operations and their order its own, and each
  // group's tree after.
  template <int R>
  static constexpr int chains_of() {
    if constexpr (summation::provides[capability::parts_step]) {
      return summation::template parts_at_once<R, 1, PARTS>() * R;
    } else {
      return R;
    }
  }
  // Taken only where the two groups' rows give more chains than one group's (fewer runs at once can undo it).
  // Not for lanes summed in bfloat16 on CPUs of 16 vector registers: their roundings are a few integer
  // operations, whose chains wait less than the spills of twice the rows cost (measured).
  static constexpr bool pairs_groups = summation::template in_lanes<W> && tree_in_registers && INPUTS == 1 &&
                                       SLOTS == 1 && chains_of<ROWS>() < 8 &&
                                       chains_of<2 * ROWS>() > chains_of<ROWS>() &&
                                       !(std::is_same_v<S, c10::BFloat16> && host::widest_float_lanes < 16);
  // A pair's code is not a group's alone, and where both operands of a float sum or product are NaN the two codes
  // may keep different ones (the compiler orders the operands): an even group pairs with the next, and every run
  // starts at an even group, so that which groups pair is the launch's alone, at any thread count.
  static constexpr size_t groups_together = pairs_groups ? 2 : 1;

  void run_group_pair(staging& staged, const sycl::id<D> (&ids)[2], const rows_type (&pair)[2], uint64_t state_size,
                      const weight_rows<reader, 2 * ROWS>* ahead) const {
    const int64_t chunks = loop::chunks(pair[0].weights.readers[0], state_size);
    group_rows<reader, input, 2 * ROWS, INPUTS> rows{};
    for (int g = 0; g < 2; ++g) {
      for (int r = 0; r < ROWS; ++r) {
        rows.weights.readers[g * ROWS + r] = pair[g].weights.readers[r];
        rows.weights.first_block[g * ROWS + r] = pair[g].weights.first_block[r];
      }
    }
    rows.inputs[0] = pair[0].inputs[0];
    rows.input_count = 1;
    L acc[PARTS][INPUTS][2 * ROWS];
    lane_group_sums<1, PARTS>(rows, staged, chunks, 0, acc, ahead);
    P* sums = layout.partial_sums();
    for (int g = 0; g < 2; ++g) {
      L own[PARTS][INPUTS][ROWS];
      for (int a = 0; a < PARTS; ++a) {
        for (int r = 0; r < ROWS; ++r) own[a][0][r] = acc[a][0][g * ROWS + r];
      }
      register_tree(own, 1, sums);
      layout.store(ids[g], pair[g], sums);
    }
  }

  // Lane e + distance of v in lane e (the last lanes' values are those of the first lanes).
  template <class Vector>
  static Vector lanes_on(const Vector& v, int distance) {
    host::vector_of<std::conditional_t<sizeof(v[0]) == 8, int64_t, int32_t>, W> index;
    for (int e = 0; e < W; ++e) index[e] = (e + distance) % W;
    return __builtin_shuffle(v, index);
  }

  // The rows of the COUNT groups prefetch_distance_rows rows on from group `linear` (within the worker's run),
  // into `ahead`; false where there are none to ask for. Groups of several input rows share their weight rows
  // with the groups of the launch's other input rows, which come next: those rows are asked for once (`asked`:
  // the first block of the rows asked for last; the one layout of several inputs reads a single weight through
  // one reader).
  template <int COUNT>
  bool ahead_rows(const host::work_groups<D>& groups, size_t linear, int64_t& asked,
                  weight_rows<reader, COUNT * ROWS>& ahead) const {
    if constexpr (!reader::provides[capability::prefetch]) {
      return false;
    } else {
      const size_t first = linear + std::max(1, prefetch_distance_rows / ROWS);
      if (first + COUNT > groups.last()) return false;
      for (int g = 0; g < COUNT; ++g) {
        rows_type rows;
        if (!layout.rows_of(groups.get_group_id(first + g), rows)) return false;
        for (int r = 0; r < ROWS; ++r) {
          ahead.readers[g * ROWS + r] = rows.weights.readers[r];
          ahead.first_block[g * ROWS + r] = rows.weights.first_block[r];
        }
      }
      if (INPUTS > 1 && ahead.first_block[0] == asked) return false;
      asked = ahead.first_block[0];
      return true;
    }
  }

  // The worker memory of the form: one input's products where it takes rows side by side, else the staged input
  // rows where the summation stages them. The readers of a staged or side-by-side summation split every block into
  // as many chunks, so any of them gives the launch's chunk count.
  host::form_memory memory_of_form(const host::work_groups<D>& launch) const {
    [[maybe_unused]] const int64_t chunks = loop::chunks(reader{}, layout.state_size());
    if constexpr (rows_side_by_side) {
      if (takes_side_by_side(launch)) return {0, staged_products::bytes(chunks)};
    }
    if constexpr (summation::staged) return {0, staging::launch_bytes(chunks / W * W)};
    return {};
  }

  void run_work_groups(const host::work_groups<D>& groups) const {
    if constexpr (rows_side_by_side) {
      if (takes_side_by_side(groups)) {
        run_side_by_side(groups);
        return;
      }
    }
    const uint64_t state_size = layout.state_size();
    staging staged{groups};
    int64_t asked = -1;
    if constexpr (pairs_groups) {
      for (size_t linear = groups.first(); linear < groups.last();) {
        sycl::id<D> ids[2] = {groups.get_group_id(linear), groups.get_group_id(linear)};
        rows_type pair[2];
        if (!layout.rows_of(ids[0], pair[0])) {
          ++linear;
          continue;
        }
        if (linear % 2 == 0 && linear + 1 < groups.last()) {
          ids[1] = groups.get_group_id(linear + 1);
          // The same input row, and rows of as many parts a block (the fused kernels' projections can differ).
          if (layout.rows_of(ids[1], pair[1]) && pair[1].inputs[0] == pair[0].inputs[0] &&
              summation::parts(pair[1].weights.readers[0]) == summation::parts(pair[0].weights.readers[0])) {
            weight_rows<reader, 2 * ROWS> ahead;
            run_group_pair(staged, ids, pair, state_size,
                           ahead_rows<2>(groups, linear, asked, ahead) ? &ahead : nullptr);
            linear += 2;
            continue;
          }
        }
        weight_rows<reader, ROWS> ahead;
        run_group(staged, ids[0], pair[0], state_size, ahead_rows<1>(groups, linear, asked, ahead) ? &ahead : nullptr);
        ++linear;
      }
      return;
    }
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<D> group = groups.get_group_id(linear);
      rows_type rows;
      weight_rows<reader, ROWS> ahead;
      const bool asks = ahead_rows<1>(groups, linear, asked, ahead);
      if (layout.rows_of(group, rows)) run_group(staged, group, rows, state_size, asks ? &ahead : nullptr);
    }
  }

  // ---- the work-group form with rows side by side
  //
  // Where the summation has it (one input row a group, the tree in the lanes' type), a register of W lanes
  // holds the rows of W / ROWS groups (lane e: row e mod ROWS of the e div ROWS-th), SIDE_REGISTERS registers
  // go at once, and the lanes' sums of each work-item and their halving tree are formed for all those rows
  // together; the last groups' register repeats its last group in the lanes no group fills.
  static constexpr int SIDE_REGISTERS = 4;
  static constexpr bool sums_side_by_side() {
    if constexpr (summation::provides[capability::side_by_side]) {
      return summation::template side_by_side<W>;
    } else {
      return false;
    }
  }
  static constexpr bool rows_side_by_side = sums_side_by_side() && (W == 8 || W == 16) && INPUTS == 1 &&
                                            SLOTS == 1 && D == 1 && W % ROWS == 0 && std::is_same_v<P, S>;
  static constexpr int SIDE_GROUPS = W / ROWS * SIDE_REGISTERS;
  // The fewest rows a worker sums in a launch that take the form: staging an input's products once costs about
  // what the form saves on 200 rows.
  static constexpr size_t side_by_side_rows = 256;

  // A worker forms an input's products once per launch: worth it only where it sums rows enough.
  static bool takes_side_by_side(const host::work_groups<D>& groups) {
    return groups.get_group_range().size() * ROWS / groups.workers() >= side_by_side_rows;
  }

  // Which input's products the worker's launch memory holds: a record of 64 bytes ahead of them.
  struct staged_products {
    const input* row;
    int64_t chunks;
    float* products() { return reinterpret_cast<float*>(reinterpret_cast<std::byte*>(this) + 64); }
    static size_t bytes(int64_t chunks) { return 64 + summation::template product_values<W>(chunks) * sizeof(float); }
  };

  void run_side_by_side(const host::work_groups<D>& groups) const {
    const uint64_t state_size = layout.state_size();
    rows_type held[SIDE_GROUPS];
    sycl::id<D> ids[SIDE_GROUPS];
    int filled = 0;
    const auto flush = [&] {
      if (filled == 0) return;
      const int64_t chunks = loop::chunks(held[0].weights.readers[0], state_size);
      bool kept = false;
      auto* staged = static_cast<staged_products*>(groups.launch_memory(staged_products::bytes(chunks), kept));
      if (!kept || staged->row != held[0].inputs[0] || staged->chunks != chunks) {
        summation::template stage_products<W>(held[0].inputs[0], chunks, staged->products());
        staged->row = held[0].inputs[0];
        staged->chunks = chunks;
      }
      const float* products = staged->products();
      switch ((filled - 1) / (W / ROWS) + 1) {
        case 1: side_by_side_pass<1>(held, ids, filled, products, chunks); break;
        case 2: side_by_side_pass<2>(held, ids, filled, products, chunks); break;
        case 3: side_by_side_pass<3>(held, ids, filled, products, chunks); break;
        default: side_by_side_pass<4>(held, ids, filled, products, chunks); break;
      }
      filled = 0;
    };
    for (size_t linear = groups.first(); linear < groups.last(); ++linear) {
      const sycl::id<D> group = groups.get_group_id(linear);
      rows_type rows;
      if (!layout.rows_of(group, rows)) continue;
      if (filled > 0 && rows.inputs[0] != held[0].inputs[0]) flush();
      held[filled] = rows;
      ids[filled++] = group;
      if (filled == SIDE_GROUPS) flush();
    }
    flush();
  }

  // The groups held[0] to held[filled - 1] (at most NR registers' worth) side by side.
  template <int NR>
  void side_by_side_pass(const rows_type* held, const sycl::id<D>* ids, int filled, const float* products,
                         int64_t chunks) const {
    const uint8_t* codes[NR][W];
    const uint8_t* scales[NR][W];
    for (int q = 0; q < NR; ++q) {
      for (int e = 0; e < W; ++e) {
        const rows_type& rows = held[std::min(q * (W / ROWS) + e / ROWS, filled - 1)];
        const reader& row_reader = rows.weights.readers[e % ROWS];
        const int64_t row_block = rows.weights.first_block[e % ROWS];
        codes[q][e] = row_reader.codes_address(row_block);
        scales[q][e] = row_reader.scale_address(row_block);
      }
    }
    L partial[WG][NR];
    summation::template side_by_side_sums<WG, W, NR>(codes, scales, products, chunks, partial);
    for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
      for (int64_t at = 0; at < distance; ++at) {
        for (int q = 0; q < NR; ++q) partial[at][q] = partial[at][q] + partial[at + distance][q];
      }
    }
    P* sums = layout.partial_sums();
    for (int g = 0; g < filled; ++g) {
      for (int r = 0; r < ROWS; ++r) sums[r * WG] = partial[0][g / (W / ROWS)].get(g % (W / ROWS) * ROWS + r);
      layout.store(ids[g], held[g], sums);
    }
  }

  // One group by the work-group form.
  void run_group(staging& staged, const sycl::id<D>& group, const rows_type& rows, uint64_t state_size,
                 const weight_rows<reader, ROWS>* ahead) const {
    const int64_t chunks = loop::chunks(rows.weights.readers[0], state_size);
    P* sums = layout.partial_sums();
    if constexpr (summation::template in_lanes<W> && tree_in_registers) {
      lane_tree(rows, staged, chunks, sums, ahead);
      layout.store(group, rows, sums);
      return;
    } else if constexpr (summation::template in_lanes<W>) {
      for (int first_lane = 0; first_lane < WG; first_lane += W) {
        L acc[1][INPUTS][ROWS];
        // The first run of lanes asks for the later rows (its steps cover the group's).
        const weight_rows<reader, ROWS>* asks = first_lane == 0 ? ahead : nullptr;
        if (INPUTS == 1 || rows.input_count == INPUTS) {
          lane_group_sums<INPUTS>(rows, staged, chunks, first_lane, acc, asks);
        } else {
          lane_group_sums<1>(rows, staged, chunks, first_lane, acc, asks);
        }
        for (int i = 0; i < rows.input_count; ++i) {
          for (int r = 0; r < ROWS; ++r) store_partial(acc[0][i][r], sums + (i * ROWS + r) * WG + first_lane);
        }
      }
    } else {
      if (ahead != nullptr) prefetch_rows(*ahead, static_cast<int64_t>(state_size / summation::block_elements));
      for (int64_t lane = 0; lane < WG; ++lane) {
        if (INPUTS == 1 || rows.input_count == INPUTS) {
          item_sums<INPUTS, 1>(rows, lane, 0, sums);
        } else {
          item_sums<1, 1>(rows, lane, 0, sums);
        }
      }
    }
    for (int64_t distance = WG / 2; distance > 0; distance /= 2) {
      for (int i = 0; i < rows.input_count; ++i) {
        for (int r = 0; r < ROWS; ++r) {
          P* row_sums = sums + (i * ROWS + r) * WG;
          int64_t at = 0;
          // As lanes where the sums were (one lane at a time keeps the whole form in scalar registers).
          if constexpr (has_lanes<P> && summation::template in_lanes<W>) {
            for (; distance >= W && at < distance; at += W) {
              (tree_lanes::load(row_sums + at) + tree_lanes::load(row_sums + at + distance)).store(row_sums + at);
            }
          }
          for (; at < distance; ++at) row_sums[at] = row_sums[at] + row_sums[at + distance];
        }
      }
    }
    layout.store(group, rows, sums);
  }
};

}  // namespace row_kernels
