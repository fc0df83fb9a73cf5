#pragma once

// The packed weight formats: qtype codes, block sizes, and one record per block format with its byte
// layout, its scale type and a scalar decode of one block. Kernels take offsets and decodings from
// here instead of repeating them.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qtypes {
constexpr int q4_0 = 2;
constexpr int q4_1 = 3;
constexpr int q5_0 = 6;
constexpr int q5_1 = 7;
constexpr int q8_0 = 8;
constexpr int q8_1 = 9;  // activation record only, no weight format
constexpr int nf4 = 10;
constexpr int nf3 = 11;
constexpr int fp8_e4m3 = 15;
constexpr int fp4 = 16;
constexpr int fp8_e5m2 = 19;
constexpr int iq2_xxs = 21;
constexpr int q2_k = 23;
constexpr int iq1_s = 24;
constexpr int q6_k = 26;
constexpr int q4_k = 27;
constexpr int q5_k = 28;
constexpr int fp6 = 29;
}  // namespace qtypes

// Elements and bytes per block, indexed by qtype; 0 in both for codes without a size.
inline constexpr int qtype_block_elems[32] = {
    0, 0, 64, 64, 0, 0, 64, 64, 64, 32, 64, 64, 0, 0, 0, 64,
    64, 0, 0, 64, 0, 256, 256, 256, 256, 256, 256, 256, 256, 64, 0, 0};
inline constexpr uint64_t qtype_block_bytes[30] = {
    0, 0, 34, 36, 0, 0, 44, 44, 68, 36, 34, 26, 0, 0, 0, 68,
    34, 0, 0, 68, 0, 66, 74, 84, 50, 56, 210, 144, 176, 50};

namespace formats {

inline float half_bits_to_float(uint16_t bits) {
  return static_cast<float>(c10::Half(bits, c10::Half::from_bits()));
}

// Reads a little-endian value of type V from an unaligned address.
template <typename V>
inline V load(const uint8_t* address) {
  V value;
  std::memcpy(&value, address, sizeof(V));
  return value;
}

// 4-bit planar codes: 32 bytes per block, byte j holding element j in bits 0-3 and j + 32 in bits 4-7.
// first_codes and second_codes take the codes of elements j and j + 32 from code bytes: one byte, or a
// vector of them (code bytes in wider lanes, of any vector type with the shift and mask of its lanes).
struct nibble_codes {
  static constexpr int code_bytes_per_block = 32;
  static constexpr int codes_per_byte = 2;
  static constexpr int codes = 16;
  // Where in a code byte the first and second codes start (their low bit).
  static constexpr int first_code_shift = 0;
  static constexpr int second_code_shift = 4;
  template <class Bytes>
  static auto first_codes(const Bytes& bytes) {
    return bytes & 0x0F;
  }
  template <class Bytes>
  static auto second_codes(const Bytes& bytes) {
    return bytes >> 4;
  }
  static int code(const uint8_t* block_codes, int element) {
    const int byte = block_codes[element % 32];
    return element < 32 ? first_codes(byte) : second_codes(byte);
  }
};

// One code byte per element: 64 bytes per block, byte j holding element j.
struct byte_codes {
  static constexpr int code_bytes_per_block = 64;
  static constexpr int codes_per_byte = 1;
  static int code(const uint8_t* block_codes, int element) { return block_codes[element]; }
};

// Every format below covers the row-major [n, k] matrix in blocks of 64 consecutive elements: all code
// bytes of the matrix first (block b at b * code_bytes_per_block), then a region of scale_bytes per block
// (block b at scale_region_offset + b * scale_bytes).

// The scale region of a format with one fp16 scale d per block: value code_value(code) · d.
template <class Format>
struct half_scale {
  static constexpr int scale_bytes = 2;
  using scale_type = c10::Half;
  static constexpr uint64_t scale_region_offset(uint64_t blocks) { return blocks * Format::code_bytes_per_block; }
  static scale_type scale(const uint8_t* scale_region, uint64_t block) {
    return c10::Half(load<uint16_t>(scale_region + block * scale_bytes), c10::Half::from_bits());
  }
  static double value(int code, scale_type d) {
    return static_cast<double>(Format::code_value(code)) * static_cast<float>(d);
  }
};

// The scale region of a format with one float32 scale d per block: value code_value(code) · d.
template <class Format>
struct float_scale {
  static constexpr int scale_bytes = 4;
  using scale_type = float;
  static constexpr uint64_t scale_region_offset(uint64_t blocks) { return blocks * Format::code_bytes_per_block; }
  static scale_type scale(const uint8_t* scale_region, uint64_t block) {
    return load<float>(scale_region + block * scale_bytes);
  }
  static double value(int code, scale_type d) { return static_cast<double>(Format::code_value(code)) * d; }
};

// q4_0: code q (0..15) and one fp16 scale d per block; value (q - 8) * d.
struct q4_0 : nibble_codes, half_scale<q4_0> {
  static constexpr int qtype = qtypes::q4_0;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 34;
  // The codes' integer values before scaling (a code, or a vector of codes).
  template <class Codes>
  static constexpr auto integer_value(const Codes& codes) {
    return codes - 8;
  }
  static float code_value(int code) { return static_cast<float>(integer_value(code)); }
};

// q4_1: code q (0..15) and an fp16 pair (d, m) per block; value q * d + m.
struct q4_1 : nibble_codes {
  static constexpr int qtype = qtypes::q4_1;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 36;
  static constexpr int scale_bytes = 4;
  struct scale_type {
    c10::Half d;
    c10::Half m;
  };
  static constexpr uint64_t scale_region_offset(uint64_t blocks) { return blocks * code_bytes_per_block; }
  static scale_type scale(const uint8_t* scale_region, uint64_t block) {
    const uint8_t* pair = scale_region + block * scale_bytes;
    return {c10::Half(load<uint16_t>(pair), c10::Half::from_bits()),
            c10::Half(load<uint16_t>(pair + 2), c10::Half::from_bits())};
  }
  template <class Codes>
  static constexpr Codes integer_value(const Codes& codes) {
    return codes;
  }
  static float code_value(int code) { return static_cast<float>(integer_value(code)); }
  static double value(int code, scale_type pair) {
    return static_cast<double>(code) * static_cast<float>(pair.d) + static_cast<float>(pair.m);
  }
};

// q8_0: signed 8-bit code q and one float32 scale d per block; value q * d.
struct q8_0 : byte_codes, float_scale<q8_0> {
  static constexpr int qtype = qtypes::q8_0;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 68;
  // The signed value of code bytes 0 to 255 (a code, or a vector of codes).
  template <class Codes>
  static constexpr auto integer_value(const Codes& codes) {
    return (codes ^ 0x80) - 0x80;
  }
  static float code_value(int code) { return static_cast<float>(integer_value(code)); }
};

// fp4: code with its sign in bit 3 and a magnitude index in bits 0-2, one fp16 scale d per block.
// The magnitudes are 0.03125, 0.5, 1, 1.5, 2, 3, 4, 6: there is no zero code.
struct fp4 : nibble_codes, half_scale<fp4> {
  static constexpr int qtype = qtypes::fp4;
  static constexpr int codes = 16;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 34;
  // The fp16 bits of codes (a code, or an explicit-SIMD vector of codes in 32-bit lanes): magnitude index c
  // gives the high byte c < 2 ? 16c + 40 : 2c + 56, formed without a comparison as 2c + 56 less 16 >> 3c
  // (16 for c = 0, 2 for c = 1, nothing beyond); the sign goes on top of it, the low byte is zero.
  template <class Codes>
  static Codes half_bits(const Codes& codes) {
    const Codes index = codes & 0x7;
    const Codes high_byte = (index * 2 + 56 - (16 >> index * 3)) | ((codes & 0x8) << 4);
    return high_byte << 8;
  }
  static float code_value(int code) { return half_bits_to_float(static_cast<uint16_t>(half_bits(code))); }
};

// fp8_e5m2: each code byte u is the upper byte of an fp16 number, decoded as the fp16 bits (u << 8) | 0x80
// (half a step high, so there is no zero code, and exponent 31 is NaN). The region of 4 bytes per block
// after the codes is kept in the layout but read by no decoder of the linear path: no scale is applied.
// The fused projections read the plain E5M2 number instead, the fp16 bits u << 8, times the block's
// float32 scale from that region.
struct fp8_e5m2 : byte_codes {
  static constexpr int qtype = qtypes::fp8_e5m2;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 68;
  static constexpr int scale_bytes = 4;
  static constexpr uint64_t scale_region_offset(uint64_t blocks) { return blocks * code_bytes_per_block; }
  // The fp16 bits of codes (a code, or a vector of codes in lanes of at least 16 bits) as the linear path
  // reads them, and as the fused projections and the scaled readers do.
  template <class Codes>
  static auto half_bits(const Codes& codes) {
    return (codes << 8) | 0x80;
  }
  template <class Codes>
  static auto scaled_half_bits(const Codes& codes) {
    return codes << 8;
  }
  static c10::Half code_value(int code) {
    return c10::Half(static_cast<uint16_t>(half_bits(code)), c10::Half::from_bits());
  }
  static double value(int code) { return static_cast<float>(code_value(code)); }
};

// Whether a format's code values are the integers Format::integer_value(codes) (q4_0, q4_1, q8_0).
template <class Format, class = void>
struct has_integer_values : std::false_type {};
template <class Format>
struct has_integer_values<Format, std::void_t<decltype(Format::integer_value(0))>> : std::true_type {};

// The code values of a format of at most 16 codes as a table of 16 floats (code c at c mod codes), for
// lookups of a register of codes at a time.
template <class Format>
struct code_table {
  float values[16];
  code_table() {
    for (int code = 0; code < 16; ++code) values[code] = Format::code_value(code % Format::codes);
  }
};
template <class Format>
inline const code_table<Format> code_values{};

// Scalar decode of block `block` of a packed weight of `blocks` blocks into its 64 exact values.
template <class Format>
void decode_block(const uint8_t* weight, uint64_t blocks, uint64_t block, double values[64]) {
  const uint8_t* codes = weight + block * Format::code_bytes_per_block;
  for (int element = 0; element < 64; ++element) {
    const int code = Format::code(codes, element);
    if constexpr (Format::qtype == qtypes::fp8_e5m2) {
      values[element] = Format::value(code);
    } else {
      values[element] = Format::value(code, Format::scale(weight + Format::scale_region_offset(blocks), block));
    }
  }
}

}  // namespace formats

// The code records of the planar formats, block b being record b of the code region.

// The 32 code bytes of one 4-bit block (q4_0, q4_1, nf4, fp4): byte j holds element j in bits 0-3 and
// element j + 32 in bits 4-7 (nf4 swaps the two nibbles).
struct block_q4_0_qs {
  uint8_t qs[formats::q4_0::code_bytes_per_block];
};
static_assert(sizeof(block_q4_0_qs) == 32, "a q4_0 block has 32 code bytes");

// The 64 code bytes of one block of a one-byte format (q8_0, fp8_e4m3, fp8_e5m2).
struct block_fp8_qs {
  uint8_t qs[formats::q8_0::code_bytes_per_block];
};
static_assert(sizeof(block_fp8_qs) == 64, "a one-byte block has 64 code bytes");
