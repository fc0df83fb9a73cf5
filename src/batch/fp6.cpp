// fp6 weights on the batch path.

#include <cstdint>

#include "includes/linear/batch_forward.h"
#include "includes/formats/block_decode.h"
#include "includes/formats/fp6.h"

namespace batch {

namespace esimd = sycl::ext::common::esimd;
using formats::fp6;

// fp6: three planes; a step is 128 bytes of 4-bit parts, 64 bytes of 2-bit parts and 4 fp16 scales.
struct fp6_format : batch::format_defaults {
  static constexpr const char* unit = "fp6";
  static constexpr const char* few_row_family = "vector_forward_kernel_fp6_mtl";
  static constexpr const char* generic_family = "vector_forward_kernel_fp6";
  // Unlike fp4, this format does not inherit planar_rows, so it states its block size and its own
  // locate, row_of and prefetch_step for the three planes.
  static constexpr int64_t block_bytes = fp6::block_bytes;

  // In the order the launchers take them: the 2-bit plane, the 4-bit plane, the scales.
  struct regions {
    const uint32_t* hi2;
    const uint32_t* lo4;
    const uint8_t* scales;
  };
  using row = regions;
  static regions locate(const uint8_t* weight, uint64_t K, uint64_t N) {
    // The plane offsets depend on the block count of the whole matrix, so K and N must be the full
    // dimensions, not those of one row.
    const uint64_t blocks = K * N / 64;
    return {reinterpret_cast<const uint32_t*>(weight + fp6::hi2_plane_offset(blocks)),
            reinterpret_cast<const uint32_t*>(weight + fp6::lo4_plane_offset(blocks)),
            weight + fp6::scale_region_offset(blocks)};
  }
  static row row_of(const regions& weight, uint64_t nb, uint64_t n) {
    // Row n starts n * nb blocks into each plane. The code planes are uint32_t pointers, hence the
    // division by 4, while scales advances in bytes. With nb = 4 and n = 3, lo4 moves 96 words,
    // hi2 48 words and scales 24 bytes.
    return {weight.hi2 + n * nb * fp6::hi2_bytes_per_block / 4, weight.lo4 + n * nb * fp6::lo4_bytes_per_block / 4,
            weight.scales + n * nb * fp6::scale_bytes};
  }

  static void prefetch_step(const row& weight, uint64_t s) {
    // The offset counts words but the size counts bytes: 32 words are the 128 bytes that load
    // reads from this plane.
    batch::prefetch(weight.lo4 + 32 * s, 128);
    batch::prefetch(weight.hi2 + 16 * s, 64);
    batch::prefetch(weight.scales + 8 * s, 8);
  }

  struct step {
    esimd::simd<uint32_t, 32> lo4;
    esimd::simd<uint32_t, 16> hi2;
    esimd::simd<sycl::half, 4> scales;
  };
  static step load(const row& weight, uint64_t s) {
    return {batch::load_codes<32>(weight.lo4 + 32 * s), batch::load_codes<16>(weight.hi2 + 16 * s),
            batch::load_scales<sycl::half, 4>(weight.scales + 8 * s)};
  }
  static esimd::simd<sycl::half, 64> decode(const step& data, uint32_t j) {
    // Block j takes 32 bytes of 4-bit parts and 16 bytes of 2-bit parts, 64 of each. For j = 3
    // these are lo4 words 24 to 31 and hi2 words 12 to 15.
    return block_decode::fp6(data.lo4.select<8, 1>(8 * j), data.hi2.select<4, 1>(4 * j), data.scales[j]);
  }
  static void decode_lanes(const row& weight, uint64_t s, uint32_t j, batch::lanes16 values[4]) {
    // With s = 2 and j = 1 the block is 9, giving lo4 word 72, hi2 word 36 and scale byte 18, the
    // same data that load and decode reach.
    const uint64_t block = 4 * s + j;
    block_decode::lanes::fp6(weight.lo4 + block * fp6::lo4_bytes_per_block / 4,
                             weight.hi2 + block * fp6::hi2_bytes_per_block / 4,
                             block_decode::lanes::half_at(weight.scales + block * fp6::scale_bytes), values);
  }
};

BATCH_INSTANCES_fp6(BATCH_INSTANCE)

}  // namespace batch
