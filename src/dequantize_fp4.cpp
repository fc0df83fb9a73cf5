// fp4 whole-weight kernel: each code's fp16 bit pattern built with byte arithmetic, times d in fp16; widened
// afterwards for float output.

#include "includes/dequantize.h"
#include "includes/formats.h"

template <typename T, uint64_t SBS>
void dequantize_fp4_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int code_bytes = formats::fp4::code_bytes_per_block * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(scales);
  whole_weight::launch<SBS>(
      nb, device, "dequantize_fp4_kernel", "dequantize fp4", __LINE__,
      [qweight, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<uint8_t, code_bytes> codes =
            esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, whole_weight::aligned);
        const esimd::simd<sycl::half, SBS> d =
            esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          // Every code moves to bits 7-4 of a lane: low nibbles (elements 0-31) shifted up, high nibbles
          // (elements 32-63) already there. The lanes are 32-bit, the type the lane arithmetic runs in.
          const esimd::simd<uint8_t, 32> bytes = codes.template select<32, 1>(32 * i);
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
          whole_weight::store<T>(out, 64 * (SBS * g + i), values * d[i]);
        }
      });
}

#define INSTANCE(T) \
  template void dequantize_fp4_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
