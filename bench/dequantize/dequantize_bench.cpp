// Dequantises a 4096 x 11008 weight in each whole-weight format into float32 and float16, and compares the
// time with two copies of the same number of output bytes made in the same process: the XPU backend's
// tensor copy, and a copy kernel that moves the bytes like the dequantisers do (one SIMD thread per
// work-item, 16-byte-aligned block loads and stores) on the same queue. A ratio of 1 means the dequantiser
// writes its output as fast as a copy does.
//
// Usage: dequantize_bench [repetitions]   (default 7; the median time of each is reported)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include <ATen/ATen.h>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "utils.h"

namespace {

namespace esimd = sycl::ext::common::esimd;

constexpr int64_t rows = 4096;
constexpr int64_t cols = 11008;
const c10::Device xpu(c10::DeviceType::XPU, 0);

struct format_row {
  const char* name;
  at::Tensor (*entry)(const at::Tensor&, const at::Tensor&);
  int64_t bytes_per_block;
  int64_t scale_offset_per_block;  // start of the scale region, in bytes per block
  int scales_per_block;            // fp16 values per block (q4_1: d and m), 0 for float32 scales or none
  bool float_scale;
};

const format_row formats_measured[] = {
    {"q4_0", &dequantize_q4_0, 34, 32, 1, false},       {"q4_1", &dequantize_q4_1, 36, 32, 2, false},
    {"q8_0", &dequantize_q8_0, 68, 64, 0, true},        {"fp8_e5m2", &dequantize_fp8_e5m2, 68, 64, 0, false},
    {"fp4", &dequantize_fp4, 34, 32, 1, false},         {"fp6", &dequantize_fp6, 50, 48, 1, false},
};

// Random codes with finite scales of 1.0.
at::Tensor packed_weight(const format_row& format) {
  const int64_t blocks = rows * cols / 64;
  at::Tensor host = at::empty({blocks * format.bytes_per_block}, at::kByte);
  uint8_t* bytes = host.data_ptr<uint8_t>();
  std::mt19937 random(1);
  for (int64_t i = 0; i < host.numel(); ++i) bytes[i] = static_cast<uint8_t>(random());
  uint8_t* scales = bytes + blocks * format.scale_offset_per_block;
  const uint16_t half_one = 0x3C00;
  const float float_one = 1.0f;
  for (int64_t i = 0; i < blocks * format.scales_per_block; ++i) std::memcpy(scales + 2 * i, &half_one, 2);
  for (int64_t b = 0; b < blocks && format.float_scale; ++b) std::memcpy(scales + 4 * b, &float_one, 4);
  return host.to(xpu);
}

// Median wall times of the works, each run `repetitions` times after one warm-up run. The works take turns
// within every repetition, so that a change in the machine's load reaches all of them alike. Each work
// waits for its kernels.
std::vector<double> median_seconds(int repetitions, const std::vector<std::function<void()>>& works) {
  std::vector<std::vector<double>> times(works.size());
  for (int repetition = 0; repetition <= repetitions; ++repetition) {
    for (size_t w = 0; w < works.size(); ++w) {
      const auto start = std::chrono::steady_clock::now();
      works[w]();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (repetition > 0) times[w].push_back(seconds);
    }
  }
  std::vector<double> medians;
  for (std::vector<double>& runs : times) {
    std::sort(runs.begin(), runs.end());
    medians.push_back(runs[runs.size() / 2]);
  }
  return medians;
}

// Copies `bytes` bytes (a multiple of 1024) with one 1024-byte block load and store per work-item.
void copy_kernel(const uint8_t* source, uint8_t* destination, uint64_t bytes) {
  constexpr int chunk = 1024;
  const sycl::nd_range<1> range{sycl::range<1>(bytes / chunk), sycl::range<1>(1)};
  launch_kernel(
      [&](sycl::handler& handler) {
        handler.parallel_for(range, sycl::ext::common::experimental::properties{esimd::esimd_kernel},
                             [=](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
                               const uint64_t offset = chunk * item.get_global_id(0);
                               esimd::block_store<uint8_t, chunk>(
                                   destination + offset, esimd::block_load<uint8_t, chunk>(source + offset));
                             });
      },
      xpu, nullptr, sycl::code_location("dequantize_bench", "copy_kernel"));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  sycl::queue& queue = current_queue(xpu);
  std::printf("whole-weight dequantisation of a %lld x %lld weight, median of %d runs\n",
              static_cast<long long>(rows), static_cast<long long>(cols), repetitions);
  std::printf("ratio = copy time / dequantise time for the same number of output bytes (1.0: copy speed)\n\n");
  std::printf("%-9s %-8s %11s %9s %13s %8s %13s %8s\n", "format", "output", "dequantise", "GB/s",
              "tensor copy", "ratio", "kernel copy", "ratio");

  for (at::ScalarType type : {at::kFloat, at::kHalf}) {
    const at::TensorOptions options = at::TensorOptions().dtype(type).device(xpu);
    at::Tensor out = at::empty({rows, cols}, options);
    const at::Tensor source = at::zeros({rows, cols}, options);
    at::Tensor destination = at::empty({rows, cols}, options);
    const uint64_t output_bytes = static_cast<uint64_t>(out.nbytes());

    const auto tensor_copy = [&] {
      destination.copy_(source);
      queue.wait();
    };
    const auto kernel_copy = [&] {
      copy_kernel(static_cast<const uint8_t*>(source.data_ptr()), static_cast<uint8_t*>(destination.data_ptr()),
                  output_bytes);
      queue.wait();
    };
    for (const format_row& format : formats_measured) {
      const at::Tensor weight = packed_weight(format);
      const auto dequantise = [&] {
        format.entry(weight, out);
        queue.wait();
      };
      const std::vector<double> seconds = median_seconds(repetitions, {dequantise, tensor_copy, kernel_copy});
      std::printf("%-9s %-8s %9.2f ms %9.2f %10.2f ms %8.2f %10.2f ms %8.2f\n", format.name,
                  type == at::kFloat ? "float32" : "float16", 1e3 * seconds[0], output_bytes / seconds[0] / 1e9,
                  1e3 * seconds[1], seconds[1] / seconds[0], 1e3 * seconds[2], seconds[2] / seconds[0]);
    }
  }
  return 0;
}
