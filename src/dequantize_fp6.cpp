// fp6 whole-weight kernel: the fp16 bit pattern of every 6-bit code assembled from its two planes with
// 32-bit mask-and-shift operations, then times d in fp16; widened afterwards for float output.

#include "includes/block_decode.h"
#include "includes/dequantize.h"
#include "includes/formats_fp6.h"

// Each work-item expands SBS consecutive blocks of 64 elements: it loads their share of both
// planes and their scales in three block loads, then decodes and stores block by block. The planes
// arrive as separate pointers, high bits first.
template <typename T, uint64_t SBS>
void dequantize_fp6_kernel(const uint32_t* hi2, const uint32_t* lo4, const void* scales, void* out, uint64_t nb,
                           c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  using formats::fp6;
  // A block's 64 codes take 8 words of 4-bit parts and 4 words of 2-bit parts, so SBS = 8 loads 64
  // and 32 words.
  constexpr int lo4_words = fp6::lo4_bytes_per_block / 4 * SBS;
  constexpr int hi2_words = fp6::hi2_bytes_per_block / 4 * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(scales);
  whole_weight::launch<SBS>(
      nb, device, "dequantize_fp6_kernel", "dequantize fp6", __LINE__,
      // The kernel takes the 4-bit plane first.
      [lo4, hi2, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<uint32_t, lo4_words> nibble_words =
            esimd::block_load<uint32_t, lo4_words>(lo4 + lo4_words * g, whole_weight::aligned);
        const esimd::simd<uint32_t, hi2_words> pair_words =
            esimd::block_load<uint32_t, hi2_words>(hi2 + hi2_words * g, whole_weight::aligned);
        // One fp16 scale per block: with SBS = 8 each load is 16 bytes, so every work-item's
        // offset keeps the base pointer's 16-byte alignment.
        const esimd::simd<sycl::half, SBS> d =
            esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          const esimd::simd<uint32_t, 8> block_nibbles = nibble_words.template select<8, 1>(8 * i);
          const esimd::simd<uint32_t, 4> block_pairs = pair_words.template select<4, 1>(4 * i);
          // The index counts elements of T, not bytes: g = 2, i = 3 with SBS = 8 is block 19,
          // stored from element 1216 on.
          whole_weight::store<T>(out, 64 * (SBS * g + i), block_decode::fp6(block_nibbles, block_pairs, d[i]));
        }
      });
}

// The template's body is in this source file, so callers elsewhere link to these explicit
// instances; a further SBS needs its own instantiation.
#define INSTANCE(T)                                                                                         \
  template void dequantize_fp6_kernel<T, 8>(const uint32_t*, const uint32_t*, const void*, void*, uint64_t, \
                                            c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
