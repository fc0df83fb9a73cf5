// q4_1 whole-weight kernel: q * d, then + m, each rounded to fp16; widened afterwards for float output.

#include "includes/block_decode.h"
#include "includes/dequantize.h"

template <typename T, uint64_t SBS>
void dequantize_q4_1_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  whole_weight::launch_nibble_blocks<T, SBS, 2>(
      qweight, scales, out, nb, device, "dequantize_q4_1_kernel", "dequantize q4_0", __LINE__,
      // Value 2i of `pairs` is d and value 2i + 1 is m of the work-item's block i.
      [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, 2 * SBS>& pairs, int i) {
        return block_decode::q4_1(bytes, pairs[2 * i], pairs[2 * i + 1]);
      });
}

#define INSTANCE(T) \
  template void dequantize_q4_1_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
