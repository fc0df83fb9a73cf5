#pragma once

// The packed weight formats: the qtype table (one row per code: its block sizes, its record, the routes that
// serve it) with the lists derived from it, and one record per planar block format with its byte layout, its
// scale type and a scalar decode of one block. Kernels take offsets and decodings from here instead of
// repeating them.

#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

// The records of the formats, each defined with its format (formats_*.h): a planar format's record states its
// block's elements and bytes, a stored block record is its block.
namespace formats {
struct q4_0;
struct q4_1;
struct q5_0;
struct q5_1;
struct q8_0;
struct nf4;
struct nf3;
struct fp8_e4m3;
struct fp4;
struct fp8_e5m2;
struct fp6;
}  // namespace formats
struct block_q8_1;
struct block_iq2_xxs;
struct block_q2_K;
struct block_iq1_s;
struct block_q6_K;
struct block_q4_K;
struct block_q5_K;

// The qtypes, one row each: code, name, elements and bytes per block, the block's record, and the routes of
// forward_new that serve it (the per-format forward of the GPU kind's table, the batch path, the XMX path).
// Codes 9, 22 and 25 have sizes and no format of this system (9 is the size of the q8_1 activation record);
// codes without a row have neither. The codes, the block-size tables and the dispatch's lists of qtypes are
// derived from these rows.
#define QTYPE_ROWS(ROW)                                                  \
  ROW(2, q4_0, 64, 34, formats::q4_0, per_format | batch | xmx)          \
  ROW(3, q4_1, 64, 36, formats::q4_1, per_format | batch)                \
  ROW(6, q5_0, 64, 44, formats::q5_0, per_format)                        \
  ROW(7, q5_1, 64, 44, formats::q5_1, per_format)                        \
  ROW(8, q8_0, 64, 68, formats::q8_0, per_format | batch | xmx)          \
  ROW(9, q8_1, 32, 36, block_q8_1, no_route)                             \
  ROW(10, nf4, 64, 34, formats::nf4, per_format)                         \
  ROW(11, nf3, 64, 26, formats::nf3, per_format)                         \
  ROW(15, fp8_e4m3, 64, 68, formats::fp8_e4m3, per_format | xmx)         \
  ROW(16, fp4, 64, 34, formats::fp4, per_format | batch)                 \
  ROW(19, fp8_e5m2, 64, 68, formats::fp8_e5m2, per_format | batch | xmx) \
  ROW(21, iq2_xxs, 256, 66, block_iq2_xxs, per_format)                   \
  ROW(22, unnamed_22, 256, 74, void, no_route)                           \
  ROW(23, q2_k, 256, 84, block_q2_K, per_format)                         \
  ROW(24, iq1_s, 256, 50, block_iq1_s, per_format)                       \
  ROW(25, unnamed_25, 256, 56, void, no_route)                           \
  ROW(26, q6_k, 256, 210, block_q6_K, per_format)                        \
  ROW(27, q4_k, 256, 144, block_q4_K, per_format)                        \
  ROW(28, q5_k, 256, 176, block_q5_K, per_format)                        \
  ROW(29, fp6, 64, 50, formats::fp6, per_format | batch)

namespace qtypes {
#define QTYPE_CODE(CODE, NAME, ELEMENTS, BYTES, RECORD, ROUTES) inline constexpr int NAME = CODE;
QTYPE_ROWS(QTYPE_CODE)
#undef QTYPE_CODE
}  // namespace qtypes

namespace qtype_table {

enum route : unsigned { no_route = 0, per_format = 1, batch = 2, xmx = 4 };

struct row {
  int code;
  const char* name;
  int block_elements;
  uint64_t block_bytes;
  unsigned routes;
};

#define QTYPE_TABLE_ROW(CODE, NAME, ELEMENTS, BYTES, RECORD, ROUTES) row{CODE, #NAME, ELEMENTS, BYTES, ROUTES},
inline constexpr row rows[] = {QTYPE_ROWS(QTYPE_TABLE_ROW)};
#undef QTYPE_TABLE_ROW

// The codes ascend, each below the 30 entries of the tables indexed by qtype.
constexpr bool codes_ascend_below_30() {
  int last = -1;
  for (const row& r : rows) {
    if (r.code <= last || r.code >= 30) return false;
    last = r.code;
  }
  return true;
}
static_assert(codes_ascend_below_30(), "one row per qtype, in the order of the codes, each code below 30");

// One entry per code below Size, taken from the code's row by `field` (0 for codes without a row).
template <class Value, size_t Size, class Field>
constexpr std::array<Value, Size> by_code(Field field) {
  std::array<Value, Size> values{};
  for (const row& r : rows) values[static_cast<size_t>(r.code)] = field(r);
  return values;
}

inline constexpr std::array<unsigned, 30> routes_by_code =
    by_code<unsigned, 30>([](const row& r) { return r.routes; });

// Whether `route` serves the qtype (false for every code without a row, negative ones and those beyond 29).
constexpr bool serves(int qtype, route r) {
  return qtype >= 0 && qtype < 30 && (routes_by_code[static_cast<size_t>(qtype)] & r) != 0;
}

// Whether a table indexed by qtype holds an entry exactly for the qtypes that `route` serves.
template <class Table>
constexpr bool holds_route(const Table& table, route r) {
  for (size_t code = 0; code < table.size(); ++code) {
    if ((table[code] != nullptr) != serves(static_cast<int>(code), r)) return false;
  }
  return true;
}

// The record of a code's row (void for codes without a row or without a format).
template <int CODE>
struct record_of {
  using type = void;
};
#define QTYPE_RECORD(CODE, NAME, ELEMENTS, BYTES, RECORD, ROUTES) \
  template <>                                                     \
  struct record_of<CODE> {                                        \
    using type = RECORD;                                          \
  };
QTYPE_ROWS(QTYPE_RECORD)
#undef QTYPE_RECORD
template <int CODE>
using record = typename record_of<CODE>::type;

// Whether a row's sizes are its record's: a planar format's stated elements and bytes, or the size of a stored
// block record. A row without a record has only its sizes.
template <class Record>
constexpr bool has_record_sizes(int elements, uint64_t bytes) {
  if constexpr (std::is_void_v<Record>) {
    return true;
  } else if constexpr (std::is_empty_v<Record>) {
    return Record::block_elements == elements && static_cast<uint64_t>(Record::block_bytes) == bytes;
  } else {
    return sizeof(Record) == bytes;
  }
}

}  // namespace qtype_table

// Elements and bytes per block, indexed by qtype; 0 in both for codes without a size.
inline constexpr std::array<int, 32> qtype_block_elems =
    qtype_table::by_code<int, 32>([](const qtype_table::row& r) { return r.block_elements; });
inline constexpr std::array<uint64_t, 30> qtype_block_bytes =
    qtype_table::by_code<uint64_t, 30>([](const qtype_table::row& r) { return r.block_bytes; });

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
