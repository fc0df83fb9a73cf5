#pragma once

// The rows of the 256-element formats' forwards (KQUANT_FORWARDS, includes/linear/routes.h) with the kernels
// each names, and the declarations of the two launchers written once over them (includes/kquant/launch.h).
// The forward itself, kquant::forward, is src/linear/kquant.cpp; each src/linear/<format>.cpp compiles its
// row's launchers, so that the row's kernels take that file's compile flags (src/CMakeLists.txt).
//
// Kernel names: qlinear_xpu_kernel_<format>, qlinear_xpu_kernel_<format>_q8_1 on q8_1 records, and
// qlinear_xpu_dequantize_kernel_<format>; each submission names file "linear_xpu_kernel" and is recorded as
// "dpcpp_kernel".

#include <c10/core/Device.h>

#include <cstdint>
#include <type_traits>

#include "includes/formats/formats.h"
#include "includes/formats/kquant.h"
#include "includes/kquant/dequantize.h"
#include "includes/kquant/gemv.h"
#include "includes/linear/routes.h"

namespace kquant {

// What a row's GEMV multiplies.
enum class gemv_input { input_row, q8_1_records };
// How the sums of a GEMV's lanes meet.
enum class lane_sums { tree, butterfly };
// Whether the host waits for a row's dequantiser.
enum class dequantizer_wait { waits, returns };

// A row of KQUANT_FORWARDS with the kernels it names.
template <int QTYPE>
struct forward_row;

#define KQUANT_FORWARD_ROW(NAME, INPUT, SUB_GROUP, SUMS, DEQUANTIZER)                                         \
  template <>                                                                                               \
  struct forward_row<qtypes::NAME> {                                                                        \
    static constexpr gemv_input input = gemv_input::INPUT;                                                  \
    static constexpr int sub_group_size = SUB_GROUP;                                                        \
    static constexpr lane_sums sums = lane_sums::SUMS;                                                      \
    static constexpr bool dequantizer_waits = dequantizer_wait::DEQUANTIZER == dequantizer_wait::waits;     \
    static constexpr const char* gemv_name =                                                                \
        input == gemv_input::q8_1_records ? "qlinear_xpu_kernel_" #NAME "_q8_1" : "qlinear_xpu_kernel_" #NAME; \
    static constexpr const char* dequantizer_name = "qlinear_xpu_dequantize_kernel_" #NAME;                 \
    template <typename T>                                                                                   \
    using gemv = NAME##_gemv<T>;                                                                            \
    using dequantizer_layout = NAME##_layout;                                                               \
  };
KQUANT_FORWARDS(KQUANT_FORWARD_ROW)
#undef KQUANT_FORWARD_ROW

// What a row's GEMV reads: the input row of T, or its q8_1 records.
template <int QTYPE, typename T>
using gemv_activation = std::conditional_t<forward_row<QTYPE>::input == gemv_input::q8_1_records, block_q8_1, T>;

// The one-row GEMV of a row's format over n output rows, on the queue of the device's current stream.
template <int QTYPE, typename T>
void launch_gemv(const uint8_t* weight, const gemv_activation<QTYPE, T>* input, T* output, uint64_t state_size,
                 uint64_t output_size, c10::Device device);

// The whole-weight dequantiser of a row's format into `output` [n, k].
template <int QTYPE, typename T>
void launch_dequantizer(const uint8_t* weight, T* output, uint64_t state_size, uint64_t output_size,
                        c10::Device device);

}  // namespace kquant

// The launchers of a row for one element type, compiled in the row's src/linear/<format>.cpp.
#define KQUANT_LAUNCHERS(NAME, T)                                                                    \
  template void kquant::launch_gemv<qtypes::NAME, T>(                                                        \
      const uint8_t*, const kquant::gemv_activation<qtypes::NAME, T>*, T*, uint64_t, uint64_t, c10::Device); \
  template void kquant::launch_dequantizer<qtypes::NAME, T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
