#pragma once

// The dequantisers of the 256-element formats: one kernel over a per-format work-item layout that expands
// whole blocks into the [n, k] weight, its row-gathering variant, and the declarations of their launchers.
// Each block's values come from its record's decode (includes/formats/kquant.h), the whole block sixteen
// values at a time in the work-group forms.
//
// Block numbers, element offsets and sizes are 64-bit, so weights of 2^31 values and more are addressed
// correctly; launch ranges stay below the runtime's limit of 2^31 work-items.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/formats/kquant.h"
#include "utils.h"

namespace kquant {

// ---- dequantisers -------------------------------------------------------------------------------------

// The elements of a block that work-item t of a dequantiser writes, per format: `work_items` work-items per
// block, each writing element(t, i) for i < elements_per_item.
struct q2_k_layout {
  using block = block_q2_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 128 * (t / 32) + 32 * i + t % 32; }
};
struct q4_k_layout {
  using block = block_q4_K;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 64 * (t / 8) + 32 * (i / 4) + 4 * (t % 8) + i % 4; }
};
struct q5_k_layout {
  using block = block_q5_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 64 * (t / 16) + 32 * (i % 2) + 2 * (t % 16) + i / 2; }
};
struct q6_k_layout {
  using block = block_q6_K;
  static constexpr int work_items = 64, elements_per_item = 4;
  static int element(int t, int i) { return 128 * (t / 32) + t % 32 + 32 * i; }
};
struct iq2_xxs_layout {
  using block = block_iq2_xxs;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 32 * (t % 8) + 8 * (t / 8) + i; }
};
struct iq1_s_layout {
  using block = block_iq1_s;
  static constexpr int work_items = 32, elements_per_item = 8;
  static int element(int t, int i) { return 32 * (t % 8) + 8 * (t / 8) + i; }
};

// Work-group b expands block b into elements 256b to 256b + 255 of the row-major [n, k] output.
template <class Layout, typename T>
struct dequantize_blocks {
  static constexpr bool barrier_free = true;
  T* output;
  const typename Layout::block* weight;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t b = static_cast<int64_t>(item.get_group(0));
    const int t = static_cast<int>(item.get_local_id(0));
    const typename Layout::block& block = weight[b];
    T* values = output + formats::kquant_block_elements * b;
    for (int i = 0; i < Layout::elements_per_item; ++i) {
      const int e = Layout::element(t, i);
      values[e] = T(block.value(e));
    }
  }

  // The work-group form: each block's values a register at a time, its scales decoded once.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const;
};

// N float values written as T, each converted as T(value) converts it (c10::Half makes a NaN the quiet NaN
// 0x7E00 of its sign, c10::BFloat16 every NaN 0x7FC0); float values past the caches where STREAM (a whole
// weight, read only by the product after the launch, whose writer fences its stores).
template <bool STREAM, typename T, class Floats>
inline void store_values(const Floats& values, T* out) {
  namespace host = sycl::ext::host;
  if constexpr (std::is_same_v<T, float> && STREAM) {
    host::stream_vector(values, out);
  } else if constexpr (std::is_same_v<T, float>) {
    host::store_vector(values, out);
  } else if constexpr (std::is_same_v<T, double>) {
    host::store_vector(__builtin_convertvector(values, host::vector_of<double, host::lane_count_v<Floats>>), out);
  } else if constexpr (std::is_same_v<T, c10::Half>) {
    // A NaN becomes the float quiet NaN of its sign, which rounds to 0x7E00 of that sign.
    using bits = host::vector_of<int32_t, host::lane_count_v<Floats>>;
    const bits quiet_nan = ((bits)values & int32_t(0x80000000)) | 0x7FC00000;
    host::store_halves(values != values ? (Floats)quiet_nan : values, out);
  } else {
    host::store_vector(host::bfloat16_bits_of(host::round_to_bfloat16<host::bfloat16_nan::canonical>(values)), out);
  }
}

// A block's 256 values written as T, a register of values at a time (as store_values with STREAM).
template <bool STREAM, class Block, typename T>
inline void store_block_values(const Block& block, T* out) {
  block.template decode<formats::decode_lanes>(
      [out](int first, const auto& values) { store_values<STREAM>(values, out + first); });
}

template <class Layout, typename T>
void dequantize_blocks<Layout, T>::run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
  for (size_t b = groups.first(); b < groups.last(); ++b) {
    store_block_values<true>(weight[b], output + formats::kquant_block_elements * static_cast<int64_t>(b));
  }
  sycl::ext::host::stream_fence();
}

// Work-group g serves index entry r = g / blocks_per_row and block c = g mod blocks_per_row of the weight row
// that the entry names; it writes the block's 256 values as float at output offset 256g.
template <class Layout>
struct dequantize_row_blocks {
  static constexpr bool barrier_free = true;
  int64_t blocks_per_row;
  const int64_t* index;
  const typename Layout::block* weight;
  float* output;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t g = static_cast<int64_t>(item.get_group(0));
    const int t = static_cast<int>(item.get_local_id(0));
    const int64_t entry = g / blocks_per_row;
    const int64_t c = g - entry * blocks_per_row;
    const typename Layout::block& block = weight[index[entry] * blocks_per_row + c];
    float* values = output + formats::kquant_block_elements * g;
    for (int i = 0; i < Layout::elements_per_item; ++i) {
      const int e = Layout::element(t, i);
      values[e] = block.value(e);
    }
  }

  // The work-group form: each block's values a register at a time.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    for (size_t g = groups.first(); g < groups.last(); ++g) {
      const int64_t entry = static_cast<int64_t>(g) / blocks_per_row;
      const int64_t c = static_cast<int64_t>(g) - entry * blocks_per_row;
      store_block_values<false>(weight[index[entry] * blocks_per_row + c],
                                output + formats::kquant_block_elements * static_cast<int64_t>(g));
    }
  }
};

// Checks k ("%d must be a multiple of 64", naming the kernel) and that n·k is whole blocks, then expands
// every block of the weight into `output`, one work-group per block; waits for the kernel when asked.
template <class Layout, typename T>
void launch_dequantize_blocks(const char* kernel_name, const uint8_t* weight, T* output, uint64_t state_size,
                              uint64_t output_size, c10::Device device, bool wait) {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel_name);
  const uint64_t elements = state_size * output_size;
  TORCH_CHECK(elements % formats::kquant_block_elements == 0, kernel_name, ": ", output_size, " rows of ",
              state_size, " values are not whole blocks of 256");
  const uint64_t blocks = elements / formats::kquant_block_elements;
  const sycl::nd_range<1> range{sycl::range<1>(blocks * Layout::work_items), sycl::range<1>(Layout::work_items)};
  const dequantize_blocks<Layout, T> kernel{output, reinterpret_cast<const typename Layout::block*>(weight)};
  launch_kernel([=](sycl::handler& handler) { handler.parallel_for(range, kernel); }, device, "dpcpp_kernel",
                sycl::code_location("linear_xpu_kernel", kernel_name), wait);
}

}  // namespace kquant

// ---- launchers ------------------------------------------------------------------------------------------
// Each submits one command group under the kernel's name (file "linear_xpu_kernel") and records it as
// "dpcpp_kernel". Sizes: state_size k (values per row), output_size n. The whole-weight dequantisers are
// launched by kquant::launch_dequantizer (includes/kquant/launch.h).

// Row gathering: output row (i, j) = weight row index[i·columns + j] dequantised to float; `rows`·`columns`
// entries. They check that state_size is a multiple of 64 and do not wait.
void xpu_dequantize_rows_kernel_q2_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device);
void xpu_dequantize_rows_kernel_q4_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device);
