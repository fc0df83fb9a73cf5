// The q5_0 and q5_1 linear kernels: the one-row GEMV (one output row per work-group) and the whole-weight
// dequantiser that feeds at::linear for every other row count, each one pattern over the two formats.

#include <c10/util/Exception.h>

#include "includes/formats_q5.h"
#include "includes/q4_kernels.h"

namespace q5_kernels {

// One output row per work-group of WG lanes. A step covers WG/32 blocks of the row: lane t takes position
// t mod 32 of block ⌊t/32⌋ of the step, that is elements j and j + 32, so 32 lanes cover a block. With an
// odd block count the sub-group-32 build's last step holds one block, and lanes 32 to 63 skip it.
template <class Format, typename V, int SG, int WG>
struct gemv {
  uint64_t state_size;
  const uint8_t* weight;
  const V* x;
  sycl::local_accessor<V, 1> partial_sums;
  V* out;

  V lane_sum(int64_t row, int64_t lane) const {
    constexpr int blocks_per_step = WG / 32;
    const int j = static_cast<int>(lane % 32);
    const int64_t blocks_per_row = state_size / 64;
    V acc = V(0.0f);
    for (int64_t block = lane / 32; block < blocks_per_row; block += blocks_per_step) {
      V first, second;
      Format::template decode<V>(weight, row * blocks_per_row + block, j, first, second);
      const int64_t position = 64 * block + j;
      acc = acc + (first * x[position] + second * x[position + 32]);
    }
    return acc;
  }

  void operator()(sycl::nd_item<1> item) const {
    const int64_t lane = item.get_local_id(0);
    const int64_t row = item.get_group(0);
    partial_sums[lane] = lane_sum(row, lane);
    linear_reduction::halving_tree<WG>(item, lane, [&](int64_t at, int64_t distance) {
      partial_sums[at] = partial_sums[at] + partial_sums[at + distance];
    });
    if (lane == 0) out[row] = partial_sums[0];
  }

  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    V* sums = &partial_sums[0];
    for (size_t row = groups.first(); row < groups.last(); ++row) {
      for (int64_t lane = 0; lane < WG; ++lane) sums[lane] = lane_sum(static_cast<int64_t>(row), lane);
      linear_reduction::halving_tree_loop<WG>(
          [&](int64_t at, int64_t distance) { sums[at] = sums[at] + sums[at + distance]; });
      out[row] = sums[0];
    }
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
    if (pair >= count / 2) return;
    const int64_t block = pair / 32;
    const int j = static_cast<int>(pair % 32);
    float first, second;
    Format::template decode<float>(weight, block, j, first, second);
    const int64_t element = 64 * block + j;
    out[element] = V(first);
    out[element + 32] = V(second);
  }
};

template <class Format, typename T, int SG, int WG>
command_group gemv_command_group(const char* kernel_name, sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                 const T* input, T* out) {
  quantised_linear::check_whole_blocks(k, kernel_name);
  using V = row_kernels::arithmetic_t<T>;
  const V* x = row_kernels::arithmetic<T>::pointer(input);
  V* y = row_kernels::arithmetic<T>::pointer(out);
  return [=](sycl::handler& handler) {
    sycl::local_accessor<V, 1> partial_sums{sycl::range<1>(WG), handler};
    handler.parallel_for(range, required_sub_group_size<SG>(),
                         gemv<Format, V, SG, WG>{k, weight, x, partial_sums, y});
  };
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

// Sub-group 32 for GPU kind 0, sub-group 16 for GPU kinds 1 to 5.
#define INSTANCE(T)                                                                                                 \
  template command_group qlinear_xpu_kernel_q5_0<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*,  \
                                                            T*);                                                    \
  template command_group qlinear_xpu_kernel_q5_0<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*,  \
                                                            T*);                                                    \
  template command_group qlinear_xpu_kernel_q5_1<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*,  \
                                                            T*);                                                    \
  template command_group qlinear_xpu_kernel_q5_1<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*,  \
                                                            T*);                                                    \
  template command_group qlinear_xpu_dequantize_kernel_q5_0<T, 32>(sycl::nd_range<1>, int64_t, const uint8_t*, T*); \
  template command_group qlinear_xpu_dequantize_kernel_q5_0<T, 16>(sycl::nd_range<1>, int64_t, const uint8_t*, T*); \
  template command_group qlinear_xpu_dequantize_kernel_q5_1<T, 32>(sycl::nd_range<1>, int64_t, const uint8_t*, T*); \
  template command_group qlinear_xpu_dequantize_kernel_q5_1<T, 16>(sycl::nd_range<1>, int64_t, const uint8_t*, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE
