// sycl::stream: each work-item's statements reach standard output whole once the kernel has ended; long
// statements are cut, those that do not fit the buffer dropped; a stream no kernel uses writes nothing.
#include <gtest/gtest.h>
#include <sycl/sycl.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

sycl::queue make_queue() { return sycl::queue(sycl::device::get_devices().at(0)); }

// Lines from different work-items may come in any order, so they are compared sorted. Duplicates
// are kept, so a line printed twice or missing still shows; empty text gives no lines.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream input(text);
  for (std::string line; std::getline(input, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Stream, StatementsReachStandardOutputWholeWhenTheKernelEnds) {
  testing::internal::CaptureStdout();
  make_queue().submit([&](sycl::handler& cgh) {
    // A line of this kernel takes at most 23 bytes with its newline, so all 256 need no more than
    // 5888 and neither limit cuts or drops one.
    sycl::stream out(8192, 1024, cgh);
    EXPECT_EQ(out.size(), 8192u);
    EXPECT_EQ(out.get_work_item_buffer_size(), 1024u);
    cgh.parallel_for(sycl::nd_range<1>(256, 16), [=](sycl::nd_item<1> item) {
      const size_t id = item.get_global_id(0);
      out << "item " << id << ": " << 0.5f << ' ' << -3 << ' ' << (id == 0) << sycl::endl;
      // Written straight away, so it comes before every line of the stream.
      if (id % 64 == 0) {
        std::printf("direct\n");
        std::fflush(stdout);
      }
    });
  });
  const std::string output = testing::internal::GetCapturedStdout();
  // rfind from position 0 can match only at the start, so this tests a prefix. Ids 0, 64, 128 and
  // 192 print directly, hence four lines.
  ASSERT_EQ(output.rfind("direct\ndirect\ndirect\ndirect\n", 0), 0u) << output;
  std::vector<std::string> expected;
  for (size_t id = 0; id < 256; ++id)
    expected.push_back("item " + std::to_string(id) + ": 0.5 -3 " + (id == 0 ? "true" : "false"));
  std::sort(expected.begin(), expected.end());
  // The four direct lines take 4 * 7 = 28 characters; the rest must be the stream's.
  EXPECT_EQ(sorted_lines(output.substr(28)), expected);
}

struct statement_case {
  const char* label;
  size_t total_size;
  size_t statement_size;
  const char* printed;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// statement_case.
void PrintTo(const statement_case& c, std::ostream* os) { *os << c.label; }

class StreamLimits : public testing::TestWithParam<statement_case> {};

// Statements "abcdef" (cut to the statement size), "ghij" and the one left open, "k".
TEST_P(StreamLimits, LongStatementsAreCutAndThoseThatDoNotFitDropped) {
  const statement_case& c = GetParam();
  testing::internal::CaptureStdout();
  make_queue().submit([&](sycl::handler& cgh) {
    sycl::stream out(c.total_size, c.statement_size, cgh);
    cgh.parallel_for(sycl::range<1>(1), [=](sycl::id<1>) {
      // flush ends a statement without adding a newline, so the pieces print joined; "k" is ended
      // only by the work-item's own end.
      out << "abc" << "def" << sycl::flush << "gh" << "ij" << sycl::flush << "k";
    });
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
}

// With sizes 10 and 4, "abcd", "ghij" and "k" take 9 of 10 bytes. With 6 and 4, "abcd" leaves 2,
// too few for "ghij", but "k" still fits: a dropped statement uses no room.
INSTANTIATE_TEST_SUITE_P(Sizes, StreamLimits,
                         testing::Values(statement_case{"everything_fits", 64, 16, "abcdefghijk"},
                                         statement_case{"statements_cut", 10, 4, "abcdghijk"},
                                         statement_case{"second_does_not_fit", 6, 4, "abcdk"}),
                         [](const testing::TestParamInfo<statement_case>& info) {
                           return info.param.label;
                         });

TEST(Stream, UnusedStreamWritesNothing) {
  testing::internal::CaptureStdout();
  std::vector<int> cells(4, 0);
  int* data = cells.data();
  make_queue().submit([&](sycl::handler& cgh) {
    sycl::stream out(8192, 1024, cgh);
    cgh.parallel_for(sycl::range<1>(4), [=](sycl::id<1> index) { data[index] = 1; });
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // Shows that the kernel ran, so the empty output is not just that of a launch without effect.
  EXPECT_EQ(cells, std::vector<int>(4, 1));
}

}  // namespace
