// Batched float32 matmul: C[p] = A[p] · B[p] for every batch p, one work-item per element of C over the
// plain range {b, m, n}, written into the caller's C.

#include <cstdint>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

#include "includes/entries.h"
#include "utils.h"

namespace {

// Work-item (p, i, j) stores the dot product of row i of A's matrix p and column j of B's matrix p. The sum
// runs over ascending l in eight partial sums (a regrouping the fast floating-point rules allow) that keep
// independent multiply-adds in flight; C is written, never read.
struct matrix_multiplication_body {
  static constexpr uint64_t LANES = 8;

  uint64_t k;
  const float* a_data;
  uint64_t a_batch_stride;
  const float* b_data;
  uint64_t b_batch_stride;
  uint64_t n;
  float* c_data;
  uint64_t c_batch_stride;

  void operator()(sycl::item<3> item) const {
    const uint64_t p = item[0], i = item[1], j = item[2];
    const float* a_row = a_data + p * a_batch_stride + i * k;
    const float* b_column = b_data + p * b_batch_stride + j;
    float partial[LANES] = {};
    uint64_t l = 0;
    for (; l + LANES <= k; l += LANES) {
      for (uint64_t lane = 0; lane < LANES; ++lane) partial[lane] += a_row[l + lane] * b_column[(l + lane) * n];
    }
    for (uint64_t lane = 0; l < k; ++l, ++lane) partial[lane] += a_row[l] * b_column[l * n];
    float sum = ((partial[0] + partial[1]) + (partial[2] + partial[3])) +
                ((partial[4] + partial[5]) + (partial[6] + partial[7]));
    c_data[p * c_batch_stride + i * n + j] = sum;
  }
};

// Where the launch log places the kernel.
constexpr sycl::code_location bmm_xpu_location("bmm_xpu_kernel", "bmm_xpu", 48, 5);

}  // namespace

// Beyond the shapes of A and B, it refuses a C that is not [b, m, n] or that overlaps A or B (the kernel
// writes b·m·n floats from C's first element), and launches on A's device, where the entry has put all three.
at::Tensor bmm_xpu(at::Tensor A, at::Tensor B, at::Tensor C) {
  TORCH_CHECK(A.dim() == 3 && B.dim() == 3, "Input tensors must have 3 dimensions");
  TORCH_CHECK(A.size(0) == B.size(0) && A.size(2) == B.size(1),
              "Input tensors dimensions do not match for batch multiplication");
  const float* a_data = A.data_ptr<float>();
  const float* b_data = B.data_ptr<float>();
  const int64_t b = A.size(0);
  const int64_t m = A.size(1);
  const int64_t n = B.size(2);
  const int64_t k = A.size(2);
  float* c_data = C.data_ptr<float>();
  TORCH_CHECK(C.sizes() == at::IntArrayRef({b, m, n}), "bmm: C must have the shape [b, m, n] = ",
              at::IntArrayRef({b, m, n}), " of the product of A ", A.sizes(), " and B ", B.sizes(), ", got ",
              C.sizes());
  at::assert_no_overlap(C, A);
  at::assert_no_overlap(C, B);

  const sycl::range<3> range{static_cast<size_t>(b), static_cast<size_t>(m), static_cast<size_t>(n)};
  const matrix_multiplication_body kernel{static_cast<uint64_t>(k), a_data, static_cast<uint64_t>(m * k),
                                          b_data, static_cast<uint64_t>(k * n), static_cast<uint64_t>(n),
                                          c_data, static_cast<uint64_t>(m * n)};
  launch_kernel(
      [&](sycl::handler& handler) {
        // Opened as the command group always has; the kernel does not receive it.
        sycl::stream out(8192, 1024, handler);
        class MatrixMultiplication;
        handler.parallel_for<MatrixMultiplication>(range, kernel);
      },
      A.device(), /*record_name=*/nullptr, bmm_xpu_location);
  return C;
}
