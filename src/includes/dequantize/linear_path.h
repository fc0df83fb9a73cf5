#pragma once

// The linear-path dequantisers: each expands a whole packed weight of n rows and k columns into a dense,
// row-major [n, k] matrix of T, one work-group per output row. They share one frame (the check on k, the
// work-group size chosen from k, the work-item layout, the launch and the record); a member differs only
// in its format and in how many values a work-item writes per step.

#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/elements/float_elements.h"
#include "includes/formats/formats.h"
#include "includes/formats/fp8.h"
#include "includes/formats/nf.h"
#include "utils.h"

// The launchers, one row each: name, format, values a work-item writes per step (V), sub-group size, whether
// it waits for its kernel, the source line its launch names (0: none), and the GPU kinds that choose it (kind 0
// the sub-group-32 member with the wider step, every other kind the sub-group-16 member with the narrower one).
// Rows are grouped by the unit that builds them, src/dequantize/linear_path_<format>.cpp. A launcher fills
// `out` with the dequantised weight.
#define DEQUANTIZE_INSTANCES_q4_0(ROW)                                                                      \
  ROW(qlinear_xpu_dequantize_kernel_q4_0_1x4, formats::q4_0, 4, 32, /*waits=*/false, 0, kind_0)          \
  ROW(qlinear_xpu_dequantize_kernel_q4_0_1x2, formats::q4_0, 2, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES_q4_1(ROW)                                                                      \
  ROW(qlinear_xpu_dequantize_kernel_q4_1_1x4, formats::q4_1, 4, 32, /*waits=*/true, 0, kind_0)           \
  ROW(qlinear_xpu_dequantize_kernel_q4_1_1x2, formats::q4_1, 2, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES_q8_0(ROW)                                                                      \
  ROW(qlinear_xpu_dequantize_kernel_q8_0_1x2, formats::q8_0, 2, 32, /*waits=*/true, 0, kind_0)           \
  ROW(qlinear_xpu_dequantize_kernel_q8_0_1x1, formats::q8_0, 1, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES_nf4(ROW)                                                                       \
  ROW(qlinear_xpu_dequantize_kernel_nf4_1x4, formats::nf4, 4, 32, /*waits=*/true, 3188, kind_0)          \
  ROW(qlinear_xpu_dequantize_kernel_nf4_1x2, formats::nf4, 2, 16, /*waits=*/true, 3125, other_kinds)
#define DEQUANTIZE_INSTANCES_fp8_e4m3(ROW)                                                                  \
  ROW(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2, formats::fp8_e4m3, 2, 32, /*waits=*/true, 0, kind_0)   \
  ROW(qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1, formats::fp8_e4m3, 1, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES_fp4(ROW)                                                                       \
  ROW(qlinear_xpu_dequantize_kernel_fp4_1x4, formats::fp4, 4, 32, /*waits=*/true, 0, kind_0)             \
  ROW(qlinear_xpu_dequantize_kernel_fp4_1x2, formats::fp4, 2, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES_fp8_e5m2(ROW)                                                                  \
  ROW(qlinear_xpu_dequantize_kernel_fp8_e5m2_1x2, formats::fp8_e5m2, 2, 32, /*waits=*/true, 0, kind_0)   \
  ROW(qlinear_xpu_dequantize_kernel_fp8_e5m2_1x1, formats::fp8_e5m2, 1, 16, /*waits=*/true, 0, other_kinds)
#define DEQUANTIZE_INSTANCES(ROW)                                                                           \
  DEQUANTIZE_INSTANCES_q4_0(ROW) DEQUANTIZE_INSTANCES_q4_1(ROW) DEQUANTIZE_INSTANCES_q8_0(ROW)              \
  DEQUANTIZE_INSTANCES_nf4(ROW) DEQUANTIZE_INSTANCES_fp8_e4m3(ROW) DEQUANTIZE_INSTANCES_fp4(ROW)            \
  DEQUANTIZE_INSTANCES_fp8_e5m2(ROW)

#define DEQUANTIZE_DECLARATION(NAME, FORMAT, V, SUB_GROUP, WAITS, LINE, KINDS) \
  template <typename T, int SG>                                                 \
  void NAME(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size, c10::Device device);
DEQUANTIZE_INSTANCES(DEQUANTIZE_DECLARATION)
#undef DEQUANTIZE_DECLARATION

namespace dequantize_frame {

// The value of one code in T, given its block's scale record.
template <class Format, typename T>
struct element_value {
  template <class Scale>
  static T of(int code, const Scale& scale) {
    if constexpr (std::is_same_v<Format, formats::q4_1>) {
      return affine_value<T>(Format::code_value(code), scale.d, scale.m);
    } else {
      return scaled_value<T>(Format::code_value(code), static_cast<float>(scale));
    }
  }
};

// nf4: the code-book value rounded to T first, times the fp16 scale in T (binary16 in sycl::half's arithmetic,
// the scale as stored; bfloat16 with the scale rounded to bfloat16).
template <typename T>
struct element_value<formats::nf4, T> {
  static T of(int code, c10::Half scale) {
    const float value = formats::nf4::code_value(code);
    if constexpr (std::is_same_v<T, c10::Half>) {
      const sycl::half product = sycl::half(value) * sycl::half::from_bits(scale.x);
      return c10::Half(product.bits(), c10::Half::from_bits());
    } else {
      return T(value) * T(static_cast<float>(scale));
    }
  }
};

template <typename T>
struct element_value<formats::fp8_e5m2, T> {
  template <class Scale>
  static T of(int code, const Scale&) {
    return half_in<T>(formats::fp8_e5m2::code_value(code));
  }
};

// ---- the values of W codes at once, for the work-group form -------------------------------------------------

namespace host = sycl::ext::host;

// The code values of W codes as floats (exact).
template <class Format, class Codes>
inline auto code_value_lanes(const Codes& codes) {
  if constexpr (formats::has_integer_values<Format>::value) {
    return host::floats_of(Format::integer_value(codes));
  } else if constexpr (std::is_same_v<Format, formats::fp8_e5m2>) {
    return host::floats_of_half_bits(Format::half_bits(codes));
  } else if constexpr (Format::qtype == qtypes::fp8_e4m3) {
    return Format::value_floats(codes);
  } else if constexpr (Format::codes == 8) {
    return host::lookup8_low_bits<host::lane_count_v<Codes>>(formats::code_values<Format>.values, codes);
  } else {
    return host::lookup16<host::lane_count_v<Codes>>(formats::code_values<Format>.values, codes);
  }
}

// W floats widened to double.
template <class Floats>
inline auto doubles_of(const Floats& values) {
  return __builtin_convertvector(values, host::vector_of<double, host::lane_count_v<Floats>>);
}

// element_value<Format, T>::of for W codes at once: the same operations in the same order, each rounded to T as
// T's own operation rounds, in float lanes (double lanes for double); the values of T, held as floats (doubles).
template <class Format, typename T, class Codes, class Scale>
inline auto element_value_lanes(const Codes& codes, const Scale& scale) {
  const auto value = code_value_lanes<Format>(codes);
  const auto to_bfloat16 = [](const auto& v) { return host::round_to_bfloat16<host::bfloat16_nan::canonical>(v); };
  if constexpr (std::is_same_v<Format, formats::fp8_e5m2>) {
    if constexpr (std::is_same_v<T, double>) {
      return doubles_of(value);
    } else if constexpr (std::is_same_v<T, c10::BFloat16>) {
      return to_bfloat16(value);
    } else {
      return value;
    }
  } else if constexpr (std::is_same_v<Format, formats::q4_1>) {
    const float d = static_cast<float>(scale.d), m = static_cast<float>(scale.m);
    if constexpr (std::is_same_v<T, double>) {
      return doubles_of(value) * static_cast<double>(d) + static_cast<double>(m);
    } else if constexpr (std::is_same_v<T, float>) {
      return value * d + m;
    } else if constexpr (std::is_same_v<T, c10::Half>) {
      return host::round_to_half(host::round_to_half(value * d) + m);
    } else {
      const auto product = to_bfloat16(value * static_cast<float>(c10::BFloat16(d)));
      return to_bfloat16(product + static_cast<float>(c10::BFloat16(m)));
    }
  } else {
    // nf4 rounds its code value to T first; the code values of the other formats are values of every T.
    const float s = static_cast<float>(scale);
    if constexpr (std::is_same_v<T, double>) {
      return doubles_of(value) * static_cast<double>(s);
    } else if constexpr (std::is_same_v<T, float>) {
      return value * s;
    } else if constexpr (std::is_same_v<T, c10::Half>) {
      return host::round_to_half(host::round_to_half(value) * static_cast<float>(c10::Half(s)));
    } else if constexpr (std::is_same_v<Format, formats::nf4>) {
      return to_bfloat16(to_bfloat16(value) * static_cast<float>(c10::BFloat16(s)));
    } else {
      return to_bfloat16(value * static_cast<float>(c10::BFloat16(s)));
    }
  }
}

// Formats without a scale read none.
template <class Format>
inline constexpr bool has_scales = !std::is_same_v<Format, formats::fp8_e5m2>;

struct no_scale {};

// Work-group size L: the largest of 256, 128, 64, 32, 16 whose step of V·L values divides k and covers at
// least one 64-element block.
inline uint64_t work_group_size(uint64_t k, int values_per_item) {
  for (uint64_t size = 256; size >= 16; size /= 2) {
    const uint64_t step = size * values_per_item;
    if (step >= 64 && k % step == 0) return size;
  }
  return 0;  // unreachable for k a multiple of 64
}

// Work-group r expands row r. In each step the group covers values_per_step consecutive values of the row
// (blocks_per_step whole blocks); a work-item writes V values of one block: 64 / V work-items share a
// block, each taking V / codes_per_byte consecutive code bytes of it. All indexes are 64-bit.
template <class Format, int V, typename T, int SG>
struct kernel {
  static constexpr bool barrier_free = true;
  static constexpr int items_per_block = 64 / V;
  static constexpr int bytes_per_item = V / Format::codes_per_byte;

  uint64_t k;
  int64_t steps;
  const uint8_t* scales;
  const uint8_t* codes;
  T* out;
  int64_t blocks_per_step;
  // Whether the work-group form writes float values past the caches: for a whole weight, read only by the
  // product after the launch (a tile is read while it is still in the caches).
  bool streams = false;

  void operator()(sycl::nd_item<1> item) const {
    const uint64_t row = item.get_group(0);
    const uint64_t local = item.get_local_id(0);
    const int first_byte = static_cast<int>(local % items_per_block) * bytes_per_item;
    uint64_t block = row * (k / 64) + local / items_per_block;
    for (int64_t step = 0; step < steps; ++step, block += blocks_per_step) {
      const uint8_t* block_codes = codes + block * Format::code_bytes_per_block;
      T* block_out = out + block * 64;
      const auto scale = read_scale(block);
      for (int byte = first_byte; byte < first_byte + bytes_per_item; ++byte) {
        const int code = block_codes[byte];
        if constexpr (Format::codes_per_byte == 2) {
          block_out[byte] = element_value<Format, T>::of(Format::first_codes(code), scale);
          block_out[byte + 32] = element_value<Format, T>::of(Format::second_codes(code), scale);
        } else {
          block_out[byte] = element_value<Format, T>::of(code, scale);
        }
      }
    }
  }

  // The work-group form: each group's blocks one after another, W values at a time (a lane whose value is NaN
  // is formed again as its work-item forms it, so that every NaN keeps the work-item's bits).
  void run_work_groups(const host::work_groups<1>& groups) const {
    constexpr int W = host::widest_float_lanes;
    using Codes = host::vector_of<int32_t, W>;
    constexpr int code_bytes = 64 / Format::codes_per_byte;
    static_assert(code_bytes % W == 0, "whole lanes of code bytes");
    for (size_t row = groups.first(); row < groups.last(); ++row) {
      const uint64_t first_block = row * (k / 64);
      const uint64_t last_block = first_block + static_cast<uint64_t>(steps * blocks_per_step);
      for (uint64_t block = first_block; block < last_block; ++block) {
        const uint8_t* block_codes = codes + block * Format::code_bytes_per_block;
        T* block_out = out + block * 64;
        const auto scale = read_scale(block);
        const auto values = [&](const Codes& lane_codes, T* lane_out) {
          const auto held = element_value_lanes<Format, T>(lane_codes, scale);
          if (streams) {
            store_lanes<T, true>(held, lane_out);
          } else {
            store_lanes<T>(held, lane_out);
          }
          host::for_each_set_lane(held != held, [&](int e) {
            if (streams) host::stream_fence();
            lane_out[e] = element_value<Format, T>::of(lane_codes[e], scale);
          });
        };
        for (int byte = 0; byte < code_bytes; byte += W) {
          const Codes bytes = host::integers_of_bytes<uint8_t, W>(block_codes + byte);
          if constexpr (Format::codes_per_byte == 2) {
            values(Format::first_codes(bytes), block_out + byte);
            values(Format::second_codes(bytes), block_out + byte + 32);
          } else {
            values(bytes, block_out + byte);
          }
        }
      }
    }
    if (streams) host::stream_fence();
  }

  auto read_scale(uint64_t block) const {
    if constexpr (has_scales<Format>) {
      return Format::scale(scales, block);
    } else {
      return no_scale{};
    }
  }
};

// The GPU kinds a launcher serves.
enum dequantize_kinds : unsigned { kind_0 = 1, other_kinds = 2 };

// The frame's launcher: checks k, chooses L, submits one work-group per row under `kernel_name` (located in
// linear_xpu_kernel at `line`, column 23, when a line is given), waits when asked, and records the launch as
// "dpcpp_kernel".
template <class Format, int V, typename T, int SG>
void launch(const uint8_t* weight, T* out, uint64_t k, uint64_t n, c10::Device device, const char* kernel_name,
            bool wait, unsigned long line) {
  check_multiple(static_cast<int64_t>(k), 64, kernel_name);
  const uint64_t blocks = n * k / 64;
  const uint8_t* scales = has_scales<Format> ? weight + Format::scale_region_offset(blocks) : nullptr;
  const uint64_t size = work_group_size(k, V);
  const uint64_t values_per_step = size * V;
  const kernel<Format, V, T, SG> body{k, static_cast<int64_t>(k / values_per_step), scales, weight, out,
                                      static_cast<int64_t>(values_per_step / 64), true};
  const sycl::nd_range<1> range{sycl::range<1>(size * n), sycl::range<1>(size)};
  launch_kernel(
      [=](sycl::handler& handler) {
        handler.parallel_for(
            range, sycl::ext::common::experimental::properties{sycl::ext::common::experimental::sub_group_size<SG>},
            body);
      },
      device, "dpcpp_kernel",
      line != 0 ? sycl::code_location("linear_xpu_kernel", kernel_name, line, 23)
                : sycl::code_location("linear_xpu_kernel", kernel_name),
      wait);
}

}  // namespace dequantize_frame

// Defines a row's launcher on the frame and builds it for the four element types at the row's sub-group size.
#define DEQUANTIZE_INSTANCE(NAME, FORMAT, V, SUB_GROUP, WAITS, LINE, KINDS)                                     \
  template <typename T, int SG>                                                                              \
  void NAME(const uint8_t* weight, T* out, uint64_t state_size, uint64_t output_size, c10::Device device) {   \
    dequantize_frame::launch<FORMAT, V, T, SG>(weight, out, state_size, output_size, device, #NAME, WAITS, LINE); \
  }                                                                                                          \
  template void NAME<double, SUB_GROUP>(const uint8_t*, double*, uint64_t, uint64_t, c10::Device);           \
  template void NAME<float, SUB_GROUP>(const uint8_t*, float*, uint64_t, uint64_t, c10::Device);             \
  template void NAME<c10::Half, SUB_GROUP>(const uint8_t*, c10::Half*, uint64_t, uint64_t, c10::Device);     \
  template void NAME<c10::BFloat16, SUB_GROUP>(const uint8_t*, c10::BFloat16*, uint64_t, uint64_t, c10::Device);
