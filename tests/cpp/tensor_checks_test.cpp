// shared_memory against the bytes that two strided views of one buffer occupy, element by element: views that
// interleave without sharing, that share in part or are the very same elements, of one element type or two,
// and random views of random strides; and the self-overlap layout test against the elements of one view.

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include "includes/frame/tensor_checks.h"

namespace {

// The bytes of the buffer's storage that the elements of `view` occupy.
std::set<intptr_t> bytes_of(const at::Tensor& view) {
  std::set<intptr_t> bytes;
  const intptr_t start = reinterpret_cast<intptr_t>(view.data_ptr());
  std::vector<int64_t> index(view.dim(), 0);
  for (int64_t e = 0; e < view.numel(); ++e) {
    int64_t offset = 0;
    for (int64_t d = 0; d < view.dim(); ++d) offset += index[d] * view.stride(d);
    for (int64_t b = 0; b < view.element_size(); ++b) bytes.insert(start + offset * view.element_size() + b);
    for (int64_t d = view.dim() - 1; d >= 0; --d) {
      if (++index[d] < view.size(d)) break;
      index[d] = 0;
    }
  }
  return bytes;
}

bool share_a_byte(const at::Tensor& first, const at::Tensor& second) {
  const std::set<intptr_t> first_bytes = bytes_of(first);
  for (intptr_t byte : bytes_of(second)) {
    if (first_bytes.count(byte) != 0) return true;
  }
  return false;
}

// Whether the bytes from the first element's to the last element's of each view intersect.
bool ranges_meet(const at::Tensor& first, const at::Tensor& second) {
  const std::set<intptr_t> first_bytes = bytes_of(first);
  const std::set<intptr_t> second_bytes = bytes_of(second);
  if (first_bytes.empty() || second_bytes.empty()) return false;
  return *first_bytes.begin() <= *second_bytes.rbegin() && *second_bytes.begin() <= *first_bytes.rbegin();
}

// shared_memory agrees with the bytes (none when no byte is common, else same_elements or partial), in either
// order of the two views; returns whether they share a byte.
bool expect_sharing(const at::Tensor& first, const at::Tensor& second, const std::string& what) {
  const memory_sharing found = shared_memory(first, second);
  EXPECT_EQ(found, shared_memory(second, first)) << what;
  const bool shared = share_a_byte(first, second);
  if (shared) {
    EXPECT_NE(found, memory_sharing::none) << what;
  } else {
    EXPECT_EQ(found, memory_sharing::none) << what;
  }
  return shared;
}

struct view_pair {
  const char* name;
  at::Tensor first;
  at::Tensor second;
  memory_sharing expected;
};

TEST(SharedMemory, ViewsOfOneBuffer) {
  const at::Tensor buffer = at::zeros({4096});
  const at::Tensor bytes = buffer.view(at::kByte);
  const at::Tensor rows = buffer.view({8, 2, 4, 64});  // [batch, key or value, position, head vector]
  const std::vector<view_pair> pairs = {
      {"the same tensor", buffer, buffer, memory_sharing::same_elements},
      {"two slices of the same elements", rows.select(1, 0), rows.select(1, 0), memory_sharing::same_elements},
      {"keys and values interleaved", rows.select(1, 0), rows.select(1, 1), memory_sharing::none},
      {"alternate positions", rows.slice(2, 0, 4, 2), rows.slice(2, 1, 4, 2), memory_sharing::none},
      {"positions shifted by one", rows.slice(2, 0, 3), rows.slice(2, 1, 4), memory_sharing::partial},
      {"halves of every row", rows.slice(3, 0, 32), rows.slice(3, 32, 64), memory_sharing::none},
      {"half rows shifted by a quarter", rows.slice(3, 0, 32), rows.slice(3, 16, 48), memory_sharing::partial},
      {"a transpose of the same elements", rows.select(1, 0), rows.select(1, 0).transpose(0, 1),
       memory_sharing::partial},
      {"disjoint ranges", buffer.slice(0, 0, 2048), buffer.slice(0, 2048, 4096), memory_sharing::none},
      {"one float's first byte", buffer.slice(0, 7, 8), bytes.slice(0, 28, 29), memory_sharing::partial},
      {"the byte after a float", buffer.slice(0, 7, 8), bytes.slice(0, 32, 33), memory_sharing::none},
      {"bytes within every other float", buffer.view({2048, 2}).select(1, 0),
       bytes.view({2048, 8}).slice(1, 2, 3), memory_sharing::partial},
      {"bytes between every other float", buffer.view({2048, 2}).select(1, 0),
       bytes.view({2048, 8}).slice(1, 4, 8), memory_sharing::none},
      {"an empty view", buffer.slice(0, 5, 5), buffer, memory_sharing::none},
      {"a broadcast row and the row after it", buffer.slice(0, 0, 64).expand({3, 64}), buffer.slice(0, 64, 128),
       memory_sharing::none},
      {"a broadcast row and its own elements", buffer.slice(0, 0, 64).expand({3, 64}), buffer.slice(0, 63, 64),
       memory_sharing::partial},
  };
  for (const view_pair& pair : pairs) {
    EXPECT_EQ(shared_memory(pair.first, pair.second), pair.expected) << pair.name;
    expect_sharing(pair.first, pair.second, pair.name);
  }
}

TEST(SharedMemory, RandomViewsAgreeWithTheirBytes) {
  const at::Tensor buffer = at::zeros({1 << 12}, at::kHalf);
  std::mt19937 generator(33);
  const auto random_view = [&](int64_t element_size) {
    const at::Tensor typed = element_size == 2 ? buffer : buffer.view(at::kByte);
    std::uniform_int_distribution<int64_t> dims(1, 3), size(1, 5), stride(0, 40), offset(0, 200);
    std::vector<int64_t> sizes, strides;
    for (int64_t d = dims(generator); d > 0; --d) {
      sizes.push_back(size(generator));
      strides.push_back(stride(generator));
    }
    return typed.as_strided(sizes, strides, offset(generator));
  };
  int shared = 0;
  int interleaved = 0;  // ranges that meet without a common byte: the cases the search decides
  for (int trial = 0; trial < 3000; ++trial) {
    const at::Tensor first = random_view(trial % 3 == 0 ? 1 : 2);
    const at::Tensor second = random_view(trial % 5 == 0 ? 1 : 2);
    const std::string what = c10::str("trial ", trial, ": ", first.sizes(), first.strides(), first.element_size(),
                                      " and ", second.sizes(), second.strides(), second.element_size());
    if (expect_sharing(first, second, what)) {
      ++shared;
    } else if (ranges_meet(first, second)) {
      ++interleaved;
    }
  }
  EXPECT_GT(shared, 300);
  EXPECT_GT(interleaved, 300);
}

// The overlap layout test refuses a view exactly when two of its elements share memory: strides that do not
// nest (heads 480 elements apart, positions 320) leave rows apart, and random views decide both ways.
TEST(LayoutFault, SelfOverlapAgreesWithTheElements) {
  const at::Tensor buffer = at::zeros({1 << 12});
  tensor_layout layout;
  layout.unit_last_stride = false;
  layout.no_internal_overlap = true;
  const auto overlap_refused = [&](const at::Tensor& view) { return layout_fault(view, layout) != nullptr; };
  const auto elements_meet = [](const at::Tensor& view) {
    return static_cast<int64_t>(bytes_of(view).size()) < view.numel() * view.element_size();
  };
  const at::Tensor rows_apart = buffer.as_strided({1, 2, 3, 64}, {2000, 480, 320, 1});
  EXPECT_FALSE(elements_meet(rows_apart));
  EXPECT_FALSE(overlap_refused(rows_apart));
  const at::Tensor rows_meeting = buffer.as_strided({1, 2, 3, 64}, {2000, 480, 240, 1});
  EXPECT_TRUE(elements_meet(rows_meeting));
  EXPECT_TRUE(overlap_refused(rows_meeting));

  std::mt19937 generator(35);
  std::uniform_int_distribution<int64_t> dims(1, 4), size(1, 5), stride(0, 30);
  int meeting = 0;
  int apart_not_dense = 0;  // views the internal-overlap test of ATen cannot decide
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<int64_t> sizes, strides;
    for (int64_t d = dims(generator); d > 0; --d) {
      sizes.push_back(size(generator));
      strides.push_back(stride(generator));
    }
    const at::Tensor view = buffer.as_strided(sizes, strides);
    const bool meet = elements_meet(view);
    EXPECT_EQ(overlap_refused(view), meet) << "trial " << trial << ": " << view.sizes() << view.strides();
    meeting += meet;
    apart_not_dense += !meet && !view.is_non_overlapping_and_dense();
  }
  EXPECT_GT(meeting, 300);
  EXPECT_GT(apart_not_dense, 300);
}

}  // namespace
