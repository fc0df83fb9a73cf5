// Whole-weight dequantisation entries: each expands a packed weight into the preallocated dense [n, k] `out`
// (float32 or float16) with one launch of its format's kernel, and returns `out` without waiting.

#include <cstdint>
#include <stdexcept>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "includes/dequantize/whole_weight.h"
#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"
#include "includes/frame/tensor_checks.h"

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

// The launcher instances of the two ways of taking the weight (includes/dequantize/whole_weight.h).
using codes_launcher = void (*)(WHOLE_WEIGHT_PARAMETERS_codes);
using planes_launcher = void (*)(WHOLE_WEIGHT_PARAMETERS_planes);

// Hands a launcher the code bytes and the scale region that follows them.
template <class Format>
void launch_on(const whole_weight_call& call, codes_launcher launcher) {
  launcher(call.weight, call.weight + Format::scale_region_offset(call.nb), call.out, call.nb, call.device);
}

// Hands a launcher fp6's two planes and its scale region.
template <class Format>
void launch_on(const whole_weight_call& call, planes_launcher launcher) {
  const auto* hi2 = reinterpret_cast<const uint32_t*>(call.weight + Format::hi2_plane_offset(call.nb));
  const auto* lo4 = reinterpret_cast<const uint32_t*>(call.weight + Format::lo4_plane_offset(call.nb));
  launcher(hi2, lo4, call.weight + Format::scale_region_offset(call.nb), call.out, call.nb, call.device);
}

// The steps of every entry: the shared checks for the `bytes_per_block` its kernel reads, then one launch of
// the instance for `out`'s element type.
template <class Format, class Launcher>
at::Tensor dequantize_blocks(const at::Tensor& weight, const at::Tensor& out, uint64_t bytes_per_block,
                             const char* entry, Launcher float_launcher, Launcher half_launcher) {
  const whole_weight_call call = prepare(weight, out, bytes_per_block, entry);
  launch_on<Format>(call, call.half_output ? half_launcher : float_launcher);
  return out;
}

}  // namespace

#define WHOLE_WEIGHT_ENTRY(FORMAT, SBS, RECORD, LINE, READS, WEIGHT)                                           \
  at::Tensor dequantize_##FORMAT(const at::Tensor& weight, const at::Tensor& out) {                          \
    return dequantize_blocks<formats::FORMAT>(weight, out, formats::FORMAT::READS, "dequantize_" #FORMAT,     \
                                              &dequantize_##FORMAT##_kernel<float, SBS>,                     \
                                              &dequantize_##FORMAT##_kernel<sycl::half, SBS>);               \
  }
WHOLE_WEIGHT_DEQUANTIZERS(WHOLE_WEIGHT_ENTRY)
#undef WHOLE_WEIGHT_ENTRY
