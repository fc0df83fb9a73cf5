#pragma once

// The fp8_e4m3 block format: one 8-bit floating-point code per weight, one float32 scale per block; and the
// float tables of the lane decodes of fp8_e4m3 and fp8_e5m2.

#include <c10/util/Half.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sycl/ext/host/lanes.hpp>

#include "includes/formats/formats.h"

namespace formats {

// The exact fp16 value of an fp8_e4m3 code byte (sign bit 7, exponent bits 6-3 with bias 7, mantissa
// bits 2-0; every code finite, 0x7F is 480). A code with a non-zero exponent field moves straight into the
// fp16 fields (exponent + 8, mantissa on top); one with a zero exponent field is m/512, formed exactly as
// the fp16 number 2 + m/512 minus `subnormal_base` (2.0, bits 0x4000). The sign is ORed in last.
inline c10::Half fp8_e4m3_to_half(uint8_t code, c10::Half subnormal_base) {
  const uint16_t magnitude_code = code & 0x7F;
  uint16_t bits;
  if (magnitude_code >= 8) {
    bits = static_cast<uint16_t>((magnitude_code << 7) + 0x2000);
  } else {
    const c10::Half offset_value(static_cast<uint16_t>(0x4000 | magnitude_code), c10::Half::from_bits());
    bits = static_cast<c10::Half>(offset_value - subnormal_base).x;
  }
  bits |= static_cast<uint16_t>((code & 0x80) << 8);
  return c10::Half(bits, c10::Half::from_bits());
}

// fp8_e4m3_to_half for W codes at once (one in each lane, 0 to 255): the fp16 bit patterns, each formed as
// the scalar form forms it (the zero-exponent codes' difference rounded to fp16 once).
template <class Codes>
inline Codes fp8_e4m3_half_bits(const Codes& codes, uint16_t subnormal_base) {
  namespace host = sycl::ext::host;
  const Codes magnitude_code = codes & 0x7F;
  const Codes normal = (magnitude_code << 7) + 0x2000;
  const auto base = host::floats_of_half_bits(Codes{} + subnormal_base);
  const auto difference = host::floats_of_half_bits(magnitude_code | 0x4000) - base;
  const Codes subnormal = __builtin_convertvector(host::half_bits_of_floats(difference), Codes);
  return (magnitude_code >= 8 ? normal : subnormal) | ((codes & 0x80) << 8);
}

// The top two bytes of the floats of the fp16 patterns of the magnitude codes 0 to 127 (as the platform widens
// them), and whether every such float's low two bytes are zero (exact; else the tables are unused): a lane
// decode forms the floats from them without the fp16 step.
struct magnitude_float_tables {
  uint8_t high_bytes[128];
  uint8_t low_bytes[128];
  bool exact;
  magnitude_float_tables() = default;
  // half_bits(codes): the fp16 patterns of 16 magnitude codes in 32-bit lanes.
  template <class HalfBits>
  explicit magnitude_float_tables(HalfBits half_bits) : exact(true) {
    namespace host = sycl::ext::host;
    for (int first = 0; first < 128; first += 16) {
      const auto values = host::floats_of_half_bits(
          __builtin_convertvector(half_bits(host::lane_indices<16>(first)), host::vector_of<uint16_t, 16>));
      for (int c = 0; c < 16; ++c) {
        uint32_t float_bits;
        std::memcpy(&float_bits, &values[c], 4);
        high_bytes[first + c] = static_cast<uint8_t>(float_bits >> 24);
        low_bytes[first + c] = static_cast<uint8_t>(float_bits >> 16);
        exact = exact && (float_bits & 0xFFFF) == 0;
      }
    }
  }
};

// A magnitude's two bytes from the tables `high_table` and `low_table` (by the code's low seven bits), the
// code's sign ORed into the high byte (the sign bit of an fp16 pattern and of a float alike).
template <class Bytes>
inline void signed_magnitude_bytes(const Bytes& codes, const uint8_t (&high_table)[128],
                                   const uint8_t (&low_table)[128], Bytes& high, Bytes& low) {
  high = sycl::ext::host::lookup128_bytes(high_table, codes) | (codes & 0x80);
  low = sycl::ext::host::lookup128_bytes(low_table, codes);
}

// fp8_e5m2's tables, as the linear path decodes its codes and as the fused projections do (every float exact).
inline const magnitude_float_tables fp8_e5m2_floats{[](auto codes) { return fp8_e5m2::half_bits(codes); }};
inline const magnitude_float_tables fp8_e5m2_scaled_floats{
    [](auto codes) { return fp8_e5m2::scaled_half_bits(codes); }};

// The tables of fp8_e4m3_half_bytes: entry c the high and low bytes of the fp16 pattern of magnitude code c
// (0 to 15), as fp8_e4m3_to_half forms it; where the CPU looks 128 bytes up in one instruction, those of every
// magnitude code 0 to 127 too (the code's low seven bits, sign clear); and the magnitudes' float tables.
struct fp8_e4m3_pattern_tables {
  uint8_t first_high_bytes[16];
  uint8_t first_low_bytes[16];
#if defined(__AVX512VBMI__)
  uint8_t magnitude_high_bytes[128];
  uint8_t magnitude_low_bytes[128];
#endif
  magnitude_float_tables floats;
  fp8_e4m3_pattern_tables() = default;
  explicit fp8_e4m3_pattern_tables(uint16_t subnormal_base) {
    namespace host = sycl::ext::host;
    const auto bits = fp8_e4m3_half_bits(host::lane_indices<16>(0), subnormal_base);
    for (int c = 0; c < 16; ++c) {
      first_high_bytes[c] = static_cast<uint8_t>(bits[c] >> 8);
      first_low_bytes[c] = static_cast<uint8_t>(bits[c]);
    }
#if defined(__AVX512VBMI__)
    for (int first = 0; first < 128; first += 16) {
      const auto magnitude_bits = fp8_e4m3_half_bits(host::lane_indices<16>(first), subnormal_base);
      for (int c = 0; c < 16; ++c) {
        magnitude_high_bytes[first + c] = static_cast<uint8_t>(magnitude_bits[c] >> 8);
        magnitude_low_bytes[first + c] = static_cast<uint8_t>(magnitude_bits[c]);
      }
    }
#endif
    floats = magnitude_float_tables([=](auto codes) { return fp8_e4m3_half_bits(codes, subnormal_base); });
  }
};

// The tables of a subnormal base, formed once in the process for each base asked for (at most 65536 of them,
// a few hundred bytes each): readers hold where they are, so that copying a reader copies no tables.
inline const fp8_e4m3_pattern_tables& fp8_e4m3_tables_of(uint16_t subnormal_base) {
  static std::mutex guard;
  static std::unordered_map<uint16_t, std::unique_ptr<const fp8_e4m3_pattern_tables>> tables;
  const std::lock_guard<std::mutex> lock(guard);
  auto& entry = tables[subnormal_base];
  if (entry == nullptr) entry = std::make_unique<const fp8_e4m3_pattern_tables>(subnormal_base);
  return *entry;
}

// fp8_e4m3_to_half for a vector of code bytes, as the high and low bytes of the fp16 patterns: looked up by the
// magnitude (the code's low seven bits) where the CPU looks 128 bytes up in one instruction; else from the
// tables' first sixteen magnitudes. A magnitude of eight or more (a non-zero exponent field) moved into the
// fp16 fields is magnitude << 7 plus 0x2000: its high byte magnitude / 2 + 0x20, which is entry 8's high byte
// plus magnitude / 2 - 4, and its low byte its last bit in bit 7, entry 8's or entry 9's by that bit. So a
// zero-exponent code (magnitude 0 to 7) takes its own entry, any other entry 8 or 9, and the high byte gains
// magnitude / 2 less 4, saturating at 0 (nothing for the zero-exponent codes). The sign is ORed in last.
template <class Bytes>
inline void fp8_e4m3_half_bytes(const Bytes& codes, const fp8_e4m3_pattern_tables& tables, Bytes& high, Bytes& low) {
  namespace host = sycl::ext::host;
#if defined(__AVX512VBMI__)
  if constexpr (host::one_instruction_lookup128_bytes<Bytes>) {
    signed_magnitude_bytes(codes, tables.magnitude_high_bytes, tables.magnitude_low_bytes, high, low);
    return;
  }
#endif
  const Bytes magnitude = codes & 0x7F;
  const Bytes normal_entry = (magnitude & 1) | 8;
  const Bytes entry = magnitude < normal_entry ? magnitude : normal_entry;
  const Bytes half = magnitude >> 1;
  const Bytes above_entry = host::saturating_difference_bytes(half, 4);
  high = (host::lookup16_bytes(tables.first_high_bytes, entry) + above_entry) | (codes & 0x80);
  low = host::lookup16_bytes(tables.first_low_bytes, entry);
}

// fp8_e4m3: code byte u with value fp8_e4m3_to_half(u) and one float32 scale d per block; value u * d.
// All codes first (n·k bytes), then the scales from byte n·k. The GEMV decodes with fp8_e4m3_to_half and the
// fp16 2.0 it is given; the other routes decode to the same values through significands and power_bits.
struct fp8_e4m3 : byte_codes, float_scale<fp8_e4m3> {
  static constexpr int qtype = qtypes::fp8_e4m3;
  static constexpr int block_elements = 64;
  static constexpr int block_bytes = 68;
  // A code's value as a significand times a power of two (a code, or a vector of codes in 32-bit lanes, 0 to
  // 255): exponent field e and mantissa field f give (8 + f) · 2^(e - 10) for e >= 1 and f · 2^-9 for e = 0
  // (0x7F is 480, no code is infinite or NaN). The power's float32 bits carry the code's sign; the product of
  // the significand's float and the power is exact, and neither is a float subnormal (an operand that would
  // make every multiply of its vector slow).
  template <class Codes>
  static Codes significands(const Codes& codes) {
    return (codes & 7) | (normal_exponents(codes) << 3);
  }
  template <class Codes>
  static Codes power_bits(const Codes& codes) {
    return ((((codes >> 3) & 15) + 118 - normal_exponents(codes)) << 23) | ((codes & 0x80) << 24);
  }
  // 1 where the exponent field is not 0, else 0.
  template <class Codes>
  static Codes normal_exponents(const Codes& codes) {
    return ((codes & 0x78) + 0x78) >> 7;
  }
  // code_value for a vector of codes in 32-bit lanes: the significands' floats times the powers (exact).
  template <class Codes>
  static auto value_floats(const Codes& codes) {
    namespace host = sycl::ext::host;
    using Floats = host::vector_of<float, host::lane_count_v<Codes>>;
    return __builtin_convertvector(significands(codes), Floats) * (Floats)power_bits(codes);
  }
  static float code_value(int code) {
    const uint32_t bits = power_bits(static_cast<uint32_t>(code));
    float power;
    std::memcpy(&power, &bits, sizeof(power));
    return static_cast<float>(significands(static_cast<uint32_t>(code))) * power;
  }
};

}  // namespace formats
