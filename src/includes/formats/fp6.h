#pragma once

// The fp6 block format: 6-bit codes split over two planes, plus one fp16 scale per block.

#include <cstdint>

#include "includes/formats/formats.h"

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
  // The code bytes of a quarter of a block (elements 16q to 16q + 15), four at a time in four passes over its
  // 2-bit word `pairs` (word q of the block's hi2 bytes) and its 4-bit words `first_nibbles` and
  // `second_nibbles` (words 2q and 2q + 1 of its lo4 bytes). Pass p (0 to 3) makes the code bytes of elements
  // 4p to 4p + 3, element 4p + i in byte lane_of[i]: its sign (bit 7) and exponent bit (bit 4) from bits 7 - 2p
  // and 6 - 2p of that byte of `pairs`, its nibble (bits 3-0) from bits 7-4 (even p) or 3-0 (odd p) of that
  // byte of 4-bit word p / 2; bits 6 and 5 clear. Words are 32-bit words or vectors of them, the bytes of
  // several quarters' words turned over too (no byte of a result reads another byte's bits); the pass is an
  // int, or a vector of passes, one a lane. A pass's code bytes are its sign and exponent bits ORed with its
  // nibbles.
  template <class Words, class Pass>
  static constexpr Words pass_sign_and_exponent_bits(const Words& pairs, const Pass& pass) {
    const Words shifted = pairs << (2 * pass);
    return (shifted & 0x80808080u) | ((shifted >> 2) & 0x10101010u);
  }
  template <class Words, class Pass>
  static constexpr Words pass_nibbles(const Words& first_nibbles, const Words& second_nibbles, const Pass& pass) {
    return ((pass < 2 ? first_nibbles : second_nibbles) >> (4 - 4 * (pass % 2))) & 0x0F0F0F0Fu;
  }
  template <class Words, class Pass>
  static constexpr Words pass_code_bytes(const Words& pairs, const Words& first_nibbles, const Words& second_nibbles,
                                         const Pass& pass) {
    return pass_sign_and_exponent_bits(pairs, pass) | pass_nibbles(first_nibbles, second_nibbles, pass);
  }

  // A code byte's fp16 bits: the byte over low_pattern_byte (half a step high: no code is zero).
  static constexpr uint8_t low_pattern_byte = 0x80;
  // The fp16 bits of code bytes (a code byte, or a vector of them).
  template <class Codes>
  static auto half_bits_of_code_bytes(const Codes& codes) {
    return ((codes & 0x9F) << 8) | low_pattern_byte;
  }
  // The fp16 bits of a pass's word of code bytes (or of each word of a vector), two a word as fp16 values lie in
  // memory (the first in bits 15-0): `first` those of elements 4p and 4p + 1 (bytes 1 and 3), `second` those of
  // 4p + 2 and 4p + 3 (bytes 0 and 2).
  template <class Words>
  static void half_bit_pairs(const Words& codes, Words& first, Words& second) {
    constexpr uint32_t low_bytes = low_pattern_byte * 0x00010001u;
    first = (codes & 0x9F009F00u) | low_bytes;
    second = ((codes << 8) & 0x9F009F00u) | low_bytes;
  }
  static uint16_t half_bits(int code) {
    return static_cast<uint16_t>(((code & 0x20) << 10) | ((code & 0x1F) << 8) | low_pattern_byte);
  }
  static float code_value(int code) { return half_bits_to_float(half_bits(code)); }
};

}  // namespace formats
