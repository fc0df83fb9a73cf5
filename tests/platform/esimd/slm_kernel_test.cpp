// Explicit-SIMD kernels on the host runtime: shared local memory exchanged across a work-group
// with fence and barrier, the reservation check of slm_init, and SLM bounds and alignment.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sycl/ext/common/esimd.hpp>
#include <sycl/sycl.hpp>
#include <vector>

#include "reference.hpp"

namespace {

using namespace esimd_test;
using namespace sycl::ext::common::esimd;
namespace lsc = sycl::ext::common::experimental::esimd;
using sycl::ext::common::esimd::esimd_kernel;
using sycl::ext::common::experimental::properties;

// Takes the first device listed and throws when there is none, since front() of an empty vector is
// undefined.
sycl::queue make_queue() {
  const auto devices = sycl::device::get_devices();
  if (devices.empty()) throw std::runtime_error("no host device");
  return sycl::queue(devices.front());
}

// Each of 32 work-items stores 16 floats of its own into SLM, waits at the barrier and reads
// the row of the item after it (the last one reads item 0's): the exchange only works if every
// store happened before any load.
TEST(slm_kernel, rows_exchanged_through_slm_across_a_barrier) {
  constexpr int group_size = 32, groups = 3, row = 16;
  // Expected values are all zero or more, so a slot that no item wrote still shows as -1.
  std::vector<float> out(groups * group_size * row, -1.0f);
  float* out_data = out.data();
  sycl::queue queue = make_queue();
  // The event is kept for the launch record checked at the end. The results are read without a
  // wait, so the checks rely on the kernel having run by the time submit returns.
  const sycl::event done = queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(groups * group_size, group_size), properties{esimd_kernel},
                     [=](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
                       // 32 rows of 16 floats take 2048 bytes, the figure the launch record must
                       // report below.
                       slm_init(group_size * row * sizeof(float));
                       const int local = int(item.get_local_id(0));
                       const int global = int(item.get_global_id(0));
                       // Lane i holds global * 100 + i. Rows are 16 long and start 100 apart, so a
                       // value identifies both its item and its lane.
                       const simd<float, row> mine = simd<float, row>(float(global * 100), 1.0f);
                       slm_block_store<float, row>(local * row * sizeof(float), mine);
                       barrier();
                       // Wraps inside the group, because each work-group has local memory of its
                       // own: local 31 reads the row of local 0.
                       const int next = (local + 1) % group_size;
                       const simd<float, row> theirs = slm_block_load<float, row>(next * row * sizeof(float));
                       // The vector's storage is known to be aligned for a float and no more,
                       // hence element_aligned. Each item writes its own row, so the writes don't
                       // collide.
                       block_store<float, row>(out_data + global * row, theirs, element_aligned);
                     });
  });
  for (int g = 0; g < groups; ++g)
    for (int l = 0; l < group_size; ++l)
      for (int i = 0; i < row; ++i) {
        // For g = 1 and l = 31 the source is 32 + 0 = 32, so the row must hold 3200 to 3215.
        const int source = g * group_size + (l + 1) % group_size;
        EXPECT_EQ(out[(g * group_size + l) * row + i], float(source * 100 + i)) << g << " " << l << " " << i;
      }
  const auto* launch = done.ext_host_launch();
  ASSERT_NE(launch, nullptr);
  EXPECT_TRUE(launch->esimd);
  EXPECT_EQ(launch->local_memory_bytes, std::size_t(group_size * row * sizeof(float)));
}

// The transposed partial-sum layout of the attention and norm kernels: item t scatters its 32
// lanes into column t of 32 lines (4-byte elements at e * 128 + t * 4) and its half-precision
// total into a 2-byte slot; after fence and barrier, item e reads line e as one block.
TEST(slm_kernel, scattered_columns_read_back_as_lines) {
  constexpr int items = 32;
  std::vector<float> line_sums(items, 0.0f);
  std::vector<std::uint16_t> totals(items, 0);
  float* sums = line_sums.data();
  std::uint16_t* total_bits = totals.data();
  sycl::queue queue = make_queue();
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<2>({1, items}, {1, items}), properties{esimd_kernel},
                     [=](sycl::nd_item<2> item) SYCL_ESIMD_KERNEL {
                       // 32 lines of 128 bytes, then 32 two-byte totals: 4096 + 64 = 4160 bytes,
                       // with the totals starting at 4096.
                       slm_init(items * 128 + items * 2);
                       const std::uint32_t t = std::uint32_t(item.get_local_id(1));
                       const simd<float, items> partial = simd<float, items>(0.0f, 1.0f) + float(t * 1000);
                       // Lane e addresses e * 128 + t * 4. As t * 4 is at most 124, a column stays
                       // inside its line and no two items share an element.
                       const simd<std::uint32_t, items> columns = simd<std::uint32_t, items>(0, 128) + t * 4;
                       slm_scatter<float, items>(columns, partial);
                       lsc::lsc_slm_scatter<half, 1, lsc::lsc_data_size::default_size, 1>(
                           simd<std::uint32_t, 1>(items * 128 + t * 2), simd<half, 1>(half(float(t))));
                       // Both scatters must be visible to the group before any item passes the
                       // barrier and reads lines filled by the others.
                       fence<memory_kind::local>();
                       barrier();
                       const simd<float, items> line = slm_block_load<float, items>(t * 128);
                       float sum = 0;
                       for (int i = 0; i < items; ++i) sum += line[i];
                       sums[t] = sum;
                       const auto all_totals = lsc::lsc_slm_block_load<half, items>(items * 128);
                       // Both lanes get the same offset from the broadcast scalar, so gathered[1]
                       // is item t's own total.
                       const auto gathered = slm_gather<half, 2>(simd<std::uint32_t, 2>(items * 128 + t * 2));
                       // One word checks two reads: the neighbour's total from the block load and
                       // this item's from the gather. Item 0 gives the bits of 1.0 xor the bits of
                       // 0.0, which is 0x3c00.
                       total_bits[t] = bits_of(all_totals[(t + 1) % items]) ^ bits_of(gathered[1]);
                     });
  });
  // The largest sum is 32 * 31 + 496000 = 496992, below 2^24, so adding in float is exact and
  // equality can be tested.
  for (int e = 0; e < items; ++e) {
    // Line e holds lane e of every item: e + 1000 t for t = 0..31.
    EXPECT_EQ(line_sums[e], float(32 * e + 1000 * (31 * 32 / 2))) << e;
    EXPECT_EQ(totals[e], bits_of(half(float((e + 1) % items))) ^ bits_of(half(float(e)))) << e;
  }
}

// One refused kernel: `reserve` goes to slm_init, then `body` runs in each work-item that gets
// past it.
struct slm_failure_case {
  const char* name;
  std::uint32_t reserve;
  std::function<void()> body;
  std::string message;  // empty: any message
};

class slm_refusal : public ::testing::TestWithParam<slm_failure_case> {};

TEST_P(slm_refusal, kernel_stops_with_an_exception_and_the_process_goes_on) {
  const slm_failure_case& c = GetParam();
  sycl::queue queue = make_queue();
  const std::uint32_t reserve = c.reserve;
  const auto body = c.body;
  try {
    queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(8, 4), properties{esimd_kernel}, [=](sycl::nd_item<1>) SYCL_ESIMD_KERNEL {
        slm_init(reserve);
        body();
      });
    });
    // Reached when submit returns normally. The handler takes sycl::exception, so an exception of
    // another type escapes it and fails the test.
    FAIL() << c.name << " was not refused";
  } catch (const sycl::exception& error) {
    if (!c.message.empty()) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
}

// The fallback keeps start-up from calling front() on an empty list; without a device the tests
// then fail in make_queue. At namespace scope the case lambdas can use it without a capture.
const std::size_t local_memory = sycl::device::get_devices().empty()
                                     ? 65536
                                     : sycl::device::get_devices().front().get_info<sycl::info::device::local_mem_size>();

// The out-of-range cases are placed against the device's local memory, not the 1024 bytes
// reserved: the 64-byte load starts 32 bytes before the end, and the scatter's second lane starts
// right at it. The alignment cases stay well inside: 8 is a multiple of 4 but not of 16, and 6 is
// not a multiple of 4.
INSTANTIATE_TEST_SUITE_P(
    slm, slm_refusal,
    ::testing::Values(
        slm_failure_case{"reservation_above_local_memory", std::uint32_t(local_memory + 1), [] {}, ""},
        slm_failure_case{"block_load_beyond_the_arena", 1024,
                         [] { slm_block_load<float, 16>(std::uint32_t(local_memory - 32)); }, ""},
        slm_failure_case{"scatter_beyond_the_arena", 1024,
                         [] { slm_scatter<float, 2>(simd<std::uint32_t, 2>(0, std::uint32_t(local_memory)), simd<float, 2>(1.0f)); },
                         ""},
        slm_failure_case{"block_store_off_oword_alignment", 1024,
                         [] { slm_block_store<float, 4>(8, simd<float, 4>(0.0f)); }, "Address Alignment Error!!"},
        slm_failure_case{"dword_block_off_alignment", 1024,
                         [] { lsc::lsc_slm_block_load<std::uint32_t, 4>(6); }, "Address Alignment Error!!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(slm_kernel, reservation_up_to_local_memory_is_accepted) {
  sycl::queue queue = make_queue();
  std::vector<std::uint32_t> out(4, 0);
  std::uint32_t* out_data = out.data();
  // Four dwords take 16 bytes, so this block ends exactly at the last byte of local memory.
  const std::uint32_t last = std::uint32_t(local_memory) - 16;
  queue.submit([&](sycl::handler& cgh) {
    cgh.parallel_for(sycl::nd_range<1>(4, 4), properties{esimd_kernel}, [=](sycl::nd_item<1> item) SYCL_ESIMD_KERNEL {
      slm_init(std::uint32_t(local_memory));
      const std::uint32_t id = std::uint32_t(item.get_local_id(0));
      // Item 0 alone writes 7, 8, 9, 10; the barrier holds the others back until the block is
      // there, and item id then picks lane id.
      if (id == 0) slm_block_store<std::uint32_t, 4>(last, simd<std::uint32_t, 4>(7, 1));
      barrier();
      out_data[id] = slm_block_load<std::uint32_t, 4>(last)[id];
    });
  });
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], 7 + i);
}

}  // namespace
