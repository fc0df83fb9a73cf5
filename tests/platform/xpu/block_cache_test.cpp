// The cache of freed XPU blocks: size classes, reuse of given-back blocks only, the limit on cached bytes
// (oldest blocks released first, never passed), emptying, and many threads allocating and giving back at once.

#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

// Counts the C++ heap's allocations while armed, so that a test can see a step allocate nothing.
namespace {
std::atomic<bool> counting_news{false};
std::atomic<int> news_counted{0};
}  // namespace

__attribute__((noinline)) void* operator new(size_t bytes) {
  if (counting_news.load(std::memory_order_relaxed)) ++news_counted;
  void* memory = std::malloc(bytes == 0 ? 1 : bytes);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
__attribute__((noinline)) void operator delete(void* memory, size_t) noexcept { std::free(memory); }

namespace {

constexpr size_t mebibyte = size_t{1} << 20;

struct size_class_case {
  size_t bytes;
  size_t expected;
};

class SizeClass : public testing::TestWithParam<size_class_case> {};

TEST_P(SizeClass, RoundsUpToAnEighthOfThePowerOfTwoBelow) {
  EXPECT_EQ(xpu::block_cache::size_class(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SizeClass,
    testing::Values(size_class_case{1, 64}, size_class_case{64, 64}, size_class_case{65, 128},
                    size_class_case{511, 512}, size_class_case{513, 576}, size_class_case{1000, 1024},
                    size_class_case{mebibyte, mebibyte}, size_class_case{mebibyte + 1, 9 * mebibyte / 8},
                    size_class_case{64 * mebibyte, 64 * mebibyte},
                    size_class_case{64 * mebibyte + 1, 72 * mebibyte},
                    size_class_case{SIZE_MAX, 0}, size_class_case{SIZE_MAX - 100, 0}));

TEST(BlockCache, BlocksAreAlignedAndOfTheirClass) {
  xpu::block_cache cache(16 * mebibyte);
  for (size_t bytes : {size_t{1}, size_t{100}, size_t{4096}, 3 * mebibyte + 5}) {
    void* block = cache.allocate(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % xpu::block_cache::alignment, 0u);
    EXPECT_EQ(cache.current().allocated_bytes, xpu::block_cache::size_class(bytes));
    std::memset(block, 0xA5, xpu::block_cache::size_class(bytes));
    cache.release(block);
    EXPECT_EQ(cache.current().allocated_bytes, 0u);
  }
}

TEST(BlockCache, AGivenBackBlockServesTheNextRequestOfItsClass) {
  xpu::block_cache cache(16 * mebibyte);
  void* first = cache.allocate(mebibyte);
  cache.release(first);
  EXPECT_EQ(cache.current().cached_bytes, mebibyte);
  // Another size within the class takes the same block.
  void* again = cache.allocate(mebibyte - 100);
  EXPECT_EQ(again, first);
  EXPECT_EQ(cache.current().cached_bytes, 0u);
  // Another class does not.
  void* other = cache.allocate(2 * mebibyte);
  EXPECT_NE(other, first);
  cache.release(again);
  cache.release(other);
}

TEST(BlockCache, ALiveBlockIsNeverHandedOutAgain) {
  xpu::block_cache cache(64 * mebibyte);
  std::vector<void*> live;
  for (int i = 0; i < 8; ++i) live.push_back(cache.allocate(mebibyte));
  cache.release(live[3]);
  void* reused = cache.allocate(mebibyte);
  EXPECT_EQ(reused, live[3]);
  live[3] = reused;
  void* fresh = cache.allocate(mebibyte);
  live.push_back(fresh);
  EXPECT_EQ(std::set<void*>(live.begin(), live.end()).size(), live.size());
  for (void* block : live) cache.release(block);
  EXPECT_EQ(cache.current().cached_bytes, 9 * mebibyte);
}

TEST(BlockCache, TheMostRecentlyFreedBlockOfAClassIsReusedFirst) {
  xpu::block_cache cache(16 * mebibyte);
  void* a = cache.allocate(mebibyte);
  void* b = cache.allocate(mebibyte);
  cache.release(a);
  cache.release(b);
  EXPECT_EQ(cache.allocate(mebibyte), b);
  EXPECT_EQ(cache.allocate(mebibyte), a);
  cache.release(a);
  cache.release(b);
}

TEST(BlockCache, TheOldestBlocksGoWhenTheLimitIsPassed) {
  xpu::block_cache cache(3 * mebibyte);
  void* a = cache.allocate(mebibyte);
  void* b = cache.allocate(2 * mebibyte);
  void* c = cache.allocate(mebibyte);
  cache.release(a);
  cache.release(b);
  EXPECT_EQ(cache.current().cached_bytes, 3 * mebibyte);
  // Caching c passes the limit: a, the oldest, is released and b stays.
  cache.release(c);
  EXPECT_EQ(cache.current().cached_bytes, 3 * mebibyte);
  EXPECT_EQ(cache.allocate(2 * mebibyte), b);
  EXPECT_EQ(cache.allocate(mebibyte), c);
  EXPECT_EQ(cache.current().cached_bytes, 0u);
  cache.release(b);
  cache.release(c);
}

TEST(BlockCache, ABlockLargerThanTheLimitIsNotCached) {
  xpu::block_cache cache(mebibyte);
  void* small = cache.allocate(mebibyte / 2);
  void* large = cache.allocate(2 * mebibyte);
  cache.release(small);
  cache.release(large);
  EXPECT_EQ(cache.current().cached_bytes, mebibyte / 2);
  EXPECT_EQ(cache.allocate(mebibyte / 2), small);
  cache.release(small);
}

TEST(BlockCache, ALimitOfZeroCachesNothing) {
  xpu::block_cache cache(0);
  void* block = cache.allocate(4096);
  ASSERT_NE(block, nullptr);
  cache.release(block);
  EXPECT_EQ(cache.current().cached_bytes, 0u);
  EXPECT_EQ(cache.current().allocated_bytes, 0u);
}

TEST(BlockCache, EmptyingReleasesEveryCachedBlockAndKeepsLiveOnes) {
  xpu::block_cache cache(16 * mebibyte);
  void* live = cache.allocate(mebibyte);
  void* freed = cache.allocate(2 * mebibyte);
  cache.release(freed);
  cache.empty();
  EXPECT_EQ(cache.current().cached_bytes, 0u);
  EXPECT_EQ(cache.current().allocated_bytes, mebibyte);
  void* next = cache.allocate(2 * mebibyte);
  ASSERT_NE(next, nullptr);
  cache.release(next);
  cache.release(live);
  EXPECT_EQ(cache.current().cached_bytes, 3 * mebibyte);
}

// A tensor's deleter gives its block back, where memory may have run out and nothing may throw: giving back,
// reusing, passing the limit and emptying ask the heap for nothing.
TEST(BlockCache, GivingBackAllocatesNothing) {
  xpu::block_cache cache(4 * mebibyte);
  std::vector<void*> blocks;
  for (size_t bytes = 64; bytes <= 2 * mebibyte; bytes = bytes * 5 / 4 + 64) {
    blocks.push_back(cache.allocate(bytes));
  }
  news_counted = 0;
  counting_news = true;
  for (void* block : blocks) cache.release(block);
  void* reused = cache.allocate(mebibyte);
  cache.release(reused);
  cache.empty();
  counting_news = false;
  EXPECT_EQ(news_counted.load(), 0);
  EXPECT_EQ(cache.current().allocated_bytes, 0u);
  EXPECT_EQ(cache.current().cached_bytes, 0u);
}

// Every class keeps its own blocks: one block of each of many classes given back, each class's request gets
// that class's block again.
TEST(BlockCache, EachClassGetsItsOwnBlockBack) {
  xpu::block_cache cache(size_t{1} << 40);
  std::vector<size_t> classes;
  for (size_t bytes = 64; bytes <= 4 * mebibyte;
       bytes = xpu::block_cache::size_class(bytes + 1)) {
    classes.push_back(bytes);
  }
  std::vector<void*> blocks;
  for (size_t bytes : classes) blocks.push_back(cache.allocate(bytes));
  for (void* block : blocks) cache.release(block);
  for (size_t i = classes.size(); i-- > 0;) EXPECT_EQ(cache.allocate(classes[i]), blocks[i]) << classes[i];
  for (void* block : blocks) cache.release(block);
  cache.empty();
}

TEST(BlockCache, ARequestTooLargeIsRefused) {
  xpu::block_cache cache(mebibyte);
  EXPECT_EQ(cache.allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(cache.allocate(SIZE_MAX / 4), nullptr);
  EXPECT_EQ(cache.current().allocated_bytes, 0u);
}

// Each thread owns its blocks for a while, marks them with its number and checks the marks before it gives
// them back: a block handed to two owners at once shows as a foreign mark.
TEST(BlockCache, ManyThreadsNeverShareALiveBlock) {
  xpu::block_cache cache(8 * mebibyte);
  std::atomic<int> foreign_marks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::pair<uint8_t*, size_t>> owned;
      for (int step = 0; step < 2000; ++step) {
        const size_t bytes = 64 * (1 + (t * 7 + step * 13) % 48) * (step % 5 == 0 ? 1024 : 1);
        auto* block = static_cast<uint8_t*>(cache.allocate(bytes));
        ASSERT_NE(block, nullptr);
        std::memset(block, t + 1, bytes);
        owned.emplace_back(block, bytes);
        if (owned.size() > 4 || step % 3 == 0) {
          const auto [oldest, oldest_bytes] = owned.front();
          owned.erase(owned.begin());
          for (size_t i = 0; i < oldest_bytes; i += 61) {
            if (oldest[i] != t + 1) ++foreign_marks;
          }
          cache.release(oldest);
        }
      }
      for (const auto& [block, bytes] : owned) cache.release(block);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(foreign_marks.load(), 0);
  EXPECT_EQ(cache.current().allocated_bytes, 0u);
  EXPECT_LE(cache.current().cached_bytes, 8 * mebibyte);
}

// Giving back a block and releasing the oldest ones beyond the limit are one step: a reader of the statistics
// never sees more cached bytes than the limit while threads give blocks back at once.
TEST(BlockCache, TheCachedBytesNeverExceedTheLimit) {
  xpu::block_cache cache(2 * mebibyte);
  std::atomic<bool> done{false};
  size_t most_cached = 0;
  std::thread reader([&] {
    while (!done.load()) most_cached = std::max(most_cached, cache.current().cached_bytes);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int step = 0; step < 3000; ++step) {
        void* block = cache.allocate(mebibyte / 4 + 4096 * ((t + step) % 8));
        ASSERT_NE(block, nullptr);
        cache.release(block);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  reader.join();
  EXPECT_LE(most_cached, 2 * mebibyte);
  cache.empty();
}

}  // namespace
