#pragma once

// Kernels and forwards that the quantised linear layer and `dequant` reach, grouped by weight format.
// Inline-launched kernels are given as their command groups: the caller works out the launch range and
// the plane offsets, and submits the command group itself under the kernel's name. Separate launchers
// take the same steps themselves. Offsets into the weight are 64-bit byte offsets.

#include <ATen/ATen.h>
#include <c10/core/Device.h>
#include <sycl/sycl.hpp>

#include <cstdint>
#include <functional>

using command_group = std::function<void(sycl::handler&)>;

// One-row and few-row kernels reserve their own local memory; its size follows from their template sizes.

// q4_0
template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_q4_0_2x16(sycl::nd_range<1> range, const T* input, const uint8_t* weight,
                                           int64_t scale_offset, uint64_t k, uint64_t n, T* out);
template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_by_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                           uint64_t n, c10::Device device);
template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                        uint64_t n, c10::Device device);
// Fill `tile` (rows × k, row-major) with the dense values of weight rows first_row to first_row + rows - 1.
template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x4(const uint8_t* weight, T* tile, uint64_t k, uint64_t n,
                                                 uint64_t rows, uint64_t first_row, c10::Device device);
template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x2(const uint8_t* weight, T* tile, uint64_t k, uint64_t n,
                                                 uint64_t rows, uint64_t first_row, c10::Device device);

// q4_1
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                           int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16_batch(sycl::nd_range<2> range, uint64_t batch, uint64_t k,
                                                 const uint8_t* weight, int64_t scale_offset, const T* input,
                                                 uint64_t n, T* out);

// q5_0 and q5_1: self-contained blocks, no plane offsets.
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_0(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight, const T* input,
                                      T* out);
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_1(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight, const T* input,
                                      T* out);
template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_0(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                 T* out);
template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_1(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                 T* out);

// q8_0
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q8_0_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q8_0_2x8_batch(const T* input, const uint8_t* weight, T* out, int64_t batch, uint64_t k,
                                       uint64_t n, c10::Device device);
template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_q8_0_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                          const float* scales, const int8_t* codes, T* tile,
                                                          int64_t blocks_per_step, int64_t values_per_step);

// fp8_e5m2
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e5m2_2x8_batch(sycl::nd_range<2> range, uint64_t k, uint64_t batch,
                                                   const uint8_t* weight, int64_t scale_offset, const T* input,
                                                   uint64_t n, T* out);
template <typename T, int SG>
command_group qlinear_xpu_tile_dequantize_kernel_fp8_e5m2_1x1(sycl::nd_range<1> range, uint64_t k, int64_t steps,
                                                             const uint8_t* codes, T* tile, int64_t blocks_per_step,
                                                             int64_t values_per_step);

// fp8_e4m3: `two` is the fp16 bit pattern of 2.0, used for codes whose exponent field is zero.
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp8_e4m3_2x8(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                             int64_t scale_offset, uint16_t two, const T* input, T* out,
                                             uint64_t n);
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_fp8_e4m3_1x2(const uint8_t* weight, T* out, uint64_t state_size,
                                                uint64_t output_size, c10::Device device);
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_fp8_e4m3_1x1(const uint8_t* weight, T* out, uint64_t state_size,
                                                uint64_t output_size, c10::Device device);

// nf4
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16_batch(sycl::nd_range<2> range, uint64_t batch, uint64_t k,
                                               const uint8_t* weight, int64_t scale_offset, const T* input,
                                               uint64_t n, T* out);
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x4(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);
template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x2(const uint8_t* weight, T* out, uint64_t state_size,
                                           uint64_t output_size, c10::Device device);

// nf3
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf3_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_nf3_new(sycl::nd_range<1> range, int64_t count, const uint8_t* weight,
                                                   int64_t scale_offset, T* out);

// fp4
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* weight,
                                         int64_t scale_offset, const T* input, T* out, uint64_t n);
template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16_batch(sycl::nd_range<2> range, uint64_t k, uint64_t batch,
                                               const uint8_t* weight, int64_t scale_offset, const T* input,
                                               uint64_t n, T* out);

// fp6: the 2-bit plane, the 4-bit plane and the fp16 scales are passed as pointers.
template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_fp6_2x16(sycl::nd_range<1> range, uint64_t k, const uint8_t* high_bits,
                                         const uint8_t* low_bits, const T* input, const c10::Half* scales,
                                         int64_t blocks_per_row, uint64_t n, T* out);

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
