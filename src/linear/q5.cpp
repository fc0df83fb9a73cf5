// The q5_0 and q5_1 linear kernels and their forward: the one-row GEMV (the row kernels over a q5 reader, one
// output row per work-group) and the whole-weight dequantiser that feeds at::linear for every other row count,
// each one pattern over the two formats.

#include <c10/util/Exception.h>

#include <algorithm>

#include "includes/formats/q5.h"
#include "includes/linear/forward.h"
#include "includes/linear/q4_kernels.h"

namespace q5_kernels {

// The GEMV reader of the row kernels (includes/rows/linear_kernels.h), one output row per work-group of WG lanes: a
// chunk is position j of a block, that is elements j and j + 32 (32 chunks a block, so 32 lanes cover a
// block and a step WG/32 blocks; with an odd block count the sub-group-32 build's last step holds one block,
// and lanes 32 to 63 skip it), decoded in the arithmetic type and added to the lane's sum as
// first·x[j] + second·x[j + 32], unscaled.
template <class Format>
struct reader {
  static constexpr int chunk = 2;
  static constexpr bool scaled = false;
  static constexpr bool sum_from_zero = false;
  static constexpr row_kernels::capabilities provides{row_kernels::capability::prefetch,
                                                      row_kernels::capability::part_lane_decode};

  const uint8_t* weight;

  static int position(int j, int summand) { return j + 32 * summand; }
  template <typename A>
  void decode(int64_t block, int j, A value[2]) const {
    Format::template decode<A>(weight, block, j, value[0], value[1]);
  }
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    row_kernels::prefetch_span(weight + first_block * Format::block_bytes, blocks * Format::block_bytes);
  }
  // W lanes (L = lanes<A, W>): positions first_j to first_j + W - 1 of the block.
  template <class L>
  void decode_lanes(int64_t block, int first_j, L value[2]) const {
    Format::decode_lanes(weight, block, first_j, value[0], value[1]);
  }
};

// One pair per work-item: pair p is position p mod 32 of block ⌊p/32⌋, decoded in float and converted to T
// once, when stored. Work-items beyond the count/2 pairs do nothing, so any range that covers them is valid.
template <class Format, typename V, int SG>
struct dequantize {
  int64_t count;
  const uint8_t* weight;
  V* out;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t pair = item.get_global_linear_id();
    if (pair < count / 2) store_pair(pair);
  }

  void store_pair(int64_t pair) const {
    const int64_t block = pair / 32;
    const int j = static_cast<int>(pair % 32);
    float first, second;
    Format::template decode<float>(weight, block, j, first, second);
    const int64_t element = 64 * block + j;
    out[element] = V(first);
    out[element + 32] = V(second);
  }

  // The work-group form: each group's pairs W positions of a block at a time, decoded in float lanes and
  // converted to V as V(float) converts (a lane whose value is NaN is stored again as its work-item stores
  // it, keeping the work-item's NaN bits); pairs outside such runs one by one. The whole weight is read only by
  // the product after the launch: float values are written past the caches, and fenced.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    constexpr int W = sycl::ext::host::widest_float_lanes;
    static_assert(32 % W == 0, "whole lanes of positions");
    using F = row_kernels::lanes<float, W>;
    using L = row_kernels::lanes<V, W>;
    const int64_t size = static_cast<int64_t>(groups.get_local_range()[0]);
    const int64_t pairs = count / 2;
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      int64_t pair = static_cast<int64_t>(group) * size;
      const int64_t end = std::min(pair + size, pairs);
      while (pair < end) {
        if (pair % W != 0 || end - pair < W) {
          store_pair(pair++);
          continue;
        }
        const int64_t block = pair / 32;
        const int first_j = static_cast<int>(pair % 32);
        F first, second;
        Format::decode_lanes(weight, block, first_j, first, second);
        V* element = out + 64 * block + first_j;
        if constexpr (std::is_same_v<V, float>) {
          sycl::ext::host::stream_vector(first.v, element);
          sycl::ext::host::stream_vector(second.v, element + 32);
        } else {
          L::of_floats(first.v).store(element);
          L::of_floats(second.v).store(element + 32);
        }
        sycl::ext::host::for_each_set_lane((first.v != first.v) | (second.v != second.v), [&](int e) {
          sycl::ext::host::stream_fence();
          store_pair(pair + e);
        });
        pair += W;
      }
    }
    sycl::ext::host::stream_fence();
  }
};

// One row per work-group: the range's work-groups are the output's rows.
template <class Format, typename T, int SG, int WG>
command_group gemv_command_group(const char* kernel_name, sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                 const T* input, T* out) {
  return row_kernels::gemv_command_group<reader<Format>, T, SG, WG, 1>(kernel_name, range, k, {weight}, input, out,
                                                                      range.get_global_range()[0] / WG);
}

template <class Format, typename T, int SG>
command_group dequantize_command_group(const char* kernel_name, sycl::nd_range<1> range, int64_t count,
                                       const uint8_t* weight, T* out) {
  // A partial last block would be decoded past the weight and stored past the matrix.
  TORCH_CHECK(count >= 0 && count % Format::block_elements == 0, kernel_name,
              ": the weight must hold whole 64-element blocks, but it has ", count, " elements");
  using V = row_kernels::arithmetic_t<T>;
  V* dense = row_kernels::arithmetic<T>::pointer(out);
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         dequantize<Format, V, SG>{count, weight, dense});
  };
}

}  // namespace q5_kernels

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_0(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight, const T* input,
                                      T* out) {
  return q5_kernels::gemv_command_group<formats::q5_0, T, SG, WG>("qlinear_xpu_kernel_q5_0", range, k, weight, input,
                                                                  out);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_1(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight, const T* input,
                                      T* out) {
  return q5_kernels::gemv_command_group<formats::q5_1, T, SG, WG>("qlinear_xpu_kernel_q5_1", range, k, weight, input,
                                                                  out);
}

template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_0(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                 T* out) {
  return q5_kernels::dequantize_command_group<formats::q5_0, T, SG>("qlinear_xpu_dequantize_kernel_q5_0", range, count,
                                                                    weight, out);
}

template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_1(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                 T* out) {
  return q5_kernels::dequantize_command_group<formats::q5_1, T, SG>("qlinear_xpu_dequantize_kernel_q5_1", range, count,
                                                                    weight, out);
}

// ---- the forward ------------------------------------------------------------------------------------------

namespace linear_forward {

// q5_0 and q5_1: one row runs the GEMV kernel, every other row count the format's own dequantiser (which
// q5_0 waits for) and at::linear.
template <int QTYPE>
struct q5_format : format_defaults {
  static constexpr bool is_q5_0 = QTYPE == qtypes::q5_0;

  template <int SG, int WG, int ROWS>
  static at::Tensor one_row(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    const c10::Device device = weight.device();
    at::Tensor out = empty_like_output(input, weight, 1, n);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      constexpr const char* kernel = is_q5_0 ? "qlinear_xpu_kernel_q5_0" : "qlinear_xpu_kernel_q5_1";
      // Rows are whole 64-weight blocks; the kernel handles a last partial step of its work-group.
      check_multiple(static_cast<int64_t>(k), 64, kernel);
      const sycl::nd_range<1> range = row_range(n, 1, WG);
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      if constexpr (is_q5_0) {
        launch_inline(qlinear_xpu_kernel_q5_0<scalar_t, SG, WG>(range, k, packed, input.data_ptr<scalar_t>(),
                                                                 out.data_ptr<scalar_t>()),
                      device, kernel);
      } else {
        launch_inline(qlinear_xpu_kernel_q5_1<scalar_t, SG, WG>(range, k, packed, input.data_ptr<scalar_t>(),
                                                                 out.data_ptr<scalar_t>()),
                      device, kernel);
      }
    });
    return out;
  }

  template <int SG>
  static at::Tensor many_rows(const at::Tensor& input, const at::Tensor& weight, uint64_t k, uint64_t n) {
    const c10::Device device = weight.device();
    at::Tensor dense = empty_like_output(input, weight, n, k);
    DISPATCH_LINEAR_ELEMENT_TYPE(input, [&] {
      constexpr const char* kernel =
          is_q5_0 ? "qlinear_xpu_dequantize_kernel_q5_0" : "qlinear_xpu_dequantize_kernel_q5_1";
      // Rows are whole blocks: otherwise the dense weight would not line up with the blocks it expands.
      check_multiple(static_cast<int64_t>(k), 64, kernel);
      const int64_t count = static_cast<int64_t>(n * k);
      // One work-item per pair of weights, in work-groups of 256.
      const sycl::nd_range<1> range{sycl::range<1>((n * k + 511) / 512 * 256), sycl::range<1>(256)};
      const uint8_t* packed = weight.data_ptr<uint8_t>();
      if constexpr (is_q5_0) {
        launch_inline(
            qlinear_xpu_dequantize_kernel_q5_0<scalar_t, SG>(range, count, packed, dense.data_ptr<scalar_t>()),
            device, kernel, /*wait=*/true);
      } else {
        launch_inline(
            qlinear_xpu_dequantize_kernel_q5_1<scalar_t, SG>(range, count, packed, dense.data_ptr<scalar_t>()),
            device, kernel);
      }
    });
    return at::linear(input, dense);
  }
};

struct q5_0_format : q5_format<qtypes::q5_0> {};
struct q5_1_format : q5_format<qtypes::q5_1> {};

LINEAR_INSTANCES_q5(LINEAR_INSTANCE)

}  // namespace linear_forward
