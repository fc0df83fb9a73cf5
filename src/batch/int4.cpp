// q4_0 and q4_1 weights on the batch path. Their few-row kernels load every input block directly, with no
// local memory and no barrier.

#include <cstdint>

#include "includes/linear/batch_forward.h"
#include "includes/formats/block_decode.h"
#include "includes/formats/formats.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;

// What the two 4-bit formats share: a step is 128 code bytes (32 per block) and the step's scale values,
// few-row work-groups of 8 for up to 4 rows and 16 beyond.
template <class Record>
struct int4_format : batch::format_defaults, batch::planar_rows<Record> {
  using typename batch::planar_rows<Record>::row;
  static constexpr const char* unit = "int4";
  using staging = batch::direct_rows;
  static constexpr uint64_t few_row_group_size(uint64_t M) { return M <= 4 ? 8 : 16; }

  // The scale values of a step: d of each block (q4_0), or d and m of each block (q4_1).
  static constexpr int step_scale_values = 4 * Record::scale_bytes / 2;
  struct step {
    esimd::simd<uint32_t, 32> codes;
    esimd::simd<sycl::half, step_scale_values> scales;
  };
  static step load(const row& weight, uint64_t s) {
    return {batch::load_codes<32>(weight.codes + 128 * s),
            batch::load_scales<sycl::half, step_scale_values>(weight.scales + 4 * Record::scale_bytes * s)};
  }
  static esimd::simd<uint8_t, 32> block_codes(const step& data, uint32_t j) {
    esimd::simd<uint32_t, 8> words = data.codes.template select<8, 1>(8 * j);
    return words.template bit_cast_view<uint8_t>();
  }
};

// q4_0: d ⊗ (q − 8); the entry itself refuses more than 64 rows.
struct q4_0_format : int4_format<formats::q4_0> {
  static constexpr const char* few_row_family = "vector_forward_kernel_q4_0_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_q4_0";
  static constexpr unsigned long few_row_line = 376;
  static constexpr uint64_t entry_batch_limit = batch::largest_batch;
  static esimd::simd<sycl::half, 64> decode(const step& data, uint32_t j) {
    return block_decode::q4_0(block_codes(data, j), data.scales[j]);
  }
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    const uint64_t block = 4 * s + j;
    block_decode::lanes::scaled_nibbles<formats::q4_0>(
        weight.codes + block * formats::q4_0::code_bytes_per_block,
        block_decode::lanes::half_at(weight.scales + block * formats::q4_0::scale_bytes), values);
  }
};

// q4_1: (q ⊗ d) ⊕ m, the pair (d, m) of block j at scale values 2j and 2j + 1.
struct q4_1_format : int4_format<formats::q4_1> {
  static constexpr const char* few_row_family = "vector_forward_kernel_q4_1_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_q4_1";
  static constexpr unsigned long few_row_line = 465;
  static constexpr unsigned long generic_line = 287;
  static esimd::simd<sycl::half, 64> decode(const step& data, uint32_t j) {
    return block_decode::q4_1(block_codes(data, j), data.scales[2 * j], data.scales[2 * j + 1]);
  }
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    const uint64_t block = 4 * s + j;
    const uint8_t* pair = weight.scales + block * formats::q4_1::scale_bytes;
    block_decode::lanes::q4_1(weight.codes + block * formats::q4_1::code_bytes_per_block,
                              block_decode::lanes::half_at(pair), block_decode::lanes::half_at(pair + 2), values);
  }
};

BATCH_INSTANCES_int4(BATCH_INSTANCE)

}  // namespace batch
