#pragma once

// The fused gate/up MLP of one input row, out[n] = act(x · gate_n) × (x · up_n): the kernels, one per-format
// function over the builds <SG, WG, ROWS> of the 64-element formats, the iq2_xxs function, and the instance
// table of the per-format function. A work-group of the 64-element formats runs the row kernels' lane loop over
// the gate and up rows of its ROWS output rows; the iq2_xxs kernel takes two rows per work-group over the
// input's q8_1 records. Lane 0 applies the activation in float.
//
// Offsets and block numbers are 64-bit.

#include <ATen/Dispatch.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "includes/frame/entries.h"
#include "includes/formats/formats.h"
#include "includes/fused/readers.h"
#include "includes/kquant/gemv.h"
#include "includes/rows/linear_kernels.h"
#include "includes/frame/tensor_checks.h"
#include "utils.h"

namespace fused_mlp {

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

// The checks every function makes, in mlp_xpu_kernel.cpp.
void check_input(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                 int64_t state_size);
void check_weights(const at::Tensor& weight_gate, const at::Tensor& weight_up, int qtype, int64_t state_size,
                   int64_t output_size);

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

using mlp_signature = at::Tensor(const at::Tensor& x, const at::Tensor& weight_gate, const at::Tensor& weight_up,
                                 int64_t batch_size, int64_t state_size, int64_t output_size, int act);

using mlp_function = mlp_signature*;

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
  at::Tensor out;
  DISPATCH_FUSED_ELEMENT_TYPE(x, Family::function, [&] {
    const uint8_t* up = weight_up.data_ptr<uint8_t>();
    const uint8_t* gate = weight_gate.data_ptr<uint8_t>();
    const scalar_t* input = x.data_ptr<scalar_t>();
    check_row_kernel(static_cast<uint64_t>(state_size), Family::sub_block_height, Family::name, source_file);
    check_input(x, weight_gate, weight_up, state_size);
    check_weights(weight_gate, weight_up, Family::qtype, state_size, output_size);
    // The output is allocated once the weights are known to hold its rows.
    out = at::empty({1, output_size}, weight_gate.options().dtype(x.scalar_type()));
    launch_mlp<Family, scalar_t, SG, WG, ROWS>(input, gate, up, out.data_ptr<scalar_t>(),
                                               static_cast<uint64_t>(state_size), static_cast<uint64_t>(output_size),
                                               act, weight_gate.device());
  });
  return out;
}

// ---- iq2_xxs (mlp/iq2_xxs.cpp) ----------------------------------------------------------------------------

mlp_signature mlp_forward_iq2_xxs_xpu;

// ---- instances -------------------------------------------------------------------------------------------

// The GPU-kind tables an instance serves: kind 0, kind 5, kinds 1 to 4.
enum mlp_tables : unsigned { kind_0 = 1, kind_5 = 2, kinds_1_to_4 = 4 };

// The instances of mlp_forward_xpu_t, one row each: kernel family, <SG, WG, ROWS>, the tables that hold it.
// Rows are grouped by the unit that instantiates them, src/mlp/<format>.cpp; the dispatch in
// mlp_xpu_kernel.cpp fills its tables from every row.
#define MLP_INSTANCES_q4_0(ROW)        \
  ROW(q4_0_mlp, 32, 64, 2, kind_0)     \
  ROW(q4_0_mlp, 16, 32, 8, kind_5)     \
  ROW(q4_0_mlp, 16, 32, 2, kinds_1_to_4)
#define MLP_INSTANCES_fp4(ROW)     \
  ROW(fp4_mlp, 32, 64, 2, kind_0)  \
  ROW(fp4_mlp, 16, 32, 2, kind_5 | kinds_1_to_4)
#define MLP_INSTANCES_fp8_e5m2(ROW)     \
  ROW(fp8_e5m2_mlp, 32, 64, 2, kind_0)  \
  ROW(fp8_e5m2_mlp, 16, 32, 2, kind_5 | kinds_1_to_4)
#define MLP_INSTANCES_fp6(ROW)     \
  ROW(fp6_mlp, 32, 64, 2, kind_0)  \
  ROW(fp6_mlp, 16, 32, 8, kind_5)  \
  ROW(fp6_mlp, 16, 32, 2, kinds_1_to_4)
#define MLP_INSTANCES(ROW) \
  MLP_INSTANCES_q4_0(ROW) MLP_INSTANCES_fp4(ROW) MLP_INSTANCES_fp8_e5m2(ROW) MLP_INSTANCES_fp6(ROW)

// Every other unit takes the instances from their own unit.
#define MLP_EXTERN_INSTANCE(FAMILY, SG, WG, ROWS, TABLES) \
  extern template mlp_signature mlp_forward_xpu_t<FAMILY, SG, WG, ROWS>;
MLP_INSTANCES(MLP_EXTERN_INSTANCE)
#undef MLP_EXTERN_INSTANCE

#define MLP_INSTANCE(FAMILY, SG, WG, ROWS, TABLES) template mlp_signature mlp_forward_xpu_t<FAMILY, SG, WG, ROWS>;

}  // namespace fused_mlp
