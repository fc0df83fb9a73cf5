#pragma once

// The layouts the rotary operators hold their outputs and position ids to (rope_xpu.cpp), shared with the
// lines that explain a refusal of them.

#include "includes/frame/tensor_checks.h"

// Outputs and position ids of the position-id forms: the kernel numbers vectors and positions in their
// iterators' order, which is row-major only for row-major tensors (a broadcast dimension of position ids keeps
// it).
inline tensor_layout row_major_order(bool broadcast) {
  tensor_layout layout;
  layout.unit_last_stride = false;
  layout.row_major = true;
  layout.broadcast = broadcast;
  return layout;
}

// Outputs of the cached-sine form, whose iterators carry the caches' offsets along: the kernel pairs the
// elements of a vector by their index within it, which holds wherever the last dimension is the iterator's
// innermost, that is the output's (its iterator orders dimensions by the output's strides).
inline tensor_layout last_dimension_innermost() {
  tensor_layout layout;
  layout.unit_last_stride = false;
  layout.last_innermost = true;
  return layout;
}

// Every output: no two of its elements share memory.
inline tensor_layout no_self_overlap() {
  tensor_layout layout;
  layout.unit_last_stride = false;
  layout.no_internal_overlap = true;
  return layout;
}
