// Whole-weight dequantisation entries: each expands a packed weight into the preallocated dense [n, k] `out`
// (float32 or float16) with one launch of its format's kernel, and returns `out` without waiting.

#include <cstdint>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "includes/dequantize.h"
#include "includes/entries.h"
#include "includes/formats.h"
#include "includes/formats_fp6.h"
#include "includes/tensor_checks.h"

namespace {

// What every entry hands its launcher: the weight's first byte, the output, the block count and the
// weight's device, and which instance (float or half) fills `out`; `aligned_weight` holds the bytes read.
struct whole_weight_call {
  at::Tensor aligned_weight;
  const uint8_t* weight;
  void* out;
  uint64_t nb;
  c10::Device device;
  bool half_output;
};

// The entry steps shared by every format. Beyond sizes, pointers, element type and device, it refuses what
// would make a kernel read or write outside the tensors or leave `out` partly unwritten: a weight smaller
// than the `bytes_per_block` the kernel reads for nb blocks, an `out` that is not a contiguous [n, k]
// tensor of whole blocks, tensors on different devices, and an `out` off a 16-byte boundary (every block
// access of the kernels is declared so aligned). A weight off that boundary is read from an aligned copy.
whole_weight_call prepare(const at::Tensor& weight, const at::Tensor& out, uint64_t bytes_per_block,
                          const char* entry) {
  const int64_t rows = out.size(0);
  const int64_t cols = out.size(1);
  weight.data_ptr<uint8_t>();  // a weight of another element type is refused here
  void* out_data = out.data_ptr();
  const at::ScalarType type = out.scalar_type();
  if (type != at::kFloat && type != at::kHalf) {
    throw std::runtime_error("unsupported dtype, only fp32 and fp16 are supported");
  }
  const c10::Device device = weight.device();
  const uint64_t elements = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  const uint64_t nb = elements / 64;

  TORCH_CHECK(out.dim() == 2, entry, ": out must be a two-dimensional [n, k] tensor, got ", out.dim(),
              " dimensions");
  TORCH_CHECK(out.is_contiguous(), entry, ": out must be contiguous");
  TORCH_CHECK(elements % 64 == 0, entry, ": out of ", rows, " x ", cols,
              " elements does not hold whole blocks of 64 elements");
  TORCH_CHECK(weight.is_contiguous(), entry, ": weight must be contiguous");
  TORCH_CHECK(weight.device() == out.device(), entry, ": weight and out must be on the same device, got ",
              weight.device(), " and ", out.device());
  TORCH_CHECK(static_cast<uint64_t>(weight.nbytes()) >= nb * bytes_per_block, entry, ": a weight of ",
              weight.nbytes(), " bytes is too small for ", rows, " x ", cols, " elements, which need ",
              nb * bytes_per_block, " bytes");
  TORCH_CHECK(reinterpret_cast<uintptr_t>(out_data) % 16 == 0, entry, ": out must start on a 16-byte boundary");
  const at::Tensor aligned_weight = with_aligned_data(weight, 16);
  return {aligned_weight, aligned_weight.data_ptr<uint8_t>(), out_data, nb, device, type == at::kHalf};
}

// A launcher instance of a format whose kernel reads the code bytes and the scale region.
using whole_weight_launcher = void (*)(const uint8_t* qweight, const void* scales, void* out, uint64_t nb,
                                       c10::Device device);

// The steps of such an entry: the shared checks, then one launch of the instance for `out`'s element type
// on the codes and the scale region that follows them.
template <class Format>
at::Tensor dequantize_blocks(const at::Tensor& weight, const at::Tensor& out, uint64_t bytes_per_block,
                             const char* entry, whole_weight_launcher float_launcher,
                             whole_weight_launcher half_launcher) {
  const whole_weight_call call = prepare(weight, out, bytes_per_block, entry);
  const uint8_t* scales = call.weight + Format::scale_region_offset(call.nb);
  const whole_weight_launcher launcher = call.half_output ? half_launcher : float_launcher;
  launcher(call.weight, scales, call.out, call.nb, call.device);
  return out;
}

}  // namespace

at::Tensor dequantize_q4_0(const at::Tensor& weight, const at::Tensor& out) {
  return dequantize_blocks<formats::q4_0>(weight, out, formats::q4_0::block_bytes, "dequantize_q4_0",
                                          dequantize_q4_0_kernel<float, 8>, dequantize_q4_0_kernel<sycl::half, 8>);
}

at::Tensor dequantize_q4_1(const at::Tensor& weight, const at::Tensor& out) {
  return dequantize_blocks<formats::q4_1>(weight, out, formats::q4_1::block_bytes, "dequantize_q4_1",
                                          dequantize_q4_1_kernel<float, 8>, dequantize_q4_1_kernel<sycl::half, 8>);
}

at::Tensor dequantize_q8_0(const at::Tensor& weight, const at::Tensor& out) {
  // The scale region starts at the element count with its low six bits cleared: 64 * nb for whole blocks.
  return dequantize_blocks<formats::q8_0>(weight, out, formats::q8_0::block_bytes, "dequantize_q8_0",
                                          dequantize_q8_0_kernel<float, 4>, dequantize_q8_0_kernel<sycl::half, 4>);
}

at::Tensor dequantize_fp8_e5m2(const at::Tensor& weight, const at::Tensor& out) {
  // The kernel reads the code bytes only, so only they need to be there.
  return dequantize_blocks<formats::fp8_e5m2>(weight, out, formats::fp8_e5m2::code_bytes_per_block,
                                              "dequantize_fp8_e5m2", dequantize_fp8_e5m2_kernel<float, 4>,
                                              dequantize_fp8_e5m2_kernel<sycl::half, 4>);
}

at::Tensor dequantize_fp4(const at::Tensor& weight, const at::Tensor& out) {
  return dequantize_blocks<formats::fp4>(weight, out, formats::fp4::block_bytes, "dequantize_fp4",
                                         dequantize_fp4_kernel<float, 8>, dequantize_fp4_kernel<sycl::half, 8>);
}

at::Tensor dequantize_fp6(const at::Tensor& weight, const at::Tensor& out) {
  const whole_weight_call call = prepare(weight, out, formats::fp6::block_bytes, "dequantize_fp6");
  const auto* hi2 = reinterpret_cast<const uint32_t*>(call.weight + formats::fp6::hi2_plane_offset(call.nb));
  const auto* lo4 = reinterpret_cast<const uint32_t*>(call.weight + formats::fp6::lo4_plane_offset(call.nb));
  const uint8_t* scales = call.weight + formats::fp6::scale_region_offset(call.nb);
  if (call.half_output) {
    dequantize_fp6_kernel<sycl::half, 8>(hi2, lo4, scales, call.out, call.nb, call.device);
  } else {
    dequantize_fp6_kernel<float, 8>(hi2, lo4, scales, call.out, call.nb, call.device);
  }
  return out;
}
