// The fused gate/up MLP of one input row, out[n] = act(x · gate_n) × (x · up_n): the entry mlp_forward_xpu with
// its three tables (GPU kind 0, kind 5, kinds 1 to 4), one per-format function over the builds <SG, WG, ROWS>
// of the 64-element formats, the iq2_xxs function, and the kernels. A work-group of the 64-element formats
// runs the row kernels' lane loop over the gate and up rows of its ROWS output rows; the iq2_xxs kernel takes
// two rows per work-group over the input's q8_1 records. Lane 0 applies the activation in float.
//
// Offsets and block numbers are 64-bit.

#include <ATen/Dispatch.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "includes/entries.h"
#include "includes/formats.h"
#include "includes/fused_readers.h"
#include "includes/gpu_kind.h"
#include "includes/kquant_kernels.h"
#include "includes/linear_kernels.h"
#include "includes/tensor_checks.h"
#include "utils.h"

// This file's copy of the GPU kind, fixed while the library loads (after the fused QKV and linear copies).
static int gpu_kind = init_gpu_kind();

namespace {

constexpr const char* source_file = "mlp_xpu_kernel";

using row_kernels::arithmetic;

// act(g) × u of a row's gate and up totals. The activation is formed in float from g: code 0 is SiLU,
// g / (1 + e^-g), any other code the tanh approximation of GELU, 0.5·g·(1 + tanh(0.7978846·(g + 0.044715·g³))).
// The product with u is taken in float and rounded to T once, except for double, whose factor is widened and
// multiplies u in double.
template <typename T, typename A>
inline T activated_product(int act, A gate, A up) {
  const float g = static_cast<float>(gate);
  const auto gelu_tanh = [g] {
    return 1.0f + sycl::tanh(0.7978846f * (g + 0.044715f * sycl::pow(g, 3.0f)));
  };
  if constexpr (std::is_same_v<T, double>) {
    const float factor = act == 0 ? g / (sycl::native::exp(-g) + 1.0f) : (0.5f * g) * gelu_tanh();
    return static_cast<double>(up) * static_cast<double>(factor);
  } else {
    const float u = static_cast<float>(up);
    const float y = act == 0 ? (g * u) / (sycl::native::exp(-g) + 1.0f) : ((0.5f * g) * gelu_tanh()) * u;
    return static_cast<T>(y);
  }
}

// ---- kernels ----------------------------------------------------------------------------------------------

// Work-group g owns output rows ROWS·g to ROWS·g + ROWS - 1 and sums their gate rows and their up rows over
// the row kernels' frame, summing as Summation says, the tree in T's arithmetic; partial_sums holds
// 2·ROWS·WG elements (gate row r at r·WG + lane, up row r at (ROWS + r)·WG + lane). A row at or beyond N
// reads the last row's blocks instead and is never stored. In a work-group of two dimensions (local range
// {WG, ROWS}) work-item (lane, r) sums the gate and up rows of row r.
template <class Summation, typename T, int WG, int ROWS, int D = 1>
struct mlp_layout {
  using summation = Summation;
  using reader = typename Summation::reader;
  using A = typename arithmetic<T>::type;
  using partial_sum = A;
  using rows_type = row_kernels::group_rows<reader, typename Summation::input, 2 * ROWS, 1>;
  static constexpr int dimensions = D, work_group_size = WG, rows = 2 * ROWS, inputs = 1, slots = D == 2 ? ROWS : 1;

  uint64_t k;
  reader gate;
  reader up;
  const typename Summation::input* x;
  int act;
  uint64_t output_size;
  T* out;
  sycl::local_accessor<A, 1> local_sums;

  uint64_t state_size() const { return k; }
  A* partial_sums() const { return &local_sums[0]; }

  // The group's first row and how many of its rows lie below N.
  uint64_t first_row(const sycl::id<D>& group) const { return ROWS * static_cast<uint64_t>(group[0]); }
  int count(uint64_t first) const { return static_cast<int>(std::min<uint64_t>(ROWS, output_size - first)); }

  bool rows_of(const sycl::id<D>& group, rows_type& rows) const {
    const uint64_t first = first_row(group);
    const int present = count(first);
    const int64_t blocks_per_row = static_cast<int64_t>(k / Summation::block_elements);
    for (int r = 0; r < ROWS; ++r) {
      rows.weights.readers[r] = gate;
      rows.weights.readers[ROWS + r] = up;
      rows.weights.first_block[r] = rows.weights.first_block[ROWS + r] =
          static_cast<int64_t>(first + std::min(r, present - 1)) * blocks_per_row;
    }
    rows.inputs[0] = x;
    rows.input_count = 1;
    return true;
  }

  void store(const sycl::id<D>& group, const rows_type&, const A* sums) const {
    const uint64_t first = first_row(group);
    for (int r = 0; r < count(first); ++r) {
      out[first + r] = activated_product<T>(act, sums[r * WG], sums[(ROWS + r) * WG]);
    }
  }
};

// The 64-element formats: their readers' chunk products in T's arithmetic.
template <class Reader, typename T, int WG, int ROWS>
using mlp_kernel = row_kernels::row_group_kernel<mlp_layout<row_kernels::chunk_products<Reader, T>, T, WG, ROWS>>;

// iq2_xxs over the input's q8_1 records: work-groups of {32, 2}, rows 2g and 2g + 1; lane l takes sub-block
// l mod 8 of blocks l/8, l/8 + 4, ... of the row's gate and up weights, summing in float.
template <typename T>
using mlp_iq2_xxs_kernel = row_kernels::row_group_kernel<
    mlp_layout<kquant::q8_1_sums<kquant::q8_1_rows<kquant::iq2_xxs_part>>, T, 32, 2, 2>>;

// ---- checks -------------------------------------------------------------------------------------------------

// x as the kernels read it: an XPU tensor on the weights' device whose data holds state_size contiguous
// values (state_size not negative).
void check_input(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                 int64_t state_size) {
  TORCH_CHECK(state_size >= 0, "state_size must not be negative, got ", state_size);
  CHECK_XPU_CONTIGUOUS({x, "x"}, {weight_gate, "w_gate"}, {weight_up, "w_up"});
  check_same_device({x, "x"}, {{weight_gate, "w_gate"}, {weight_up, "w_up"}});
  TORCH_CHECK(x.numel() >= state_size, "x holds ", x.numel(), " values, fewer than state_size (", state_size, ")");
}

// Each weight a packed weight of whole blocks holding exactly the bytes of N rows of K weights: the planes
// after the codes are found from N and K, so a longer weight would have its scales read from its codes.
void check_weights(const at::Tensor& weight_gate, const at::Tensor& weight_up, int qtype, int64_t state_size,
                   int64_t output_size) {
  const uint64_t needed = static_cast<uint64_t>(output_size) * static_cast<uint64_t>(state_size) /
                          static_cast<uint64_t>(qtype_block_elems[qtype]) * qtype_block_bytes[qtype];
  for (const labelled_tensor& weight : {labelled_tensor{weight_gate, "w_gate"}, labelled_tensor{weight_up, "w_up"}}) {
    check_packed_weight(weight, static_cast<int64_t>(qtype_block_bytes[qtype]));
    const auto bytes = static_cast<uint64_t>(weight.tensor.numel());
    TORCH_CHECK(bytes == needed, weight.label, " holds ", bytes, " bytes, ", bytes < needed ? "fewer" : "more",
                " than the ", needed, " of ", output_size, " rows of ", state_size, " weights");
  }
}

// ---- the 64-element formats ------------------------------------------------------------------------------

// A kernel family of the 64-element formats: its format (reader and SUB_BLK_H), the names of its function
// (the dispatch name) and of its kernel (the launch step's name, which its checks and its submission carry),
// and the line of its submission.
struct q4_0_mlp : fused_format<qtypes::q4_0> {
  static constexpr int qtype = qtypes::q4_0;
  static constexpr const char* function = "mlp_forward_q4_0_xpu_t";
  static constexpr const char* name = "mlp_forward_q4_0_kernel";
  static constexpr int line = 259;
};
struct fp4_mlp : fused_format<qtypes::fp4> {
  static constexpr int qtype = qtypes::fp4;
  static constexpr const char* function = "mlp_forward_fp4_xpu_t";
  static constexpr const char* name = "mlp_forward_fp4_kernel";
  static constexpr int line = 466;
};
struct fp8_e5m2_mlp : fused_format<qtypes::fp8_e5m2> {
  static constexpr int qtype = qtypes::fp8_e5m2;
  static constexpr const char* function = "mlp_forward_fp8_e5m2_xpu_t";
  static constexpr const char* name = "mlp_forward_fp8_e5m2_kernel";
  static constexpr int line = 646;
};
struct fp6_mlp : fused_format<qtypes::fp6> {
  static constexpr int qtype = qtypes::fp6;
  static constexpr const char* function = "mlp_forward_fp6_xpu_t";
  static constexpr const char* name = "mlp_forward_fp6_kernel";
  static constexpr int line = 982;
};

using mlp_function = at::Tensor (*)(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                                    int64_t batch_size, int64_t state_size, int64_t output_size, int act);

// The launch step: ⌈N / ROWS⌉ work-groups of WG, not waited for.
template <class Family, typename T, int SG, int WG, int ROWS>
void launch_mlp(const T* x, const uint8_t* weight_gate, const uint8_t* weight_up, T* out, uint64_t state_size,
                uint64_t output_size, int act, c10::Device device) {
  using A = typename arithmetic<T>::type;
  const uint64_t blocks = output_size * state_size / 64;
  const typename Family::reader gate = Family::reader_of(weight_gate, blocks);
  const typename Family::reader up = Family::reader_of(weight_up, blocks);
  const sycl::nd_range<1> range{sycl::range<1>((output_size + ROWS - 1) / ROWS * WG), sycl::range<1>(WG)};
  launch_kernel(
      [=](sycl::handler& handler) {
        sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(2 * ROWS * WG), handler);
        handler.parallel_for(range, required_sub_group_size<SG>(),
                             mlp_kernel<typename Family::reader, T, WG, ROWS>{
                                 {state_size, gate, up, x, act, output_size, out, partial_sums}});
      },
      device, "dpcpp_kernel", sycl::code_location(source_file, Family::name, Family::line, 23));
}

// The MLP function of a 64-element format in the build <SG, WG, ROWS>.
template <class Family, int SG, int WG, int ROWS>
at::Tensor mlp_forward_xpu_t(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                             int64_t batch_size, int64_t state_size, int64_t output_size, int act) {
  CHECK_AS_WRITTEN(batch_size == 1);
  at::Tensor out = at::empty({1, output_size}, weight_gate.options().dtype(x.scalar_type()));
  DISPATCH_FUSED_ELEMENT_TYPE(x, Family::function, [&] {
    scalar_t* output = out.data_ptr<scalar_t>();
    const uint8_t* up = weight_up.data_ptr<uint8_t>();
    const uint8_t* gate = weight_gate.data_ptr<uint8_t>();
    const scalar_t* input = x.data_ptr<scalar_t>();
    check_multiple(state_size, Family::sub_block_height, Family::name, source_file);
    quantised_linear::check_whole_blocks(static_cast<uint64_t>(state_size), Family::name, source_file);
    check_input(x, weight_gate, weight_up, state_size);
    check_weights(weight_gate, weight_up, Family::qtype, state_size, output_size);
    launch_mlp<Family, scalar_t, SG, WG, ROWS>(input, gate, up, output, static_cast<uint64_t>(state_size),
                                               static_cast<uint64_t>(output_size), act, weight_gate.device());
  });
  return out;
}

// ---- iq2_xxs ------------------------------------------------------------------------------------------------

// x is quantised to q8_1 records first (the quantiser refuses a state_size that is not a multiple of 256 and
// an unsupported element type); the records stay held until the MLP kernel is submitted.
at::Tensor mlp_forward_iq2_xxs_xpu(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                                   int64_t batch_size, int64_t state_size, int64_t output_size, int act) {
  constexpr const char* name = "mlp_forward_iq2_xxs_kernel";
  CHECK_AS_WRITTEN(batch_size == 1);
  // The quantiser reads x, so x is checked before it runs.
  check_input(x, weight_gate, weight_up, state_size);
  const at::Tensor input_q8_1 = quantize_xpu_kernel_q8_1(x, 1, state_size);
  at::Tensor out = at::empty({1, output_size}, weight_gate.options().dtype(x.scalar_type()));
  DISPATCH_FUSED_ELEMENT_TYPE(x, "mlp_forward_iq2_xxs_xpu", [&] {
    using A = typename arithmetic<scalar_t>::type;
    scalar_t* output = out.data_ptr<scalar_t>();
    const auto* gate = reinterpret_cast<const block_iq2_xxs*>(weight_gate.data_ptr<uint8_t>());
    const auto* up = reinterpret_cast<const block_iq2_xxs*>(weight_up.data_ptr<uint8_t>());
    const auto* records = reinterpret_cast<const block_q8_1*>(input_q8_1.data_ptr<uint8_t>());
    check_weights(weight_gate, weight_up, qtypes::iq2_xxs, state_size, output_size);
    const uint64_t n = static_cast<uint64_t>(output_size);
    const uint64_t k = static_cast<uint64_t>(state_size);
    const sycl::nd_range<2> range{sycl::range<2>((16 * n + 16) & ~uint64_t{31}, 2), sycl::range<2>(32, 2)};
    launch_kernel(
        [=](sycl::handler& handler) {
          sycl::local_accessor<A, 1> partial_sums(sycl::range<1>(128), handler);
          handler.parallel_for(range, required_sub_group_size<32>(),
                               mlp_iq2_xxs_kernel<scalar_t>{{k, {gate}, {up}, records, act, n, output, partial_sums}});
        },
        weight_gate.device(), "dpcpp_kernel", sycl::code_location(source_file, name, 748, 23));
  });
  return out;
}

// ---- tables --------------------------------------------------------------------------------------------------

// The three tables: GPU kind 0, GPU kind 5, and kinds 1 to 4.
enum class mlp_table { kind_0, kind_5, other };

// qtype, kernel family, then <SG, WG, ROWS> of the builds of GPU kind 0, of kind 5 and of kinds 1 to 4.
#define FOR_EACH_MLP_FORMAT(ROW)                                      \
  ROW(qtypes::q4_0, q4_0_mlp, 32, 64, 2, 16, 32, 8, 16, 32, 2)         \
  ROW(qtypes::fp4, fp4_mlp, 32, 64, 2, 16, 32, 2, 16, 32, 2)           \
  ROW(qtypes::fp8_e5m2, fp8_e5m2_mlp, 32, 64, 2, 16, 32, 2, 16, 32, 2) \
  ROW(qtypes::fp6, fp6_mlp, 32, 64, 2, 16, 32, 8, 16, 32, 2)

constexpr std::array<mlp_function, 30> mlp_kernels(mlp_table which) {
  std::array<mlp_function, 30> table{};
#define ROW(QTYPE, FAMILY, SG0, WG0, ROWS0, SG5, WG5, ROWS5, SG, WG, ROWS)                      \
  table[QTYPE] = which == mlp_table::kind_0   ? &mlp_forward_xpu_t<FAMILY, SG0, WG0, ROWS0>     \
                 : which == mlp_table::kind_5 ? &mlp_forward_xpu_t<FAMILY, SG5, WG5, ROWS5>     \
                                              : &mlp_forward_xpu_t<FAMILY, SG, WG, ROWS>;
  FOR_EACH_MLP_FORMAT(ROW)
#undef ROW
  if (which != mlp_table::other) table[qtypes::iq2_xxs] = &mlp_forward_iq2_xxs_xpu;
  return table;
}

constexpr std::array<mlp_function, 30> mlp_kernels_kind0 = mlp_kernels(mlp_table::kind_0);
constexpr std::array<mlp_function, 30> mlp_kernels_kind5 = mlp_kernels(mlp_table::kind_5);
constexpr std::array<mlp_function, 30> mlp_kernels_other = mlp_kernels(mlp_table::other);

}  // namespace

at::Tensor mlp_forward_xpu(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                           int64_t batch_size, int64_t state_size, int64_t output_size, int act, int qtype) {
  OperatorRecord record("mlp_forward", x);
  const std::array<mlp_function, 30>& table =
      gpu_kind == 5 ? mlp_kernels_kind5 : gpu_kind == 0 ? mlp_kernels_kind0 : mlp_kernels_other;
  TORCH_CHECK(qtype >= 0 && qtype < 30 && table[qtype] != nullptr, "mlp_forward_xpu: no fused MLP kernel for qtype ",
              qtype, " on GPU kind ", gpu_kind);
  // Block records hold 16- and 32-bit fields: a weight that starts off a 16-byte boundary is read from a copy.
  return table[qtype](x, with_aligned_data(weight_gate, 16), with_aligned_data(weight_up, 16), batch_size,
                      state_size, output_size, act);
}
