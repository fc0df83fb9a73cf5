#pragma once

// The fp6 block format: 6-bit codes split over two planes, plus one fp16 scale per block.

#include <cstdint>

#include "includes/formats.h"

namespace formats {

// fp6 covers the row-major [n, k] matrix in blocks of 64 consecutive elements, held in three planes over
// the whole weight: the low four bits of every code (lo4, 32 bytes per block from byte 0), the top two
// bits (hi2, 16 bytes per block from byte 32 * blocks) and the fp16 block scales (from byte 48 * blocks).
// A code c is s * 32 + x * 16 + nibble; its value is the fp16 number with bits
// s * 2^15 + x * 2^12 + nibble * 2^8 + 0x80 (half a step high: no code is zero), times the block's scale.
struct fp6 : half_scale<fp6> {
  static constexpr int qtype = qtypes::fp6;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 50;
  static constexpr int lo4_bytes_per_block = 32;
  static constexpr int hi2_bytes_per_block = 16;

  static constexpr uint64_t lo4_plane_offset(uint64_t) { return 0; }
  static constexpr uint64_t hi2_plane_offset(uint64_t blocks) { return blocks * lo4_bytes_per_block; }
  static constexpr uint64_t scale_region_offset(uint64_t blocks) {
    return blocks * (lo4_bytes_per_block + hi2_bytes_per_block);
  }

  // Byte within each group of four that holds element e, by e mod 4.
  static constexpr int lane_of[4] = {1, 3, 0, 2};

  // The 6-bit code of `element` (0..63) of a block, from the block's lo4 and hi2 bytes. Its nibble is in
  // lo4 byte 4 * (e / 8) + lane (bits 7-4 when bit 2 of e is clear, else bits 3-0); its sign and
  // exponent bit are bits 7 - 2p and 6 - 2p of hi2 byte 4 * (e / 16) + lane, with p = (e / 4) mod 4.
  static int code(const uint8_t* lo4_block, const uint8_t* hi2_block, int element) {
    const int lane = lane_of[element % 4];
    const uint8_t nibble_byte = lo4_block[4 * (element / 8) + lane];
    const int nibble = (element & 4) ? nibble_byte & 0x0F : nibble_byte >> 4;
    const int pair_shift = 6 - 2 * ((element / 4) % 4);
    const int pair = (hi2_block[4 * (element / 16) + lane] >> pair_shift) & 3;
    return pair << 4 | nibble;
  }
  // Four code bytes at once, one per byte of a 32-bit word (or of each lane of a vector of words): the sign in
  // bit 7, the exponent bit in bit 4, the nibble in bits 3-0, from `pairs` (the element's sign and exponent
  // bits in bits 7-6 of its byte) and `nibbles` (its nibble in bits 7-4 of its byte).
  template <class Words>
  static constexpr Words code_bytes(const Words& pairs, const Words& nibbles) {
    return (pairs & 0x80808080u) | (((pairs & 0x40404040u) | ((nibbles >> 2) & 0x3C3C3C3Cu)) >> 2);
  }
  // The fp16 bits of code bytes (a code byte, or a vector of them).
  template <class Codes>
  static auto half_bits_of_code_bytes(const Codes& codes) {
    return ((codes & 0x9F) << 8) | 0x80;
  }
  static uint16_t half_bits(int code) {
    return static_cast<uint16_t>(((code & 0x20) << 10) | ((code & 0x1F) << 8) | 0x80);
  }
  static float code_value(int code) { return half_bits_to_float(half_bits(code)); }
};

}  // namespace formats
