// Kernels and forwards of the linear layer whose subsystems are not built yet: each keeps its real
// signature and raises a RuntimeError naming itself, until its subsystem replaces the definition here
// with its own (and its explicit instances).

#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include "includes/linear_routes.h"

namespace {

[[noreturn]] void not_built(const char* route) { TORCH_CHECK(false, route, " is not built yet"); }

}  // namespace

// Every instance is built for the four element types of the linear layer.
#define FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE) \
  INSTANCE(double)                             \
  INSTANCE(float)                              \
  INSTANCE(c10::Half)                          \
  INSTANCE(c10::BFloat16)

template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_q4_0_2x16(sycl::nd_range<1>, const T*, const uint8_t*, int64_t, uint64_t, uint64_t,
                                           T*) {
  not_built("qlinear_xpu_kernel_q4_0_2x16");
}
#define INSTANCE(T)                                                                                              \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 32, 64, 2>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);            \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 16, 32, 8>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);            \
  template command_group qlinear_xpu_kernel_q4_0_2x16<T, 16, 32, 2>(sycl::nd_range<1>, const T*, const uint8_t*, \
                                                                    int64_t, uint64_t, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_by_batch(const T*, const uint8_t*, T*, int64_t, uint64_t, uint64_t, c10::Device) {
  not_built("qlinear_xpu_kernel_q4_0_2x16_by_batch");
}
#define INSTANCE(T)                                                                                               \
  template void qlinear_xpu_kernel_q4_0_2x16_by_batch<T, 16, 32>(const T*, const uint8_t*, T*, int64_t, uint64_t, \
                                                                 uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
void qlinear_xpu_kernel_q4_0_2x16_batch(const T*, const uint8_t*, T*, int64_t, uint64_t, uint64_t, c10::Device) {
  not_built("qlinear_xpu_kernel_q4_0_2x16_batch");
}
#define INSTANCE(T)                                                                                            \
  template void qlinear_xpu_kernel_q4_0_2x16_batch<T, 16, 32>(const T*, const uint8_t*, T*, int64_t, uint64_t, \
                                                              uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x4(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 c10::Device) {
  not_built("qlinear_xpu_tile_dequantize_kernel_q4_0_1x4");
}
#define INSTANCE(T)                                                                                                  \
  template void qlinear_xpu_tile_dequantize_kernel_q4_0_1x4<T, 32>(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, \
                                                                   uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
void qlinear_xpu_tile_dequantize_kernel_q4_0_1x2(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, uint64_t,
                                                 c10::Device) {
  not_built("qlinear_xpu_tile_dequantize_kernel_q4_0_1x2");
}
#define INSTANCE(T)                                                                                                  \
  template void qlinear_xpu_tile_dequantize_kernel_q4_0_1x2<T, 16>(const uint8_t*, T*, uint64_t, uint64_t, uint64_t, \
                                                                   uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, const T*, T*,
                                           uint64_t) {
  not_built("qlinear_xpu_kernel_q4_1_2x16");
}
#define INSTANCE(T)                                                                                                    \
  template command_group qlinear_xpu_kernel_q4_1_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                 const T*, T*, uint64_t);                              \
  template command_group qlinear_xpu_kernel_q4_1_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                 const T*, T*, uint64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q4_1_2x16_batch(sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t,
                                                 const T*, uint64_t, T*) {
  not_built("qlinear_xpu_kernel_q4_1_2x16_batch");
}
#define INSTANCE(T)                                                                            \
  template command_group qlinear_xpu_kernel_q4_1_2x16_batch<T, 32, 64>(                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*); \
  template command_group qlinear_xpu_kernel_q4_1_2x16_batch<T, 16, 32>(                        \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_0(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, T*) {
  not_built("qlinear_xpu_kernel_q5_0");
}
#define INSTANCE(T)                                                                                                \
  template command_group qlinear_xpu_kernel_q5_0<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, \
                                                            T*);                                                   \
  template command_group qlinear_xpu_kernel_q5_0<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_q5_1(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, T*) {
  not_built("qlinear_xpu_kernel_q5_1");
}
#define INSTANCE(T)                                                                                                \
  template command_group qlinear_xpu_kernel_q5_1<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, \
                                                            T*);                                                   \
  template command_group qlinear_xpu_kernel_q5_1<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, const T*, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_0(sycl::nd_range<1>, int64_t, const uint8_t*, T*) {
  not_built("qlinear_xpu_dequantize_kernel_q5_0");
}
#define INSTANCE(T)                                                                                                 \
  template command_group qlinear_xpu_dequantize_kernel_q5_0<T, 32>(sycl::nd_range<1>, int64_t, const uint8_t*, T*); \
  template command_group qlinear_xpu_dequantize_kernel_q5_0<T, 16>(sycl::nd_range<1>, int64_t, const uint8_t*, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_q5_1(sycl::nd_range<1>, int64_t, const uint8_t*, T*) {
  not_built("qlinear_xpu_dequantize_kernel_q5_1");
}
#define INSTANCE(T)                                                                                                 \
  template command_group qlinear_xpu_dequantize_kernel_q5_1<T, 32>(sycl::nd_range<1>, int64_t, const uint8_t*, T*); \
  template command_group qlinear_xpu_dequantize_kernel_q5_1<T, 16>(sycl::nd_range<1>, int64_t, const uint8_t*, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, const T*, T*,
                                          uint64_t) {
  not_built("qlinear_xpu_kernel_nf4_2x16");
}
#define INSTANCE(T)                                                                                                   \
  template command_group qlinear_xpu_kernel_nf4_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);                              \
  template command_group qlinear_xpu_kernel_nf4_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf4_2x16_batch(sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t,
                                                const T*, uint64_t, T*) {
  not_built("qlinear_xpu_kernel_nf4_2x16_batch");
}
#define INSTANCE(T)                                                                            \
  template command_group qlinear_xpu_kernel_nf4_2x16_batch<T, 32, 64>(                         \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*); \
  template command_group qlinear_xpu_kernel_nf4_2x16_batch<T, 16, 32>(                         \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x4(const uint8_t*, T*, uint64_t, uint64_t, c10::Device) {
  not_built("qlinear_xpu_dequantize_kernel_nf4_1x4");
}
#define INSTANCE(T) \
  template void qlinear_xpu_dequantize_kernel_nf4_1x4<T, 32>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
void qlinear_xpu_dequantize_kernel_nf4_1x2(const uint8_t*, T*, uint64_t, uint64_t, c10::Device) {
  not_built("qlinear_xpu_dequantize_kernel_nf4_1x2");
}
#define INSTANCE(T) \
  template void qlinear_xpu_dequantize_kernel_nf4_1x2<T, 16>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_nf3_2x16(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, const T*, T*,
                                          uint64_t) {
  not_built("qlinear_xpu_kernel_nf3_2x16");
}
#define INSTANCE(T)                                                                                                   \
  template command_group qlinear_xpu_kernel_nf3_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);                              \
  template command_group qlinear_xpu_kernel_nf3_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG>
command_group qlinear_xpu_dequantize_kernel_nf3_new(sycl::nd_range<1>, int64_t, const uint8_t*, int64_t, T*) {
  not_built("qlinear_xpu_dequantize_kernel_nf3_new");
}
#define INSTANCE(T)                                                                                               \
  template command_group qlinear_xpu_dequantize_kernel_nf3_new<T, 32>(sycl::nd_range<1>, int64_t, const uint8_t*, \
                                                                      int64_t, T*);                               \
  template command_group qlinear_xpu_dequantize_kernel_nf3_new<T, 16>(sycl::nd_range<1>, int64_t, const uint8_t*, \
                                                                      int64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, const T*, T*,
                                          uint64_t) {
  not_built("qlinear_xpu_kernel_fp4_2x16");
}
#define INSTANCE(T)                                                                                                   \
  template command_group qlinear_xpu_kernel_fp4_2x16<T, 32, 64>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);                              \
  template command_group qlinear_xpu_kernel_fp4_2x16<T, 16, 32>(sycl::nd_range<1>, uint64_t, const uint8_t*, int64_t, \
                                                                const T*, T*, uint64_t);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG>
command_group qlinear_xpu_kernel_fp4_2x16_batch(sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t,
                                                const T*, uint64_t, T*) {
  not_built("qlinear_xpu_kernel_fp4_2x16_batch");
}
#define INSTANCE(T)                                                    \
  template command_group qlinear_xpu_kernel_fp4_2x16_batch<T, 16, 32>( \
      sycl::nd_range<2>, uint64_t, uint64_t, const uint8_t*, int64_t, const T*, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T, int SG, int WG, int ROWS>
command_group qlinear_xpu_kernel_fp6_2x16(sycl::nd_range<1>, uint64_t, const uint8_t*, const uint8_t*, const T*,
                                          const c10::Half*, int64_t, uint64_t, T*) {
  not_built("qlinear_xpu_kernel_fp6_2x16");
}
#define INSTANCE(T)                                                                                                    \
  template command_group qlinear_xpu_kernel_fp6_2x16<T, 32, 64, 2>(                                                    \
      sycl::nd_range<1>, uint64_t, const uint8_t*, const uint8_t*, const T*, const c10::Half*, int64_t, uint64_t, T*); \
  template command_group qlinear_xpu_kernel_fp6_2x16<T, 16, 32, 2>(                                                    \
      sycl::nd_range<1>, uint64_t, const uint8_t*, const uint8_t*, const T*, const c10::Half*, int64_t, uint64_t, T*);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

template <typename T>
void qlinear_xpu_dequantize_kernel_iq2_xxs(const uint8_t*, T*, uint64_t, uint64_t, c10::Device) {
  not_built("qlinear_xpu_dequantize_kernel_iq2_xxs");
}
#define INSTANCE(T) \
  template void qlinear_xpu_dequantize_kernel_iq2_xxs<T>(const uint8_t*, T*, uint64_t, uint64_t, c10::Device);
FOR_EACH_LINEAR_ELEMENT_TYPE(INSTANCE)
#undef INSTANCE

at::Tensor qlinear_forward_xpu_iq2_xxs(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_iq2_xxs");
}

at::Tensor qlinear_forward_xpu_q2_k(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_q2_k");
}

at::Tensor qlinear_forward_xpu_iq1_s(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_iq1_s");
}

at::Tensor qlinear_forward_xpu_q6_k(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_q6_k");
}

at::Tensor qlinear_forward_xpu_q4_k(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_q4_k");
}

at::Tensor qlinear_forward_xpu_q5_k(const at::Tensor&, const at::Tensor&, int64_t, uint64_t, uint64_t, int64_t) {
  not_built("qlinear_forward_xpu_q5_k");
}
