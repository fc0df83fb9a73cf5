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
#include <sycl/ext/host/lanes.hpp>

#if defined(__AVX512F__) && defined(__AVX512VL__)
#include <immintrin.h>
#define SYCL_HOST_DPAS_AVX512 1
#elif defined(__AVX2__) && defined(__F16C__)
#include <immintrin.h>
#define SYCL_HOST_DPAS_AVX2 1
#endif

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

#if SYCL_HOST_DPAS_AVX512 || SYCL_HOST_DPAS_AVX2
// One row of E float lanes in a vector register.
template <int ExecutionSize>
struct float_row;

#if SYCL_HOST_DPAS_AVX512
template <>
struct float_row<16> {
  using type = __m512;
  static type load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, type v) { _mm512_storeu_ps(p, v); }
  static type zero() { return _mm512_setzero_ps(); }
  static type broadcast(float v) { return _mm512_set1_ps(v); }
  static type add_product(type sum, type a, type b) { return _mm512_add_ps(sum, _mm512_mul_ps(a, b)); }
};
#endif

template <>
struct float_row<8> {
  using type = __m256;
  static type load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, type v) { _mm256_storeu_ps(p, v); }
  static type zero() { return _mm256_setzero_ps(); }
  static type broadcast(float v) { return _mm256_set1_ps(v); }
  static type add_product(type sum, type a, type b) { return _mm256_add_ps(sum, _mm256_mul_ps(a, b)); }
};

// The VNNI dwords of `row`'s lanes at `dwords` widened into the rows of their two K-values: the low 16 bits of
// each dword (even K) and the high 16 bits (odd K).
template <class row, dpas_argument_type Precision>
inline void unpack(const void* dwords, typename row::type& even, typename row::type& odd) {
  namespace host = ::sycl::ext::host;
  constexpr int lanes = sizeof(typename row::type) / sizeof(float);
  const auto words = host::load_vector<uint32_t, lanes>(dwords);
  host::vector_of<float, lanes> low, high;
  if constexpr (Precision == dpas_argument_type::fp16) {
    host::floats_of_half_bit_pairs(words, low, high);
  } else {
    host::floats_of_bfloat16_bit_pairs(words, low, high);
  }
  even = (typename row::type)low;
  odd = (typename row::type)high;
}

// The R * 16 values of A widened to floats: half through the lane conversion, bfloat16 eight at a
// time here.
template <dpas_argument_type Precision, int Count>
inline void widen_rows(const void* values, float* out) {
  if constexpr (Precision == dpas_argument_type::fp16) {
    widen_operand<Precision, Count>(values, out);
  } else {
    static_assert(Count % 8 == 0, "whole rows of 16 values");
    const auto* bytes = static_cast<const unsigned char*>(values);
#pragma GCC unroll 16
    for (int i = 0; i < Count; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
      _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16)));
    }
  }
}

// Columns first_column .. first_column + W - 1 of the result, W the lanes of `row` (E with AVX-512,
// 8 without): the R running rows in registers, A broadcast one value at a time. With AVX-512's 32
// registers the 16 rows of B stay in registers too; with 16, B's rows are unpacked into memory and read
// from there, and barriers keep every running row live at each K, so that the compiler interleaves the
// R chains of additions rather than running them one after another.
template <class row, int RepeatCount, int ExecutionSize, dpas_argument_type Precision>
inline void multiply_columns(const float* accumulator, const unsigned char* dwords, const float* a,
                             float* result, int first_column) {
  constexpr int depth = 16;
  constexpr int lanes = sizeof(typename row::type) / sizeof(float);
  constexpr bool b_in_registers = lanes == 16;
  // The passes over the columns broadcast the same values of A: without this barrier the compiler keeps
  // the broadcasts of one pass for the next, spilling them all.
  if constexpr (!b_in_registers) asm volatile("" : : "r"(a) : "memory");
  typename row::type b[depth];
  alignas(64) float b_rows[b_in_registers ? 1 : depth][lanes];
#pragma GCC unroll 8
  for (int p = 0; p < 8; ++p) {
    unpack<row, Precision>(dwords + 4 * (p * ExecutionSize + first_column), b[2 * p], b[2 * p + 1]);
    if constexpr (!b_in_registers) {
      row::store(b_rows[2 * p], b[2 * p]);
      row::store(b_rows[2 * p + 1], b[2 * p + 1]);
    }
  }
  typename row::type sum[RepeatCount];
#pragma GCC unroll 8
  for (int r = 0; r < RepeatCount; ++r)
    sum[r] = accumulator ? row::load(accumulator + r * ExecutionSize + first_column) : row::zero();
#pragma GCC unroll 16
  for (int k = 0; k < depth; ++k) {
    const typename row::type b_row = b_in_registers ? b[k] : row::load(b_rows[k]);
#pragma GCC unroll 8
    for (int r = 0; r < RepeatCount; ++r) sum[r] = row::add_product(sum[r], row::broadcast(a[r * depth + k]), b_row);
    if constexpr (!b_in_registers) {
#pragma GCC unroll 8
      for (int r = 0; r < RepeatCount; ++r) asm("" : "+v"(sum[r]));
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < RepeatCount; ++r) row::store(result + r * ExecutionSize + first_column, sum[r]);
}
#endif

// result = accumulator + A x B on the layouts above; `accumulator` may be null (zero). Each
// (r, j) adds its 16 products in increasing K, one multiply and one add each (no fused
// multiply-add), so the vector form below and the portable loop give the same bits.
template <int RepeatCount, int ExecutionSize, dpas_argument_type Precision>
inline void multiply_accumulate(const float* accumulator, const void* b_bytes, const void* a_bytes,
                                float* result) {
  constexpr int depth = 16;  // K-values per row of A
#if SYCL_HOST_DPAS_AVX512 || SYCL_HOST_DPAS_AVX2
  // A widened first, so that its stores have landed before the broadcasts read them.
  float a[RepeatCount * depth];
  widen_rows<Precision, RepeatCount * depth>(a_bytes, a);
  // Keeps the compiler from holding the widened rows in registers and extracting every lane:
  // broadcasting each value from memory is one instruction.
  asm volatile("" : : "r"(a) : "memory");
  const auto* dwords = static_cast<const unsigned char*>(b_bytes);
#if SYCL_HOST_DPAS_AVX512
  multiply_columns<float_row<ExecutionSize>, RepeatCount, ExecutionSize, Precision>(accumulator, dwords, a, result, 0);
#else
  // Eight columns a pass: 16 registers hold the R running rows and the row of B in use.
  for (int first_column = 0; first_column < ExecutionSize; first_column += 8)
    multiply_columns<float_row<8>, RepeatCount, ExecutionSize, Precision>(accumulator, dwords, a, result,
                                                                           first_column);
#endif
#else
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
    // Started from zeros, then the accumulator's row where there is one (GCC 12 at -O3 for AVX without AVX2
    // loses the result of a null accumulator's product inlined after another's when each lane chooses).
    float sum[ExecutionSize] = {};
    if (accumulator != nullptr) std::memcpy(sum, accumulator + r * ExecutionSize, sizeof sum);
    for (int k = 0; k < depth; ++k) {
      const float a_value = a[r * depth + k];
      for (int j = 0; j < ExecutionSize; ++j) sum[j] += a_value * b[k][j];
    }
    std::memcpy(result + r * ExecutionSize, sum, sizeof sum);
  }
#endif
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
