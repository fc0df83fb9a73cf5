// Rotary embedding into caller-given outputs: apply_rotary_embedding_q_and_k and apply_rotary_embedding_q_or_k
// (angles from position ids and a frequency ratio) and apply_rotary_embedding_q_and_k_cache_freq (sine and
// cosine from caches). Each operator lays TensorIterators over its output/input pairs, turns them into element
// offset calculators and enqueues one plain SYCL kernel that applies the rotate-half pairing to every head
// vector of its one or two sides (the query's vectors first, then the key's), in float32 for every element type.
// On the host the kernel runs each work-group as loops over whole vectors, the sines and cosines of a position
// formed once for all its heads.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Dispatch.h>
#include <ATen/TensorIterator.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

#include "includes/OffsetCalculator.h"
#include "includes/frame/entries.h"
#include "includes/elements/float_elements.h"
#include "includes/attention/position_rows.h"
#include "includes/attention/rotary_layouts.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace {

constexpr uint64_t max_work_groups = 32768;

// One side of a launch: the head vectors of an input rotated into its output, both addressed through the side's
// calculator (operand 0 the output, 1 the input, 2 and 3 the sine and cosine caches where there are caches).
template <typename T, int N>
struct rotated_side {
  OffsetCalculator<N> offsets;
  const T* input = nullptr;
  T* output = nullptr;
  uint64_t vectors = 0;  // head vectors, numbered in row-major order of (batch, head, position)
  IntDivider<uint32_t> vectors_per_batch;  // heads × seq_len: vector w lies in batch row w / vectors_per_batch
  // When the calculator's first dimension holds whole head vectors, the second element of a pair lies half
  // elements further along it: its offsets are the first's plus `half_step`, with no second division.
  bool pairs_in_first_dim = false;
  std::array<uint32_t, N> half_step{};
};

// The sines and cosines of a vector's pairs, as the work-group form reads them.
struct vector_turns {
  const float* sine;
  const float* cosine;
};

// Angles from position ids: pair i of a vector at position p turns by rope_ratio^i × p, the other way round
// when `backward` is set.
struct position_angles {
  OffsetCalculator<1> positions;
  const int64_t* position_ids;
  IntDivider<uint32_t> seq_len;
  float rope_ratio;
  bool backward;
  // For the work-group form only (host memory of the launch, or none): the sines and cosines of position row
  // p (batch row × seq_len + position index), half of each, shared by the vectors of every head.
  position_rows table;

  // The position row of vector w (numbered as in rotated_side).
  uint32_t row_of(const IntDivider<uint32_t>& vectors_per_batch, uint32_t w) const {
    return vectors_per_batch.div(w) * seq_len.divisor + seq_len.divmod(w).mod;
  }

  float frequency(uint64_t i) const { return sycl::pow(rope_ratio, static_cast<float>(i)); }

  void turn(float frequency, int64_t position, float& sine, float& cosine) const {
    const float angle = frequency * static_cast<float>(position);
    sine = sycl::native::sin(angle);
    cosine = sycl::native::cos(angle);
    if (backward) sine = -sine;
  }

  template <class Offsets>
  void operator()(const IntDivider<uint32_t>& vectors_per_batch, uint32_t w, uint64_t i, const Offsets&,
                  float& sine, float& cosine) const {
    turn(frequency(i), position_ids[positions.get(row_of(vectors_per_batch, w))[0]], sine, cosine);
  }

  // The work-group form's state: the frequencies of the pairs, and the position whose sines and cosines the
  // worker's arrays hold (a vector at the same position reuses them).
  struct vector_state {
    const float* frequencies;
    int64_t position;
    bool held;
  };

  vector_state begin_vectors(float* frequencies, uint64_t half) const {
    for (uint64_t i = 0; i < half; ++i) frequencies[i] = frequency(i);
    return {frequencies, 0, false};
  }

  void turns(const float* frequencies, int64_t position, uint64_t half, float* sine, float* cosine) const {
    for (uint64_t i = 0; i < half; ++i) turn(frequencies[i], position, sine[i], cosine[i]);
  }

  // The sines and cosines of the `half` pairs of vector w: from the table where its row is there, else
  // formed into the table (when this worker claims the row) or into `sine` and `cosine`.
  template <class Offsets, class Strides>
  vector_turns vector_angles(vector_state& state, const IntDivider<uint32_t>& vectors_per_batch, uint32_t w,
                             uint64_t half, const Offsets&, const Strides&, float* sine, float* cosine) const {
    const uint32_t row = row_of(vectors_per_batch, w);
    if (table.values != nullptr) {
      const float* const entry = table.row(row, [&](float* formed) {
        turns(state.frequencies, position_ids[positions.get(row)[0]], half, formed, formed + half);
      });
      if (entry != nullptr) return {entry, entry + half};
    }
    const int64_t position = position_ids[positions.get(row)[0]];
    if (!state.held || state.position != position) {
      turns(state.frequencies, position, half, sine, cosine);
      state.position = position;
      state.held = true;
    }
    return {sine, cosine};
  }
};

// Angles from caches: the sine and cosine at the cache offsets of the pair's first element.
template <typename T>
struct cached_angles {
  const T* sin_cache;
  const T* cos_cache;

  template <class Offsets>
  void operator()(const IntDivider<uint32_t>&, uint32_t, uint64_t, const Offsets& first, float& sine,
                  float& cosine) const {
    sine = element_in<float>(sin_cache[first[2]]);
    cosine = element_in<float>(cos_cache[first[3]]);
  }

  struct vector_state {};
  vector_state begin_vectors(float*, uint64_t) const { return {}; }

  // The pairs' first elements lie at `first` plus i strides.
  template <class Offsets, class Strides>
  vector_turns vector_angles(vector_state&, const IntDivider<uint32_t>&, uint32_t, uint64_t half,
                             const Offsets& first, const Strides& strides, float* sine, float* cosine) const {
    for (uint64_t i = 0; i < half; ++i) {
      sine[i] = element_in<float>(sin_cache[first[2] + static_cast<uint32_t>(i) * strides[2]]);
      cosine[i] = element_in<float>(cos_cache[first[3] + static_cast<uint32_t>(i) * strides[3]]);
    }
    return {sine, cosine};
  }
};

// The kernel of all three operators: work-group g rotates vectors g, g + G, ... of the query side and then the
// key side; work-item l the pairs l, l + W, ... of each. Both elements of a pair are read before either is
// written, so an output may be its own input.
template <typename T, int N, class Angles>
struct apply_rotary_embedding_half_kernel {
  static constexpr bool barrier_free = true;
  rotated_side<T, N> query;
  rotated_side<T, N> key;
  uint64_t head_dim;
  uint64_t work_group;
  uint64_t groups;
  Angles angles;

  uint64_t vectors() const { return query.vectors + key.vectors; }

  using element_offsets = typename OffsetCalculator<N>::offset_type;

  // Pair i of vector w of one side: the offsets of its two elements.
  void pair_offsets(const rotated_side<T, N>& side, uint64_t w, uint64_t i, element_offsets& a,
                    element_offsets& b) const {
    a = side.offsets.get(static_cast<uint32_t>(w * head_dim + i));
    b = a;
    if (side.pairs_in_first_dim) {
      for (int operand = 0; operand < N; ++operand) b[operand] += side.half_step[operand];
    } else {
      b = side.offsets.get(static_cast<uint32_t>(w * head_dim + i + head_dim / 2));
    }
  }

  static void rotate_pair(const rotated_side<T, N>& side, const element_offsets& a, const element_offsets& b,
                          float sine, float cosine) {
    const float x1 = element_in<float>(side.input[a[1]]);
    const float x2 = element_in<float>(side.input[b[1]]);
    side.output[a[0]] = element_out<T>(x1 * cosine - x2 * sine);
    side.output[b[0]] = element_out<T>(x2 * cosine + x1 * sine);
  }

  void operator()(sycl::nd_item<2> item) const {
    const uint64_t half = head_dim / 2;
    const uint64_t l = item.get_local_id(1);
    // Rotates the pairs of work-item l in vector w of one side.
    const auto rotate_vector = [&](const rotated_side<T, N>& side, uint64_t w) {
      for (uint64_t i = l; i < half; i += work_group) {
        element_offsets a, b;
        pair_offsets(side, w, i, a, b);
        float sine, cosine;
        angles(side.vectors_per_batch, static_cast<uint32_t>(w), i, a, sine, cosine);
        rotate_pair(side, a, b, sine, cosine);
      }
    };
    // Vectors g, g + G, ...: the query's first, then the key's.
    uint64_t v = item.get_group(1);
    for (; v < query.vectors; v += groups) rotate_vector(query, v);
    for (; v < vectors(); v += groups) rotate_vector(key, v - query.vectors);
  }

  // The work-group form: a vector at a time, its sines and cosines formed once for all its pairs (and kept
  // for a next vector at the same position), its pairs rotated in loops over offsets a stride apart. Every
  // element gets the angle, sine, cosine and arithmetic of the work-items.
  // The sines, cosines, both halves of a vector and the angles' state: five floats a pair.
  size_t form_scratch_bytes() const { return 5 * (head_dim / 2) * sizeof(float); }
  sycl::ext::host::form_memory memory_of_form(const sycl::ext::host::work_groups<2>&) const {
    return {form_scratch_bytes(), 0};
  }

  void run_work_groups(const sycl::ext::host::work_groups<2>& work_groups) const {
    const uint64_t half = head_dim / 2;
    float* scratch = static_cast<float*>(work_groups.scratch(form_scratch_bytes()));
    float* const sine = scratch;
    float* const cosine = scratch + half;
    float* const first = scratch + 2 * half;
    float* const second = scratch + 3 * half;
    typename Angles::vector_state state = angles.begin_vectors(scratch + 4 * half, half);
    const auto rotate_vector = [&](const rotated_side<T, N>& side, uint64_t w) {
      if (!side.pairs_in_first_dim) {
        // Pairs across dimensions: each pair's offsets as the work-items find them.
        for (uint64_t i = 0; i < half; ++i) {
          element_offsets a, b;
          pair_offsets(side, w, i, a, b);
          float s, c;
          angles(side.vectors_per_batch, static_cast<uint32_t>(w), i, a, s, c);
          rotate_pair(side, a, b, s, c);
        }
        return;
      }
      const auto base = side.offsets.get(static_cast<uint32_t>(w * head_dim));
      const auto& strides = side.offsets.strides[0];
      const vector_turns turns = angles.vector_angles(state, side.vectors_per_batch, static_cast<uint32_t>(w), half,
                                                      base, strides, sine, cosine);
      rotate_rows(side.input + base[1], side.input + base[1] + side.half_step[1], strides[1], side.output + base[0],
                  side.output + base[0] + side.half_step[0], strides[0], half, turns.sine, turns.cosine, first,
                  second);
    };
    for (size_t linear = work_groups.first(); linear < work_groups.last(); ++linear) {
      uint64_t v = work_groups.get_group_id(linear)[1];
      for (; v < query.vectors; v += groups) rotate_vector(query, v);
      for (; v < vectors(); v += groups) rotate_vector(key, v - query.vectors);
    }
  }

  // The rotations of `half` pairs whose elements lie `in_stride` / `out_stride` apart: all are read (into
  // `first` and `second`) before any is written, as an output may be its own input.
  static void rotate_rows(const T* x1, const T* x2, uint32_t in_stride, T* y1, T* y2, uint32_t out_stride,
                          uint64_t half, const float* sine, const float* cosine, float* first, float* second) {
    if (in_stride == 1) {
      widen_elements(x1, first, half);
      widen_elements(x2, second, half);
    } else {
      for (uint64_t i = 0; i < half; ++i) {
        first[i] = element_in<float>(x1[i * in_stride]);
        second[i] = element_in<float>(x2[i * in_stride]);
      }
    }
    for (uint64_t i = 0; i < half; ++i) {
      const float a = first[i];
      const float b = second[i];
      first[i] = a * cosine[i] - b * sine[i];
      second[i] = b * cosine[i] + a * sine[i];
    }
    if (out_stride == 1) {
      narrow_elements(first, y1, half);
      narrow_elements(second, y2, half);
    } else {
      for (uint64_t i = 0; i < half; ++i) {
        y1[i * out_stride] = element_out<T>(first[i]);
        y2[i * out_stride] = element_out<T>(second[i]);
      }
    }
  }
};

// Where the launch log places the kernel as each entry launches it.
constexpr sycl::code_location q_and_k_location("rope_xpu", "apply_rotary_embedding_half_kernel_q_and_k", 117, 23);
constexpr sycl::code_location q_or_k_location("rope_xpu", "apply_rotary_embedding_half_kernel_q_or_k", 195, 23);
constexpr sycl::code_location cache_freq_location("rope_xpu", "apply_rotary_embedding_half_kernel_cache_freq", 284,
                                                  23);

// The launch of the kernel over min(vectors, 32768) work-groups of min(head_dim, 64) work-items. Angles from
// position ids get a table of the sines and cosines of every position row when more than one vector shares a
// row; it lives until launch_kernel returns, which the host runtime does once the kernel has run (only its
// work-group form reads the table).
template <typename T, int N, class Angles>
void launch_rotary_embedding_half(const rotated_side<T, N>& query, const rotated_side<T, N>& key, uint64_t head_dim,
                                  Angles angles, c10::Device device, const sycl::code_location& where) {
  const uint64_t work_group = std::min<uint64_t>(head_dim, 64);
  const uint64_t vectors = query.vectors + key.vectors;
  const uint64_t groups = std::min(vectors, max_work_groups);
  const sycl::nd_range<2> range{sycl::range<2>(1, groups * work_group), sycl::range<2>(1, work_group)};
  std::unique_ptr<position_table> table;
  if constexpr (std::is_same_v<Angles, position_angles>) {
    // Batches × seq_len rows (the sides share their batches).
    const rotated_side<T, N>& side = query.vectors > 0 ? query : key;
    const uint64_t rows = side.vectors / side.vectors_per_batch.divisor * angles.seq_len.divisor;
    if (vectors > rows && rows * head_dim * sizeof(float) <= max_position_table_bytes) {
      table = std::make_unique<position_table>(rows, head_dim);
      angles.table = table->rows();
    }
  }
  const apply_rotary_embedding_half_kernel<T, N, Angles> kernel{query, key, head_dim, work_group, groups, angles};
  launch_kernel([&](sycl::handler& handler) { handler.parallel_for(range, kernel); }, device, "dpcpp_kernel",
                where);
}

// The iterator of an output and its inputs: operands of one device, resized output, overlap checks, no dtype
// check.
at::TensorIterator rotation_iterator(const at::Tensor* output, c10::ArrayRef<const at::Tensor*> inputs) {
  at::TensorIteratorConfig config;
  config.check_all_same_dtype(false);
  if (output != nullptr) config.add_borrowed_output(*output);
  for (const at::Tensor* input : inputs) config.add_borrowed_input(*input);
  return config.build();
}

// The calculator of the iterator's first N operands; none (no dimensions) for an empty iterator, whose zero
// size could not be divided by.
template <int N>
OffsetCalculator<N> calculator_of(const at::TensorIterator& iter) {
  return iter.numel() == 0 ? OffsetCalculator<N>() : make_element_offset_calculator<N>(iter);
}

// The angles of a launch: each vector's position read through the offsets of `position_ids` (rows of seq_len
// positions), its frequencies powers of `rope_ratio`.
position_angles angles_of(const at::Tensor& position_ids, float rope_ratio, bool backward) {
  const at::TensorIterator position_iter = rotation_iterator(nullptr, {&position_ids});
  return {calculator_of<1>(position_iter), position_ids.data_ptr<int64_t>(),
          IntDivider<uint32_t>(static_cast<uint32_t>(position_ids.size(1))), rope_ratio, backward};
}

template <typename T, int N>
rotated_side<T, N> side_of(const OffsetCalculator<N>& offsets, const at::Tensor& input, const at::Tensor& output,
                           uint64_t head_dim, uint64_t vectors_per_batch) {
  rotated_side<T, N> side;
  side.offsets = offsets;
  side.input = static_cast<const T*>(input.data_ptr());
  side.output = static_cast<T*>(output.data_ptr());
  side.vectors = head_dim == 0 ? 0 : static_cast<uint64_t>(input.numel()) / head_dim;
  if (side.vectors == 0) return side;
  side.vectors_per_batch = IntDivider<uint32_t>(static_cast<uint32_t>(vectors_per_batch));
  side.pairs_in_first_dim = offsets.dims > 0 && offsets.sizes[0].divisor % head_dim == 0;
  if (side.pairs_in_first_dim) {
    for (int operand = 0; operand < N; ++operand) {
      side.half_step[operand] = static_cast<uint32_t>(head_dim / 2) * offsets.strides[0][operand];
    }
  }
  return side;
}

void check_32bit_indexable(const labelled_tensor& checked) {
  TORCH_CHECK(can_use_32bit_index_math(checked.tensor), checked.label,
              " is too large: the rotary kernels address fewer than 2^31 - 1 elements of a tensor");
}

// Refusals of what the kernel cannot serve, after the operators' own checks: tensors off the first one's XPU
// device, tensors of another element type (read and written as the first's), and tensors beyond 32-bit indices.
void check_rotation_operands(const labelled_tensor& first, std::initializer_list<labelled_tensor> others) {
  TORCH_CHECK(first.tensor.device().is_xpu(), first.label, " must be a XPU tensor");
  check_same_device(first, others);
  check_same_dtype(first, others);
  check_32bit_indexable(first);
  for (const labelled_tensor& other : others) check_32bit_indexable(other);
}

// position_ids: int64, covering `batches` batch rows of exactly `seq_len` positions, rows in row-major order
// (a broadcast batch serves), on the device of `device_of`, within 32-bit indices.
void check_position_ids(const at::Tensor& position_ids, const labelled_tensor& device_of, int64_t batches,
                        int64_t seq_len) {
  check_same_device(device_of, {{position_ids, "position_ids"}});
  TORCH_CHECK(position_ids.scalar_type() == at::kLong, "position_ids must hold int64 values, got ",
              position_ids.scalar_type());
  TORCH_CHECK(position_ids.size(0) >= batches && position_ids.size(1) == seq_len, "position_ids of shape ",
              position_ids.sizes(), " must hold ", seq_len, " positions for each of ", batches, " batches");
  check_layout({position_ids, "position_ids"}, row_major_order(true));
  check_32bit_indexable({position_ids, "position_ids"});
}

// One side of a launch: the output, the input rotated into it, and what its iterator reads (the input, then
// the caches where there are caches).
struct rotation_side {
  labelled_tensor output;
  labelled_tensor input;
  std::vector<const at::Tensor*> iterated;

  // The iterator resizes an output of another shape than its input (to the input's shape, laid out anew from
  // its storage offset).
  bool resized() const { return output.tensor.sizes() != input.tensor.sizes(); }
};

// The output of `side` as its iterator would resize it, built over meta tensors so that nothing real changes:
// the iterator's shape errors, and the order of dimensions it gives the output (that of the inputs).
at::Tensor resized_on_meta(const rotation_side& side) {
  std::vector<at::Tensor> inputs;
  for (const at::Tensor* input : side.iterated) {
    inputs.push_back(at::empty_strided(input->sizes(), input->strides(), input->options().device(at::kMeta)));
  }
  std::vector<const at::Tensor*> iterated;
  for (const at::Tensor& input : inputs) iterated.push_back(&input);
  at::Tensor output = at::empty({0}, side.output.tensor.options().device(at::kMeta));
  rotation_iterator(&output, iterated);
  return output;
}

// The output of `side` and another operand of the launch, which addresses `elements` of it: refused when they
// share memory, unless `other` is the side's own input and the two are the very same elements (a rotation in
// place). Where either is still to be resized, only its storage is known: sharing that is refused.
void check_written_apart(const rotation_side& side, const labelled_tensor& other, int64_t elements, bool resized) {
  const labelled_tensor& output = side.output;
  if (side.resized() || resized) {
    const bool addressed = side.input.tensor.numel() > 0 && elements > 0;
    TORCH_CHECK(!addressed || !output.tensor.storage().is_alias_of(other.tensor.storage()), output.label, " and ",
                other.label, " must not share memory");
  } else if (&other.tensor == &side.input.tensor) {
    check_disjoint_or_same(output, other);
  } else {
    check_disjoint(output, other);
  }
}

// The outputs as the launch will address them, checked before any iterator is built (a build resizes an output
// of another shape than its input), so that a refused call leaves them as they were: no output overlaps itself;
// each keeps `order` (one to be resized in the order its iterator will give it: when any output is to
// be resized, every side's iterator is first built on meta tensors); and none shares memory with another
// output, another side's input or `read`, nor with its own input unless they are the very same elements.
void check_rotation_outputs(std::initializer_list<rotation_side> sides, std::initializer_list<labelled_tensor> read,
                            const tensor_layout& order = row_major_order(false)) {
  const bool resizing =
      std::any_of(sides.begin(), sides.end(), [](const rotation_side& side) { return side.resized(); });
  for (const rotation_side& side : sides) {
    check_layout(side.output, no_self_overlap());
    const at::Tensor addressed = resizing ? resized_on_meta(side) : at::Tensor();
    check_layout({side.resized() ? addressed : side.output.tensor, side.output.label}, order);
  }
  for (auto side = sides.begin(); side != sides.end(); ++side) {
    for (auto other = side + 1; other != sides.end(); ++other) {
      check_written_apart(*side, other->output, other->input.tensor.numel(), other->resized());
    }
    for (const rotation_side& other : sides) check_written_apart(*side, other.input, other.input.tensor.numel(), false);
    for (const labelled_tensor& other : read) check_written_apart(*side, other, other.tensor.numel(), false);
  }
}

// A cache larger than its input in some dimension widens the iterator beyond the input, and the output would be
// resized to rows the kernel never writes; refused before the iterator resizes anything. Dimensions that do not
// broadcast at all are left to the iterator's own error.
void check_cache_within(const labelled_tensor& cache, const labelled_tensor& input) {
  for (int64_t d = 0; d < input.tensor.dim(); ++d) {
    TORCH_CHECK(input.tensor.size(d) != 1 || cache.tensor.size(d) == 1, cache.label, " of shape ",
                cache.tensor.sizes(), " reaches beyond ", input.label, " of shape ", input.tensor.sizes(),
                ": a cache must broadcast to its input");
  }
}

// Runs `resize_and_launch`, which builds the iterators (resizing an output of another shape than its input) and
// launches into the outputs. Where it throws (memory running out in the launch or before it), each output gets back
// the sizes, strides and storage offset it was passed with, so that a failed call leaves the caller's tensors as
// they were: nothing is written before the launch has what it needs, and a storage grown for the new shape keeps
// its bytes.
template <class Body>
void restoring_outputs_on_failure(std::initializer_list<const at::Tensor*> outputs, const Body& resize_and_launch) {
  struct passed_shape {
    c10::TensorImpl* output;
    at::DimVector sizes;
    at::DimVector strides;
    int64_t storage_offset;
  };
  c10::SmallVector<passed_shape, 2> passed;
  for (const at::Tensor* output : outputs) {
    passed.push_back({output->unsafeGetTensorImpl(), at::DimVector(output->sizes()), at::DimVector(output->strides()),
                      output->storage_offset()});
  }
  try {
    resize_and_launch();
  } catch (...) {
    for (const passed_shape& shape : passed) {
      shape.output->set_sizes_and_strides(shape.sizes, shape.strides, shape.storage_offset);
    }
    throw;
  }
}

}  // namespace

void apply_rotary_embedding_q_and_k(const at::Tensor& query, const at::Tensor& key, const at::Tensor& position_ids,
                                    const at::Tensor& query_out, const at::Tensor& key_out, float rope_base) {
  TORCH_CHECK(query.dim() == 4 && key.dim() == 4 && query_out.dim() == 4 && key_out.dim() == 4,
              "The dimensions of all tensor should be 4");
  TORCH_CHECK(position_ids.dim() == 2, "The dimensions of position_ids should be 2");
  TORCH_CHECK(query.size(3) % 2 == 0, "The problem size should be divisible by 2");
  TORCH_CHECK(key.size(3) % 2 == 0, "The problem size should be divisible by 2");

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, query.scalar_type(), "apply_rotary_embedding", [&] {
    check_rotation_operands({query, "query"}, {{key, "key"}, {query_out, "query_out"}, {key_out, "key_out"}});
    check_position_ids(position_ids, {query, "query"}, query.size(0), query.size(2));
    TORCH_CHECK(key.size(0) == query.size(0) && key.size(2) == query.size(2) && key.size(3) == query.size(3),
                "key of shape ", key.sizes(), " must have the batches, positions and head size of query of shape ",
                query.sizes());
    check_rotation_outputs({{{query_out, "query_out"}, {query, "query"}, {&query}},
                            {{key_out, "key_out"}, {key, "key"}, {&key}}},
                           {{position_ids, "position_ids"}});

    restoring_outputs_on_failure({&query_out, &key_out}, [&] {
      const at::TensorIterator query_iter = rotation_iterator(&query_out, {&query});
      const OffsetCalculator<2> query_offsets = calculator_of<2>(query_iter);
      const at::TensorIterator key_iter = rotation_iterator(&key_out, {&key});
      const OffsetCalculator<2> key_offsets = calculator_of<2>(key_iter);

      const uint64_t head_dim = query.size(3);
      const uint64_t seq_len = position_ids.size(1);
      const auto query_side = side_of<scalar_t>(query_offsets, query, query_out, head_dim, query.size(1) * seq_len);
      const auto key_side = side_of<scalar_t>(key_offsets, key, key_out, head_dim, key.size(1) * seq_len);
      if (query_side.vectors + key_side.vectors == 0) return;
      const position_angles angles =
          angles_of(position_ids, std::pow(rope_base, -2.0f / static_cast<float>(head_dim)), false);
      launch_rotary_embedding_half(query_side, key_side, head_dim, angles, query.device(), q_and_k_location);
    });
  });
}

void apply_rotary_embedding_q_or_k(const at::Tensor& x, const at::Tensor& position_ids, const at::Tensor& out,
                                   bool backward) {
  TORCH_CHECK(x.dim() == 4 && out.dim() == 4, "The dimensions of all tensor should be 4");
  TORCH_CHECK(position_ids.dim() == 2, "The dimensions of position_ids should be 2");
  TORCH_CHECK(x.size(3) % 2 == 0, "The problem size should be divisible by 2");

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, x.scalar_type(), "apply_rotary_embedding", [&] {
    check_rotation_operands({x, "x"}, {{out, "out"}});
    check_position_ids(position_ids, {x, "x"}, x.size(0), x.size(2));
    check_rotation_outputs({{{out, "out"}, {x, "x"}, {&x}}}, {{position_ids, "position_ids"}});

    restoring_outputs_on_failure({&out}, [&] {
      const at::TensorIterator iter = rotation_iterator(&out, {&x});
      const OffsetCalculator<2> offsets = calculator_of<2>(iter);

      const uint64_t head_dim = x.size(3);
      const uint64_t seq_len = position_ids.size(1);
      const auto side = side_of<scalar_t>(offsets, x, out, head_dim, x.size(1) * seq_len);
      if (side.vectors == 0) return;
      // -26.575424 is -2 log2(10000) in float: the fixed rope base 10000.
      const position_angles angles =
          angles_of(position_ids, std::exp2(-26.575424f / static_cast<float>(head_dim)), backward);
      launch_rotary_embedding_half(side, rotated_side<scalar_t, 2>(), head_dim, angles, x.device(),
                                   q_or_k_location);
    });
  });
}

void apply_rotary_embedding_q_and_k_cache_freq(const at::Tensor& query, const at::Tensor& key,
                                               const at::Tensor& sin_cache, const at::Tensor& cos_cache,
                                               const at::Tensor& query_out, const at::Tensor& key_out) {
  const int64_t dims = query.dim();
  TORCH_CHECK(sin_cache.dim() == dims && cos_cache.dim() == dims && query_out.dim() == dims,
              "The dimensions of all tensor should be equal");
  TORCH_CHECK(key.dim() == dims && key_out.dim() == dims, "The dimensions of all tensor should be equal");
  const int64_t d = dims - 1;
  TORCH_CHECK(query.size(d) == sin_cache.size(d) && query.size(d) == cos_cache.size(d) &&
                  query.size(d) == query_out.size(d),
              "The problem size of all tensor should be equal");
  TORCH_CHECK(key.size(d) == sin_cache.size(d) && key.size(d) == cos_cache.size(d) && key.size(d) == key_out.size(d),
              "The problem size of all tensor should be equal");
  TORCH_CHECK(query.size(d) % 2 == 0, "The problem size should be divisible by 2");
  TORCH_CHECK(key.size(d) % 2 == 0, "The problem size should be divisible by 2");
  for (const labelled_tensor& input : {labelled_tensor{query, "query"}, labelled_tensor{key, "key"}}) {
    check_cache_within({sin_cache, "sin_cache"}, input);
    check_cache_within({cos_cache, "cos_cache"}, input);
  }

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, query.scalar_type(), "apply_rotary_embedding", [&] {
    check_rotation_operands({query, "query"}, {{key, "key"},
                                               {sin_cache, "sin_cache"},
                                               {cos_cache, "cos_cache"},
                                               {query_out, "query_out"},
                                               {key_out, "key_out"}});
    check_rotation_outputs({{{query_out, "query_out"}, {query, "query"}, {&query, &sin_cache, &cos_cache}},
                            {{key_out, "key_out"}, {key, "key"}, {&key, &sin_cache, &cos_cache}}},
                           {{sin_cache, "sin_cache"}, {cos_cache, "cos_cache"}}, last_dimension_innermost());

    restoring_outputs_on_failure({&query_out, &key_out}, [&] {
      const at::TensorIterator query_iter = rotation_iterator(&query_out, {&query, &sin_cache, &cos_cache});
      const OffsetCalculator<4> query_offsets = calculator_of<4>(query_iter);
      const at::TensorIterator key_iter = rotation_iterator(&key_out, {&key, &sin_cache, &cos_cache});
      const OffsetCalculator<4> key_offsets = calculator_of<4>(key_iter);

      const uint64_t head_dim = query.size(d);
      const auto query_side = side_of<scalar_t>(query_offsets, query, query_out, head_dim, 1);
      const auto key_side = side_of<scalar_t>(key_offsets, key, key_out, head_dim, 1);
      if (query_side.vectors + key_side.vectors == 0) return;
      const cached_angles<scalar_t> angles{static_cast<const scalar_t*>(sin_cache.data_ptr()),
                                           static_cast<const scalar_t*>(cos_cache.data_ptr())};
      launch_rotary_embedding_half(query_side, key_side, head_dim, angles, query.device(), cache_freq_location);
    });
  });
}
