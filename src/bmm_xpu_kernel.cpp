// Batched float32 matmul: C[p] = A[p] · B[p] for every batch p, one work-item per element of C over the
// plain range {b, m, n}, written into the caller's C; on the host, runs of work-items as register tiles.

#include <algorithm>
#include <cstdint>

#include <ATen/ATen.h>
#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <sycl/sycl.hpp>

#include <sycl/ext/host/lanes.hpp>

#include "includes/frame/entries.h"
#include "utils.h"

namespace {

namespace host = sycl::ext::host;

// Work-item (p, i, j) stores the dot product of row i of A's matrix p and column j of B's matrix p: a sum
// that starts at 0 and adds the products in ascending l, each product and each sum rounded. The range form
// forms the same sums, many at a time, by tiles that depend on where its run starts: where both operands are NaN,
// each sum of both forms keeps the running sum's and each product A's element's (first_nan_sum,
// first_nan_product), so that no tile's code, nor the work-item's, keeps another NaN than another's would. C is
// written, never read.
struct matrix_multiplication_body {
  static constexpr int W = host::widest_float_lanes;
  using floats = host::vector_of<float, W>;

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
    float sum = 0.0f;
    for (uint64_t l = 0; l < k; ++l) {
      sum = host::first_nan_sum(sum, host::first_nan_product(a_row[l], b_column[l * n]));
    }
    c_data[p * c_batch_stride + i * n + j] = sum;
  }

  // The run's items row by row of C (row r = p·m + i), up to four whole rows of one matrix at a time.
  void run_range_items(const host::range_items<3>& items) const {
    const uint64_t rows_of_c = items.get_range()[0] * items.get_range()[1];
    const uint64_t m = items.get_range()[1];
    for (uint64_t linear = items.first(); linear < items.last();) {
      const uint64_t row = linear / n;
      if (row >= rows_of_c) return;  // the rounded-up batch indices
      const uint64_t first = linear % n;
      const uint64_t left = items.last() - linear;
      const uint64_t whole_rows = first == 0 ? std::min({left / n, uint64_t{4}, (row / m + 1) * m - row}) : 0;
      if (whole_rows > 0) {
        multiply_rows(row, whole_rows, 0, n);
        linear += whole_rows * n;
      } else {
        const uint64_t end = std::min(n, first + left);
        multiply_rows(row, 1, first, end);
        linear += end - first;
      }
    }
  }

 private:
  // Columns [first, end) of `rows` consecutive rows of C from row `row` on, all of one matrix.
  void multiply_rows(uint64_t row, uint64_t rows, uint64_t first, uint64_t end) const {
    switch (rows) {
      case 1: return columns_of_rows<1>(row, first, end);
      case 2: return columns_of_rows<2>(row, first, end);
      case 3: return columns_of_rows<3>(row, first, end);
      default: return columns_of_rows<4>(row, first, end);
    }
  }

  template <int R>
  void columns_of_rows(uint64_t row, uint64_t first, uint64_t end) const {
    const float* a = a_data + row * k;  // row r = p·m + i of A starts at (p·m + i)·k
    const float* b = b_data + row * n / c_batch_stride * b_batch_stride;
    float* c = c_data + row * n;
    uint64_t j = first;
    for (; j + 2 * W <= end; j += 2 * W) column_tile<R, 2>(a, b, c, j);
    if (j + W <= end) {
      column_tile<R, 1>(a, b, c, j);
      j += W;
    }
    for (; j < end; ++j) {
      for (int r = 0; r < R; ++r) {
        float sum = 0.0f;
        for (uint64_t l = 0; l < k; ++l) {
          sum = host::first_nan_sum(sum, host::first_nan_product(a[r * k + l], b[l * n + j]));
        }
        c[r * n + j] = sum;
      }
    }
  }

  // Columns j to j + V·W - 1 of R rows: the sums held in registers over the whole of k, a row of B's
  // V·W values loaded once for all R rows.
  template <int R, int V>
  void column_tile(const float* a, const float* b, float* c, uint64_t j) const {
    floats sums[R][V] = {};
    for (uint64_t l = 0; l < k; ++l) {
      floats b_values[V];
      for (int v = 0; v < V; ++v) {
        b_values[v] = host::load_vector<float, W>(b + l * n + j + v * W);
        // Held in a register for the R rows (the product's second operand could read it again for each).
        if constexpr (R > 1) asm("" : "+v"(b_values[v]));
      }
      for (int r = 0; r < R; ++r) {
        const floats a_value = a[r * k + l] - floats{};
        for (int v = 0; v < V; ++v) {
          sums[r][v] = host::first_nan_sum(sums[r][v], host::first_nan_product(a_value, b_values[v]));
        }
      }
    }
    for (int r = 0; r < R; ++r) {
      for (int v = 0; v < V; ++v) host::store_vector(sums[r][v], c + r * n + j + v * W);
    }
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
