#pragma once

// q5_0 (qtype 6) and q5_1 (qtype 7): self-contained 44-byte blocks of 64 five-bit codes, one after the other
// in row-major order of the [n, k] weight (block b of row r at byte 44·(r·k/64 + b)); and the decode of one
// position of a block into its two elements, in the rounding of each element type.
//   q5_0: w = (q − 16)·d          q5_1: w = q·d + m

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sycl/sycl.hpp>
#include <type_traits>

#include <sycl/ext/host/lanes.hpp>

#include "includes/formats.h"

// The record both formats are read through (2-byte aligned, little-endian).
struct block_q5_1 {
  sycl::half d;    // scale
  sycl::half m;    // q5_1: offset added to every element; q5_0: reserved, read by no reader
  uint8_t qh[8];   // one 64-bit word: bit e is bit 4 of the code of element e
  uint8_t qs[32];  // byte j: bits 0-3 of the code of element j (low nibble) and of element j + 32 (high)
};
static_assert(sizeof(block_q5_1) == 44 && alignof(block_q5_1) == 2, "a q5 block is 44 bytes, 2-byte aligned");
static_assert(offsetof(block_q5_1, m) == 2 && offsetof(block_q5_1, qh) == 4 && offsetof(block_q5_1, qs) == 12,
              "q5 block fields at bytes 0, 2, 4 and 12");

namespace q5_block {

// The five-bit codes of elements j and j + 32 of a block (0 ≤ j < 32).
inline void codes_at(const block_q5_1& block, int j, int& first, int& second) {
  uint64_t high_bits;
  std::memcpy(&high_bits, block.qh, sizeof(high_bits));
  const int low_bits = block.qs[j];
  first = (low_bits & 0x0F) | static_cast<int>(((high_bits >> j) << 4) & 0x10);
  second = (low_bits >> 4) | static_cast<int>((high_bits >> (j + 28)) & 0x10);
}

inline const block_q5_1& record(const void* weight, int64_t block) {
  return static_cast<const block_q5_1*>(weight)[block];
}

template <typename T>
inline constexpr bool is_binary16 = std::is_same_v<T, c10::Half> || std::is_same_v<T, sycl::half>;

// A stored fp16 field as the binary16 type T, bit for bit.
template <typename T>
inline T stored_half(sycl::half value) {
  if constexpr (std::is_same_v<T, sycl::half>) {
    return value;
  } else {
    uint16_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return c10::Half(bits, c10::Half::from_bits());
  }
}

// An fp16 field rounded to bfloat16, then widened back to float.
inline float as_bfloat16(sycl::half value) { return static_cast<float>(c10::BFloat16(static_cast<float>(value))); }

}  // namespace q5_block

// Elements j and j + 32 of block `block` of a q5_0 weight, in T (a binary16 T is c10::Half or sycl::half):
//   double, float: exact; binary16: the float product rounded once;
//   c10::BFloat16: d rounded to bfloat16 first, then the float product rounded to bfloat16.
template <typename T>
inline void dequantize_q5_0(const void* weight, int64_t block, int j, T& first, T& second) {
  const block_q5_1& record = q5_block::record(weight, block);
  int first_code, second_code;
  q5_block::codes_at(record, j, first_code, second_code);
  const float first_factor = static_cast<float>(first_code - 16);
  const float second_factor = static_cast<float>(second_code - 16);
  if constexpr (std::is_same_v<T, double>) {
    const double d = static_cast<float>(record.d);
    first = static_cast<double>(first_factor) * d;
    second = static_cast<double>(second_factor) * d;
  } else if constexpr (std::is_same_v<T, float>) {
    const float d = static_cast<float>(record.d);
    first = first_factor * d;
    second = second_factor * d;
  } else if constexpr (q5_block::is_binary16<T>) {
    const float d = static_cast<float>(record.d);
    first = T(first_factor * d);
    second = T(second_factor * d);
  } else {
    static_assert(std::is_same_v<T, c10::BFloat16>, "q5 decodes into double, float, binary16 or bfloat16");
    const float d = q5_block::as_bfloat16(record.d);
    first = c10::BFloat16(first_factor * d);
    second = c10::BFloat16(second_factor * d);
  }
}

// Elements j and j + 32 of block `block` of a q5_1 weight, in T:
//   double: q·d + m in double; float: q·d exact, the sum rounded;
//   binary16: q·d rounded to half, then the sum with m rounded to half;
//   c10::BFloat16: d and m rounded to bfloat16 first, the product and then the sum each rounded to bfloat16.
template <typename T>
inline void dequantize_q5_1(const void* weight, int64_t block, int j, T& first, T& second) {
  const block_q5_1& record = q5_block::record(weight, block);
  int first_code, second_code;
  q5_block::codes_at(record, j, first_code, second_code);
  if constexpr (std::is_same_v<T, double>) {
    const double d = static_cast<float>(record.d);
    const double m = static_cast<float>(record.m);
    first = static_cast<double>(first_code) * d + m;
    second = static_cast<double>(second_code) * d + m;
  } else if constexpr (std::is_same_v<T, float>) {
    const float d = static_cast<float>(record.d);
    const float m = static_cast<float>(record.m);
    first = static_cast<float>(first_code) * d + m;
    second = static_cast<float>(second_code) * d + m;
  } else if constexpr (q5_block::is_binary16<T>) {
    const T d = q5_block::stored_half<T>(record.d);
    const T m = q5_block::stored_half<T>(record.m);
    first = T(static_cast<float>(first_code)) * d + m;
    second = T(static_cast<float>(second_code)) * d + m;
  } else {
    static_assert(std::is_same_v<T, c10::BFloat16>, "q5 decodes into double, float, binary16 or bfloat16");
    const c10::BFloat16 d(static_cast<float>(record.d));
    const c10::BFloat16 m(static_cast<float>(record.m));
    first = c10::BFloat16(static_cast<float>(first_code)) * d + m;
    second = c10::BFloat16(static_cast<float>(second_code)) * d + m;
  }
}

// The lane forms of the two decodes: positions first_j to first_j + W - 1 of block `block`, position
// first_j + e in lane e of lanes L (W values of an arithmetic type A: double, float, sycl::half or
// c10::BFloat16), each lane decoded as the scalar form above decodes it into A.
namespace q5_block {

template <int W>
using code_lanes = sycl::ext::host::vector_of<int32_t, W>;

template <int W>
inline void codes_at_lanes(const block_q5_1& block, int first_j, code_lanes<W>& first, code_lanes<W>& second) {
  namespace host = sycl::ext::host;
  using integers = code_lanes<W>;
  uint64_t high_bits;
  std::memcpy(&high_bits, block.qh, sizeof(high_bits));
  const integers j = host::lane_indices<W>(first_j);
  const integers low_bits = host::integers_of_bytes<uint8_t, W>(block.qs + first_j);
  const integers first_high = ((integers{} + static_cast<int32_t>(static_cast<uint32_t>(high_bits))) >> j) & 1;
  const integers second_high = ((integers{} + static_cast<int32_t>(static_cast<uint32_t>(high_bits >> 32))) >> j) & 1;
  first = (low_bits & 0x0F) | (first_high << 4);
  second = ((low_bits >> 4) & 0x0F) | (second_high << 4);
}

}  // namespace q5_block

template <class L>
inline void dequantize_q5_0_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
  using A = typename L::value_type;
  const block_q5_1& record = q5_block::record(weight, block);
  q5_block::code_lanes<L::width> first_code, second_code;
  q5_block::codes_at_lanes<L::width>(record, first_j, first_code, second_code);
  if constexpr (std::is_same_v<A, double> || std::is_same_v<A, float>) {
    const L d = L::splat(static_cast<A>(static_cast<float>(record.d)));
    first = L::of_integers(first_code - 16) * d;
    second = L::of_integers(second_code - 16) * d;
  } else {
    // The float product rounded once to A (d rounded to bfloat16 first for c10::BFloat16).
    const float d = std::is_same_v<A, c10::BFloat16> ? q5_block::as_bfloat16(record.d) : static_cast<float>(record.d);
    first = L::of_floats(sycl::ext::host::floats_of(first_code - 16) * d);
    second = L::of_floats(sycl::ext::host::floats_of(second_code - 16) * d);
  }
}

template <class L>
inline void dequantize_q5_1_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
  using A = typename L::value_type;
  const block_q5_1& record = q5_block::record(weight, block);
  q5_block::code_lanes<L::width> first_code, second_code;
  q5_block::codes_at_lanes<L::width>(record, first_j, first_code, second_code);
  L d, m;
  if constexpr (std::is_same_v<A, sycl::half>) {
    d = L::splat(record.d);
    m = L::splat(record.m);
  } else {
    d = L::splat(A(static_cast<float>(record.d)));
    m = L::splat(A(static_cast<float>(record.m)));
  }
  first = L::of_integers(first_code) * d + m;
  second = L::of_integers(second_code) * d + m;
}

namespace formats {

// The two formats as tags for the kernels that serve both: sizes and the decode of one block position.
struct q5_0 {
  static constexpr int qtype = qtypes::q5_0;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = sizeof(block_q5_1);
  template <typename T>
  static void decode(const void* weight, int64_t block, int j, T& first, T& second) {
    dequantize_q5_0<T>(weight, block, j, first, second);
  }
  template <class L>
  static void decode_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
    dequantize_q5_0_lanes(weight, block, first_j, first, second);
  }
};

struct q5_1 {
  static constexpr int qtype = qtypes::q5_1;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = sizeof(block_q5_1);
  template <typename T>
  static void decode(const void* weight, int64_t block, int j, T& first, T& second) {
    dequantize_q5_1<T>(weight, block, j, first, second);
  }
  template <class L>
  static void decode_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
    dequantize_q5_1_lanes(weight, block, first_j, first, second);
  }
};

}  // namespace formats
