#pragma once

// The NormalFloat block formats nf4 and nf3: every weight a small code into a fixed code book of float32
// values in [-1, 1], one fp16 scale per block of 64. Both are planar over the row-major [n, k] matrix: the
// code records of all blocks first, then the scales (block b at scale_region_offset + 2·b).

#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>

#include "includes/formats/formats.h"

// The code books as float32 bit patterns, indexed by code.
inline constexpr uint32_t dequantNF4[16] = {
    0xBF800000, 0xBF3239B1, 0xBF066B30, 0xBECA32A0, 0xBE91A24D, 0xBE3D353F, 0xBDBA7871, 0x00000000,
    0x3DA2FAFF, 0x3E24CAE3, 0x3E7C04DD, 0x3EAD033A, 0x3EE1A4B8, 0x3F1007AB, 0x3F3913B3, 0x3F800000};
inline constexpr uint32_t dequantNF3[8] = {
    0xBF800000, 0xBEF50EE3, 0xBE5E5A6B, 0x00000000, 0x3E24CAE3, 0x3EAD033A, 0x3F1007AB, 0x3F800000};

// The 24-byte nf3 code record of one block: bit i of the little-endian word `high_bits` is bit 2 of element
// i's code; byte j of `low_bits` holds the low two bits of elements 4j to 4j + 3, from bits 7-6 down.
struct block_nf3_qs {
  uint8_t high_bits[8];
  uint8_t low_bits[16];
};
static_assert(sizeof(block_nf3_qs) == 24, "an nf3 block has 24 code bytes");

namespace formats {

inline float code_book_value(const uint32_t* code_book, int code) {
  float value;
  std::memcpy(&value, &code_book[code], sizeof(value));
  return value;
}

// nf4: 32 code bytes per block, byte j holding element j in bits 4-7 and element j + 32 in bits 0-3 (the
// reverse of q4_0's order); value dequantNF4[code] · d.
struct nf4 : half_scale<nf4> {
  static constexpr int qtype = qtypes::nf4;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 34;
  static constexpr int code_bytes_per_block = 32;
  static constexpr int codes_per_byte = 2;
  static constexpr int codes = 16;
  static constexpr int first_code_shift = 4;
  static constexpr int second_code_shift = 0;
  // The codes of elements j and j + 32 from code bytes (a byte, or a vector of them).
  template <class Bytes>
  static auto first_codes(const Bytes& bytes) {
    return bytes >> 4;
  }
  template <class Bytes>
  static auto second_codes(const Bytes& bytes) {
    return bytes & 0x0F;
  }
  static int code(const uint8_t* block_codes, int element) {
    const int byte = block_codes[element % 32];
    return element < 32 ? first_codes(byte) : second_codes(byte);
  }
  static float code_value(int code) { return code_book_value(dequantNF4, code); }
};

// nf3: one block_nf3_qs record per block; value dequantNF3[code] · d. Blocks follow the flat element order,
// so when k is not a multiple of 64 a block runs on into the next row.
struct nf3 : half_scale<nf3> {
  static constexpr int qtype = qtypes::nf3;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 26;
  static constexpr int code_bytes_per_block = sizeof(block_nf3_qs);
  static constexpr int codes = 8;
  static uint64_t high_bits(const block_nf3_qs& record) { return load<uint64_t>(record.high_bits); }
  // The code of an element, its bit 2 from the record's high bits (read once for several elements).
  static int code(uint64_t high_bits, const block_nf3_qs& record, int element) {
    const int high = static_cast<int>((high_bits >> element) & 1);
    const int low = (record.low_bits[element / 4] >> (6 - 2 * (element % 4))) & 3;
    return 4 * high + low;
  }
  static int code(const block_nf3_qs& record, int element) { return code(high_bits(record), record, element); }
  static float code_value(int code) { return code_book_value(dequantNF3, code); }
};

}  // namespace formats
