// The quantised linear layer's dispatch: the batch path, the XMX path or the per-format forward of the GPU
// kind's table. The per-format forwards are in includes/linear/forward.h, their instances in
// src/linear/<format>.cpp.

#include "includes/linear/linear_xpu_kernel.h"

#include <c10/util/Exception.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/formats/fp6.h"
#include "includes/formats/fp8.h"
#include "includes/formats/kquant.h"
#include "includes/formats/nf.h"
#include "includes/formats/q5.h"
#include "includes/frame/gpu_kind.h"
#include "includes/linear/forward.h"
#include "includes/linear/routes.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads.
static int gpu_kind = init_gpu_kind();

int linear_gpu_kind() { return gpu_kind; }

// The weight's rows: its blocks hold n·k elements. A weight that is not a byte vector of whole blocks, or
// a k that does not divide its elements, would misplace every plane that follows the codes, so both are
// refused before anything is allocated.
uint64_t weight_rows(const labelled_tensor& weight, int qtype, int64_t k) {
  TORCH_CHECK(k > 0, "input must have at least one column, got ", k);
  check_packed_weight(weight, static_cast<int64_t>(qtype_block_bytes[qtype]));
  const uint64_t blocks = static_cast<uint64_t>(weight.tensor.numel()) / qtype_block_bytes[qtype];
  const uint64_t elements = blocks * static_cast<uint64_t>(qtype_block_elems[qtype]);
  check_whole_rows("weight", qtype, elements, k);
  return elements / static_cast<uint64_t>(k);
}

namespace {

// ---- tables ---------------------------------------------------------------------------------------------

using qlinear_forward_function = linear_forward::forward_signature*;
using qlinear_forward_table = std::array<qlinear_forward_function, 30>;

// One table per GPU-kind group, filled from the instance rows that name it. The k-quant and i-quant forwards
// are the same in every table.
constexpr qlinear_forward_table make_forward_table(unsigned which) {
  using namespace linear_forward;
  qlinear_forward_table table{};
#define ROW(QTYPE, FORMAT, SG, WG, ROWS, TABLES) \
  if ((TABLES) & which) table[QTYPE] = &forward<FORMAT, SG, WG, ROWS>;
  LINEAR_INSTANCES(ROW)
#undef ROW
#define KQUANT_ROW(NAME, INPUT, SUB_GROUP, SUMS, DEQUANTIZER) table[qtypes::NAME] = &qlinear_forward_xpu_##NAME;
  KQUANT_FORWARDS(KQUANT_ROW)
#undef KQUANT_ROW
  return table;
}

constexpr qlinear_forward_table forward_table_kind_0 = make_forward_table(linear_forward::kind_0);
constexpr qlinear_forward_table forward_table_kind_5 = make_forward_table(linear_forward::kind_5);
constexpr qlinear_forward_table forward_table_kinds_1_to_4 = make_forward_table(linear_forward::kinds_1_to_4);
static_assert(qtype_table::holds_route(forward_table_kind_0, qtype_table::per_format) &&
                  qtype_table::holds_route(forward_table_kind_5, qtype_table::per_format) &&
                  qtype_table::holds_route(forward_table_kinds_1_to_4, qtype_table::per_format),
              "each GPU kind's table holds a forward for exactly the qtypes whose rows name the per-format forward");

// Every qtype row's sizes are its record's.
#define CHECK_RECORD(CODE, NAME, ELEMENTS, BYTES, RECORD, ROUTES)      \
  static_assert(qtype_table::has_record_sizes<RECORD>(ELEMENTS, BYTES), \
                "the row of " #NAME " gives its record's block elements and bytes");
QTYPE_ROWS(CHECK_RECORD)
#undef CHECK_RECORD

const qlinear_forward_table& forward_table() {
  if (gpu_kind == 0) return forward_table_kind_0;
  return gpu_kind == 5 ? forward_table_kind_5 : forward_table_kinds_1_to_4;
}

bool takes_batch_path(at::ScalarType type, int qtype, int64_t rows, int64_t k, uint64_t n) {
  if (k % 256 != 0 || n % 32 != 0) return false;
  if (type != at::kHalf && type != at::kFloat) return false;
  if (!qtype_table::serves(qtype, qtype_table::batch)) return false;
  if (rows > 64 || !(gpu_kind == 0 || gpu_kind == 1 || gpu_kind == 2 || gpu_kind == 4)) return false;
  // On GPU kinds 1 and 2 a single-row q8_0 or fp4 layer takes the batch path too.
  return rows >= 2 || ((gpu_kind == 1 || gpu_kind == 2) && (qtype == qtypes::q8_0 || qtype == qtypes::fp4));
}

bool xmx_disabled() {
  const char* value = std::getenv("VEMRA_LLM_XMX_DISABLED");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

enum class xmx_choice { none, columns_16, columns_8 };

xmx_choice choose_xmx(int qtype, int64_t rows, uint64_t n) {
  if (xmx_disabled()) return xmx_choice::none;
  if (rows < 2 || n % 16 != 0 || !qtype_table::serves(qtype, qtype_table::xmx)) return xmx_choice::none;
  if (gpu_kind == 0 && rows <= 16) return xmx_choice::columns_16;
  // fp8_e4m3 uses the matrix engine on kinds 1 and 2 from 2 rows on, the other formats from 7 rows on.
  const int64_t fewest_rows = qtype == qtypes::fp8_e4m3 ? 2 : 7;
  if ((gpu_kind == 1 || gpu_kind == 2) && rows >= fewest_rows && rows <= 64) return xmx_choice::columns_8;
  return xmx_choice::none;
}

}  // namespace

at::Tensor qlinear_forward_new_dispatch(const at::Tensor& input, const at::Tensor& packed_weight, int qtype,
                                        int64_t tiling_hint) {
  TORCH_CHECK(input.dim() == 2, "input must be a 2-dimensional [rows, in-features] tensor, got ", input.dim(),
              " dimensions");
  TORCH_CHECK(qtype_table::serves(qtype, qtype_table::per_format), "forward_new does not serve qtype ", qtype);
  const int64_t rows = input.size(0);
  const int64_t k = input.size(1);
  const uint64_t n = weight_rows({packed_weight, "weights"}, qtype, k);
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy.
  const at::Tensor weight = with_aligned_data(packed_weight, 16);

  if (takes_batch_path(input.scalar_type(), qtype, rows, k, n)) {
    // The batch kernels need at least one row: an empty input gets its empty result here.
    if (rows == 0) return at::empty({0, static_cast<int64_t>(n)}, input.options());
    return batch_forward(input, weight, rows, k, static_cast<int64_t>(n), qtype, gpu_kind);
  }
  const xmx_choice xmx = choose_xmx(qtype, rows, n);
  if (xmx != xmx_choice::none) {
    const at::ScalarType type = input.scalar_type();
    TORCH_CHECK(type == at::kFloat || type == at::kHalf || type == at::kBFloat16,
                "the XMX path serves float32, float16 and bfloat16 inputs, got ", type);
    return xmx_forward_dispatch(input, weight, rows, k, static_cast<int64_t>(n), tiling_hint, qtype,
                                xmx == xmx_choice::columns_16);
  }
  return forward_table()[qtype](input, weight, rows, static_cast<uint64_t>(k), n, tiling_hint);
}
