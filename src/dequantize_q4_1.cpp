// q4_1 whole-weight kernel: q * d, then + m, each rounded to fp16; widened afterwards for float output.

#include "includes/dequantize.h"
#include "includes/formats.h"

template <typename T, uint64_t SBS>
void dequantize_q4_1_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::intel::esimd;
  constexpr int code_bytes = formats::q4_1::code_bytes_per_block * SBS;
  const auto* scale_pairs = static_cast<const sycl::half*>(scales);
  whole_weight::launch<SBS>(
      nb, device, "dequantize_q4_1_kernel", "dequantize q4_0", __LINE__,
      [qweight, scale_pairs, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<uint8_t, code_bytes> codes =
            esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, whole_weight::aligned);
        // Value 2i is d and value 2i + 1 is m of block SBS * g + i.
        const esimd::simd<sycl::half, 2 * SBS> pairs =
            esimd::block_load<sycl::half, 2 * SBS>(scale_pairs + 2 * SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          const esimd::simd<uint8_t, 32> bytes = codes.template select<32, 1>(32 * i);
          esimd::simd<uint8_t, 64> q;
          q.template select<32, 1>(0) = bytes & 0x0F;
          q.template select<32, 1>(32) = bytes >> 4;
          const esimd::simd<sycl::half, 64> products = esimd::simd<sycl::half, 64>(q) * pairs[2 * i];
          const esimd::simd<sycl::half, 64> values = products + pairs[2 * i + 1];
          whole_weight::store<T>(out, 64 * (SBS * g + i), values);
        }
      });
}

#define INSTANCE(T) \
  template void dequantize_q4_1_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
