// The XMX launchers and entry called directly: the order of the size checks, the refusals that keep the
// kernel inside its tensors (row count against the instance, element type, qtype, alignment, negative rows),
// the launch record, and a direct launch into sentinel-filled buffers whose rows past the last tile's M stay
// untouched.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include "includes/frame/entries.h"
#include "includes/linear/xmx_kernels.h"

namespace {

const c10::Device xpu(c10::DeviceType::XPU, 0);
constexpr int float_table = 0;  // element type rows of the launcher tables: float, half, bfloat16

// Every submission made while it lives.
class SeenLaunches {
 public:
  SeenLaunches() {
    sycl::ext::host::set_submission_observer([this](const sycl::event& event) {
      launches.push_back(*event.ext_host_launch());
      waited.push_back(event.ext_host_waited());
    });
  }
  ~SeenLaunches() { sycl::ext::host::set_submission_observer({}); }
  std::vector<sycl::ext::host::launch_info> launches;
  std::vector<bool> waited;
};

// The message of the c10::Error that `call` raises ("" when it returns).
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const c10::Error& error) {
    return error.msg();
  }
  return "";
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

at::TensorOptions on_xpu(at::ScalarType type) { return at::TensorOptions().dtype(type).device(xpu); }

// A q8_0 weight of `n` columns and `k` values: code (c + e) % 5 - 2 for column c, element e, every scale 1.
at::Tensor q8_0_weight(int64_t n, int64_t k) {
  at::Tensor packed = at::empty({n * k + n * k / 64 * 4}, at::kByte);
  uint8_t* bytes = packed.data_ptr<uint8_t>();
  for (int64_t c = 0; c < n; ++c)
    for (int64_t e = 0; e < k; ++e) bytes[c * k + e] = static_cast<uint8_t>(static_cast<int8_t>((c + e) % 5 - 2));
  const float one = 1.0f;
  for (int64_t b = 0; b < n * k / 64; ++b) std::memcpy(bytes + n * k + 4 * b, &one, 4);
  return packed.to(xpu);
}

// x[r][e] = (r + 2e) % 3 - 1: small integers, so that every sum is exact in half.
float input_value(int64_t r, int64_t e) { return static_cast<float>((r + 2 * e) % 3 - 1); }

float expected_output(int64_t r, int64_t c, int64_t k) {
  float sum = 0;
  for (int64_t e = 0; e < k; ++e) sum += input_value(r, e) * static_cast<float>((c + e) % 5 - 2);
  return sum;
}

void launch(const xmx_launcher_table& table, int entry, const at::Tensor& x, const at::Tensor& weight,
            const at::Tensor& out, uint64_t rows, uint64_t k, uint64_t n, int qtype = 8) {
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  table[float_table][entry](x.data_ptr(), codes, codes + n * k, out.data_ptr(), rows, k, n, qtype, xpu);
}

TEST(XmxLaunchers, OutputSizeIsCheckedBeforeStateSize) {
  const at::Tensor x = at::zeros({8, 128}, on_xpu(at::kFloat));
  const at::Tensor weight = at::zeros({48 * 128}, on_xpu(at::kByte));
  const at::Tensor out = at::empty({8, 48}, on_xpu(at::kFloat));
  SeenLaunches seen;
  EXPECT_TRUE(starts_with(error_of([&] { launch(xmx_launchers_n16, 0, x, weight, out, 8, 100, 24); }),
                          "output_size % N == 0"));
  EXPECT_TRUE(starts_with(error_of([&] { launch(xmx_launchers_n8, 0, x, weight, out, 8, 100, 12); }),
                          "output_size % N == 0"));
  // 24 columns are three tiles of 8.
  EXPECT_TRUE(starts_with(error_of([&] { launch(xmx_launchers_n8, 0, x, weight, out, 8, 100, 24); }),
                          "state_size % QK == 0"));
  EXPECT_TRUE(seen.launches.empty());
}

TEST(XmxLaunchers, RowCountMustMatchTheInstance) {
  const at::Tensor x = at::zeros({16, 64}, on_xpu(at::kFloat));
  const at::Tensor weight = q8_0_weight(16, 64);
  const at::Tensor out = at::empty({16, 16}, on_xpu(at::kFloat));
  SeenLaunches seen;
  // M = 5 serves 5, 13, ... rows; M = 8 (entry 0) serves multiples of 8.
  EXPECT_TRUE(starts_with(error_of([&] { launch(xmx_launchers_n16, 5, x, weight, out, 12, 64, 16); }),
                          "xmx_forward_kernel with a last tile of 5 rows needs rows % 8 == 5, got 12 rows"));
  EXPECT_TRUE(starts_with(error_of([&] { launch(xmx_launchers_n8, 0, x, weight, out, 9, 64, 16); }),
                          "xmx_forward_kernel with a last tile of 8 rows needs rows % 8 == 0, got 9 rows"));
  EXPECT_TRUE(seen.launches.empty());
}

// 13 rows in buffers of 16: the M = 5 instance writes rows 0 to 12 exactly and leaves rows 13 to 15 of the
// output as they were, although the input holds NaN there.
TEST(XmxLaunchers, LastTileTouchesOnlyItsRows) {
  constexpr int64_t rows = 13, buffer_rows = 16, k = 576, n = 48;
  at::Tensor x_host = at::full({buffer_rows, k}, NAN, at::kFloat);
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t e = 0; e < k; ++e) x_host[r][e] = input_value(r, e);
  const at::Tensor x = x_host.to(xpu);
  const at::Tensor weight = q8_0_weight(n, k);
  for (const xmx_launcher_table* table : {&xmx_launchers_n16, &xmx_launchers_n8}) {
    at::Tensor out = at::full({buffer_rows, n}, -12345.0f, on_xpu(at::kFloat));
    SeenLaunches seen;
    launch(*table, rows % 8, x, weight, out, rows, k, n);
    const at::Tensor host = out.cpu();
    for (int64_t r = 0; r < buffer_rows; ++r)
      for (int64_t c = 0; c < n; ++c)
        EXPECT_EQ(host[r][c].item<float>(), r < rows ? expected_output(r, c, k) : -12345.0f) << r << ", " << c;
    ASSERT_EQ(seen.launches.size(), 1u);
    const int64_t columns = table == &xmx_launchers_n16 ? 16 : 8;
    EXPECT_EQ(seen.launches[0].global_range[0], static_cast<size_t>(n / columns * 8));
    EXPECT_EQ(seen.launches[0].global_range[1], 2u);
    EXPECT_EQ(seen.launches[0].local_memory_bytes, static_cast<size_t>(2 * 64 * columns));
  }
}

// No rows: the launch has no row tiles, so nothing is read or written.
TEST(XmxLaunchers, NoRowsWriteNothing) {
  const at::Tensor weight = q8_0_weight(16, 64);
  const at::Tensor x = at::full({1, 64}, NAN, on_xpu(at::kFloat));
  at::Tensor out = at::full({1, 16}, 3.0f, on_xpu(at::kFloat));
  SeenLaunches seen;
  launch(xmx_launchers_n16, 0, x, weight, out, 0, 64, 16);
  EXPECT_TRUE(out.cpu().eq(3.0f).all().item<bool>());
  ASSERT_EQ(seen.launches.size(), 1u);
  EXPECT_EQ(seen.launches[0].global_range[1], 0u);
}

// A qtype the kernel has no loop for, and K = 0, give zeros over the whole output.
TEST(XmxLaunchers, NoLoopGivesZeros) {
  const at::Tensor x = at::ones({9, 64}, on_xpu(at::kFloat));
  const at::Tensor weight = q8_0_weight(16, 64);
  for (const auto& [qtype, k] : std::vector<std::pair<int, uint64_t>>{{3, 64}, {8, 0}}) {
    at::Tensor out = at::full({9, 16}, 7.0f, on_xpu(at::kFloat));
    launch(xmx_launchers_n8, 1, x, weight, out, 9, k, 16, qtype);
    EXPECT_TRUE(out.cpu().eq(0).all().item<bool>()) << "qtype " << qtype << ", k " << k;
  }
}

TEST(XmxLaunchers, LaunchRecord) {
  const at::Tensor x = at::zeros({8, 64}, on_xpu(at::kBFloat16));
  const at::Tensor weight = q8_0_weight(32, 64);
  const at::Tensor out = at::empty({8, 32}, on_xpu(at::kBFloat16));
  SeenLaunches seen;
  const uint8_t* codes = weight.data_ptr<uint8_t>();
  xmx_launchers_n16[2][0](x.data_ptr(), codes, codes + 32 * 64, out.data_ptr(), 8, 64, 32, 8, xpu);
  ASSERT_EQ(seen.launches.size(), 1u);
  const sycl::ext::host::launch_info& info = seen.launches[0];
  EXPECT_STREQ(info.location.file_name(), "xmx_xpu_kernel");
  EXPECT_STREQ(info.location.function_name(), "xmx_forward_kernel");
  EXPECT_EQ(info.location.line_number(), 386u);
  EXPECT_EQ(info.location.column_number(), 25u);
  EXPECT_TRUE(info.esimd);
  EXPECT_EQ(info.dimensions, 2);
  EXPECT_EQ(info.global_range[0], 16u);
  EXPECT_EQ(info.global_range[1], 1u);
  EXPECT_EQ(info.local_range[0], 8u);
  EXPECT_EQ(info.local_range[1], 1u);
  EXPECT_FALSE(seen.waited[0]);
}

TEST(XmxWeightBytes, CodesPerBlockByQtype) {
  for (int qtype = 0; qtype < 20; ++qtype) {
    const int64_t expected = qtype == 2 ? 32 : (qtype == 8 || qtype == 15 || qtype == 19) ? 64 : 0;
    EXPECT_EQ(xmx_weight_bytes_per_block[qtype], expected) << "qtype " << qtype;
  }
}

// The entry refuses, before it allocates or launches, what would end the process or let the kernel read or
// write outside its tensors.
TEST(XmxEntry, Refusals) {
  const at::Tensor weight = q8_0_weight(16, 64);
  const at::Tensor x = at::zeros({8, 64}, on_xpu(at::kFloat));
  const auto dispatch = [&](const at::Tensor& input, const at::Tensor& packed, int64_t rows, int qtype) {
    return [&, rows, qtype] { xmx_forward_dispatch(input, packed, rows, 64, 16, 0, qtype, true); };
  };
  SeenLaunches seen;
  EXPECT_TRUE(starts_with(error_of(dispatch(x.to(at::kDouble), weight, 8, 8)),
                          "unsupported dtype: the XMX path serves float32, float16 and bfloat16 inputs, got Double"));
  EXPECT_TRUE(starts_with(error_of(dispatch(x.to(at::kInt), weight, 8, 8)), "unsupported dtype"));
  EXPECT_TRUE(starts_with(error_of(dispatch(x, weight, -1, 8)), "rows must not be negative, got -1"));
  EXPECT_TRUE(starts_with(error_of(dispatch(x, weight, -8, 8)), "rows must not be negative, got -8"));
  for (int qtype : {0, 3, 16, 20, -1, 1000})
    EXPECT_TRUE(starts_with(error_of(dispatch(x, weight, 8, qtype)), "the XMX path serves qtypes")) << qtype;
  EXPECT_TRUE(seen.launches.empty());
  // The same call with sound arguments runs.
  const at::Tensor out = xmx_forward_dispatch(x, weight, 8, 64, 16, 0, 8, true);
  EXPECT_EQ(out.sizes(), (at::IntArrayRef{8, 16}));
  EXPECT_EQ(seen.launches.size(), 1u);
}

// The kernel moves x and the weight in 32-bit words: contiguous views two bytes past a 4-byte boundary are
// read from aligned copies and give the aligned call's result; their buffers keep their bytes.
TEST(XmxEntry, MisalignedViewsAreReadFromCopies) {
  const at::Tensor weight = q8_0_weight(16, 64);
  const at::Tensor x = at::randn({8, 64}, at::kFloat).to(at::kHalf).to(xpu);
  const at::Tensor x_storage = at::zeros({8 * 64 + 1}, on_xpu(at::kHalf));
  const at::Tensor misaligned_x = x_storage.narrow(0, 1, 8 * 64).view({8, 64});
  misaligned_x.copy_(x);
  const at::Tensor weight_storage = at::zeros({16 * 68 + 2}, on_xpu(at::kByte));
  const at::Tensor misaligned_weight = weight_storage.narrow(0, 2, 16 * 68);
  misaligned_weight.copy_(weight);
  const at::Tensor x_before = x_storage.cpu();
  const at::Tensor weight_before = weight_storage.cpu();
  const at::Tensor aligned = xmx_forward_dispatch(x, weight, 8, 64, 16, 0, 8, true).cpu();
  EXPECT_TRUE(at::equal(xmx_forward_dispatch(misaligned_x, weight, 8, 64, 16, 0, 8, true).cpu(), aligned));
  EXPECT_TRUE(at::equal(xmx_forward_dispatch(x, misaligned_weight, 8, 64, 16, 0, 8, true).cpu(), aligned));
  EXPECT_TRUE(at::equal(x_storage.cpu(), x_before));
  EXPECT_TRUE(at::equal(weight_storage.cpu(), weight_before));
}

}  // namespace
