#pragma once

// Whole-weight dequantisation: one explicit-SIMD launch expands a packed weight of nb 64-element blocks
// into a dense float or sycl::half matrix. Work-item g is one SIMD thread that expands blocks SBS * g to
// SBS * g + SBS - 1 into output elements 64 * SBS * g onwards; block order is the flat order of the output.

#include <cstdint>
#include <type_traits>

#include <c10/core/Device.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/block_decode.h"
#include "includes/formats.h"
#include "includes/formats_fp6.h"
#include "utils.h"

// The launchers, one row each: format, SBS, the record of its launch, the source line its launch names, the
// bytes of a block its kernel reads (the entry's size check), and how it takes the weight (`codes`: the code
// bytes and the scale region; `planes`: fp6's 2-bit plane and then its 4-bit plane, both read as 32-bit words,
// and the scale region). Each launcher `dequantize_<format>_kernel<T, SBS>` is built for T = float and
// sycl::half at its row's SBS; it refuses a block count that is not a multiple of SBS, submits its kernel on
// the current stream of `device` and returns without waiting. The fp8_e5m2 launcher receives the scale region
// and does not read it, so its entry needs only the code bytes. Rows are built by the units
// src/dequantize_<format>.cpp.
#define WHOLE_WEIGHT_DEQUANTIZERS_q4_0(ROW) ROW(q4_0, 8, "dequantize q4_0", 10, block_bytes, codes)
#define WHOLE_WEIGHT_DEQUANTIZERS_q4_1(ROW) ROW(q4_1, 8, "dequantize q4_0", 10, block_bytes, codes)
#define WHOLE_WEIGHT_DEQUANTIZERS_q8_0(ROW) ROW(q8_0, 4, "dequantize q8_0", 15, block_bytes, codes)
#define WHOLE_WEIGHT_DEQUANTIZERS_fp8_e5m2(ROW) \
  ROW(fp8_e5m2, 4, "dequantize fp8 e5m2", 12, code_bytes_per_block, codes)
#define WHOLE_WEIGHT_DEQUANTIZERS_fp4(ROW) ROW(fp4, 8, "dequantize fp4", 11, block_bytes, codes)
#define WHOLE_WEIGHT_DEQUANTIZERS_fp6(ROW) ROW(fp6, 8, "dequantize fp6", 17, block_bytes, planes)
#define WHOLE_WEIGHT_DEQUANTIZERS(ROW)                                                                    \
  WHOLE_WEIGHT_DEQUANTIZERS_q4_0(ROW) WHOLE_WEIGHT_DEQUANTIZERS_q4_1(ROW) WHOLE_WEIGHT_DEQUANTIZERS_q8_0(ROW) \
  WHOLE_WEIGHT_DEQUANTIZERS_fp8_e5m2(ROW) WHOLE_WEIGHT_DEQUANTIZERS_fp4(ROW) WHOLE_WEIGHT_DEQUANTIZERS_fp6(ROW)

// The parameter lists of the two ways of taking the weight, and the arguments that pass them on.
#define WHOLE_WEIGHT_PARAMETERS_codes \
  const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device
#define WHOLE_WEIGHT_PARAMETERS_planes \
  const uint32_t* hi2, const uint32_t* lo4, const void* scales, void* out, uint64_t nb, c10::Device device
#define WHOLE_WEIGHT_ARGUMENTS_codes qweight, scales, out, nb, device
#define WHOLE_WEIGHT_ARGUMENTS_planes hi2, lo4, scales, out, nb, device

#define WHOLE_WEIGHT_DECLARATION(FORMAT, SBS, RECORD, LINE, READS, WEIGHT) \
  template <typename T, uint64_t S>                                        \
  void dequantize_##FORMAT##_kernel(WHOLE_WEIGHT_PARAMETERS_##WEIGHT);
WHOLE_WEIGHT_DEQUANTIZERS(WHOLE_WEIGHT_DECLARATION)
#undef WHOLE_WEIGHT_DECLARATION

namespace whole_weight {

namespace esimd = sycl::ext::common::esimd;

// Every block access of these kernels is declared 16-byte aligned.
inline constexpr esimd::overaligned_tag<16> aligned{};

// How a launch is named: the kernel (its code location's function), its record, and the code location's line.
struct launch_names {
  const char* kernel;
  const char* record;
  unsigned long line;
};

// The launch frame of every instance: nb / SBS work-groups of one SIMD thread each, submitted with a code
// location in `dequantize` naming the kernel and recorded under the record name, without waiting.
template <uint64_t SBS, class Kernel>
void launch(uint64_t nb, c10::Device device, const launch_names& names, const Kernel& kernel) {
  check_multiple(static_cast<int64_t>(nb), static_cast<int64_t>(SBS), names.kernel, "dequantize");
  const sycl::nd_range<1> range{sycl::range<1>(nb / SBS), sycl::range<1>(1)};
  launch_esimd_kernel(kernel, range, device, names.record, sycl::code_location("dequantize", names.kernel, names.line));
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
                          const launch_names& names, const Expand& expand) {
  constexpr int code_bytes = formats::nibble_codes::code_bytes_per_block * SBS;
  constexpr int scale_values = SCALES_PER_BLOCK * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(scales);
  launch<SBS>(nb, device, names, [qweight, block_scales, out, expand](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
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

// The kernel of each format: `kernel<Format>::launch<T, SBS>` takes its row's parameters and the launch's names.
template <class Format>
struct kernel;

// The 4-bit formats with one fp16 scale a block: `decode(bytes, d)` makes a block's 64 fp16 values.
template <esimd::simd<sycl::half, 64> (*decode)(const esimd::simd<uint8_t, 32>&, sycl::half)>
struct scaled_nibbles_kernel {
  template <typename T, uint64_t SBS>
  static void launch(WHOLE_WEIGHT_PARAMETERS_codes, const launch_names& names) {
    launch_nibble_blocks<T, SBS, 1>(
        qweight, scales, out, nb, device, names,
        [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, SBS>& d, int i) {
          return decode(bytes, d[i]);
        });
  }
};

// q4_0: (q - 8) * d in fp16, widened afterwards for float output.
template <>
struct kernel<formats::q4_0> : scaled_nibbles_kernel<&block_decode::q4_0> {};

// fp4: each code's fp16 bit pattern built with integer arithmetic, times d in fp16; widened afterwards for
// float output.
template <>
struct kernel<formats::fp4> : scaled_nibbles_kernel<&block_decode::fp4> {};

// q4_1: q * d, then + m, each rounded to fp16; widened afterwards for float output.
template <>
struct kernel<formats::q4_1> {
  template <typename T, uint64_t SBS>
  static void launch(WHOLE_WEIGHT_PARAMETERS_codes, const launch_names& names) {
    launch_nibble_blocks<T, SBS, 2>(
        qweight, scales, out, nb, device, names,
        // Value 2i of `pairs` is d and value 2i + 1 is m of the work-item's block i.
        [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, 2 * SBS>& pairs, int i) {
          return block_decode::q4_1(bytes, pairs[2 * i], pairs[2 * i + 1]);
        });
  }
};

// q8_0: the float32 scale narrowed to fp16, then q * d in fp16; widened afterwards for float output.
template <>
struct kernel<formats::q8_0> {
  template <typename T, uint64_t SBS>
  static void launch(WHOLE_WEIGHT_PARAMETERS_codes, const launch_names& names) {
    constexpr int code_bytes = formats::q8_0::code_bytes_per_block * SBS;
    const auto* codes_begin = reinterpret_cast<const int8_t*>(qweight);
    const auto* block_scales = static_cast<const float*>(scales);
    whole_weight::launch<SBS>(
        nb, device, names, [codes_begin, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
          const uint64_t g = item.get_global_id(0);
          const esimd::simd<int8_t, code_bytes> codes =
              esimd::block_load<int8_t, code_bytes>(codes_begin + code_bytes * g, aligned);
          const esimd::simd<float, SBS> d = esimd::block_load<float, SBS>(block_scales + SBS * g, aligned);
          for (int i = 0; i < static_cast<int>(SBS); ++i) {
            const esimd::simd<int8_t, 64> block_codes = codes.template select<64, 1>(64 * i);
            store<T>(out, 64 * (SBS * g + i), block_decode::q8_0(block_codes, d[i]));
          }
        });
  }
};

// fp8_e5m2: code c becomes the fp16 bits (c << 8) | 0x80; no scale is read.
template <>
struct kernel<formats::fp8_e5m2> {
  template <typename T, uint64_t SBS>
  static void launch(const uint8_t* qweight, const void*, void* out, uint64_t nb, c10::Device device,
                     const launch_names& names) {
    constexpr int code_bytes = formats::fp8_e5m2::code_bytes_per_block * SBS;
    whole_weight::launch<SBS>(nb, device, names, [qweight, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
      const uint64_t g = item.get_global_id(0);
      const esimd::simd<uint8_t, code_bytes> codes =
          esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, aligned);
      store<T>(out, code_bytes * g, block_decode::fp8_e5m2(codes));
    });
  }
};

// fp6: the fp16 bit pattern of every 6-bit code assembled from its two planes with 32-bit mask-and-shift
// operations, then times d in fp16; widened afterwards for float output.
template <>
struct kernel<formats::fp6> {
  template <typename T, uint64_t SBS>
  static void launch(WHOLE_WEIGHT_PARAMETERS_planes, const launch_names& names) {
    using formats::fp6;
    constexpr int lo4_words = fp6::lo4_bytes_per_block / 4 * SBS;
    constexpr int hi2_words = fp6::hi2_bytes_per_block / 4 * SBS;
    const auto* block_scales = static_cast<const sycl::half*>(scales);
    whole_weight::launch<SBS>(
        nb, device, names,
        // The kernel takes the 4-bit plane first.
        [lo4, hi2, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
          const uint64_t g = item.get_global_id(0);
          const esimd::simd<uint32_t, lo4_words> nibble_words =
              esimd::block_load<uint32_t, lo4_words>(lo4 + lo4_words * g, aligned);
          const esimd::simd<uint32_t, hi2_words> pair_words =
              esimd::block_load<uint32_t, hi2_words>(hi2 + hi2_words * g, aligned);
          const esimd::simd<sycl::half, SBS> d = esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, aligned);
          for (int i = 0; i < static_cast<int>(SBS); ++i) {
            const esimd::simd<uint32_t, 8> block_nibbles = nibble_words.template select<8, 1>(8 * i);
            const esimd::simd<uint32_t, 4> block_pairs = pair_words.template select<4, 1>(4 * i);
            store<T>(out, 64 * (SBS * g + i), block_decode::fp6(block_nibbles, block_pairs, d[i]));
          }
        });
  }
};

}  // namespace whole_weight

// Defines a row's launcher on its format's kernel and builds it for float and sycl::half at the row's SBS.
#define WHOLE_WEIGHT_INSTANCE(FORMAT, SBS, RECORD, LINE, READS, WEIGHT)                                 \
  template <typename T, uint64_t S>                                                                    \
  void dequantize_##FORMAT##_kernel(WHOLE_WEIGHT_PARAMETERS_##WEIGHT) {                                 \
    whole_weight::kernel<formats::FORMAT>::launch<T, S>(                                                \
        WHOLE_WEIGHT_ARGUMENTS_##WEIGHT, whole_weight::launch_names{"dequantize_" #FORMAT "_kernel", RECORD, LINE}); \
  }                                                                                                    \
  template void dequantize_##FORMAT##_kernel<float, SBS>(WHOLE_WEIGHT_PARAMETERS_##WEIGHT);             \
  template void dequantize_##FORMAT##_kernel<sycl::half, SBS>(WHOLE_WEIGHT_PARAMETERS_##WEIGHT);
