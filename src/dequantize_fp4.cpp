// fp4 whole-weight kernel: each code's fp16 bit pattern built with byte arithmetic, times d in fp16; widened
// afterwards for float output.

#include "includes/dequantize.h"

template <typename T, uint64_t SBS>
void dequantize_fp4_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  whole_weight::launch_nibble_blocks<T, SBS, 1>(
      qweight, scales, out, nb, device, "dequantize_fp4_kernel", "dequantize fp4", __LINE__,
      [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, SBS>& d, int i) {
        // Every code moves to bits 7-4 of a lane: low nibbles (elements 0-31) shifted up, high nibbles
        // (elements 32-63) already there. The lanes are 32-bit, the type the lane arithmetic runs in.
        esimd::simd<int32_t, 64> lanes;
        lanes.template select<32, 1>(0) = (bytes << 4) & 0xF0;
        lanes.template select<32, 1>(32) = bytes;
        // High byte h of the fp16 value: 0x28 + 16m for magnitude index m < 2, else 0x38 + 2m; sign on
        // top. The value is the fp16 number with bits h * 256.
        const esimd::simd<int32_t, 64> sign = lanes & 0x80;
        const esimd::simd<int32_t, 64> magnitude = lanes & 0x70;
        const esimd::simd<int32_t, 64> high_bytes =
            esimd::merge(magnitude + 0x28, (magnitude >> 3) + 0x38, magnitude < 0x20) | sign;
        const esimd::simd<uint16_t, 64> bits = high_bytes << 8;
        const esimd::simd<sycl::half, 64> values = bits.template bit_cast_view<sycl::half>();
        return esimd::simd<sycl::half, 64>(values * d[i]);
      });
}

#define INSTANCE(T) \
  template void dequantize_fp4_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
