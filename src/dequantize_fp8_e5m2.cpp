// fp8_e5m2 whole-weight kernel: code c becomes the fp16 bits (c << 8) | 0x80; no scale is read.

#include "includes/block_decode.h"
#include "includes/dequantize.h"
#include "includes/formats.h"

template <typename T, uint64_t SBS>
void dequantize_fp8_e5m2_kernel(const uint8_t* qweight, const void*, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  constexpr int code_bytes = formats::fp8_e5m2::code_bytes_per_block * SBS;
  whole_weight::launch<SBS>(
      nb, device, "dequantize_fp8_e5m2_kernel", "dequantize fp8 e5m2", __LINE__,
      [qweight, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<uint8_t, code_bytes> codes =
            esimd::block_load<uint8_t, code_bytes>(qweight + code_bytes * g, whole_weight::aligned);
        whole_weight::store<T>(out, code_bytes * g, block_decode::fp8_e5m2(codes));
      });
}

#define INSTANCE(T) \
  template void dequantize_fp8_e5m2_kernel<T, 4>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
