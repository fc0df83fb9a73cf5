// `dequantize_rows`: gathers the rows of a q2_k or q4_k weight that an index tensor names and dequantises
// them to float32, one work-group per (index entry, block) pair.

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/kquant/dequantize.h"
#include "includes/frame/tensor_checks.h"

namespace {

template <class Layout>
void launch_dequantize_rows(const char* kernel_name, const uint8_t* weight, const int64_t* index, float* output,
                            uint64_t rows, uint64_t columns, uint64_t state_size, c10::Device device) {
  check_multiple(static_cast<int64_t>(state_size), 64, kernel_name);
  const int64_t blocks_per_row = static_cast<int64_t>(state_size >> 8);
  const uint64_t groups = rows * columns * static_cast<uint64_t>(blocks_per_row);
  const sycl::nd_range<1> range{sycl::range<1>(groups * Layout::work_items), sycl::range<1>(Layout::work_items)};
  const kquant::dequantize_row_blocks<Layout> kernel{blocks_per_row, index,
                                                     reinterpret_cast<const typename Layout::block*>(weight), output};
  launch_kernel([=](sycl::handler& handler) { handler.parallel_for(range, kernel); }, device, "dpcpp_kernel",
                sycl::code_location("linear_xpu_kernel", kernel_name));
}

}  // namespace

void xpu_dequantize_rows_kernel_q2_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device) {
  launch_dequantize_rows<kquant::q2_k_layout>("xpu_dequantize_rows_kernel_q2_k", weight, index, output, rows,
                                              columns, state_size, device);
}

void xpu_dequantize_rows_kernel_q4_k(const uint8_t* weight, const int64_t* index, float* output, uint64_t rows,
                                     uint64_t columns, uint64_t state_size, c10::Device device) {
  launch_dequantize_rows<kquant::q4_k_layout>("xpu_dequantize_rows_kernel_q4_k", weight, index, output, rows,
                                              columns, state_size, device);
}

at::Tensor dequantize_rows_xpu(const at::Tensor& index, const at::Tensor& weight, int qtype, int64_t state_size) {
  const int64_t rows = index.size(0);
  const int64_t columns = index.size(1);
  TORCH_CHECK(qtype == qtypes::q2_k || qtype == qtypes::q4_k,
              "dequantize_rows serves q2_k (23) and q4_k (27) weights, got qtype ", qtype);
  TORCH_CHECK(state_size > 0, "dequantize_rows: state_size must be positive, got ", state_size);
  const bool q4_k = qtype == qtypes::q4_k;
  const char* kernel_name = q4_k ? "xpu_dequantize_rows_kernel_q4_k" : "xpu_dequantize_rows_kernel_q2_k";
  // Weight rows are whole blocks only when state_size is a multiple of 256.
  check_multiple(state_size, 64, kernel_name);
  check_multiple(state_size, 256, kernel_name);
  const int64_t* entries = index.data_ptr<int64_t>();
  // Its entries are read as size(0) x size(1) rows: dimensions after the first two may only be of size 1.
  TORCH_CHECK(index.numel() == 0 || index.numel() == rows * columns,
              "dequantize_rows: the index (input) must be two-dimensional or have only dimensions of size 1 after ",
              "its first two, got shape ", index.sizes());
  check_packed_weight({weight, "weight"}, static_cast<int64_t>(qtype_block_bytes[qtype]));
  // Block records hold 16-bit fields: a weight that starts off a 16-byte boundary is read from a copy.
  const at::Tensor aligned_weight = with_aligned_data(weight, 16);
  const uint8_t* packed = aligned_weight.data_ptr<uint8_t>();

  // Every entry must name a row of the weight: read the entries on the host.
  const int64_t row_bytes = state_size / 256 * static_cast<int64_t>(qtype_block_bytes[qtype]);
  const int64_t weight_rows = row_bytes == 0 ? 0 : weight.numel() / row_bytes;
  if (rows * columns > 0) {
    const at::Tensor named = index.to(at::kCPU).reshape({-1}).slice(0, 0, rows * columns);
    const int64_t smallest = named.min().item<int64_t>();
    const int64_t largest = named.max().item<int64_t>();
    TORCH_CHECK(smallest >= 0 && largest < weight_rows, "dequantize_rows: index entries must lie in [0, ",
                weight_rows, "), the rows of the weight, got ", smallest < 0 ? smallest : largest);
  }
  // Row i is read from byte i · row_bytes on: a weight of part of a row would be read across row boundaries.
  const uint64_t blocks = static_cast<uint64_t>(weight.numel()) / qtype_block_bytes[qtype];
  check_whole_rows("weight", qtype, blocks * qtype_block_elems[qtype], state_size);

  at::Tensor output = at::empty({rows, columns, state_size}, weight.options().dtype(at::kFloat));
  (q4_k ? xpu_dequantize_rows_kernel_q4_k : xpu_dequantize_rows_kernel_q2_k)(
      packed, entries, output.data_ptr<float>(), rows, columns, state_size, weight.device());
  return output;
}
