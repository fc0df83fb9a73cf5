// Runs hot paths through simd vectors and as plain C++ loops in the same process and prints the
// time ratio simd / plain (1.0 = as fast as the plain loop):
//   - a multiply-add over 16 Mi floats, d = a * b + c;
//   - 64-lane half dot products: products and a halving sum, every step rounded to half (plain:
//     sycl::half scalars);
//   - 64-lane half multiply-adds into half accumulators, acc = acc + x * w, and 256-lane half
//     products folded by halving (plain: loops over 8-lane chunks with the host's half conversions,
//     the CPU's instructions where it has them), the inner loops of the batch linear kernels;
//   - the matrix engine's dpas: four chained steps per 64-value block (repeat count 8, execution
//     sizes 16 and 8, half and bfloat16 operands), against a loop over the same operands widened to
//     float that adds the products in increasing K;
//   - integer lanes (plain: loops over arrays, which the compiler vectorises): a 32-bit integer
//     multiply-add with a shift over 16 Mi ints, d = (a * b + c) >> 3; 128 byte codes widened and
//     turned into 16-bit patterns by mask, add and shift, ((c + (c & 0x80)) << 7) + 0x1840 (the
//     byte-code decode of a key cache row); 32 bytes split into 64 nibbles, centred and scaled in
//     half, (q - 8) * d; 64 lanes chosen by a comparison and merged, the fp4 magnitude rule.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/ext/host/lanes.hpp>
#include <vector>

namespace {

using sycl::half;
using sycl::ext::common::esimd::block_load;
using sycl::ext::common::esimd::block_store;
using sycl::ext::common::esimd::element_aligned;
using sycl::ext::common::esimd::simd;
using sycl::ext::common::bfloat16;
namespace xmx = sycl::ext::common::esimd::xmx;
namespace host = sycl::ext::host;
using float8 = host::vector_of<float, 8>;

constexpr std::size_t multiply_add_elements = std::size_t(16) << 20;
constexpr int dot_width = 64;
constexpr std::size_t dot_pairs = 16384;
constexpr std::size_t accumulate_blocks = 65536;  // 64-lane (x, w) pairs added into 8 accumulators
constexpr int accumulators = 8;
constexpr int fold_width = 256;
constexpr std::size_t fold_pairs = 8192;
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

// Half rounding of 8 float lanes that hold the exact result of an operation on halves.
inline float8 round_to_half(float8 value) { return host::round_to_half(value); }
inline float8 load_half8(const half* address) { return host::load_halves<8>(address); }

// Block b goes into accumulator b mod 8: acc = acc + x * w, product and sum each rounded to half.
__attribute__((noinline)) void accumulate_plain(const half* x, const half* w, half* out) {
  float8 acc[accumulators][8] = {};
  for (std::size_t b = 0; b < accumulate_blocks; b += accumulators) {
    for (int r = 0; r < accumulators; ++r) {
      const half* xb = x + (b + r) * 64;
      const half* wb = w + (b + r) * 64;
#pragma GCC unroll 8
      for (int c = 0; c < 8; ++c) {
        const float8 product = round_to_half(load_half8(xb + 8 * c) * load_half8(wb + 8 * c));
        acc[r][c] = round_to_half(acc[r][c] + product);
      }
    }
  }
  for (int r = 0; r < accumulators; ++r)
    for (int c = 0; c < 8; ++c)
      host::store_halves(acc[r][c], out + 64 * r + 8 * c);
}

__attribute__((noinline)) void accumulate_simd(const half* x, const half* w, half* out) {
  simd<half, 64> acc[accumulators];
  for (std::size_t b = 0; b < accumulate_blocks; b += accumulators)
    for (int r = 0; r < accumulators; ++r)
      acc[r] += block_load<half, 64>(x + (b + r) * 64, element_aligned) *
                block_load<half, 64>(w + (b + r) * 64, element_aligned);
  for (int r = 0; r < accumulators; ++r) block_store<half, 64>(out + 64 * r, acc[r], element_aligned);
}

// 256 products, then lane i + h added to lane i for h = 128, 64, ..., 1; every result rounded to half.
__attribute__((noinline)) void fold_plain(const half* x, const half* w, half* out) {
  for (std::size_t pair = 0; pair < fold_pairs; ++pair) {
    alignas(32) float p[fold_width];
    for (int c = 0; c < fold_width; c += 8)
      host::store_vector(round_to_half(load_half8(x + pair * fold_width + c) * load_half8(w + pair * fold_width + c)),
                         p + c);
    for (int h = fold_width / 2; h >= 8; h /= 2)
      for (int c = 0; c < h; c += 8)
        host::store_vector(round_to_half(host::load_vector<float, 8>(p + c) + host::load_vector<float, 8>(p + c + h)),
                           p + c);
    for (int h = 4; h >= 1; h /= 2)
      for (int i = 0; i < h; ++i) {
        p[i] = sycl::detail::float_from_half_bits(sycl::detail::half_bits_from_float(p[i] + p[i + h]));
      }
    out[pair] = half(p[0]);
  }
}

__attribute__((noinline)) void fold_simd(const half* x, const half* w, half* out) {
  for (std::size_t pair = 0; pair < fold_pairs; ++pair) {
    simd<half, 256> p = block_load<half, 256>(x + pair * fold_width, element_aligned) *
                        block_load<half, 256>(w + pair * fold_width, element_aligned);
    simd<half, 128> s128 = p.select<128, 1>(0) + p.select<128, 1>(128);
    simd<half, 64> s64 = s128.select<64, 1>(0) + s128.select<64, 1>(64);
    simd<half, 32> s32 = s64.select<32, 1>(0) + s64.select<32, 1>(32);
    simd<half, 16> s16 = s32.select<16, 1>(0) + s32.select<16, 1>(16);
    simd<half, 8> s8 = s16.select<8, 1>(0) + s16.select<8, 1>(8);
    simd<half, 4> s4 = s8.select<4, 1>(0) + s8.select<4, 1>(4);
    simd<half, 2> s2 = s4.select<2, 1>(0) + s4.select<2, 1>(2);
    simd<half, 1> s1 = s2.select<1, 1>(0) + s2.select<1, 1>(1);
    out[pair] = s1[0];
  }
}

bool same_bits(const std::vector<half>& a, const std::vector<half>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].bits() != b[i].bits()) return false;
  return true;
}

// Half inputs in [-1, 1) on a 2^-10 grid, varied enough that products and sums round.
std::vector<half> half_inputs(std::size_t count, unsigned seed) {
  std::vector<half> values(count);
  std::uint32_t state = seed;
  for (auto& value : values) {
    state = state * 1664525u + 1013904223u;
    value = half(float(int(state >> 22) - 512) / 512.0f);
  }
  return values;
}

// ---- integer lanes ----

constexpr std::size_t integer_elements = std::size_t(16) << 20;
constexpr std::size_t code_rows = 16384;
constexpr int code_width = 128;
constexpr std::size_t nibble_blocks = 65536;
constexpr std::size_t merge_blocks = 65536;

__attribute__((noinline)) void integer_multiply_add_plain(const std::int32_t* __restrict a, const std::int32_t* __restrict b,
                                                          const std::int32_t* __restrict c, std::int32_t* __restrict d) {
  for (std::size_t i = 0; i < integer_elements; ++i)
    d[i] = std::int32_t(std::uint32_t(a[i]) * std::uint32_t(b[i]) + std::uint32_t(c[i])) >> 3;
}

__attribute__((noinline)) void integer_multiply_add_simd(const std::int32_t* a, const std::int32_t* b, const std::int32_t* c,
                                                         std::int32_t* d) {
  constexpr int lanes = 64;
  for (std::size_t i = 0; i < integer_elements; i += lanes) {
    const simd<std::int32_t, lanes> x = block_load<std::int32_t, lanes>(a + i, element_aligned);
    const simd<std::int32_t, lanes> y = block_load<std::int32_t, lanes>(b + i, element_aligned);
    const simd<std::int32_t, lanes> z = block_load<std::int32_t, lanes>(c + i, element_aligned);
    block_store<std::int32_t, lanes>(d + i, (x * y + z) >> 3, element_aligned);
  }
}

__attribute__((noinline)) void code_decode_plain(const std::uint8_t* __restrict codes, std::uint16_t* __restrict out) {
  for (std::size_t i = 0; i < code_rows * code_width; ++i) {
    const unsigned c = codes[i];
    out[i] = std::uint16_t(((c + (c & 0x80u)) << 7) + 0x1840u);
  }
}

__attribute__((noinline)) void code_decode_simd(const std::uint8_t* codes, std::uint16_t* out) {
  for (std::size_t row = 0; row < code_rows; ++row) {
    const simd<std::uint32_t, code_width> words = block_load<std::uint8_t, code_width>(codes + row * code_width,
                                                                                       element_aligned);
    const simd<std::uint16_t, code_width> bits = ((words + (words & 0x80u)) << 7) + 0x1840u;
    block_store<std::uint16_t, code_width>(out + row * code_width, bits, element_aligned);
  }
}

// Byte i of a block holds element i in its low nibble and element i + 32 in its high one.
__attribute__((noinline)) void nibbles_plain(const std::uint8_t* __restrict bytes, const half* __restrict scales,
                                             half* __restrict out) {
  for (std::size_t block = 0; block < nibble_blocks; ++block) {
    const float d = float(scales[block]);
    const std::uint8_t* b = bytes + block * 32;
    float values[64];
    for (int i = 0; i < 32; ++i) {
      values[i] = float((b[i] & 0x0f) - 8) * d;
      values[i + 32] = float((b[i] >> 4) - 8) * d;
    }
    for (int i = 0; i < 64; i += 8)
      host::store_halves(host::load_vector<float, 8>(values + i), out + block * 64 + i);
  }
}

__attribute__((noinline)) void nibbles_simd(const std::uint8_t* bytes, const half* scales, half* out) {
  for (std::size_t block = 0; block < nibble_blocks; ++block) {
    const simd<std::uint8_t, 32> b = block_load<std::uint8_t, 32>(bytes + block * 32, element_aligned);
    simd<std::uint8_t, 64> codes;
    codes.select<32, 1>(0) = b & 0x0f;
    codes.select<32, 1>(32) = b >> 4;
    const simd<std::int32_t, 64> centred = simd<std::int32_t, 64>(codes) - 8;
    block_store<half, 64>(out + block * 64, simd<half, 64>(centred) * scales[block], element_aligned);
  }
}

// Lanes with their magnitude bits m = x & 0x70 below 0x20 take m + 0x28, the others (m >> 3) + 0x38;
// the sign bit x & 0x80 goes on top.
__attribute__((noinline)) void merge_plain(const std::int32_t* __restrict in, std::int32_t* __restrict out) {
  for (std::size_t i = 0; i < merge_blocks * 64; ++i) {
    const std::int32_t m = in[i] & 0x70;
    out[i] = (m < 0x20 ? m + 0x28 : (m >> 3) + 0x38) | (in[i] & 0x80);
  }
}

__attribute__((noinline)) void merge_simd(const std::int32_t* in, std::int32_t* out) {
  for (std::size_t block = 0; block < merge_blocks; ++block) {
    const simd<std::int32_t, 64> x = block_load<std::int32_t, 64>(in + block * 64, element_aligned);
    const simd<std::int32_t, 64> m = x & 0x70;
    const simd<std::int32_t, 64> chosen = sycl::ext::common::esimd::merge(m + 0x28, (m >> 3) + 0x38, m < 0x20);
    block_store<std::int32_t, 64>(out + block * 64, chosen | (x & 0x80), element_aligned);
  }
}

template <class T>
std::vector<T> integer_inputs(std::size_t count, unsigned seed) {
  std::vector<T> values(count);
  std::uint32_t state = seed;
  for (auto& value : values) {
    state = state * 1664525u + 1013904223u;
    value = T(state >> 8);
  }
  return values;
}

template <class T>
bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// The integer rows: prints them and returns whether every pair of results is bit-equal.
bool integer_rows() {
  const auto ia = integer_inputs<std::int32_t>(integer_elements, 5), ib = integer_inputs<std::int32_t>(integer_elements, 6),
             ic = integer_inputs<std::int32_t>(integer_elements, 7);
  std::vector<std::int32_t> id_plain(integer_elements), id_simd(integer_elements);
  const timings multiply_add = best_times([&] { integer_multiply_add_plain(ia.data(), ib.data(), ic.data(), id_plain.data()); },
                                          [&] { integer_multiply_add_simd(ia.data(), ib.data(), ic.data(), id_simd.data()); });
  const bool multiply_add_equal = same_bytes(id_plain, id_simd);

  const auto codes = integer_inputs<std::uint8_t>(code_rows * code_width, 8);
  std::vector<std::uint16_t> bits_plain(codes.size()), bits_simd(codes.size());
  const timings decode = best_times([&] { code_decode_plain(codes.data(), bits_plain.data()); },
                                    [&] { code_decode_simd(codes.data(), bits_simd.data()); });
  const bool decode_equal = same_bytes(bits_plain, bits_simd);

  const auto packed = integer_inputs<std::uint8_t>(nibble_blocks * 32, 9);
  const std::vector<half> scales = half_inputs(nibble_blocks, 10);
  std::vector<half> nibbles_out_plain(nibble_blocks * 64), nibbles_out_simd(nibble_blocks * 64);
  const timings nibbles = best_times([&] { nibbles_plain(packed.data(), scales.data(), nibbles_out_plain.data()); },
                                     [&] { nibbles_simd(packed.data(), scales.data(), nibbles_out_simd.data()); });
  const bool nibbles_equal = same_bits(nibbles_out_plain, nibbles_out_simd);

  const auto lanes = integer_inputs<std::int32_t>(merge_blocks * 64, 11);
  std::vector<std::int32_t> merged_plain(lanes.size()), merged_simd(lanes.size());
  const timings merged = best_times([&] { merge_plain(lanes.data(), merged_plain.data()); },
                                    [&] { merge_simd(lanes.data(), merged_simd.data()); });
  const bool merge_equal = same_bytes(merged_plain, merged_simd);

  const auto row = [](const char* name, const timings& t, bool equal) {
    std::printf("%s: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n", name, t.plain * 1e3, t.simd * 1e3,
                t.simd / t.plain, equal ? "" : " (RESULTS DIFFER)");
  };
  row("int32 multiply-add and shift, 16 Mi ints", multiply_add, multiply_add_equal);
  row("byte codes to 16-bit patterns (mask, add, shift), 128 lanes x 16384", decode, decode_equal);
  row("nibbles centred and scaled in half, 64 lanes x 65536", nibbles, nibbles_equal);
  row("int32 compare and merge, 64 lanes x 65536", merged, merge_equal);
  return multiply_add_equal && decode_equal && nibbles_equal && merge_equal;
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

  const std::vector<half> ax = half_inputs(accumulate_blocks * 64, 1), aw = half_inputs(accumulate_blocks * 64, 2);
  std::vector<half> acc_plain(accumulators * 64), acc_simd(accumulators * 64);
  const timings accumulate = best_times([&] { accumulate_plain(ax.data(), aw.data(), acc_plain.data()); },
                                        [&] { accumulate_simd(ax.data(), aw.data(), acc_simd.data()); });
  const bool accumulate_equal = same_bits(acc_plain, acc_simd);

  const std::vector<half> fx = half_inputs(fold_pairs * fold_width, 3), fw = half_inputs(fold_pairs * fold_width, 4);
  std::vector<half> fold_out_plain(fold_pairs), fold_out_simd(fold_pairs);
  const timings fold = best_times([&] { fold_plain(fx.data(), fw.data(), fold_out_plain.data()); },
                                  [&] { fold_simd(fx.data(), fw.data(), fold_out_simd.data()); });
  const bool fold_equal = same_bits(fold_out_plain, fold_out_simd);

  std::printf("multiply-add, 16 Mi floats: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n",
              multiply_add.plain * 1e3, multiply_add.simd * 1e3, multiply_add.simd / multiply_add.plain,
              multiply_add_equal ? "" : " (RESULTS DIFFER)");
  std::printf("half dot product, 64 lanes x %zu: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n", dot_pairs,
              dot.plain * 1e3, dot.simd * 1e3, dot.simd / dot.plain, dot_equal ? "" : " (RESULTS DIFFER)");
  std::printf("half multiply-add into half accumulators, 64 lanes x %zu: plain %.3f ms, simd %.3f ms, "
              "ratio simd/plain %.2f%s\n",
              accumulate_blocks, accumulate.plain * 1e3, accumulate.simd * 1e3, accumulate.simd / accumulate.plain,
              accumulate_equal ? "" : " (RESULTS DIFFER)");
  std::printf("half product and halving fold, 256 lanes x %zu: plain %.3f ms, simd %.3f ms, ratio simd/plain %.2f%s\n",
              fold_pairs, fold.plain * 1e3, fold.simd * 1e3, fold.simd / fold.plain, fold_equal ? "" : " (RESULTS DIFFER)");
  bool dpas_equal = dpas_row<half, 16>("half");
  dpas_equal = dpas_row<half, 8>("half") && dpas_equal;
  dpas_equal = dpas_row<bfloat16, 16>("bfloat16") && dpas_equal;
  dpas_equal = dpas_row<bfloat16, 8>("bfloat16") && dpas_equal;
  const bool integer_equal = integer_rows();
  return multiply_add_equal && dot_equal && accumulate_equal && fold_equal && dpas_equal && integer_equal ? 0 : 1;
}
