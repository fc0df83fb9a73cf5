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

#include "includes/elements/float_elements.h"
#include "includes/formats/formats.h"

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

}  // namespace q5_block

// Elements j and j + 32 of block `block` of a q5_0 weight, in T (a binary16 T is c10::Half or sycl::half):
//   double, float: exact; binary16: the float product rounded once;
//   c10::BFloat16: d rounded to bfloat16 first, then the float product rounded to bfloat16.
template <typename T>
inline void dequantize_q5_0(const void* weight, int64_t block, int j, T& first, T& second) {
  const block_q5_1& record = q5_block::record(weight, block);
  int first_code, second_code;
  q5_block::codes_at(record, j, first_code, second_code);
  const float d = static_cast<float>(record.d);
  first = scaled_value<T>(static_cast<float>(first_code - 16), d);
  second = scaled_value<T>(static_cast<float>(second_code - 16), d);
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
  first = affine_value<T>(static_cast<float>(first_code), record.d, record.m);
  second = affine_value<T>(static_cast<float>(second_code), record.d, record.m);
}

// The lane forms of the two decodes: positions first_j to first_j + W - 1 of block `block`, position
// first_j + e in lane e of lanes L (W values of an arithmetic type A: double, float, sycl::half or
// c10::BFloat16), each lane decoded as the scalar form above decodes it into A.
namespace q5_block {

template <int W>
using code_lanes = sycl::ext::host::vector_of<int32_t, W>;

// The codes of positions first_j to first_j + W - 1 (first_j a multiple of W) of elements j (first) and
// j + 32 (second), less OFFSET (0, or 16 for q5_0's factors q - 16): formed eight at a time in 64-bit words
// where BY_WORDS (W a multiple of 8) unless the CPU ORs 16 lanes under a mask in one instruction, else a code
// a lane.
template <int W, int OFFSET, bool BY_WORDS>
inline void codes_at_lanes(const block_q5_1& block, int first_j, code_lanes<W>& first, code_lanes<W>& second) {
  namespace host = sycl::ext::host;
  if constexpr (!BY_WORDS || (W == 16 && host::one_instruction_or_where<code_lanes<W>>)) {
    // The code bytes widened to lanes: the low nibble (first) or the high one (second), with bit 4 ORed into
    // the lanes that qh's bits of the positions mark.
    uint64_t high_bits;
    std::memcpy(&high_bits, block.qh, sizeof(high_bits));
    const code_lanes<W> bytes = host::integers_of_bytes<uint8_t, W>(block.qs + first_j);
    first = host::or_where(static_cast<uint32_t>(high_bits >> first_j), bytes & 0x0F, 0x10) - OFFSET;
    second = host::or_where(static_cast<uint32_t>(high_bits >> (32 + first_j)), bytes >> 4, 0x10) - OFFSET;
  } else {
    // A byte a code, eight elements a 64-bit word: bits 0-3 the element's nibble, bit 4 its bit of qh.
    constexpr uint64_t nibbles = 0x0F0F0F0F0F0F0F0Full;
    uint8_t first_bytes[W], second_bytes[W];
    for (int w = 0; w < W / 8; ++w) {
      const unsigned j = static_cast<unsigned>(first_j) + 8 * w;
      uint64_t low_bits;
      std::memcpy(&low_bits, block.qs + j, sizeof(low_bits));
      const uint64_t first_word = (low_bits & nibbles) | host::bits_to_bytes<4>(block.qh[j / 8]);
      const uint64_t second_word = ((low_bits >> 4) & nibbles) | host::bits_to_bytes<4>(block.qh[4 + j / 8]);
      std::memcpy(first_bytes + 8 * w, &first_word, sizeof(first_word));
      std::memcpy(second_bytes + 8 * w, &second_word, sizeof(second_word));
    }
    first = host::integers_of_bytes<uint8_t, W>(first_bytes) - OFFSET;
    second = host::integers_of_bytes<uint8_t, W>(second_bytes) - OFFSET;
  }
}

// Whether lanes L take their codes by words.
template <class L>
inline constexpr bool codes_by_words = L::width % 8 == 0;

// A stored fp16 field's float value in every one of W lanes.
template <int W>
inline sycl::ext::host::vector_of<float, W> float_lanes(sycl::half value) {
  return sycl::ext::host::floats_of_half_bits(sycl::ext::host::vector_of<uint16_t, W>{} + value.bits());
}

// The block's d and m as float lanes, each in every lane: the pair of fields converted at once, repeated
// (d in the even lanes, m in the odd), then each spread to every lane.
template <int W>
inline void field_lanes(const block_q5_1& block, sycl::ext::host::vector_of<float, W>& d,
                        sycl::ext::host::vector_of<float, W>& m) {
  namespace host = sycl::ext::host;
  static_assert(W % 2 == 0, "pairs of lanes");
  uint32_t pair;
  std::memcpy(&pair, &block, sizeof(pair));
  using pairs = host::vector_of<uint32_t, W / 2>;
  const pairs repeated = pairs{} + pair;
  host::vector_of<uint16_t, W> fields;
  std::memcpy(&fields, &repeated, sizeof(fields));
  const host::vector_of<float, W> both = host::floats_of_half_bits(fields);
  host::vector_of<int32_t, W> evens, odds;
  for (int e = 0; e < W; ++e) {
    evens[e] = e & ~1;
    odds[e] = e | 1;
  }
  d = __builtin_shuffle(both, evens);
  m = __builtin_shuffle(both, odds);
}

// Whether lanes L decode through a table of the block's 32 code values: 16 lanes of 32-bit held values, each
// run of lanes reading the table in one two-register lookup. The table's values are the lanes' own decodes
// of codes 0 to 31, formed with the same operations, so a lane's value is the one it would form itself; the
// table is the block's alone, so the runs of lanes of one block share it.
template <class L>
inline constexpr bool by_code_table = L::width == 16 && sizeof(typename L::held) == 4;

// Lane e of the result: table entry codes[e] (0 to 31), entries 0-15 in table[0] and 16-31 in table[1].
template <class L>
inline L looked_up(const L (&table)[2], const code_lanes<16>& codes) {
  return L{__builtin_shuffle(table[0].v, table[1].v, codes)};
}

// The codes of positions first_j to first_j + W - 1 of elements j and j + 32, less OFFSET, decoded by
// `decode` (of code lanes less OFFSET): through the block's table where lanes L take one.
template <class L, int OFFSET, class Decode>
inline void decode_codes(const block_q5_1& block, int first_j, L& first, L& second, const Decode& decode) {
  constexpr int W = L::width;
  // The table is indexed by the codes themselves; its entries carry the offset.
  constexpr int code_offset = by_code_table<L> ? 0 : OFFSET;
  code_lanes<W> first_code, second_code;
  codes_at_lanes<W, code_offset, codes_by_words<L>>(block, first_j, first_code, second_code);
  if constexpr (by_code_table<L>) {
    const L table[2] = {decode(sycl::ext::host::lane_indices<W>(-OFFSET)),
                        decode(sycl::ext::host::lane_indices<W>(W - OFFSET))};
    first = looked_up(table, first_code);
    second = looked_up(table, second_code);
  } else {
    first = decode(first_code);
    second = decode(second_code);
  }
}

}  // namespace q5_block

template <class L>
inline void dequantize_q5_0_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
  using A = typename L::value_type;
  using codes = q5_block::code_lanes<L::width>;
  const block_q5_1& record = q5_block::record(weight, block);
  if constexpr (std::is_same_v<A, double>) {
    const L d = L::splat(static_cast<float>(record.d));
    q5_block::decode_codes<L, 16>(record, first_j, first, second,
                                  [&](const codes& factor) { return L::of_integers(factor) * d; });
  } else if constexpr (std::is_same_v<A, float>) {
    const L d{q5_block::float_lanes<L::width>(record.d)};
    q5_block::decode_codes<L, 16>(record, first_j, first, second,
                                  [&](const codes& factor) { return L::of_integers(factor) * d; });
  } else {
    // The float product rounded once to A (d rounded to bfloat16 first for c10::BFloat16).
    const float d = std::is_same_v<A, c10::BFloat16> ? static_cast<float>(half_in<c10::BFloat16>(record.d))
                                                     : static_cast<float>(record.d);
    q5_block::decode_codes<L, 16>(record, first_j, first, second, [&](const codes& factor) {
      return L::of_floats(sycl::ext::host::floats_of(factor) * d);
    });
  }
}

template <class L>
inline void dequantize_q5_1_lanes(const void* weight, int64_t block, int first_j, L& first, L& second) {
  using A = typename L::value_type;
  const block_q5_1& record = q5_block::record(weight, block);
  L d, m;
  if constexpr (std::is_same_v<A, float>) {
    q5_block::field_lanes<L::width>(record, d.v, m.v);
  } else if constexpr (std::is_same_v<A, sycl::half>) {
    d = L::splat(record.d);
    m = L::splat(record.m);
  } else {
    d = L::splat(A(static_cast<float>(record.d)));
    m = L::splat(A(static_cast<float>(record.m)));
  }
  q5_block::decode_codes<L, 0>(record, first_j, first, second, [&](const q5_block::code_lanes<L::width>& code) {
    return L::of_integers(code) * d + m;
  });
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
