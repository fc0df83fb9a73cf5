// q4_0 whole-weight kernel: (q - 8) * d in fp16, widened afterwards for float output.

#include "includes/dequantize.h"
#include "includes/formats.h"

template <typename T, uint64_t SBS>
void dequantize_q4_0_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int code_bytes = formats::q4_0::code_bytes_per_block * SBS;
  const auto* block_scales = static_cast<const sycl::half*>(scales);
  whole_weight::launch<SBS>(
      nb, device, "dequantize_q4_0_kernel", "dequantize q4_0", __LINE__,
      [qweight, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<uint8_t, code_bytes> codes =
            esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, whole_weight::aligned);
        const esimd::simd<sycl::half, SBS> d =
            esimd::block_load<sycl::half, SBS>(block_scales + SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          // Byte j of a block holds element j in its low nibble and element j + 32 in its high nibble.
          const esimd::simd<uint8_t, 32> bytes = codes.template select<32, 1>(32 * i);
          esimd::simd<int32_t, 64> centred;
          centred.template select<32, 1>(0) = bytes & 0x0F;
          centred.template select<32, 1>(32) = bytes >> 4;
          centred -= 8;
          const esimd::simd<sycl::half, 64> values = esimd::simd<sycl::half, 64>(centred) * d[i];
          whole_weight::store<T>(out, 64 * (SBS * g + i), values);
        }
      });
}

#define INSTANCE(T) \
  template void dequantize_q4_0_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
