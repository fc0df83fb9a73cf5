// fp4 whole-weight kernel: each code's fp16 bit pattern built with byte arithmetic, times d in fp16; widened
// afterwards for float output.

#include "includes/block_decode.h"
#include "includes/dequantize.h"

template <typename T, uint64_t SBS>
void dequantize_fp4_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  whole_weight::launch_nibble_blocks<T, SBS, 1>(
      qweight, scales, out, nb, device, "dequantize_fp4_kernel", "dequantize fp4", __LINE__,
      [](const esimd::simd<uint8_t, 32>& bytes, const esimd::simd<sycl::half, SBS>& d, int i) {
        return block_decode::fp4(bytes, d[i]);
      });
}

#define INSTANCE(T) \
  template void dequantize_fp4_kernel<T, 8>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
