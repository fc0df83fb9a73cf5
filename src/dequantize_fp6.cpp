// fp6 whole-weight kernel: the fp16 bit pattern of every 6-bit code assembled from its two planes with
// 32-bit mask-and-shift operations, 16 codes per operation, then times d in fp16; widened afterwards for
// float output.

#include "includes/dequantize.h"
#include "includes/formats_fp6.h"

template <typename T, uint64_t SBS>
void dequantize_fp6_kernel(const uint32_t* hi2, const uint32_t* lo4, const void* scales, void* out, uint64_t nb,
                           c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  using formats::fp6;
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
        const esimd::simd<sycl::half, SBS> d =
            esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          // Lane t of each vector works on elements 16t to 16t + 15: the block's 2-bit word t (sign and
          // exponent bit pairs) and its 4-bit words 2t and 2t + 1 (the nibbles).
          esimd::simd<uint32_t, 4> pairs = pair_words.template select<4, 1>(4 * i);
          esimd::simd<uint32_t, 4> first_nibbles = nibble_words.template select<4, 2>(8 * i);
          esimd::simd<uint32_t, 4> second_nibbles = nibble_words.template select<4, 2>(8 * i + 1);
          // Word w of `bits` holds fp16 lanes 2w (bits 15-0) and 2w + 1 (bits 31-16).
          esimd::simd<uint32_t, 32> bits;
          for (int pass = 0; pass < 2; ++pass) {
            // Each byte of x and y becomes one element's code byte: sign in bit 7, exponent bit in bit 4,
            // nibble in bits 3-0. Pass 0 takes bit pairs 7-6 and 3-2 and the high nibbles, pass 1 (after
            // the shifts below) bit pairs 5-4 and 1-0 and the low nibbles.
            const esimd::simd<uint32_t, 4> lower_pairs = pairs << 4;
            const esimd::simd<uint32_t, 4> a = (pairs & 0x40404040u) | ((first_nibbles >> 2) & 0x3C3C3C3Cu);
            const esimd::simd<uint32_t, 4> b = (lower_pairs & 0x40404040u) | ((second_nibbles >> 2) & 0x3C3C3C3Cu);
            const esimd::simd<uint32_t, 4> x = (pairs & 0x80808080u) | (a >> 2);
            const esimd::simd<uint32_t, 4> y = (lower_pairs & 0x80808080u) | (b >> 2);
            // Bytes 1 and 3 of a word are the high bytes of its two lanes: the lane order (1, 3, 0, 2).
            bits.template select<4, 8>(2 * pass) = x & 0x9F009F00u;
            bits.template select<4, 8>(2 * pass + 1) = (x << 8) & 0x9F009F00u;
            bits.template select<4, 8>(2 * pass + 4) = y & 0x9F009F00u;
            bits.template select<4, 8>(2 * pass + 5) = (y << 8) & 0x9F009F00u;
            pairs <<= 2;
            first_nibbles <<= 4;
            second_nibbles <<= 4;
          }
          bits |= 0x00800080u;
          const esimd::simd<sycl::half, 64> values = bits.template bit_cast_view<sycl::half>();
          whole_weight::store<T>(out, 64 * (SBS * g + i), values * d[i]);
        }
      });
}

#define INSTANCE(T)                                                                                         \
  template void dequantize_fp6_kernel<T, 8>(const uint32_t*, const uint32_t*, const void*, void*, uint64_t, \
                                            c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
