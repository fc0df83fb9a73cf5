// Runs two hot paths through simd vectors and as plain C++ loops in the same process and prints
// the time ratio simd / plain (1.0 = as fast as the plain loop):
//   - a multiply-add over 16 Mi floats, d = a * b + c;
//   - 64-lane half dot products: products and a halving sum, every step rounded to half.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sycl/ext/common/esimd.hpp>
#include <vector>

namespace {

using sycl::half;
using sycl::ext::common::esimd::block_load;
using sycl::ext::common::esimd::block_store;
using sycl::ext::common::esimd::element_aligned;
using sycl::ext::common::esimd::simd;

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
  return multiply_add_equal && dot_equal ? 0 : 1;
}
