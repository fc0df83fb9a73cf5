// The fused gate/up MLP's entry, mlp_forward_xpu, with its three tables (GPU kind 0, kind 5, kinds 1 to 4) and
// the checks its functions share. The kernels and per-format functions are in includes/fused/mlp_kernels.h, their
// instances in src/mlp/<format>.cpp.

#include <c10/util/Exception.h>

#include <array>
#include <cstdint>

#include "includes/frame/entries.h"
#include "includes/frame/gpu_kind.h"
#include "includes/fused/mlp_kernels.h"
#include "includes/frame/size_products.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads (after the fused QKV and linear copies).
static int gpu_kind = init_gpu_kind();

namespace fused_mlp {

// ---- checks -------------------------------------------------------------------------------------------------

// x as the kernels read it: an XPU tensor on the weights' device whose data is the state_size contiguous values of
// its one row (state_size not negative). An x of more values is refused too: the rows of a prompt, or sizes
// given in the wrong order, would otherwise give a product of its first row's first values.
void check_input(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                 int64_t state_size) {
  TORCH_CHECK(state_size >= 0, "state_size must not be negative, got ", state_size);
  CHECK_XPU_CONTIGUOUS({x, "x"}, {weight_gate, "w_gate"}, {weight_up, "w_up"});
  check_same_device({x, "x"}, {{weight_gate, "w_gate"}, {weight_up, "w_up"}});
  TORCH_CHECK(x.numel() >= state_size, "x holds ", x.numel(), " values, fewer than state_size (", state_size, ")");
  TORCH_CHECK(x.numel() == state_size, "x holds ", x.numel(), " values, more than state_size (", state_size, ")");
}

// Each weight a packed weight of whole blocks holding exactly the bytes of N rows of K weights (N not negative):
// the planes after the codes are found from N and K, so a longer weight would have its scales read from its codes.
void check_weights(const at::Tensor& weight_gate, const at::Tensor& weight_up, int qtype, int64_t state_size,
                   int64_t output_size) {
  CHECK_AS_WRITTEN(output_size >= 0);
  // N × K formed without wrapping: a huge N must not find a small weight's own bytes.
  const size_products::wide needed =
      size_products::block_bytes(static_cast<uint64_t>(output_size), static_cast<uint64_t>(state_size),
                                 static_cast<uint64_t>(qtype_block_elems[qtype]), qtype_block_bytes[qtype]);
  for (const labelled_tensor& weight : {labelled_tensor{weight_gate, "w_gate"}, labelled_tensor{weight_up, "w_up"}}) {
    check_packed_weight(weight, static_cast<int64_t>(qtype_block_bytes[qtype]));
    const int64_t bytes = weight.tensor.numel();
    TORCH_CHECK(size_products::equals(bytes, needed), weight.label, " holds ", bytes, " bytes, ",
                static_cast<size_products::wide>(bytes) < needed ? "fewer" : "more", " than the ",
                size_products::decimal(needed), " of ", output_size, " rows of ", state_size, " weights");
  }
}

}  // namespace fused_mlp

namespace {

using namespace fused_mlp;

// ---- tables --------------------------------------------------------------------------------------------------

// The three tables (GPU kind 0, kind 5, kinds 1 to 4), each filled from the instance rows that name it.
constexpr std::array<mlp_function, 30> mlp_kernels(unsigned which) {
  std::array<mlp_function, 30> table{};
#define ROW(FAMILY, SG, WG, ROWS, TABLES) \
  if ((TABLES) & which) table[FAMILY::qtype] = &mlp_forward_xpu_t<FAMILY, SG, WG, ROWS>;
  MLP_INSTANCES(ROW)
#undef ROW
  if (which != kinds_1_to_4) table[qtypes::iq2_xxs] = &mlp_forward_iq2_xxs_xpu;
  return table;
}

constexpr std::array<mlp_function, 30> mlp_kernels_kind0 = mlp_kernels(kind_0);
constexpr std::array<mlp_function, 30> mlp_kernels_kind5 = mlp_kernels(kind_5);
constexpr std::array<mlp_function, 30> mlp_kernels_other = mlp_kernels(kinds_1_to_4);

}  // namespace

at::Tensor mlp_forward_xpu(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                           int64_t batch_size, int64_t state_size, int64_t output_size, int act, int qtype) {
  OperatorRecord record("mlp_forward", x);
  const std::array<mlp_function, 30>& table =
      gpu_kind == 5 ? mlp_kernels_kind5 : gpu_kind == 0 ? mlp_kernels_kind0 : mlp_kernels_other;
  TORCH_CHECK(qtype >= 0 && qtype < 30 && table[qtype] != nullptr, "mlp_forward_xpu: no fused MLP kernel for qtype ",
              qtype, " on GPU kind ", gpu_kind);
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy,
  // the gate's first.
  const at::Tensor aligned_gate = with_aligned_data(weight_gate, 16);
  const at::Tensor aligned_up = with_aligned_data(weight_up, 16);
  return table[qtype](x, aligned_gate, aligned_up, batch_size, state_size, output_size, act);
}
