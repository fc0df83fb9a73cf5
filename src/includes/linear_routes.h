#pragma once

// What the quantised linear layer and `dequant` reach outside the instance table of includes/linear_forward.h:
// the command group that inline-launched kernels are given as (the caller works out the launch range and the
// plane offsets, and submits the command group itself under the kernel's name), the dequantisers that
// dequant_xpu chooses by GPU kind beyond linear_xpu_kernel_dequantize.h, and the k-quant and i-quant
// forwards. Offsets into the weight are 64-bit byte offsets.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <functional>

using command_group = std::function<void(sycl::handler&)>;

// The linear-path dequantisers of nf4 that dequant_xpu chooses by GPU kind (the other formats' members are in
// linear_xpu_kernel_dequantize.h).
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x4(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x2(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);

// iq2_xxs
template <typename T>
void qlinear_xpu_dequantize_kernel_iq2_xxs(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);

// The k-quant and i-quant forwards: one function per format, the same in every GPU kind's table.
using qlinear_forward_kquant_signature = at::Tensor(const at::Tensor& input, const at::Tensor& weight, int64_t batch,
                                                    uint64_t k, uint64_t n, int64_t tiling_hint);
qlinear_forward_kquant_signature qlinear_forward_xpu_iq2_xxs;
qlinear_forward_kquant_signature qlinear_forward_xpu_q2_k;
qlinear_forward_kquant_signature qlinear_forward_xpu_iq1_s;
qlinear_forward_kquant_signature qlinear_forward_xpu_q6_k;
qlinear_forward_kquant_signature qlinear_forward_xpu_q4_k;
qlinear_forward_kquant_signature qlinear_forward_xpu_q5_k;
