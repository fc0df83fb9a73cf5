// The matrix engine's multiply-accumulate, dpas, for 16-bit floating-point operands (half or
// bfloat16) with a float accumulator and result.
//
//   dpas<SystolicDepth = 8, RepeatCount = R, float, float, BT, AT>(C, B, A)
//
// with execution size E (8 or 16) = the result's lanes / R, and K = 16 (depth 8 times two
// 16-bit values per 32-bit channel):
//   A: R rows of 16 K-values, row-major: the 16-bit value (r, k) is element 16r + k (R * 16 values,
//      R * 32 bytes).
//   B: 8 dwords times E columns, VNNI-packed: dword p * E + j holds (K = 2p, column j) in its low
//      16 bits and (K = 2p + 1, column j) in its high 16 bits (E * 32 bytes).
//   C and the result: R rows of E floats, row-major: (r, j) is element r * E + j.
//   result(r, j) = C(r, j) + A(r, 0) * B(0, j) + A(r, 1) * B(1, j) + ... + A(r, 15) * B(15, j),
// each product exact in float and added to the running float sum in increasing K.
//
// A and B may be vectors of the 16-bit type itself (the precision follows from it) or raw
// integer vectors of the same bytes, with the precision stated by BPrecision and APrecision.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sycl/ext/common/esimd/simd.hpp>

namespace sycl::ext::common::esimd::xmx {

enum class dpas_argument_type { Invalid = 0, bf16 = 9, fp16 = 10 };

namespace detail {

namespace common_esimd = ::sycl::ext::common::esimd;

template <class T>
constexpr dpas_argument_type precision_of() {
  if constexpr (common_esimd::detail::is_half_v<T>)
    return dpas_argument_type::fp16;
  else if constexpr (common_esimd::detail::is_bfloat16_v<T>)
    return dpas_argument_type::bf16;
  else
    return dpas_argument_type::Invalid;
}

// Widens `count` 16-bit values of the given precision, read from `bytes`, to floats.
template <dpas_argument_type Precision, int Count>
inline void widen_operand(const void* bytes, float* out) {
  if constexpr (Precision == dpas_argument_type::fp16)
    common_esimd::detail::half_lanes_to_float<Count>(bytes, out);
  else
    common_esimd::detail::bfloat16_lanes_to_float<Count>(bytes, out);
}

template <int SystolicDepth, int RepeatCount, int ExecutionSize, dpas_argument_type BPrecision,
          dpas_argument_type APrecision>
constexpr void check_shape() {
  static_assert(SystolicDepth == 8, "the systolic depth is 8");
  static_assert(RepeatCount >= 1 && RepeatCount <= 8, "the repeat count is 1 to 8");
  static_assert(ExecutionSize == 8 || ExecutionSize == 16, "the execution size is 8 or 16");
  static_assert(BPrecision == dpas_argument_type::fp16 || BPrecision == dpas_argument_type::bf16,
                "operands are half or bfloat16 (state the precision for raw integer operands)");
  static_assert(APrecision == BPrecision, "both operands have the same precision");
}

// result = accumulator + A x B on the layouts above; `accumulator` may be null (zero).
template <int RepeatCount, int ExecutionSize, dpas_argument_type Precision>
inline void multiply_accumulate(const float* accumulator, const void* b_bytes, const void* a_bytes,
                                float* result) {
  constexpr int depth = 16;  // K-values per row of A
  // Unpack B from VNNI pairs into 16 rows of E floats.
  float b_pairs[2 * 8 * ExecutionSize];
  widen_operand<Precision, 2 * 8 * ExecutionSize>(b_bytes, b_pairs);
  float b[depth][ExecutionSize];
  for (int p = 0; p < 8; ++p)
    for (int j = 0; j < ExecutionSize; ++j) {
      b[2 * p][j] = b_pairs[2 * (p * ExecutionSize + j)];
      b[2 * p + 1][j] = b_pairs[2 * (p * ExecutionSize + j) + 1];
    }
  float a[RepeatCount * depth];
  widen_operand<Precision, RepeatCount * depth>(a_bytes, a);
  for (int r = 0; r < RepeatCount; ++r) {
    float sum[ExecutionSize];
    for (int j = 0; j < ExecutionSize; ++j) sum[j] = accumulator ? accumulator[r * ExecutionSize + j] : 0.0f;
    for (int k = 0; k < depth; ++k) {
      const float a_value = a[r * depth + k];
      for (int j = 0; j < ExecutionSize; ++j) sum[j] += a_value * b[k][j];
    }
    std::memcpy(result + r * ExecutionSize, sum, sizeof sum);
  }
}

}  // namespace detail

template <int SystolicDepth, int RepeatCount, class T, class CT, class BT, class AT,
          dpas_argument_type BPrecision = detail::precision_of<BT>(),
          dpas_argument_type APrecision = detail::precision_of<AT>(), int N, int BN, int AN>
simd<T, N> dpas(const simd<CT, N>& C, const simd<BT, BN>& B,
                             const simd<AT, AN>& A) {
  static_assert(std::is_same_v<T, float> && std::is_same_v<CT, float>, "the accumulator and result are float");
  constexpr int execution_size = N / RepeatCount;
  detail::check_shape<SystolicDepth, RepeatCount, execution_size, BPrecision, APrecision>();
  static_assert(N == execution_size * RepeatCount, "accumulator lanes are the repeat count times the execution size");
  static_assert(BN * sizeof(BT) == 32 * execution_size, "B holds 8 dwords per column");
  static_assert(AN * sizeof(AT) == 32 * RepeatCount, "A holds 16 values per row");
  simd<T, N> result{esimd::detail::uninitialized_lanes{}};
  using esimd::detail::simd_access;
  detail::multiply_accumulate<RepeatCount, execution_size, BPrecision>(
      simd_access::lanes(C), simd_access::lanes(B), simd_access::lanes(A), simd_access::lanes(result));
  return result;
}

// The same product with a zero accumulator.
template <int SystolicDepth, int RepeatCount, class T, class BT, class AT,
          dpas_argument_type BPrecision = detail::precision_of<BT>(),
          dpas_argument_type APrecision = detail::precision_of<AT>(), int BN, int AN>
auto dpas(const simd<BT, BN>& B, const simd<AT, AN>& A) {
  static_assert(std::is_same_v<T, float>, "the result is float");
  constexpr int execution_size = int(BN * sizeof(BT)) / 32;
  detail::check_shape<SystolicDepth, RepeatCount, execution_size, BPrecision, APrecision>();
  static_assert(AN * sizeof(AT) == 32 * RepeatCount, "A holds 16 values per row");
  simd<T, execution_size * RepeatCount> result{esimd::detail::uninitialized_lanes{}};
  using esimd::detail::simd_access;
  detail::multiply_accumulate<RepeatCount, execution_size, BPrecision>(
      nullptr, simd_access::lanes(B), simd_access::lanes(A), simd_access::lanes(result));
  return result;
}

}  // namespace sycl::ext::common::esimd::xmx
