// q8_0 whole-weight kernel: the float32 scale narrowed to fp16, then q * d in fp16; widened afterwards for
// float output.

#include "includes/block_decode.h"
#include "includes/dequantize.h"
#include "includes/formats.h"

// Work-item g takes SBS consecutive blocks: their codes lie back to back in qweight and their
// scales in a separate float array, both indexed by block number. With SBS 4, item 2 reads scales
// 8 to 11 and writes values 512 to 767.
template <typename T, uint64_t SBS>
void dequantize_q8_0_kernel(const uint8_t* qweight, const void* scales, void* out, uint64_t nb, c10::Device device) {
  namespace esimd = sycl::ext::common::esimd;
  constexpr int code_bytes = formats::q8_0::code_bytes_per_block * SBS;
  const auto* codes_begin = reinterpret_cast<const int8_t*>(qweight);
  const auto* block_scales = static_cast<const float*>(scales);
  whole_weight::launch<SBS>(
      nb, device, "dequantize_q8_0_kernel", "dequantize q8_0", __LINE__,
      [codes_begin, block_scales, out](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
        const uint64_t g = item.get_global_id(0);
        const esimd::simd<int8_t, code_bytes> codes =
            esimd::block_load<int8_t, code_bytes>(codes_begin + code_bytes * g, whole_weight::aligned);
        const esimd::simd<float, SBS> d = esimd::block_load<float, SBS>(block_scales + SBS * g, whole_weight::aligned);
        for (int i = 0; i < static_cast<int>(SBS); ++i) {
          // Block i's 64 codes start at 64 * i of the loaded vector; its output starts at 64 times
          // its global block number, so work-items write disjoint ranges.
          const esimd::simd<int8_t, 64> block_codes = codes.template select<64, 1>(64 * i);
          whole_weight::store<T>(out, 64 * (SBS * g + i), block_decode::q8_0(block_codes, d[i]));
        }
      });
}

// SBS 4 is the one block count instantiated; a call with another has no definition here to link
// to.
#define INSTANCE(T) \
  template void dequantize_q8_0_kernel<T, 4>(const uint8_t*, const void*, void*, uint64_t, c10::Device);
FOR_EACH_WHOLE_WEIGHT_OUTPUT(INSTANCE)
#undef INSTANCE
