#pragma once

// What the fused QKV and MLP functions share: their element-type dispatch, and the 64-element formats as
// their kernels read them: per qtype the row kernels' reader (includes/rows/linear_kernels.h), how it is made for
// a packed weight of `blocks` blocks, and the granularity of state_size (SUB_BLK_H) their launches test
// first. fp8_e5m2 is read as the plain E5M2 value times the block's float32 scale, unlike the linear path.

#include <ATen/Dispatch.h>
#include <c10/util/Half.h>

#include <cstdint>

#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"
#include "includes/linear/quarter_linear.h"
#include "includes/linear/q4_kernels.h"
#include "includes/linear/byte_linear.h"

// One switch over a tensor's element type per call, under the function's dispatch name: float64, float32,
// float16 and bfloat16.
#define DISPATCH_FUSED_ELEMENT_TYPE(tensor, name, ...)                                                           \
  AT_DISPATCH_FLOATING_TYPES_AND2(at::ScalarType::Half, at::ScalarType::BFloat16, (tensor).scalar_type(), name, \
                                  __VA_ARGS__)

template <int QTYPE>
struct fused_format;

template <>
struct fused_format<qtypes::q4_0> {
  static constexpr int sub_block_height = SUB_BLK_H;
  using reader = q4_0_kernels::reader;
  static reader reader_of(const uint8_t* weight, uint64_t blocks) {
    return {{weight, static_cast<int64_t>(formats::q4_0::scale_region_offset(blocks))}};
  }
};

template <>
struct fused_format<qtypes::fp4> {
  static constexpr int sub_block_height = SUB_BLK_H;
  using reader = quarter_linear::fp4_reader;
  static reader reader_of(const uint8_t* weight, uint64_t blocks) {
    return {{weight, static_cast<int64_t>(formats::fp4::scale_region_offset(blocks))}};
  }
};

template <>
struct fused_format<qtypes::fp8_e5m2> {
  static constexpr int sub_block_height = byte_linear::SUB_BLK_H;
  using reader = byte_linear::reader<byte_linear::fp8_e5m2_scaled_codes>;
  static reader reader_of(const uint8_t* weight, uint64_t blocks) {
    return {weight, static_cast<int64_t>(formats::fp8_e5m2::scale_region_offset(blocks)), {}};
  }
};

template <>
struct fused_format<qtypes::fp6> {
  static constexpr int sub_block_height = SUB_BLK_H;
  using reader = quarter_linear::fp6_reader;
  static reader reader_of(const uint8_t* weight, uint64_t blocks) {
    return {weight + formats::fp6::hi2_plane_offset(blocks), weight + formats::fp6::lo4_plane_offset(blocks),
            reinterpret_cast<const c10::Half*>(weight + formats::fp6::scale_region_offset(blocks))};
  }
};
