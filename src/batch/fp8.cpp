// fp8_e5m2 weights on the batch path.

#include <cstdint>

#include "includes/linear/batch_forward.h"
#include "includes/formats/block_decode.h"
#include "includes/formats/formats.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;

// fp8_e5m2: a step is 256 code bytes; no scale is read, and the launchers refuse a scales pointer.
struct fp8_e5m2_format : batch::format_defaults, batch::planar_rows<formats::fp8_e5m2> {
  static constexpr const char* unit = "fp8";
  static constexpr const char* few_row_family = "vector_forward_kernel_fp8_e5m2_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_fp8_e5m2";
  static constexpr bool null_scales = true;

  // Codes begin at the weight's first byte, so the two size arguments go unused, and the null
  // stands where other formats put their scale region.
  static regions locate(const uint8_t* weight, uint64_t, uint64_t) { return {weight, nullptr}; }
  // Row n starts after n rows of nb blocks, so nb is the block count of a single row, not of the
  // whole weight.
  static row row_of(const regions& weight, uint64_t nb, uint64_t n) {
    return {weight.codes + n * nb * formats::fp8_e5m2::code_bytes_per_block, nullptr};
  }
  static void prefetch_step(const row& weight, uint64_t s) {
    batch::prefetch(weight.codes + 256 * s, 256);
  }

  using step = esimd::simd<uint32_t, 64>;
  // 64 words are the step's 256 bytes: four blocks of 64 codes, which decode then takes apart by
  // j.
  static step load(const row& weight, uint64_t s) { return batch::load_codes<64>(weight.codes + 256 * s); }
  // j must stay in 0 to 3. Block j is words 16j to 16j + 15, viewed as 64 one-byte codes: j = 3
  // takes words 48 to 63.
  static esimd::simd<sycl::half, 64> decode(const step& codes, uint32_t j) {
    esimd::simd<uint32_t, 16> words = codes.select<16, 1>(16 * j);
    return block_decode::fp8_e5m2<64>(words.bit_cast_view<uint8_t>());
  }
  // Reads straight from memory rather than from a loaded step, yet must reach the same codes as
  // decode: s = 2, j = 3 is block 11, at byte 704 = 2 · 256 + 3 · 64.
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    block_decode::lanes::fp8_e5m2(weight.codes + (4 * s + j) * formats::fp8_e5m2::code_bytes_per_block, values);
  }
};

BATCH_INSTANCES_fp8(BATCH_INSTANCE)

}  // namespace batch
