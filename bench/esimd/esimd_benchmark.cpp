// Runs two hot paths through simd vectors and as plain C++ loops in the same process and prints
// the time ratio simd / plain (1.0 = as fast as the plain loop):
//   - a multiply-add over 16 Mi floats, d = a * b + c;
//   - 64-lane half dot products: products and a halving sum, every step rounded to half;
//   - the matrix engine's dpas: four chained steps per 64-value block (repeat count 8, execution
//     sizes 16 and 8, half and bfloat16 operands), against a loop over the same operands widened to
//     float that adds the products in increasing K.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <sycl/ext/common/esimd.hpp>
#include <vector>

namespace {

using sycl::half;
using sycl::ext::common::esimd::block_load;
using sycl::ext::common::esimd::block_store;
using sycl::ext::common::esimd::element_aligned;
using sycl::ext::common::esimd::simd;
using sycl::ext::common::bfloat16;
namespace xmx = sycl::ext::common::esimd::xmx;

constexpr std::size_t multiply_add_elements = std::size_t(16) << 20;
constexpr int dot_width = 64;
constexpr std::size_t dot_pairs = 16384;
constexpr int repetitions = 11;

struct timings {
  double plain;
  double simd;
};

// Best of several runs of each, in seconds; the runs alternate so that both see the same load
// on a shared machine.
template <class Plain, class Simd>
timings best_times(Plain plain, Simd simd_version) {
  timings best{1e30, 1e30};
  auto seconds = [](auto function) {
    const auto start = std::chrono::steady_clock::now();
    function();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int run = 0; run < repetitions; ++run) {
    best.plain = std::min(best.plain, seconds(plain));
    best.simd = std::min(best.simd, seconds(simd_version));
  }
  return best;
}

__attribute__((noinline)) void multiply_add_plain(const float* __restrict a, const float* __restrict b,
                                                  const float* __restrict c, float* __restrict d) {
  for (std::size_t i = 0; i < multiply_add_elements; ++i) d[i] = a[i] * b[i] + c[i];
}

__attribute__((noinline)) void multiply_add_simd(const float* a, const float* b, const float* c, float* d) {
  constexpr int lanes = 64;
  for (std::size_t i = 0; i < multiply_add_elements; i += lanes) {
    const simd<float, lanes> x = block_load<float, lanes>(a + i, element_aligned);
    const simd<float, lanes> y = block_load<float, lanes>(b + i, element_aligned);
    const simd<float, lanes> z = block_load<float, lanes>(c + i, element_aligned);
    block_store<float, lanes>(d + i, x * y + z, element_aligned);
  }
}

// The plain loop: sycl::half scalars round every product and sum to half, halving tree order.
__attribute__((noinline)) void dot_plain(const half* a, const half* b, half* out) {
  for (std::size_t pair = 0; pair < dot_pairs; ++pair) {
    half p[dot_width];
    for (int i = 0; i < dot_width; ++i) p[i] = a[pair * dot_width + i] * b[pair * dot_width + i];
    for (int width = dot_width / 2; width >= 1; width /= 2)
      for (int i = 0; i < width; ++i) p[i] = p[i] + p[i + width];
    out[pair] = p[0];
  }
}

__attribute__((noinline)) void dot_simd(const half* a, const half* b, half* out) {
  for (std::size_t pair = 0; pair < dot_pairs; ++pair) {
    const simd<half, 64> x = block_load<half, 64>(a + pair * dot_width, element_aligned);
    const simd<half, 64> y = block_load<half, 64>(b + pair * dot_width, element_aligned);
    simd<half, 64> p = x * y;
    simd<half, 32> s32 = p.select<32, 1>(0) + p.select<32, 1>(32);
    simd<half, 16> s16 = s32.select<16, 1>(0) + s32.select<16, 1>(16);
    simd<half, 8> s8 = s16.select<8, 1>(0) + s16.select<8, 1>(8);
    simd<half, 4> s4 = s8.select<4, 1>(0) + s8.select<4, 1>(4);
    simd<half, 2> s2 = s4.select<2, 1>(0) + s4.select<2, 1>(2);
    simd<half, 1> s1 = s2.select<1, 1>(0) + s2.select<1, 1>(1);
    out[pair] = s1[0];
  }
}

// dpas blocks: block i has four chunks c of A (R rows of 16 values, row-major) and B (16 K-values of E
// columns); the result of a block is the sum over its 64 K-values, chunk by chunk.
constexpr int dpas_rows = 8;
constexpr std::size_t dpas_blocks = 256;
constexpr int dpas_passes = 16;

template <class T, int E>
struct dpas_operands {
  // Operand layouts of dpas: A rows of 16 values, B VNNI dwords (p * E + j: K-values 2p and 2p + 1).
  std::vector<simd<T, dpas_rows * 16>> a;
  std::vector<simd<std::uint32_t, 8 * E>> b;
  // The same values widened to float, row-major: A [R][16], B [16][E], per chunk.
  std::vector<float> a_float, b_float;

  dpas_operands() : a(4 * dpas_blocks), b(4 * dpas_blocks), a_float(4 * dpas_blocks * dpas_rows * 16),
                    b_float(4 * dpas_blocks * 16 * E) {
    unsigned state = 12345;
    auto next = [&state] {
      state = state * 1103515245u + 12345u;
      return float(int(state >> 16) % 2001 - 1000) / 997.0f;  // full 16-bit mantissas, rounded below
    };
    for (std::size_t chunk = 0; chunk < 4 * dpas_blocks; ++chunk) {
      for (int i = 0; i < dpas_rows * 16; ++i) {
        a[chunk][i] = T(next());
        a_float[chunk * dpas_rows * 16 + i] = float(a[chunk][i]);
      }
      for (int p = 0; p < 8; ++p)
        for (int j = 0; j < E; ++j) {
          const T low(next()), high(next());
          b[chunk][p * E + j] = std::uint32_t(low.bits()) | std::uint32_t(high.bits()) << 16;
          b_float[(chunk * 16 + 2 * p) * E + j] = float(low);
          b_float[(chunk * 16 + 2 * p + 1) * E + j] = float(high);
        }
    }
  }
};

template <int E>
__attribute__((noinline)) void dpas_plain(const float* __restrict a, const float* __restrict b,
                                          float* __restrict out) {
  for (int pass = 0; pass < dpas_passes; ++pass)
    for (std::size_t block = 0; block < dpas_blocks; ++block) {
      for (int r = 0; r < dpas_rows; ++r) {
        float sum[E] = {};
        for (int c = 0; c < 4; ++c) {
          const float* a_row = a + ((block * 4 + c) * dpas_rows + r) * 16;
          const float* b_chunk = b + (block * 4 + c) * 16 * E;
          for (int k = 0; k < 16; ++k)
            for (int j = 0; j < E; ++j) sum[j] += a_row[k] * b_chunk[k * E + j];
        }
        std::memcpy(out + (block * dpas_rows + r) * E, sum, sizeof sum);
      }
    }
}

template <class T, int E>
__attribute__((noinline)) void dpas_simd(const dpas_operands<T, E>& operands, float* out) {
  constexpr auto precision = std::is_same_v<T, half> ? xmx::dpas_argument_type::fp16 : xmx::dpas_argument_type::bf16;
  for (int pass = 0; pass < dpas_passes; ++pass)
    for (std::size_t block = 0; block < dpas_blocks; ++block) {
      simd<float, dpas_rows * E> sum = 0.0f;
      for (int c = 0; c < 4; ++c)
        sum = xmx::dpas<8, dpas_rows, float, float, std::uint32_t, T, precision, precision>(
            sum, operands.b[block * 4 + c], operands.a[block * 4 + c]);
      block_store<float, dpas_rows * E>(out + block * dpas_rows * E, sum, element_aligned);
    }
}

// One dpas row: prints it and returns whether both results are bit-equal.
template <class T, int E>
bool dpas_row(const char* type_name) {
  const dpas_operands<T, E> operands;
  std::vector<float> out_plain(dpas_blocks * dpas_rows * E), out_simd(out_plain.size());
  const timings dpas = best_times([&] { dpas_plain<E>(operands.a_float.data(), operands.b_float.data(), out_plain.data()); },
                                  [&] { dpas_simd<T, E>(operands, out_simd.data()); });
  const bool equal = std::memcmp(out_plain.data(), out_simd.data(), out_plain.size() * sizeof(float)) == 0;
  std::printf("dpas %s, repeat 8, execution size %d, 4 steps x %zu blocks x %d: plain %.3f ms, simd %.3f ms, "
              "ratio simd/plain %.2f%s\n",
              type_name, E, dpas_blocks, dpas_passes, dpas.plain * 1e3, dpas.simd * 1e3, dpas.simd / dpas.plain,
              equal ? "" : " (RESULTS DIFFER)");
  return equal;
}

}  // namespace

int main() {
  std::vector<float> a(multiply_add_elements), b(multiply_add_elements), c(multiply_add_elements);
  std::vector<float> d_plain(multiply_add_elements), d_simd(multiply_add_elements);
  for (std::size_t i = 0; i < multiply_add_elements; ++i) {
    a[i] = float(i % 1000) * 0.001f;
    b[i] = float(i % 777) * 0.01f;
    c[i] = float(i % 13);
  }
  const timings multiply_add = best_times([&] { multiply_add_plain(a.data(), b.data(), c.data(), d_plain.data()); },
                                          [&] { multiply_add_simd(a.data(), b.data(), c.data(), d_simd.data()); });
  const bool multiply_add_equal = d_plain == d_simd;

  std::vector<half> x(dot_pairs * dot_width), y(dot_pairs * dot_width), out_plain(dot_pairs), out_simd(dot_pairs);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = half(float(int(i % 17) - 8) * 0.125f);
    y[i] = half(float(int(i % 29) - 14) * 0.0625f);
  }
  const timings dot = best_times([&] { dot_plain(x.data(), y.data(), out_plain.data()); },
                                 [&] { dot_simd(x.data(), y.data(), out_simd.data()); });
  bool dot_equal = true;
  for (std::size_t i = 0; i < dot_pairs; ++i) dot_equal = dot_equal && out_plain[i].bits() == out_simd[i].bits();

  std::printf("multiply-add, 16 Mi floats: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n",
              multiply_add.plain * 1e3, multiply_add.simd * 1e3, multiply_add.simd / multiply_add.plain,
              multiply_add_equal ? "" : " (RESULTS DIFFER)");
  std::printf("half dot product, 64 lanes x %zu: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n", dot_pairs,
              dot.plain * 1e3, dot.simd * 1e3, dot.simd / dot.plain, dot_equal ? "" : " (RESULTS DIFFER)");
  bool dpas_equal = dpas_row<half, 16>("half");
  dpas_equal = dpas_row<half, 8>("half") && dpas_equal;
  dpas_equal = dpas_row<bfloat16, 16>("bfloat16") && dpas_equal;
  dpas_equal = dpas_row<bfloat16, 8>("bfloat16") && dpas_equal;
  return multiply_add_equal && dot_equal && dpas_equal ? 0 : 1;
}
