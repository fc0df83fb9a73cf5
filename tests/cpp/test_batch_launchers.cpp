// The batch launchers' refusals that no entry lets through (a work-group size of 0, fewer rows than the
// generic instance's tail, a scales pointer where a format reads none), and the 64-bit lane offsets of the
// result scatter. Nothing is submitted on a refusal; the launcher templates are the same for every format, so
// a format of this test serves them.

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include "includes/linear/batch_forward.h"
#include "includes/formats/formats.h"

namespace {

namespace esimd = sycl::ext::common::esimd;

// A format whose weight rows are never read: the refusals come before any launch.
struct refusal_format : batch::format_defaults, batch::planar_rows<formats::fp8_e5m2> {
  static constexpr const char* unit = "test_batch_launchers";
  static constexpr const char* few_row_family = "refusal_kernel_mtl";
  static constexpr const char* generic_family = "refusal_kernel";
  static constexpr bool null_scales = true;
  using step = int;
  static step load(const row&, uint64_t) { return 0; }
  static esimd::simd<sycl::half, 64> decode(step, uint32_t) { return 0; }
  static void prefetch_step(const row&, uint64_t) {}
  static void decode_lanes(const row&, uint64_t, uint32_t, batch::lanes16 values[4]) {
    for (int q = 0; q < 4; ++q) values[q] = batch::lanes16::zero();
  }
};

const c10::Device device(c10::DeviceType::XPU, 0);

// The message of the c10::Error or std::runtime_error a launch raises, and whether it was a c10::Error.
template <class Launch>
std::pair<std::string, bool> refusal(Launch launch) {
  try {
    launch();
  } catch (const c10::Error& error) {
    return {error.msg(), true};
  } catch (const std::runtime_error& error) {
    return {error.what(), false};
  }
  return {"no refusal", false};
}

template <uint64_t R>
std::pair<std::string, bool> generic_refusal(uint64_t M, uint64_t K, uint64_t N, uint64_t GS,
                                             const uint8_t* scales = nullptr) {
  float x = 0, out = 0;
  static const uint8_t codes[4] = {};
  return refusal([&] {
    batch::generic_launcher<refusal_format, float, R>(&x, {codes, scales}, &out, M, K, N, device, GS);
  });
}

TEST(BatchLaunchers, GenericLaunchersRefuseWhatWouldDivideByZeroOrWrap) {
  using expectation = std::pair<std::string, bool>;
  // The checks in order: whole steps, GS a multiple of 4, then GS not 0 before N is divided by it.
  EXPECT_EQ(generic_refusal<8>(8, 320, 32, 0), expectation("nb % SBS == 0", true));
  EXPECT_EQ(generic_refusal<8>(8, 256, 32, 30), expectation("GS % SBS == 0", true));
  EXPECT_EQ(generic_refusal<8>(8, 256, 32, 0), expectation("GS > 0", true));
  EXPECT_EQ(generic_refusal<8>(8, 256, 40, 16), expectation("output_size % GS == 0", true));
  EXPECT_EQ(generic_refusal<8>(72, 256, 32, 32), expectation("input_size <= 64", true));
  // Fewer rows than the tail: refused before boundary = M - R is formed.
  EXPECT_EQ(generic_refusal<8>(0, 256, 32, 32), expectation("unsupported batch size: 0", false));
  EXPECT_EQ(generic_refusal<5>(3, 256, 32, 32), expectation("unsupported batch size: 3", false));
  EXPECT_EQ(generic_refusal<3>(12, 256, 32, 32), expectation("boundary % VS == 0", true));
}

TEST(BatchLaunchers, FormatsWithoutScalesRefuseAScalesPointer) {
  static const uint8_t scales[4] = {};
  using expectation = std::pair<std::string, bool>;
  // After the row limit, before the tail checks.
  EXPECT_EQ(generic_refusal<8>(72, 256, 32, 32, scales), expectation("input_size <= 64", true));
  EXPECT_EQ(generic_refusal<8>(0, 256, 32, 32, scales), expectation("scales == nullptr", true));
  float x = 0, out = 0;
  static const uint8_t codes[4] = {};
  const auto few_row = [&](uint64_t N) {
    return refusal([&] {
      batch::few_row_launcher<refusal_format, sycl::half, 3, 16>(&x, {codes, scales}, &out, 3, 256, N, device, 32);
    });
  };
  EXPECT_EQ(few_row(24), expectation("output_size % GS == 0", true));
  EXPECT_EQ(few_row(32), expectation("scales == nullptr", true));
}

// Virtual memory of `bytes` bytes of which only the pages written are backed.
struct sparse_mapping {
  explicit sparse_mapping(size_t size) : bytes(size) {
    address = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~sparse_mapping() {
    if (address != MAP_FAILED) munmap(address, bytes);
  }
  size_t bytes;
  void* address;
};

template <class T>
void expect_rows_four_gib_apart() {
  // N · sizeof(T) = 4 GiB: lane i of an 8-lane scatter lands i · 4 GiB past row 0, which 32-bit offsets
  // would wrap back onto row 0.
  constexpr uint64_t row_bytes = uint64_t(1) << 32;
  constexpr uint64_t N = row_bytes / sizeof(T);
  sparse_mapping memory(8 * row_bytes + 4096);
  if (memory.address == MAP_FAILED) GTEST_SKIP() << "no 32 GiB of address space";
  T* out = static_cast<T*>(memory.address);
  const esimd::simd<sycl::half, 8> results(sycl::half(1.0f), sycl::half(1.0f));
  batch::scatter_rows<T, 8>(out, N, 3, 0, results);
  for (uint64_t r = 0; r < 8; ++r) {
    EXPECT_EQ(float(out[r * N + 3]), float(r + 1)) << r;
    EXPECT_EQ(float(out[r * N + 4]), 0.0f) << "one element per row, row " << r;
  }
}

TEST(BatchLaunchers, ResultScattersAddressRowsBeyondFourGib) {
  expect_rows_four_gib_apart<float>();
  expect_rows_four_gib_apart<sycl::half>();
}

}  // namespace
