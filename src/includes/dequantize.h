#pragma once

// Whole-weight dequantisation: one explicit-SIMD launch expands a packed weight of nb 64-element blocks
// into a dense float or sycl::half matrix. Work-item g is one SIMD thread that expands blocks SBS * g to
// SBS * g + SBS - 1 into output elements 64 * SBS * g onwards; block order is the flat order of the output.

#include <cstdint>
#include <type_traits>

#include <c10/core/Device.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/formats.h"
#include "utils.h"

// Launchers, one template per format, instantiated for T = float and sycl::half with SBS = 8 (4 for q8_0
// and fp8_e5m2). Each refuses a block count that is not a multiple of SBS, submits its kernel on the
// current stream of `device` and returns without waiting. `scales` is the weight's scale region; the
// fp8_e5m2 launcher receives it and does not read it.
template <typename T, uint64_t SBS>
void dequantize_q4_0_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device);
template <typename T, uint64_t SBS>
void dequantize_q4_1_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device);
template <typename T, uint64_t SBS>
void dequantize_q8_0_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device);
template <typename T, uint64_t SBS>
void dequantize_fp8_e5m2_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb,
                                c10::Device device);
template <typename T, uint64_t SBS>
void dequantize_fp4_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device);
// fp6 takes its 2-bit plane first and its 4-bit plane second, both read as 32-bit words.
template <typename T, uint64_t SBS>
void dequantize_fp6_kernel(const uint32_t* hi2, const uint32_t* lo4, const void* scales, void* out, uint64_t nb,
                           c10::Device device);

namespace whole_weight {

namespace esimd = sycl::ext::common::esimd;

// Every block access of these kernels is declared 16-byte aligned.
inline constexpr esimd::overaligned_tag<16> aligned{};

// The launch frame of every instance: nb / SBS work-groups of one SIMD thread each, submitted with a code
// location naming the kernel and recorded under `record_name`, without waiting.
template <uint64_t SBS, class Kernel>
void launch(uint64_t nb, c10::Device device, const char* kernel_name, const char* record_name, unsigned long line,
            const Kernel& kernel) {
  check_multiple(static_cast<int64_t>(nb), static_cast<int64_t>(SBS), kernel_name, "dequantize");
  const sycl::nd_range<1> range{sycl::range<1>(nb / SBS), sycl::range<1>(1)};
  launch_esimd_kernel(kernel, range, device, record_name, sycl::code_location("dequantize", kernel_name, line));
}

// Stores N fp16 results at element `first` of `out`: unchanged for sycl::half, widened for float.
template <typename T, int N>
inline void store(void* out, uint64_t first, const esimd::simd<sycl::half, N>& values) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, sycl::half>, "outputs are float or sycl::half");
  T* destination = static_cast<T*>(out) + first;
  if constexpr (std::is_same_v<T, sycl::half>) {
    esimd::block_store<sycl::half, N>(destination, values, aligned);
  } else {
    esimd::block_store<float, N>(destination, esimd::simd<float, N>(values), aligned);
  }
}

// The frame of the 4-bit formats (q4_0, q4_1, fp4): work-item g loads the code bytes of its SBS blocks and
// their SCALES_PER_BLOCK fp16 scale values each, then stores, for each block i, the 64 fp16 values that
// `expand(bytes, scales, i)` makes of the block's 32 code bytes and the loaded scale values.
template <typename T, uint64_t SBS, int SCALES_PER_BLOCK, class Expand>
void launch_nibble_blocks(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device,
                          const char* kernel_name, const char* record_name, unsigned long line,
                          const Expand& expand) {
  constexpr int code_bytes = formats::nibble_codes::code_bytes_per_block * SBS;
  constexpr int scale_values = SCALES_PER_BLOCK * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(scales);
  launch<SBS>(nb, device, kernel_name, record_name, line,
              [qweight, block_scales, out, expand](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
                const uint64_t g = item.get_global_id(0);
                const esimd::simd<uint8_t, code_bytes> codes =
                    esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, aligned);
                const esimd::simd<sycl::half, scale_values> loaded =
                    esimd::block_load<sycl::half, scale_values>(block_scales + scale_values * g, aligned);
                for (int i = 0; i < static_cast<int>(SBS); ++i) {
                  const esimd::simd<uint8_t, 32> bytes = codes.template select<32, 1>(32 * i);
                  const esimd::simd<sycl::half, 64> values = expand(bytes, loaded, i);
                  store<T>(out, 64 * (SBS * g + i), values);
                }
              });
}

}  // namespace whole_weight

// Every launcher template is built for these two output types.
#define FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE) \
  INSTANCE(float)                              \
  INSTANCE(sycl::half)
