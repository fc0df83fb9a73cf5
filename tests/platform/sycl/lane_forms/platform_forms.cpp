// The host layer's lane forms that a build's instruction set chooses among (sycl/ext/host/lanes/, the binary16
// scalars and sycl::half, and the explicit-SIMD conversions, math and dpas), at the lane counts their callers
// use: the table that every build of tests/platform/sycl/lane_forms compiles for its instruction set.
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <cstring>

#include "lane_forms.hpp"

namespace {

namespace host = sycl::ext::host;
namespace esimd = sycl::ext::common::esimd;
namespace xmx = sycl::ext::common::esimd::xmx;
using sycl::half;
using sycl::ext::common::bfloat16;
// W lanes of T as a compiler vector: the operators used on it below (&, %, >>, >) work lane by
// lane, and a C-style cast between two vectors of one size keeps the bits and changes only the
// lane type. A vector can be a form's whole input or output, as run_form copies it by its bytes.
template <class T, int W>
using vec = host::vector_of<T, W>;

// ---- conversions between binary16, bfloat16 and float

template <int W>
void floats_of_half_bits(const vec<uint16_t, W>& in, vec<float, W>& out) {
  // The lane type of the argument picks the overload: 16-bit lanes here, 32-bit lanes in the next
  // form, under one function name.
  out = host::floats_of_half_bits(in);
}
// The low 16 bits of 32-bit lanes, whatever the high ones hold.
template <int W>
void floats_of_half_bits_of_words(const vec<uint32_t, W>& in, vec<float, W>& out) {
  out = host::floats_of_half_bits(in);
}
template <int W>
void half_bits_of_floats(const vec<float, W>& in, vec<uint16_t, W>& out) {
  out = host::half_bits_of_floats(in);
}
template <int W>
struct float_pair {
  vec<float, W> low, high;
};
// W words carry 2 * W binary16 values, so the result takes two vectors of W floats.
template <int W>
void floats_of_half_bit_pairs(const vec<uint32_t, W>& in, float_pair<W>& out) {
  host::floats_of_half_bit_pairs(in, out.low, out.high);
}
template <int W>
void rounded_to_half(const vec<float, W>& in, vec<float, W>& out) {
  // The result stays in 32-bit lanes, so a difference in any bit of the rounded float shows, not
  // just in the 16 bits that half_bits_of_floats would keep.
  out = host::round_to_half(in);
}
template <int W>
void rounded_to_bfloat16(const vec<float, W>& in, float_pair<W>& out) {
  // Both treatments of NaN run on the same input and land in separate halves of the output, so the
  // reported byte offset tells which of them differs.
  out.low = host::round_to_bfloat16<host::bfloat16_nan::quiet>(in);
  out.high = host::round_to_bfloat16<host::bfloat16_nan::canonical>(in);
}
template <int W>
struct widened_bytes {
  vec<int32_t, W> of_signed, of_unsigned;
};
// The same W bytes are read twice through a pointer to the vector, and the template argument gives
// their type: 0xFF is -1 as int8_t and 255 as uint8_t.
template <int W>
void integers_of_bytes(const vec<uint8_t, W>& in, widened_bytes<W>& out) {
  out.of_signed = host::integers_of_bytes<int8_t, W>(&in);
  out.of_unsigned = host::integers_of_bytes<uint8_t, W>(&in);
}

// Runs of every length up to 37 values (whole registers, then the rest value by value), the binary16 values at
// an odd address.
struct runs_input {
  // 37 is 2 * 16 + 5, 4 * 8 + 5 and 9 * 4 + 1, so the longest run leaves a remainder at register
  // widths of 16, 8 and 4 values alike.
  uint16_t halves[37];
  float values[37];
};
struct run_results {
  // Rows are indexed by the run's length itself, hence 38 of them with row 0 left unused. Row
  // `count` should hold `count` values and then the zeros run_form put there: a build that writes
  // past the end of its run changes bytes that are compared too.
  float widened[38][37];
  uint16_t narrowed[38][37];
};
void runs_of_halves(const runs_input& in, run_results& out) {
  // One byte more than the 74 bytes of the values, so that they can start at bytes + 1.
  unsigned char bytes[2 * 37 + 1];
  std::memcpy(bytes + 1, in.halves, sizeof in.halves);
  for (int count = 1; count <= 37; ++count) {
    host::widen_halves(bytes + 1, out.widened[count], size_t(count));
    host::narrow_to_halves(in.values, out.narrowed[count], size_t(count));
  }
}

// One value at a time: the binary16 scalars and sycl::half's arithmetic (each operation rounded once; of two
// NaNs a sum and a product keep the first).
struct scalar_results {
  uint16_t narrowed[16];
  float widened[16];
};
void binary16_scalars(const vec<uint32_t, 16>& in, scalar_results& out) {
  for (int e = 0; e < 16; ++e) {
    float value;
    // The word serves twice: whole, as the bits of a float to narrow, and by its low 16 bits, as a
    // binary16 value to widen. From 0x3F803C00 the second conversion takes 0x3C00, which is 1.0.
    const uint32_t word = in[e];
    std::memcpy(&value, &word, 4);
    out.narrowed[e] = sycl::detail::half_bits_from_float(value);
    out.widened[e] = sycl::detail::float_from_half_bits(uint16_t(word));
  }
}
struct half_operations {
  uint16_t sum[16], difference[16], product[16], quotient[16], of_float[16];
  float widened[16];
};
void half_arithmetic(const vec<uint32_t, 16>& in, half_operations& out) {
  for (int e = 0; e < 16; ++e) {
    // The low 16 bits make a and the high 16 bits b. The word 0xC0003C00 gives a = 1 and b = -2,
    // so the sum is -1 (0xBC00), the difference 3 (0x4200), the product -2 (0xC000) and the
    // quotient -0.5 (0xB800).
    const half a = half::from_bits(uint16_t(in[e])), b = half::from_bits(uint16_t(in[e] >> 16));
    out.sum[e] = (a + b).bits();
    out.difference[e] = (a - b).bits();
    out.product[e] = (a * b).bits();
    out.quotient[e] = (a / b).bits();
    float value;
    // The whole word is used again as one float, for the conversion to half; it has no relation to
    // a and b beyond sharing their bits.
    const uint32_t word = in[e];
    std::memcpy(&value, &word, 4);
    out.of_float[e] = half(value).bits();
    out.widened[e] = float(a);
  }
}

// Float sums and products whose first operand's NaN is kept where both are NaN, and the binary16 and bfloat16
// lanes' arithmetic built on them.
template <int W>
void first_nan_operations(const float_pair<W>& in, float_pair<W>& out) {
  // Operand order is part of what is compared: in.low comes first, and swapping the two would
  // change the bits wherever both lanes are NaNs with different payloads.
  out.low = host::first_nan_sum(in.low, in.high);
  out.high = host::first_nan_product(in.low, in.high);
}
// The same of vectors loaded from floats a lane past 16-byte alignment, which an operand read from memory
// faults on where the instruction wants it aligned.
template <int W>
struct unaligned_floats {
  // The alignment makes the misalignment certain: with the array on a 64-byte boundary, the first
  // vector starts 4 bytes past it and the second 4 + 4 * W bytes past it, which is 20, 36 or 68
  // for W of 4, 8 or 16. None of these is a multiple of 16.
  alignas(64) float values[2 * W + 1];
};
template <int W>
void first_nan_operations_of_unaligned_loads(const unaligned_floats<W>& in, float_pair<W>& out) {
  const auto a = host::load_vector<float, W>(in.values + 1), b = host::load_vector<float, W>(in.values + 1 + W);
  out.low = host::first_nan_sum(a, b);
  out.high = host::first_nan_product(a, b);
}
void first_nan_scalars(const float_pair<16>& in, float_pair<16>& out) {
  // The same two names called on single floats, so the scalar overloads are held to the baseline
  // as well as the vector ones.
  for (int e = 0; e < 16; ++e) {
    out.low[e] = host::first_nan_sum(in.low[e], in.high[e]);
    out.high[e] = host::first_nan_product(in.low[e], in.high[e]);
  }
}
template <int W>
void binary16_lane_arithmetic(const float_pair<W>& in, float_pair<W>& out) {
  using L = host::lanes<host::binary16_representation<half>, W>;
  // of_floats takes the raw input floats into the lane type, and v hands the results back as float
  // lanes, so the output is compared at full float width and not as packed 16-bit values.
  const L a = L::of_floats(in.low), b = L::of_floats(in.high);
  out.low = (a + b).v;
  out.high = (a * b).v;
}
// bfloat16 lanes as the kernels hold them, every NaN made 0x7FC0 (which of two NaNs a float sum keeps is the
// compiler's choice).
template <int W>
void bfloat16_lane_arithmetic(const float_pair<W>& in, float_pair<W>& out) {
  using L = host::lanes<host::bfloat16_representation<bfloat16, host::bfloat16_nan::canonical>, W>;
  const L a = L::of_floats(in.low), b = L::of_floats(in.high);
  out.low = (a + b).v;
  out.high = (a * b).v;
}

// ---- lanes chosen by bits, bit deposits, tests of masks

template <int W>
struct words_and_bits {
  // `bits` is passed on unmasked. With fewer than 32 lanes its upper bits are arbitrary (28 of
  // them at W = 4), so builds must also agree when bits beyond the last lane are set.
  vec<int32_t, W> lanes;
  uint32_t bits;
  int32_t value;
};
template <int W>
struct chosen_lanes {
  vec<int32_t, W> of_bits, or_where;
};
template <int W>
void lanes_chosen_by_bits(const words_and_bits<W>& in, chosen_lanes<W>& out) {
  out.of_bits = host::lanes_of_bits<vec<int32_t, W>>(in.bits);
  out.or_where = host::or_where(in.bits, in.lanes, in.value);
}
struct deposit_input {
  uint64_t value, mask;
  uint32_t bits;
};
struct deposit_results {
  uint64_t deposited;
  uint64_t bytes[8];
};
void deposits(const deposit_input& in, deposit_results& out) {
  out.deposited = host::deposit_bits(in.value, in.mask);
  // The index is a template argument and so a compile-time constant: the eight calls are spelled
  // out because a loop variable could not be passed.
  out.bytes[0] = host::bits_to_bytes<0>(in.bits);
  out.bytes[1] = host::bits_to_bytes<1>(in.bits);
  out.bytes[2] = host::bits_to_bytes<2>(in.bits);
  out.bytes[3] = host::bits_to_bytes<3>(in.bits);
  out.bytes[4] = host::bits_to_bytes<4>(in.bits);
  out.bytes[5] = host::bits_to_bytes<5>(in.bits);
  out.bytes[6] = host::bits_to_bytes<6>(in.bits);
  out.bytes[7] = host::bits_to_bytes<7>(in.bits);
}
// Comparison results of 32- and 64-bit lanes, most of them all clear; which lanes are set.
template <int W>
struct mask_results {
  int32_t any_of_words, any_of_double_words;
  uint32_t set_lanes;
};
template <int W>
void masks_tested(const vec<uint8_t, W>& in, mask_results<W>& out) {
  // A comparison gives -1 in a lane where it holds and 0 elsewhere: a byte of 251 sets its lane,
  // 250 does not. Of random bytes only 5 in 256 pass, so masks with nothing set come up often
  // beside those with a lane or two.
  const auto words = __builtin_convertvector(in, vec<int32_t, W>) > 250;
  // The result's lanes are as wide as the operands', so converting to int64_t first is what gives
  // any_lane a mask of 64-bit lanes.
  const auto double_words = __builtin_convertvector(in, vec<int64_t, W>) > 250;
  out.any_of_words = host::any_lane(words);
  out.any_of_double_words = host::any_lane(double_words);
  // The lambda only ORs bits in, so it relies on run_form having zeroed the output. Lanes 0 and 3
  // set give 1 | 8 = 9.
  host::for_each_set_lane(words, [&](int e) { out.set_lanes |= 1u << e; });
}

// ---- memory: vectors written past the caches at an aligned and an unaligned address

template <int W>
struct streamed {
  // Room for both writes: the first fills bytes 0 to 4 * W - 1, the second starts at 4 * W + 4 and
  // ends before 8 * W + 4. The 4 bytes between them and those after the second stay zero, so a
  // stray write there is noticed.
  alignas(64) unsigned char bytes[2 * 4 * W + 64];
};
template <int W>
void streamed_vectors(const vec<float, W>& in, streamed<W>& out) {
  host::stream_vector(in, out.bytes);
  // With `bytes` on a 64-byte boundary, this address is 20, 36 or 68 bytes past it for W of 4, 8
  // or 16: aligned to 4 bytes but not to 16.
  host::stream_vector(in, out.bytes + 4 * W + 4);
  // Stores that bypass the caches are weakly ordered on x86, so the fence comes after both of
  // them.
  host::stream_fence();
}

// ---- lookups

template <int W>
struct float_table_lookup {
  float table[16];
  vec<int32_t, W> index;
};
template <int W>
struct looked_up_floats {
  vec<float, W> of_index, of_low_four_bits, of_low_three_bits;
};
template <int W>
void float_lookups(const float_table_lookup<W>& in, looked_up_floats<W>& out) {
  // lookup16 gets indices already reduced to 0..15, while the two low-bits lookups get the raw
  // index and must ignore its upper bits themselves. An index of 27 is 11 after the mask, 11 in
  // its low four bits and 3 in its low three.
  out.of_index = host::lookup16<W>(in.table, in.index & 15);
  out.of_low_four_bits = host::lookup16_low_bits<W>(in.table, in.index);
  out.of_low_three_bits = host::lookup8_low_bits<W>(in.table, in.index);
}
template <int N>
struct byte_table_lookup {
  uint8_t table[128];
  vec<uint8_t, N> index;
};
template <int N>
struct looked_up_bytes {
  vec<uint8_t, N> of_sixteen, of_128;
};
template <int N>
void byte_lookups(const byte_table_lookup<N>& in, looked_up_bytes<N>& out) {
  uint8_t sixteen[16];
  std::memcpy(sixteen, in.table, 16);
  // The index is masked here because the table has only 16 entries.
  out.of_sixteen = host::lookup16_bytes(sixteen, in.index & 15);
  // The index goes in whole, values from 128 to 255 included, so the builds have to agree on what
  // those give as well as on the 128 entries of the table.
  out.of_128 = host::lookup128_bytes(in.table, in.index);
}
// Lets the byte lookups be listed through LANE_FORMS_OF_WIDTHS: its widths 4, 8 and 16 count
// 32-bit lanes, which makes vectors of 16, 32 and 64 bytes.
template <int W>
void byte_lookups_of_width(const byte_table_lookup<4 * W>& in, looked_up_bytes<4 * W>& out) {
  byte_lookups<4 * W>(in, out);
}

// ---- gathers

template <int W>
struct gather_input {
  unsigned char memory[256];
  vec<uint32_t, W> offsets;
  uint8_t first, stride;
};
template <int W>
struct gathered {
  vec<int32_t, W> words, inserted, strided;
  vec<uint16_t, W> inserted_halves;
};
template <int W>
void gathers(const gather_input<W>& in, gathered<W>& out) {
  // The remainder is taken on unsigned lanes, so it is never negative, and only then are the lanes
  // viewed as int32_t: 0xFFFFFFFF gives 80, where a signed -1 would have stayed -1 and pointed
  // before the memory. The largest offset, 252, reads bytes 252 to 255.
  const vec<int32_t, W> offsets = (vec<int32_t, W>)(in.offsets % 253u);  // each word within the memory
  out.words = host::gather_words<W>(in.memory, offsets);
  // The lambda gives the address for lane e, the same addresses gather_words is given as offsets.
  // The 16-bit form after it reads from these addresses too.
  out.inserted = host::inserted_words<int32_t, W>([&](int e) { return in.memory + offsets[e]; });
  out.inserted_halves = host::inserted_words<uint16_t, W>([&](int e) { return in.memory + offsets[e]; });
  // The start is reduced to 0..15 and the stride to 1..15, so a stride of zero is not tried.
  // Counted in bytes, the last of 16 words starts at most at 15 + 15 * 15 = 240, within the 256
  // bytes of memory.
  out.strided = host::strided_words<W>(in.memory + in.first % 16, 1 + in.stride % 15);
}

// ---- byte dot products

template <int W>
struct dot_input {
  vec<int32_t, W> small, negative, codes;
};
template <int W>
struct dot_results {
  vec<int32_t, W> products, signed_products;
};
// `negative` is built from the top bit of each byte: the shift brings it to the byte's lowest bit,
// the mask drops everything else (sign bits shifted in included), and the product by 0xFF fills
// the byte without carrying into the next. 0x80017F90 becomes 0x01000001 and then 0xFF0000FF. The
// codes are used as they come.
template <int W>
void byte_dot_products(const dot_input<W>& in, dot_results<W>& out) {
  // Against signed byte codes, two products then sum to at most 2 * 127 * 128 = 32512 in
  // magnitude, which fits a signed 16-bit lane; bytes up to 255 could reach 65280, which does not.
  const vec<int32_t, W> small = in.small & 0x7F7F7F7F;                  // each byte below 128
  // Each byte 0 or 0xFF, multiplied as unsigned lanes (the product of a top byte's 1 overflows an int32).
  const vec<int32_t, W> negative = (vec<int32_t, W>)((vec<uint32_t, W>)((in.negative >> 7) & 0x01010101) * 0xFFu);
  out.products = host::byte_dot_products(small, in.codes);
  out.signed_products = host::signed_byte_dot_products(small, negative, in.codes);
}

// ---- transposes

void transposed_rows(const vec<int32_t, 8> (&in)[8], vec<int32_t, 8> (&out)[8]) {
  // transpose_8x8 works in place and the input is const, so the rows are copied to the output
  // first and turned there. Arrays passed by reference work as form types because run_form copies
  // them by bytes.
  std::memcpy(out, in, sizeof out);
  host::transpose_8x8(out);
}
template <int W>
struct turned_bytes {
  vec<uint8_t, 4 * W> words;
  vec<uint8_t, 4 * W> double_words[2];
};
// Both calls read from the start of the same 8 * W bytes. The first yields 4 * W bytes, the size
// of W 32-bit words, and the second 8 * W, the size of W 64-bit words, in two vectors.
template <int W>
void bytes_turned_over(const vec<uint8_t, 8 * W>& in, turned_bytes<W>& out) {
  out.words = host::transposed_word_bytes<W>(&in);
  host::transposed_double_word_bytes<W>(&in, out.double_words);
}
void word_byte_columns(const vec<uint8_t, 64>& in, vec<uint8_t, 16> (&out)[4]) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&in);
  // The function takes one pointer per 8-byte word, so the words need not be adjacent; here they
  // are cut from one 64-byte vector, words[2] being bytes + 16.
  const uint8_t* const words[8] = {bytes, bytes + 8, bytes + 16, bytes + 24, bytes + 32, bytes + 40, bytes + 48,
                                   bytes + 56};
  host::word_byte_columns(words, out);
}

// ---- byte planes

struct half_pattern_input {
  vec<uint16_t, 16> patterns;
  vec<uint8_t, 16> index;
};
struct half_pattern_results {
  uint8_t planes[32];
  vec<float, 8> looked_up[2];
};
void half_patterns(const half_pattern_input& in, half_pattern_results& out) {
  // The planes must be written before the lookups, which read them back from the output: 16
  // patterns of 2 bytes fill the 32 bytes. As the planes are output too and lie first, an error in
  // them is reported there and not only through the lookups.
  host::half_pattern_planes(in.patterns, out.planes);
  // The 16 index bytes give 16 floats, eight to a call, with the last argument telling the two
  // calls apart.
  out.looked_up[0] = host::looked_up_half_patterns(out.planes, in.index, 0);
  out.looked_up[1] = host::looked_up_half_patterns(out.planes, in.index, 1);
}
template <int W>
void word_bytes_of_lanes(const vec<int32_t, W>& in, vec<int32_t, W> (&out)[4]) {
  out[0] = host::word_byte<0>(in);
  out[1] = host::word_byte<1>(in);
  out[2] = host::word_byte<2>(in);
  out[3] = host::word_byte<3>(in);
}
template <int N>
struct saturating_input {
  vec<uint8_t, N> bytes;
  uint8_t amount;
};
template <int W>
void saturating_differences(const saturating_input<4 * W>& in, vec<uint8_t, 4 * W>& out) {
  out = host::saturating_difference_bytes(in.bytes, in.amount);
}
template <int W>
struct two_byte_registers {
  vec<uint8_t, 4 * W> high, low;
};
template <int W>
struct from_two_byte_registers {
  // The 4 * W byte pairs of the two registers make 4 * W values, hence four vectors of W lanes for
  // each result.
  vec<uint16_t, W> halves[4];
  vec<float, W> floats[4];
};
template <int W>
void from_byte_registers(const two_byte_registers<W>& in, from_two_byte_registers<W>& out) {
  host::half_bits_of_bytes<W>(in.high, in.low, out.halves);
  host::floats_of_top_bytes<W>(in.high, in.low, out.floats);
}
template <int W>
struct word_bytes_input {
  uint64_t words[W];
  float table[16];
};
template <int W>
struct word_bytes_results {
  // The first index is the byte's place in the 64-bit word, 0 to 7; the second, where there is
  // one, is the bit offset, 0 to 4.
  vec<int32_t, W> byte[8], signed_byte[8], from[8][5], nibble[8][5], centred_nibble[8][5];
  vec<float, W> looked_up[8][5];
};
template <int W>
void word_bytes_read(const word_bytes_input<W>& in, word_bytes_results<W>& out) {
  const host::word_bytes<W> bytes(in.words);
  for (int t = 0; t < 8; ++t) {
    out.byte[t] = bytes[t];
    out.signed_byte[t] = bytes.signed_byte(t);
    // The offset runs through 4 inclusive, five values in all: four bits taken from bit 4 of a
    // byte end at its bit 7, so a larger offset would cross into the next byte.
    for (int bits = 0; bits <= 4; ++bits) {
      out.from[t][bits] = bytes.from(t, bits);
      out.nibble[t][bits] = bytes.nibble(t, bits);
      out.centred_nibble[t][bits] = bytes.centred_nibble(t, bits);
      out.looked_up[t][bits] = bytes.lookup16(in.table, t, bits);
    }
  }
}
// Nibbles looked up a register at a time, both shift orders, with a table of any floats and one of top halves.
template <int W>
struct nibble_results {
  // The first index is the shift order. A 64-bit word holds 16 nibbles, so W words give 16 vectors
  // of W floats for each order.
  vec<float, W> any[2][16], top_halves[2][16];
};
template <int W>
void nibbles_looked_up(const word_bytes_input<W>& in, nibble_results<W>& out) {
  float top_halves[16];
  for (int i = 0; i < 16; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &in.table[i], 4);
    // Clears the low half of the float's bits, 0x3F818000 becoming 0x3F810000, so that the upper
    // 16 bits alone determine each entry.
    bits &= 0xFFFF0000u;
    std::memcpy(&top_halves[i], &bits, 4);
  }
  // The planes are prepared once per table and passed along with that same table below; the two
  // must stay paired, since a lookup receives both.
  const host::nibble_lookup_planes any_planes(in.table), top_planes(top_halves);
  for (int order = 0; order < 2; ++order) {
    // Order 0 uses shifts 0 then 4, order 1 uses 4 then 0.
    const int first = order == 0 ? 0 : 4, second = 4 - first;
    host::looked_up_nibbles<W>(in.words, any_planes, in.table, first, second, out.any[order]);
    // The `true` form goes with the masked table only; the call above it takes the table as it
    // came, with any low bits.
    host::looked_up_nibbles<W, true>(in.words, top_planes, top_halves, first, second, out.top_halves[order]);
  }
}

// ---- explicit-SIMD vectors: conversions of whole vectors (registers, then a tail), 16-bit arithmetic, math

constexpr int simd_lanes = 37;
struct simd_input {
  float floats[simd_lanes];
  uint16_t halves[simd_lanes], more_halves[simd_lanes];
  int32_t words[simd_lanes];
  int64_t double_words[simd_lanes];
  uint8_t bytes[simd_lanes];
};
struct simd_results {
  // The 16-bit floating-point results are kept as plain uint16_t bits and written through as_out,
  // so the structure stays a simple block of bytes to compare.
  uint16_t half_of_float[simd_lanes], bfloat16_of_float[simd_lanes], half_of_word[simd_lanes],
      half_of_byte[simd_lanes], bfloat16_of_byte[simd_lanes], half_sum[simd_lanes], half_product[simd_lanes],
      bfloat16_sum[simd_lanes], half_square_root[simd_lanes];
  float float_of_half[simd_lanes], float_of_bfloat16[simd_lanes], float_of_word[simd_lanes],
      square_root[simd_lanes];
  int32_t word_of_byte[simd_lanes], word_of_signed_byte[simd_lanes], word_of_double_word[simd_lanes];
  int16_t short_of_word[simd_lanes];
  int8_t byte_of_word[simd_lanes];
  int64_t double_word_of_word[simd_lanes];
};
template <class To, class From>
void converted(const From* in, To* out) {
  // Loads all simd_lanes values, converts the whole vector in one construction and stores it. `To`
  // has to be named by the caller; `From` follows from the pointer.
  esimd::simd<To, simd_lanes>(esimd::simd<From, simd_lanes>(in)).copy_to(out);
}
template <class T>
const T* as(const void* bits) {
  // Views stored bits as T without converting them. The void pointer drops the type, so the caller
  // must make sure T has the size of the stored elements, as half and bfloat16 have that of
  // uint16_t.
  return reinterpret_cast<const T*>(bits);
}
template <class T>
T* as_out(void* bits) {
  return reinterpret_cast<T*>(bits);
}
void simd_vectors(const simd_input& in, simd_results& out) {
  converted<half>(in.floats, as_out<half>(out.half_of_float));
  converted<bfloat16>(in.floats, as_out<bfloat16>(out.bfloat16_of_float));
  converted<float>(as<half>(in.halves), out.float_of_half);
  converted<float>(as<bfloat16>(in.halves), out.float_of_bfloat16);
  std::int16_t shorts[simd_lanes];
  // Keeps the low 16 bits of the word: 0x00018001 becomes -32767. The conversion to half thus
  // starts from int16_t lanes and often has to round, since binary16 holds integers exactly only
  // up to 2048 in magnitude.
  for (int i = 0; i < simd_lanes; ++i) shorts[i] = int16_t(in.words[i]);
  converted<half>(shorts, as_out<half>(out.half_of_word));
  converted<half>(in.bytes, as_out<half>(out.half_of_byte));
  converted<bfloat16>(in.bytes, as_out<bfloat16>(out.bfloat16_of_byte));
  converted<float>(in.words, out.float_of_word);
  converted<int32_t>(in.bytes, out.word_of_byte);
  // The bytes converted just above as unsigned, now viewed as signed: 0xFF was 255 and is -1 here.
  converted<int32_t>(as<int8_t>(in.bytes), out.word_of_signed_byte);
  converted<int32_t>(in.double_words, out.word_of_double_word);
  converted<int16_t>(in.words, out.short_of_word);
  converted<int8_t>(in.words, out.byte_of_word);
  converted<int64_t>(in.words, out.double_word_of_word);
  const esimd::simd<half, simd_lanes> a(as<half>(in.halves)), b(as<half>(in.more_halves));
  (a + b).copy_to(as_out<half>(out.half_sum));
  (a * b).copy_to(as_out<half>(out.half_product));
  esimd::sqrt(a).copy_to(as_out<half>(out.half_square_root));
  // The same 16-bit patterns as for half, read in the other format: 0x3F80 is 1.875 as binary16
  // and 1.0 as bfloat16.
  const esimd::simd<bfloat16, simd_lanes> c(as<bfloat16>(in.halves)), d(as<bfloat16>(in.more_halves));
  (c + d).copy_to(as_out<bfloat16>(out.bfloat16_sum));
  // The floats are not made positive first, so the NaNs that square roots of negative values give
  // are compared bit for bit too.
  esimd::sqrt(esimd::simd<float, simd_lanes>(in.floats)).copy_to(out.square_root);
}

// ---- the matrix engine: dpas of eight rows, execution sizes 16 and 8, half and bfloat16 operands, finite
// (every operand's exponent kept below its largest values), with and without an accumulator.
template <class T, int E>
struct dpas_input {
  // Sizes follow from 8 rows, a depth of 8 and 2 values per 32-bit element: a holds 8 * 8 * 2 =
  // 128 values, b holds 8 * 2 for each of the E columns, and c one float for each of the 8 * E
  // results. Each result therefore sums 16 products.
  uint16_t a[8 * 16], b[16 * E];
  float c[8 * E];
};
template <int E>
struct dpas_results {
  float with_accumulator[8 * E], without_accumulator[8 * E];
};
template <class T, int E>
void dpas(const dpas_input<T, E>& in, dpas_results<E>& out) {
  // Operands below 2 in magnitude (the top exponent bit cleared), accumulators below 2^64.
  uint16_t a[8 * 16], b[16 * E];
  // Bit 14 is the top exponent bit in both formats, so one mask serves both: infinity becomes 1.0,
  // 0x7C00 turning into 0x3C00 as binary16 and 0x7F80 into 0x3F80 as bfloat16. Products stay below
  // 4 and a sum of 16 below 64, so no NaN or infinity arises from them.
  for (int i = 0; i < 8 * 16; ++i) a[i] = in.a[i] & 0xBFFF;
  for (int i = 0; i < 16 * E; ++i) b[i] = in.b[i] & 0xBFFF;
  float c[8 * E];
  for (int i = 0; i < 8 * E; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &in.c[i], 4);
    // The same for the accumulator's floats, where the top exponent bit is bit 30: 0x7F800000
    // becomes 0x3F800000, which is 1.0.
    bits &= 0xBFFFFFFFu;
    std::memcpy(&c[i], &bits, 4);
  }
  const esimd::simd<T, 8 * 16> a_rows(as<T>(a));
  const esimd::simd<T, 16 * E> b_packed(as<T>(b));
  const esimd::simd<float, 8 * E> accumulator(c);
  // b goes before a in the arguments. The second call leaves out the accumulator and, with it, one
  // type from the template list.
  xmx::dpas<8, 8, float, float, T, T>(accumulator, b_packed, a_rows).copy_to(out.with_accumulator);
  xmx::dpas<8, 8, float, T, T>(b_packed, a_rows).copy_to(out.without_accumulator);
}

}  // namespace

// Names must be unique: load_table keys a map by them, so a repeated name would replace the
// earlier form in each build alike and leave it untested without a failure. The macro for widths
// stops at 16 lanes, so the 32-lane forms are listed on their own. Commas inside template
// arguments are harmless, as the table macro is variadic and passes its arguments on whole.
LANE_FORM_TABLE(
    LANE_FORMS_OF_WIDTHS("floats_of_half_bits", floats_of_half_bits),
    LANE_FORMS_OF_WIDTHS("floats_of_half_bits of 32-bit lanes", floats_of_half_bits_of_words),
    LANE_FORMS_OF_WIDTHS("half_bits_of_floats", half_bits_of_floats),
    LANE_FORMS_OF_WIDTHS("floats_of_half_bit_pairs", floats_of_half_bit_pairs),
    LANE_FORMS_OF_WIDTHS("round_to_half", rounded_to_half),
    LANE_FORMS_OF_WIDTHS("round_to_bfloat16", rounded_to_bfloat16),
    LANE_FORMS_OF_WIDTHS("integers_of_bytes", integers_of_bytes),
    lane_forms::form_of<&integers_of_bytes<32>>("integers_of_bytes/32"),
    lane_forms::form_of<&runs_of_halves>("widen_halves and narrow_to_halves"),
    lane_forms::form_of<&binary16_scalars>("half_bits_from_float and float_from_half_bits"),
    lane_forms::form_of<&half_arithmetic>("sycl::half arithmetic"),
    LANE_FORMS_OF_WIDTHS("first_nan_sum and first_nan_product", first_nan_operations),
    LANE_FORMS_OF_WIDTHS("first_nan_sum and first_nan_product of unaligned loads",
                         first_nan_operations_of_unaligned_loads),
    lane_forms::form_of<&first_nan_scalars>("first_nan_sum and first_nan_product of floats"),
    LANE_FORMS_OF_WIDTHS("binary16 lanes", binary16_lane_arithmetic),
    LANE_FORMS_OF_WIDTHS("bfloat16 lanes", bfloat16_lane_arithmetic),
    LANE_FORMS_OF_WIDTHS("lanes_of_bits and or_where", lanes_chosen_by_bits),
    lane_forms::form_of<&lanes_chosen_by_bits<32>>("lanes_of_bits and or_where/32"),
    lane_forms::form_of<&deposits>("deposit_bits and bits_to_bytes"),
    LANE_FORMS_OF_WIDTHS("any_lane and for_each_set_lane", masks_tested),
    LANE_FORMS_OF_WIDTHS("stream_vector", streamed_vectors),
    LANE_FORMS_OF_WIDTHS("lookup16, lookup16_low_bits and lookup8_low_bits", float_lookups),
    LANE_FORMS_OF_WIDTHS("lookup16_bytes and lookup128_bytes", byte_lookups_of_width),
    LANE_FORMS_OF_WIDTHS("gather_words, inserted_words and strided_words", gathers),
    LANE_FORMS_OF_WIDTHS("byte_dot_products and signed_byte_dot_products", byte_dot_products),
    lane_forms::form_of<&transposed_rows>("transpose_8x8"),
    LANE_FORMS_OF_WIDTHS("transposed_word_bytes and transposed_double_word_bytes", bytes_turned_over),
    lane_forms::form_of<&word_byte_columns>("word_byte_columns"),
    lane_forms::form_of<&half_patterns>("half_pattern_planes and looked_up_half_patterns"),
    LANE_FORMS_OF_WIDTHS("word_byte", word_bytes_of_lanes),
    LANE_FORMS_OF_WIDTHS("saturating_difference_bytes", saturating_differences),
    LANE_FORMS_OF_WIDTHS("half_bits_of_bytes and floats_of_top_bytes", from_byte_registers),
    LANE_FORMS_OF_WIDTHS("word_bytes", word_bytes_read),
    LANE_FORMS_OF_WIDTHS("looked_up_nibbles", nibbles_looked_up),
    lane_forms::form_of<&simd_vectors>("simd conversions, 16-bit arithmetic and square roots"),
    lane_forms::form_of<&dpas<half, 16>>("dpas of half operands/16"),
    lane_forms::form_of<&dpas<half, 8>>("dpas of half operands/8"),
    lane_forms::form_of<&dpas<bfloat16, 16>>("dpas of bfloat16 operands/16"),
    lane_forms::form_of<&dpas<bfloat16, 8>>("dpas of bfloat16 operands/8"))
