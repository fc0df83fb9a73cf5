#pragma once

// The 2x16 linear kernels of the NormalFloat formats nf4 and nf3 and of fp4 and fp6: the readers that the
// row kernels of includes/rows/linear_kernels.h run with (a chunk is 16 weights of one block quarter, scaled
// by the block's fp16 scale), their routes, and the whole-weight dequantiser of nf3.
//
// The code values enter the arithmetic as the element type holds them: the float32 code-book entries of
// nf4 and nf3 rounded to T, the fp4 and fp6 values exactly. Offsets and indices are 64-bit.

#include <c10/core/Device.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"
#include "includes/formats/nf.h"
#include "includes/linear/routes.h"
#include "includes/rows/linear_kernels.h"
#include "utils.h"

namespace quarter_linear {


using row_kernels::capability;
using row_kernels::half_scales;

// nf4 and fp4 are read as the other planar 4-bit formats are: nf4's code-book entries rounded to the
// arithmetic type, fp4's magnitudes and signs exact in every type.
using nf4_reader = row_kernels::nibble_reader<formats::nf4, false>;
using fp4_reader = row_kernels::nibble_reader<formats::fp4, true>;

// The high bits of a nibble's four nf3 elements (element i its bit i) where nf3_reader::decode_lanes places
// them: entries[0] elements 2 and 0 at bits 2 and 6, entries[1] elements 3 and 1.
struct nf3_high_bit_table {
  uint8_t entries[2][16];
  constexpr nf3_high_bit_table() : entries{} {
    for (int n = 0; n < 16; ++n) {
      entries[0][n] = static_cast<uint8_t>((((n >> 2) & 1) << 2) | ((n & 1) << 6));
      entries[1][n] = static_cast<uint8_t>((((n >> 3) & 1) << 2) | (((n >> 1) & 1) << 6));
    }
  }
};
inline constexpr nf3_high_bit_table nf3_high_bit_places{};

// nf3: quarter q is elements 16q to 16q + 15 in order, their high bits from the block's high_bits word
// and their low bits from low_bits bytes 4q to 4q + 3.
struct nf3_reader : half_scales {
  static constexpr int chunk = 16;
  static constexpr bool scaled = true;
  static constexpr bool sum_from_zero = true;
  static constexpr row_kernels::capabilities provides{capability::prefetch, capability::lane_decode,
                                                      capability::scale_floats};
  static int position(int quarter, int j) { return 16 * quarter + j; }
  template <typename A>
  void decode(int64_t block, int quarter, A value[16]) const {
    const block_nf3_qs& record = reinterpret_cast<const block_nf3_qs*>(weight)[block];
    const uint64_t high_bits = formats::nf3::high_bits(record);
    for (int j = 0; j < 16; ++j) {
      value[j] = A(formats::nf3::code_value(formats::nf3::code(high_bits, record, 16 * quarter + j)));
    }
  }
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    prefetch_blocks<sizeof(block_nf3_qs)>(first_block, blocks);
  }
  // W lanes (L = lanes<A, W>): the quarters of blocks `first_block` to first_block + W/4 - 1, lane e's
  // quarter e mod 4 of block first_block + e/4, its 16 high bits and 4 low-bit bytes moved into lanes from
  // the records' 32-bit words (six a record: two of high bits, four of low bits).
  //
  // The lanes' codes are first gathered three bits apiece into two words, so that each code is a shift away
  // from its lookup (which reads only its index's low three bits): low-bit byte b holds elements 4b + i at
  // bits 7-6 - 2i, so that the pairs of i = 0 and 2, moved down by 2, and those of i = 1 and 3 in place each
  // leave two bits free above them, where the elements' high bits go, looked up from nibble b of the high bits
  // (the lane's high-bit bytes spread over its four bytes, the even bytes' low nibble, the odd ones' high one).
  template <class L>
  void decode_lanes(int64_t first_block, L value[16]) const {
    namespace host = row_kernels::host;
    constexpr int W = L::width;
    using integers = host::vector_of<int32_t, W>;
    using bytes = host::vector_of<uint8_t, 4 * W>;
    static_assert(sizeof(block_nf3_qs) == 24 && W % 4 == 0, "six words a record, whole records");
    const uint8_t* records = weight + first_block * static_cast<int64_t>(sizeof(block_nf3_qs));
    // Words 0 to W - 1 of the W / 4 records, and words W to 3W/2 - 1.
    const integers first_words = host::load_vector<int32_t, W>(records);
    const integers last_words = host::load_first_lanes<int32_t, W, W / 2>(records + 4 * W);
    integers low_word, high_word;
    bytes high_byte_spread;
    for (int e = 0; e < W; ++e) {
      low_word[e] = 6 * (e / 4) + 2 + e % 4;
      high_word[e] = 6 * (e / 4) + (e % 4) / 2;
      for (int b = 0; b < 4; ++b) high_byte_spread[4 * e + b] = static_cast<uint8_t>(4 * e + 2 * (e % 2) + b / 2);
    }
    const integers low_bits = __builtin_shuffle(first_words, last_words, low_word);
    const bytes high_bytes = __builtin_shuffle((bytes)__builtin_shuffle(first_words, last_words, high_word),
                                               high_byte_spread);
    const integers nibble_index = ((integers)high_bytes & 0x000F000F) | (((integers)high_bytes >> 4) & 0x0F000F00);
    const integers even = (integers)host::lookup16_bytes(nf3_high_bit_places.entries[0], (bytes)nibble_index) |
                          ((low_bits >> 2) & 0x33333333);
    const integers odd = (integers)host::lookup16_bytes(nf3_high_bit_places.entries[1], (bytes)nibble_index) |
                         (low_bits & 0x33333333);
    constexpr bool held_as_looked_up = !std::is_same_v<typename L::held, double>;
    const float(&table)[16] = row_kernels::looked_up_code_values<formats::nf3, L>();
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      // Element 4b + i: i = 0 at bit 8b + 4 of `even`, i = 2 at bit 8b; i = 1 and 3 alike in `odd`.
      const integers code = (j % 2 == 0 ? even : odd) >> (8 * (j / 4) + (j % 4 < 2 ? 4 : 0));
      const auto looked_up = host::lookup8_low_bits<W>(table, code);
      if constexpr (held_as_looked_up) {
        value[j] = L{looked_up};
      } else {
        value[j] = L::of_floats(looked_up);
      }
    }
  }
};

// The sign and exponent bits of the record's pass p, looked up by the nibble of the 2-bit byte that holds them
// (the high nibble for passes 0 and 1, the low one for 2 and 3): entry v of fp6_pair_codes.entries[p mod 2]
// has the bits that pass p % 2 makes of a byte whose high nibble is v.
struct fp6_pair_code_table {
  uint8_t entries[2][16];
  constexpr fp6_pair_code_table() : entries{} {
    for (int v = 0; v < 16; ++v) {
      for (int pass = 0; pass < 2; ++pass) {
        entries[pass][v] = static_cast<uint8_t>(formats::fp6::pass_sign_and_exponent_bits(uint32_t(v) << 4, pass));
      }
    }
  }
};
inline constexpr fp6_pair_code_table fp6_pair_codes{};

// fp6: quarter q is elements 16q to 16q + 15, read as word q of the block's 2-bit record and words 2q and
// 2q + 1 of its 4-bit record, in the record's four passes. Pass p makes four code bytes at once; their bytes
// 1, 3, 0 and 2 are elements 4p, 4p + 1, 4p + 2 and 4p + 3 of the quarter, summed in the order 4p + 2, 4p + 3,
// 4p, 4p + 1.
struct fp6_reader {
  static constexpr int chunk = 16;
  static constexpr bool scaled = true;
  static constexpr bool sum_from_zero = true;
  static constexpr row_kernels::capabilities provides{capability::prefetch, capability::lane_decode,
                                                      capability::scale_floats};
  static constexpr int summand_byte[4] = {0, 2, 1, 3};
  static constexpr int summand_element[4] = {2, 3, 0, 1};

  const uint8_t* high_bits;  // the 2-bit plane
  const uint8_t* low_bits;   // the 4-bit plane
  const c10::Half* scales;

  static int position(int quarter, int j) { return 16 * quarter + 4 * (j / 4) + summand_element[j % 4]; }

  template <typename A>
  void decode(int64_t block, int quarter, A value[16]) const {
    const uint8_t* pairs = high_bits + block * formats::fp6::hi2_bytes_per_block;
    const uint8_t* nibbles = low_bits + block * formats::fp6::lo4_bytes_per_block;
    const uint32_t high_word = formats::load<uint32_t>(pairs + 4 * quarter);
    const uint32_t low_words[2] = {formats::load<uint32_t>(nibbles + 8 * quarter),
                                   formats::load<uint32_t>(nibbles + 8 * quarter + 4)};
    for (int pass = 0; pass < 4; ++pass) {
      const uint32_t codes = formats::fp6::pass_code_bytes(high_word, low_words[0], low_words[1], pass);
      for (int s = 0; s < 4; ++s) {
        const uint32_t code = (codes >> (8 * summand_byte[s])) & 0xFF;
        value[4 * pass + s] =
            half_in<A>(sycl::half::from_bits(static_cast<uint16_t>(formats::fp6::half_bits_of_code_bytes(code))));
      }
    }
  }

  // W lanes (L = lanes<A, W>): the quarters of blocks `first_block` to first_block + W/4 - 1. Lane e's 2-bit
  // word is word e of those blocks' plane bytes, its 4-bit words 2e and 2e + 1; the passes are the record's, a
  // byte of every lane at once: the words' bytes turned over (byte b·W + e of a register byte b of lane e's
  // word), pass p's sign and exponent bits looked up by the nibble of the 2-bit bytes that holds them
  // (fp6_pair_codes), its nibbles ORed in, and the code bytes moved into the high bytes of fp16 patterns over the
  // record's low byte.
  template <class L>
  void decode_lanes(int64_t first_block, L value[16]) const {
    namespace host = row_kernels::host;
    constexpr int W = L::width;
    using bytes = host::vector_of<uint8_t, 4 * W>;
    using words = host::vector_of<uint32_t, W>;
    const uint8_t* pair_run = high_bits + first_block * formats::fp6::hi2_bytes_per_block;
    const uint8_t* nibble_run = low_bits + first_block * formats::fp6::lo4_bytes_per_block;
    const bytes pairs = host::transposed_word_bytes<W>(pair_run);
    bytes nibble_bytes[2];
    host::transposed_double_word_bytes<W>(nibble_run, nibble_bytes);
    // Passes 0 and 1 read the high nibble of a 2-bit byte, 2 and 3 the low one (masked as words, as the record
    // masks the nibbles: one mask register for both).
    const bytes pair_nibbles[2] = {(bytes)(((words)pairs >> 4) & 0x0F0F0F0Fu), (bytes)((words)pairs & 0x0F0F0F0Fu)};
#pragma GCC unroll 4
    for (int pass = 0; pass < 4; ++pass) {
      const bytes nibbles = (bytes)formats::fp6::pass_nibbles((words)nibble_bytes[0], (words)nibble_bytes[1], pass);
      const bytes codes = host::lookup16_bytes(fp6_pair_codes.entries[pass % 2], pair_nibbles[pass / 2]) | nibbles;
      host::vector_of<uint16_t, W> halves[4];
      host::half_bits_of_bytes<W>(codes, bytes{} + formats::fp6::low_pattern_byte, halves);
      for (int s = 0; s < 4; ++s) {
        value[4 * pass + s] = row_kernels::of_half_values<L>(host::floats_of_half_bits(halves[summand_byte[s]]));
      }
    }
  }

  // The planes' and the scales' bytes of `blocks` blocks from first_block on.
  ROW_PREFETCH void prefetch(int64_t first_block, int64_t blocks) const {
    row_kernels::prefetch_span(high_bits + first_block * formats::fp6::hi2_bytes_per_block,
                               blocks * formats::fp6::hi2_bytes_per_block);
    row_kernels::prefetch_span(low_bits + first_block * formats::fp6::lo4_bytes_per_block,
                               blocks * formats::fp6::lo4_bytes_per_block);
    row_kernels::prefetch_span(scales + first_block, 2 * blocks);
  }

  template <typename A>
  A scale(int64_t block) const {
    return half_in<A>(sycl::half::from_bits(scales[block].x));
  }
  template <int W, int COUNT>
  row_kernels::host::vector_of<float, W> scale_floats(int64_t block) const {
    namespace host = row_kernels::host;
    return host::floats_of_half_bits(host::load_first_lanes<uint16_t, W, COUNT>(scales + block));
  }
};

// Expands a whole nf3 weight, four consecutive values per work-item (work-item w writes values 4w to
// 4w + 3 while 4w < count): one low_bits byte, the block's high_bits word and its scale serve all four.
// Each value is formed in float32 and converted to T once. Blocks follow the flat element order.
template <typename T, int SG>
struct nf3_dequantize {
  int64_t count;
  const uint8_t* weight;
  int64_t scale_offset;
  T* out;

  using A = typename row_kernels::arithmetic<T>::type;

  void operator()(sycl::nd_item<1> item) const {
    const int64_t first = 4 * static_cast<int64_t>(item.get_global_id(0));
    if (first < count) store_values(first);
  }

  void store_values(int64_t first) const {
    const int64_t block = first / 64;
    const int element = static_cast<int>(first % 64);
    const block_nf3_qs& record = reinterpret_cast<const block_nf3_qs*>(weight)[block];
    const float scale = static_cast<float>(formats::nf3::scale(weight + scale_offset, block));
    const uint64_t high_bits = formats::nf3::high_bits(record);
    for (int t = 0; t < 4; ++t) {
      const float value = formats::nf3::code_value(formats::nf3::code(high_bits, record, element + t)) * scale;
      out[first + t] = row_kernels::arithmetic<T>::out(A(value));
    }
  }

  // The work-group form: the whole blocks of each group's values a block at a time (store_block), the values
  // before and after them by their work-items. The whole weight is read only by the product after the launch:
  // float values are written past the caches, and fenced.
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    const int64_t values_per_group = 4 * static_cast<int64_t>(groups.get_local_range()[0]);
    const int64_t offset = 4 * static_cast<int64_t>(groups.get_offset()[0]);
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      const int64_t first = offset + static_cast<int64_t>(group) * values_per_group;
      const int64_t end = std::min(first + values_per_group, count);
      const int64_t blocks_first = std::min(end, (first + 63) / 64 * 64);
      const int64_t blocks_end = std::max(blocks_first, end / 64 * 64);
      for (int64_t value = first; value < blocks_first; value += 4) store_values(value);
      for (int64_t block = blocks_first / 64; block < blocks_end / 64; ++block) store_block(block);
      for (int64_t value = blocks_end; value < end; value += 4) store_values(value);
    }
    sycl::ext::host::stream_fence();
  }

  // Block `block`'s 64 values W at a time: the code table times the scale once (each entry the product its
  // work-items form), looked up by code and converted to A as A(float) converts. A block whose scale is
  // infinite or NaN (whose values may be NaN) is stored by its work-items, keeping their NaN bits.
  void store_block(int64_t block) const {
    namespace host = sycl::ext::host;
    constexpr int W = host::widest_float_lanes;
    static_assert(64 % W == 0 && W % 4 == 0, "whole lanes of a block's values, whole work-items");
    using integers = host::vector_of<int32_t, W>;
    const uint16_t scale_bits = formats::nf3::scale(weight + scale_offset, block).x;
    if ((scale_bits & 0x7C00) == 0x7C00) {
      for (int element = 0; element < 64; element += 4) store_values(64 * block + element);
      return;
    }
    const auto scales = host::floats_of_half_bits(host::vector_of<uint16_t, 16>{} + scale_bits);
    alignas(64) float table[16];
    host::store_vector(host::load_vector<float, 16>(formats::code_values<formats::nf3>.values) * scales, table);
    const block_nf3_qs& record = reinterpret_cast<const block_nf3_qs*>(weight)[block];
    const uint64_t high_bits = formats::nf3::high_bits(record);
    const integers lane = host::lane_indices<W>(0);
    // Lane e's low two bits: bits 7-6 down of low_bits byte e/4 of the run.
    const integers low_shift = 8 * (lane / 4) + 6 - 2 * (lane % 4);
    auto* values = row_kernels::arithmetic<T>::pointer(out + 64 * block);
#pragma GCC unroll 8
    for (int element = 0; element < 64; element += W) {
      uint32_t low_bytes = 0;
      std::memcpy(&low_bytes, record.low_bits + element / 4, W / 4);
      const integers high = ((integers{} + static_cast<int32_t>(high_bits >> element)) >> lane) & 1;
      const integers low = ((integers{} + static_cast<int32_t>(low_bytes)) >> low_shift) & 3;
      const auto block_values = row_kernels::lanes<A, W>::of_floats(host::lookup8_low_bits<W>(table, 4 * high + low));
      if constexpr (std::is_same_v<A, float>) {
        host::stream_vector(block_values.v, values + element);
      } else {
        block_values.store(values + element);
      }
    }
  }
};

}  // namespace quarter_linear

// The launchers the per-format forwards call (includes/linear/forward.h, src/linear/<format>.cpp).

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<quarter_linear::nf4_reader, T, SG, WG>(
      "qlinear_xpu_kernel_nf4_2x16", range, k, {{weight, scale_offset}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16_batch(sycl::nd_range<2> range, uint64_t batch, uint64_t k,
                                               const uint8_t* weight, int64_t scale_offset, const T* input,
                                               uint64_t n, T* out) {
  return row_kernels::batch_command_group<quarter_linear::nf4_reader, T, SG, WG>(
      "qlinear_xpu_kernel_nf4_2x16_batch", range, k, batch, {{weight, scale_offset}}, input, n, out);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf3_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<quarter_linear::nf3_reader, T, SG, WG>(
      "qlinear_xpu_kernel_nf3_2x16", range, k, {{weight, scale_offset}}, input, out, n);
}

// The launch must give every four of the count values a work-item, and the weight must hold whole blocks:
// otherwise values would stay unwritten or the last block's codes and scale would lie outside the weight.
template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_nf3_new(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                   int64_t scale_offset, T* out) {
  constexpr const char* kernel_name = "qlinear_xpu_dequantize_kernel_nf3_new";
  TORCH_CHECK(count >= 0 && count % 64 == 0, kernel_name, ": ", count,
              " weights are not a whole number of 64-weight blocks");
  TORCH_CHECK(4 * static_cast<int64_t>(range.get_global_range()[0]) >= count, kernel_name, ": a launch of ",
              range.get_global_range()[0], " work-items does not cover ", count, " weights");
  const quarter_linear::nf3_dequantize<T, SG> body{count, weight, scale_offset, out};
  return [=](sycl::handler& handler) {
    handler.parallel_for(range, required_sub_group_size<SG>(), body);
  };
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n) {
  return row_kernels::gemv_command_group<quarter_linear::fp4_reader, T, SG, WG>(
      "qlinear_xpu_kernel_fp4_2x16", range, k, {{weight, scale_offset}}, input, out, n);
}

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16_batch(sycl::nd_range<2> range, uint64_t k, uint64_t batch,
                                               const uint8_t* weight, int64_t scale_offset, const T* input,
                                               uint64_t n, T* out) {
  return row_kernels::batch_command_group<quarter_linear::fp4_reader, T, SG, WG>(
      "qlinear_xpu_kernel_fp4_2x16_batch", range, k, batch, {{weight, scale_offset}}, input, n, out);
}

template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_fp6_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* high_bits,
                                         const uint8_t* low_bits, const T* input, const c10::Half* scales,
                                         int64_t blocks_per_row, uint64_t n, T* out) {
  TORCH_CHECK(blocks_per_row == static_cast<int64_t>(k / 64), "qlinear_xpu_kernel_fp6_2x16: ", blocks_per_row,
              " blocks per row do not match rows of ", k, " weights");
  return row_kernels::gemv_command_group<quarter_linear::fp6_reader, T, SG, WG, ROWS>(
      "qlinear_xpu_kernel_fp6_2x16", range, k, {high_bits, low_bits, scales}, input, out, n);
}
