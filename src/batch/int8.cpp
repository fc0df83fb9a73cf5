// q8_0 weights on the batch path.

#include <cstdint>

#include "includes/linear/batch_forward.h"
#include "includes/formats/block_decode.h"
#include "includes/formats/formats.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;

// q8_0: a step is 256 signed codes and 4 float32 scales, each rounded to fp16 before its block is scaled.
struct q8_0_format : batch::format_defaults, batch::planar_rows<formats::q8_0> {
  static constexpr const char* unit = "int8";
  static constexpr const char* few_row_family = "vector_forward_kernel_q8_0_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_q8_0";

  struct step {
    esimd::simd<uint32_t, 64> codes;
    esimd::simd<float, 4> scales;
  };
  // Both strides must match the widths loaded: 64 words are 256 code bytes, and 4 floats are 16
  // scale bytes, one scale for each block of the step.
  static step load(const row& weight, uint64_t s) {
    return {batch::load_codes<64>(weight.codes + 256 * s), batch::load_scales<float, 4>(weight.scales + 16 * s)};
  }
  // Block j pairs words 16j to 16j + 15 with scale j, for j from 0 to 3. The view has to be
  // int8_t: byte 0xFF is the code -1, where an unsigned view would give 255.
  static esimd::simd<sycl::half, 64> decode(const step& data, uint32_t j) {
    esimd::simd<uint32_t, 16> words = data.codes.select<16, 1>(16 * j);
    return block_decode::q8_0(words.bit_cast_view<int8_t>(), data.scales[j]);
  }
  // Works from the row's start with a block index instead of a loaded step. For s = 1, j = 2 that
  // is block 6: codes from byte 384, the same block that decode finds at words 32 to 47 of step 1.
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    const uint64_t block = 4 * s + j;
    block_decode::lanes::q8_0(weight.codes + block * formats::q8_0::code_bytes_per_block,
                              formats::q8_0::scale(weight.scales, block), values);
  }
};

BATCH_INSTANCES_int8(BATCH_INSTANCE)

}  // namespace batch
