#pragma once

// RWKV kernel launchers. Each submits one kernel on the current stream of `device` and returns without
// waiting; the kernels address every tensor as a dense row-major array (v5 reads its inputs through the
// strides of `key`) and check no bound, so callers pass tensors of the sizes the kernels read.

#include <cstdint>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

// RWKV v4 attention, element type T (float or sycl::half; the states are float): one work-item per (b, c)
// in work-groups of GS channels, sub-groups of SG. Refuses a hidden_size that is not a multiple of GS.
template <typename T, int GS, int SG>
void rwkv_linear_attention_kernel_v4(const void* time_decay, const void* time_first, const void* key,
                                     const void* value, void* output, float* num_state, float* den_state,
                                     float* max_state, uint64_t batch_size, uint64_t seq_len, uint64_t hidden_size,
                                     c10::Device device);

using rwkv_v4_launcher = void (*)(const void*, const void*, const void*, const void*, void*, float*, float*,
                                  float*, uint64_t, uint64_t, uint64_t, c10::Device);

// The v4 launcher for Float or Half keys; std::runtime_error for any other element type.
rwkv_v4_launcher rwkv_v4_launcher_for_dtype(c10::ScalarType type);

// RWKV v5 attention over float32 data: one work-item per (b, h, column) of each HEAD x HEAD state, in
// work-groups of WG columns, sub-groups of SG.
template <int HEAD, int WG, int SG>
void rwkv_linear_attention_kernel_v5(const float* time_decay, const float* time_first, const float* receptance,
                                     const float* key, const float* value, float* state, float* output,
                                     uint64_t batch_size, uint64_t heads, uint64_t seq_len, uint64_t key_batch_stride,
                                     uint64_t key_head_stride, uint64_t key_time_stride, c10::Device device);

// The time shift in element type T: out[m, b, t, c] = shifted + mix[m, c] · (hidden − shifted), one
// work-item per (b, t, c) in work-groups of GS channels, sub-groups of SG. Refuses a hidden_size that is not a
// multiple of GS.
template <typename T, int GS, int SG>
void rwkv_time_shift_kernel(const void* hidden, const void* shifted, const void* mix, void* out, uint64_t num_mix,
                            uint64_t batch_size, uint64_t seq_len, uint64_t hidden_size, c10::Device device);

using rwkv_time_shift_launcher = void (*)(const void*, const void*, const void*, void*, uint64_t, uint64_t,
                                          uint64_t, uint64_t, c10::Device);

// The time-shift launcher for Float or Half data; std::runtime_error for any other element type.
rwkv_time_shift_launcher rwkv_time_shift_launcher_for_dtype(c10::ScalarType type);
