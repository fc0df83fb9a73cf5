#pragma once

#include <ATen/ATen.h>

#include <cstdint>

// Quantised linear layer: input [rows, K] times the packed weight's [N, K] transpose.
at::Tensor qlinear_forward_new_dispatch(const at::Tensor& input, const at::Tensor& weight, int qtype,
                                        int64_t tiling_hint);

// Dequantises a packed weight to a dense [N, K] tensor of the input's element type.
at::Tensor dequant_xpu(const at::Tensor& input, const at::Tensor& weight, int qtype);
