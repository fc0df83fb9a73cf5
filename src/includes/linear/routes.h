#pragma once

// What the quantised linear layer and `dequant` reach outside the instance table of includes/linear/forward.h:
// the command group that inline-launched kernels are given as (the caller works out the launch range and the
// plane offsets, and submits the command group itself under the kernel's name), the dequantiser that
// dequant_xpu takes for iq2_xxs beyond the table of includes/dequantize/linear_path.h, and the k-quant and i-quant
// forwards. Offsets into the weight are 64-bit byte offsets.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <functional>

#include "includes/formats/formats.h"

using command_group = std::function<void(sycl::handler&)>;

// iq2_xxs: one member for every GPU kind.
template <typename T>
void qlinear_xpu_dequantize_kernel_iq2_xxs(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);

// The k-quant and i-quant forwards, the same function in every GPU kind's table: instances of kquant::forward
// (src/linear/kquant.cpp), one row each, whose kernels src/linear/<format>.cpp compile (includes/kquant/launch.h).
// A row gives the format; what its one-row GEMV multiplies (the input row, or the row's q8_1 records: then the
// kernel's name ends in _q8_1 and the host waits for it); the sub-group size the GEMV requires (0: none); how
// the GEMV's lane sums meet (in a tree in local memory, or in the butterfly of one sub-group); whether the host
// waits for the whole-weight dequantiser.
#define KQUANT_FORWARDS(ROW)                     \
  ROW(iq2_xxs, q8_1_records, 32, tree, waits)    \
  ROW(q2_k, q8_1_records, 0, tree, waits)        \
  ROW(iq1_s, q8_1_records, 32, butterfly, waits) \
  ROW(q6_k, input_row, 32, butterfly, waits)     \
  ROW(q4_k, input_row, 8, tree, waits)           \
  ROW(q5_k, input_row, 8, tree, returns)

namespace kquant {
template <int QTYPE>
at::Tensor forward(const at::Tensor& input, const at::Tensor& weight, int64_t batch, uint64_t k, uint64_t n,
                   int64_t tiling_hint);
}  // namespace kquant

// qlinear_forward_xpu_iq2_xxs, qlinear_forward_xpu_q2_k, ...: the rows' instances by name.
#define KQUANT_FORWARD_NAME(NAME, INPUT, SUB_GROUP, SUMS, DEQUANTIZER) \
  inline constexpr auto& qlinear_forward_xpu_##NAME = kquant::forward<qtypes::NAME>;
KQUANT_FORWARDS(KQUANT_FORWARD_NAME)
#undef KQUANT_FORWARD_NAME
