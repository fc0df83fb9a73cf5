#pragma once

// Whole-weight dequantisation: one explicit-SIMD launch expands a packed weight of nb 64-element blocks
// into a dense float or sycl::half matrix. Work-item g is one SIMD thread that expands blocks SBS * g to
// SBS * g + SBS - 1 into output elements 64 * SBS * g onwards; block order is the flat order of the output.
// On the host, a work-group form expands a worker's blocks in lanes with the same fp16 operations.

#include <cstdint>
#include <type_traits>

#include <c10/core/Device.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include <sycl/ext/host/lanes.hpp>

#include "includes/formats/block_decode.h"
#include "includes/elements/float_elements.h"
#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"
#include "utils.h"

// The launchers, one row each: format, SBS, the record of its launch, the source line its launch names, the
// bytes of a block its kernel reads (the entry's size check), and how it takes the weight (`codes`: the code
// bytes and the scale region; `planes`: fp6's 2-bit plane and then its 4-bit plane, both read as 32-bit words,
// and the scale region). Each launcher `dequantize_<format>_kernel<T, SBS>` is built for T = float and
// sycl::half at its row's SBS; it refuses a block count that is not a multiple of SBS, submits its kernel on
// the current stream of `device` and returns without waiting. The fp8_e5m2 launcher receives the scale region
// and does not read it, so its entry needs only the code bytes. Rows are built by the units
// src/dequantize/whole_weight_<format>.cpp.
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

// The parameter lists of the two ways of taking the weight, and the regions a kernel takes of them.
#define WHOLE_WEIGHT_PARAMETERS_codes \
  const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device
#define WHOLE_WEIGHT_PARAMETERS_planes \
  const uint32_t* hi2, const uint32_t* lo4, const void* scales, void* out, uint64_t nb, c10::Device device
#define WHOLE_WEIGHT_REGIONS_codes qweight, scales
#define WHOLE_WEIGHT_REGIONS_planes hi2, lo4, scales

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

namespace host = sycl::ext::host;
using block_decode::lanes::half_lanes;

// The work-group form's store of a block's 64 fp16 values at element `first` of `out`: the held floats
// themselves for float (the values widened, written past the caches: a whole weight, read only after the
// launch, whose writer fences its stores), their fp16 bits for sycl::half.
template <typename T>
inline void store_lanes(void* out, uint64_t first, const half_lanes values[4]) {
  T* destination = static_cast<T*>(out) + first;
  // Unrolled, so that each vector goes from its register to the output.
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    block_decode::lanes::for_each_register(values[q], [&](const auto& part, auto part_first) {
      ::store_lanes<T, true>(part.v, destination + block_decode::lanes::width * q + part_first);
    });
  }
}

// How a kernel takes the weight: the code bytes and the scale region, or fp6's two planes and the scale region.
struct code_regions {
  const uint8_t* qweight;
  const void* scales;
};
struct plane_regions {
  const uint32_t* hi2;
  const uint32_t* lo4;
  const void* scales;
};

// The kernel of each format, on its regions: `item<T, SBS>(weight, out, g)`, what explicit-SIMD work-item g
// does, and `lanes(weight, b, values)`, block b's 64 fp16 values in the host lane form of its decode.
template <class Format>
struct kernel;

// Every format's launch: nb / SBS work-groups of one explicit-SIMD work-item each. Its work-group form expands
// the blocks of a worker's run of work-groups one after another in lanes, with the same fp16 operations.
template <class Format, typename T, uint64_t SBS>
struct blocks_kernel {
  using regions = typename kernel<Format>::regions;
  regions weight;
  void* out;

  void operator()(sycl::nd_item<1> item) const SYCL_ESIMD_KERNEL {
    kernel<Format>::template item<T, SBS>(weight, out, item.get_global_id(0));
  }

  void run_work_groups(const host::work_groups<1>& groups) const {
    for (uint64_t b = SBS * groups.first(); b < SBS * groups.last(); ++b) {
      if constexpr (std::is_same_v<Format, formats::fp8_e5m2> && std::is_same_v<T, sycl::half>) {
        // Without a scale, the fp16 output is each code's bit pattern as it stands (a signalling NaN stays one).
        kernel<Format>::half_bits(weight, b, static_cast<uint16_t*>(out) + 64 * b);
      } else {
        half_lanes values[4];
        kernel<Format>::lanes(weight, b, values);
        store_lanes<T>(out, 64 * b, values);
      }
    }
    host::stream_fence();
  }
};

// The frame of the 4-bit formats (q4_0, q4_1, fp4): work-item g loads the code bytes of its SBS blocks and
// their SCALES_PER_BLOCK fp16 scale values each, then stores, for each block i, the 64 fp16 values that
// `expand(bytes, scales, i)` makes of the block's 32 code bytes and the loaded scale values.
template <typename T, uint64_t SBS, int SCALES_PER_BLOCK, class Expand>
inline void expand_nibble_blocks(const code_regions& weight, void* out, uint64_t g, const Expand& expand) {
  constexpr int code_bytes = formats::nibble_codes::code_bytes_per_block * SBS;
  constexpr int scale_values = SCALES_PER_BLOCK * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(weight.scales);
  const esimd::simd<uint8_t, code_bytes> codes =
      esimd::block_load<uint8_t, code_bytes>(weight.qweight + code_bytes * g, aligned);
  const esimd::simd<sycl::half, scale_values> loaded =
      esimd::block_load<sycl::half, scale_values>(block_scales + scale_values * g, aligned);
  for (int i = 0; i < static_cast<int>(SBS); ++i) {
    const esimd::simd<uint8_t, 32> bytes = codes.template select<32, 1>(32 * i);
    const esimd::simd<sycl::half, 64> values = expand(bytes, loaded, i);
    store<T>(out, 64 * (SBS * g + i), values);
  }
}

// The fp16 scale of block b in a scale region of one fp16 value a block.
inline sycl::half block_scale(const code_regions& weight, uint64_t b) {
  return block_decode::lanes::half_at(static_cast<const uint8_t*>(weight.scales) + 2 * b);
}

// The 4-bit formats with one fp16 scale a block: `decode(bytes, d)` makes a block's 64 fp16 values.
template <class Format, esimd::simd<sycl::half, 64> (*decode)(const esimd::simd<uint8_t, 32>&, sycl::half)>
struct scaled_nibbles_kernel {
  using regions = code_regions;
  template <typename T, uint64_t SBS>
  static void item(const regions& weight, void* out, uint64_t g) {
    expand_nibble_blocks<T, SBS, 1>(
        weight, out, g, [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, SBS>& d, int i) {
          return decode(bytes, d[i]);
        });
  }
  static void lanes(const regions& weight, uint64_t b, half_lanes values[4]) {
    block_decode::lanes::scaled_nibbles<Format>(weight.qweight + Format::code_bytes_per_block * b,
                                                block_scale(weight, b), values);
  }
};

// q4_0: (q - 8) * d in fp16, widened afterwards for float output.
template <>
struct kernel<formats::q4_0> : scaled_nibbles_kernel<formats::q4_0, &block_decode::q4_0> {};

// fp4: each code's fp16 bit pattern built with integer arithmetic, times d in fp16; widened afterwards for
// float output.
template <>
struct kernel<formats::fp4> : scaled_nibbles_kernel<formats::fp4, &block_decode::fp4> {};

// q4_1: q * d, then + m, each rounded to fp16; widened afterwards for float output.
template <>
struct kernel<formats::q4_1> {
  using regions = code_regions;
  template <typename T, uint64_t SBS>
  static void item(const regions& weight, void* out, uint64_t g) {
    expand_nibble_blocks<T, SBS, 2>(
        weight, out, g,
        // Value 2i of `pairs` is d and value 2i + 1 is m of the work-item's block i.
        [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, 2 * SBS>& pairs, int i) {
          return block_decode::q4_1(bytes, pairs[2 * i], pairs[2 * i + 1]);
        });
  }
  static void lanes(const regions& weight, uint64_t b, half_lanes values[4]) {
    const uint8_t* pair = static_cast<const uint8_t*>(weight.scales) + formats::q4_1::scale_bytes * b;
    block_decode::lanes::q4_1(weight.qweight + formats::q4_1::code_bytes_per_block * b,
                              block_decode::lanes::half_at(pair), block_decode::lanes::half_at(pair + 2), values);
  }
};

// q8_0: the float32 scale narrowed to fp16, then q * d in fp16; widened afterwards for float output.
template <>
struct kernel<formats::q8_0> {
  using regions = code_regions;
  template <typename T, uint64_t SBS>
  static void item(const regions& weight, void* out, uint64_t g) {
    constexpr int code_bytes = formats::q8_0::code_bytes_per_block * SBS;
    const auto* codes_begin = reinterpret_cast<const int8_t*>(weight.qweight);
    const auto* block_scales = static_cast<const float*>(weight.scales);
    const esimd::simd<int8_t, code_bytes> codes =
        esimd::block_load<int8_t, code_bytes>(codes_begin + code_bytes * g, aligned);
    const esimd::simd<float, SBS> d = esimd::block_load<float, SBS>(block_scales + SBS * g, aligned);
    for (int i = 0; i < static_cast<int>(SBS); ++i) {
      const esimd::simd<int8_t, 64> block_codes = codes.template select<64, 1>(64 * i);
      store<T>(out, 64 * (SBS * g + i), block_decode::q8_0(block_codes, d[i]));
    }
  }
  static void lanes(const regions& weight, uint64_t b, half_lanes values[4]) {
    block_decode::lanes::q8_0(weight.qweight + formats::q8_0::code_bytes_per_block * b,
                              formats::q8_0::scale(static_cast<const uint8_t*>(weight.scales), b), values);
  }
};

// fp8_e5m2: code c becomes the fp16 bits (c << 8) | 0x80; no scale is read.
template <>
struct kernel<formats::fp8_e5m2> {
  using regions = code_regions;
  template <typename T, uint64_t SBS>
  static void item(const regions& weight, void* out, uint64_t g) {
    constexpr int code_bytes = formats::fp8_e5m2::code_bytes_per_block * SBS;
    const esimd::simd<uint8_t, code_bytes> codes =
        esimd::block_load<uint8_t, code_bytes>(weight.qweight + code_bytes * g, aligned);
    store<T>(out, code_bytes * g, block_decode::fp8_e5m2(codes));
  }
  static void lanes(const regions& weight, uint64_t b, half_lanes values[4]) {
    block_decode::lanes::fp8_e5m2(weight.qweight + formats::fp8_e5m2::code_bytes_per_block * b, values);
  }
  static void half_bits(const regions& weight, uint64_t b, uint16_t* out) {
    const uint8_t* codes = weight.qweight + formats::fp8_e5m2::code_bytes_per_block * b;
    for (int q = 0; q < 4; ++q) {
      host::store_vector(block_decode::lanes::fp8_e5m2_bits<block_decode::lanes::width>(codes + 16 * q), out + 16 * q);
    }
  }
};

// fp6: the fp16 bit pattern of every 6-bit code assembled from its two planes with 32-bit mask-and-shift
// operations, then times d in fp16; widened afterwards for float output.
template <>
struct kernel<formats::fp6> {
  using regions = plane_regions;
  template <typename T, uint64_t SBS>
  static void item(const regions& weight, void* out, uint64_t g) {
    using formats::fp6;
    constexpr int lo4_words = fp6::lo4_bytes_per_block / 4 * SBS;
    constexpr int hi2_words = fp6::hi2_bytes_per_block / 4 * SBS;
    const auto* block_scales = static_cast<const sycl::half*>(weight.scales);
    // The 4-bit plane first.
    const esimd::simd<uint32_t, lo4_words> nibble_words =
        esimd::block_load<uint32_t, lo4_words>(weight.lo4 + lo4_words * g, aligned);
    const esimd::simd<uint32_t, hi2_words> pair_words =
        esimd::block_load<uint32_t, hi2_words>(weight.hi2 + hi2_words * g, aligned);
    const esimd::simd<sycl::half, SBS> d = esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, aligned);
    for (int i = 0; i < static_cast<int>(SBS); ++i) {
      const esimd::simd<uint32_t, 8> block_nibbles = nibble_words.template select<8, 1>(8 * i);
      const esimd::simd<uint32_t, 4> block_pairs = pair_words.template select<4, 1>(4 * i);
      store<T>(out, 64 * (SBS * g + i), block_decode::fp6(block_nibbles, block_pairs, d[i]));
    }
  }
  static void lanes(const regions& weight, uint64_t b, half_lanes values[4]) {
    using formats::fp6;
    block_decode::lanes::fp6(weight.lo4 + fp6::lo4_bytes_per_block / 4 * b, weight.hi2 + fp6::hi2_bytes_per_block / 4 * b,
                             block_decode::lanes::half_at(static_cast<const uint8_t*>(weight.scales) + 2 * b),
                             values);
  }
};

}  // namespace whole_weight

// Defines a row's launcher on its format's kernel and builds it for float and sycl::half at the row's SBS.
#define WHOLE_WEIGHT_INSTANCE(FORMAT, SBS, RECORD, LINE, READS, WEIGHT)                                 \
  template <typename T, uint64_t S>                                                                    \
  void dequantize_##FORMAT##_kernel(WHOLE_WEIGHT_PARAMETERS_##WEIGHT) {                                 \
    whole_weight::launch<S>(nb, device, whole_weight::launch_names{"dequantize_" #FORMAT "_kernel", RECORD, LINE}, \
                            whole_weight::blocks_kernel<formats::FORMAT, T, S>{{WHOLE_WEIGHT_REGIONS_##WEIGHT}, out}); \
  }                                                                                                    \
  template void dequantize_##FORMAT##_kernel<float, SBS>(WHOLE_WEIGHT_PARAMETERS_##WEIGHT);             \
  template void dequantize_##FORMAT##_kernel<sycl::half, SBS>(WHOLE_WEIGHT_PARAMETERS_##WEIGHT);
