// The cache of freed XPU blocks: size classes, reuse of given-back blocks only, the limit on cached bytes
// (oldest blocks released first, never passed), emptying, many threads allocating and giving back at once, and
// memory running short (the system's refusals scripted).

#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

// ---------------------------------------------------------------- memory running short

// The system's memory as a test scripts it: the next allocation may be refused, or granted only once the test
// lets it go (the system has granted it, and the cache has yet to hear of it); the others are granted. The next free
// may be held until the test lets it go (a thread is giving memory back, and the system has yet to have it): every
// allocation meanwhile is refused.
class scripted_memory final : public xpu::block_cache::system_memory {
 public:
  void* allocate(size_t bytes) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::exchange(refuse_next_, false) || free_.held) {
      ++refused_;
      changed_.notify_all();
      return nullptr;
    }
    pass(allocation_, lock);
    return std::aligned_alloc(xpu::block_cache::alignment, bytes);
  }
  void free(void* memory) noexcept override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      pass(free_, lock);
    }
    std::free(memory);
  }

  void refuse_next() { std::lock_guard<std::mutex> lock(mutex_); refuse_next_ = true; }
  int refused() { std::lock_guard<std::mutex> lock(mutex_); return refused_; }
  void wait_until_refused(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return refused_ >= count; });
  }

  void hold_next() { arm(allocation_); }
  void wait_until_held() { wait_until_held(allocation_); }
  void let_go() { let_go(allocation_); }
  void hold_next_free() { arm(free_); }
  void wait_until_free_held() { wait_until_held(free_); }
  void let_free_go() { let_go(free_); }
  bool free_held() { std::lock_guard<std::mutex> lock(mutex_); return free_.held; }

 private:
  // A step of the system's that the test holds: armed for the next call, which waits, held, until the test lets it go.
  struct gate {
    bool armed = false, held = false, let_go = false;
  };

  void pass(gate& step, std::unique_lock<std::mutex>& lock) {
    if (!std::exchange(step.armed, false)) return;
    step.held = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return step.let_go; });
    step.held = false;
  }
  void arm(gate& step) { std::lock_guard<std::mutex> lock(mutex_); step.armed = true; }
  void wait_until_held(gate& step) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return step.held; });
  }
  void let_go(gate& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    step.let_go = true;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool refuse_next_ = false;
  gate allocation_, free_;
  int refused_ = 0;
};

// How memory runs short: the system refuses a block (and grants it when the cache, emptied, asks again), or
// refuses an allocation of another's. Returns the block granted, if any.
struct refusal_case {
  const char* name;
  void* (*refuse)(xpu::block_cache& cache, scripted_memory& memory);
};

void PrintTo(const refusal_case& refusal, std::ostream* out) { *out << refusal.name; }

class MemoryShort : public testing::TestWithParam<refusal_case> {
 protected:
  void refuse() { granted_ = GetParam().refuse(cache, memory); }

  // Gives `block` back while memory is short, which frees it, then sees a request made after the refusal,
  // granted at the first try, end the shortage: the block it gives back is cached.
  void expect_short_until_a_later_request(void* block) {
    cache.release(block);
    EXPECT_EQ(cache.current().cached_bytes, 0u);
    cache.release(cache.allocate(mebibyte));
    EXPECT_EQ(cache.current().cached_bytes, mebibyte);
  }

  void TearDown() override {
    cache.release(granted_);
    cache.empty();
  }

  scripted_memory memory;
  xpu::block_cache cache{16 * mebibyte, memory};

 private:
  void* granted_ = nullptr;
};

TEST_P(MemoryShort, EveryCachedBlockGoesBackAndFreedOnesFollowUntilALaterRequestIsGranted) {
  void* live = cache.allocate(mebibyte);
  cache.release(cache.allocate(2 * mebibyte));
  ASSERT_EQ(cache.current().cached_bytes, 2 * mebibyte);
  refuse();
  EXPECT_EQ(cache.current().cached_bytes, 0u);
  expect_short_until_a_later_request(live);
}

// A request the system granted before the refusal but that reaches the cache after it does not end the
// shortage.
TEST_P(MemoryShort, ARequestMadeBeforeTheRefusalDoesNotEndIt) {
  memory.hold_next();
  void* early = nullptr;
  std::thread requester([&] { early = cache.allocate(mebibyte); });
  memory.wait_until_held();
  refuse();
  memory.let_go();
  requester.join();
  ASSERT_NE(early, nullptr);
  expect_short_until_a_later_request(early);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MemoryShort,
    testing::Values(refusal_case{"ABlockRefused",
                                 [](xpu::block_cache& cache, scripted_memory& memory) {
                                   memory.refuse_next();
                                   void* block = cache.allocate(4 * mebibyte);
                                   EXPECT_NE(block, nullptr);
                                   return block;
                                 }},
                    refusal_case{"AnotherAllocationRefused",
                                 [](xpu::block_cache& cache, scripted_memory&) -> void* {
                                   cache.give_back_on_refusal(cache.given_back());
                                   return nullptr;
                                 }}),
    [](const testing::TestParamInfo<refusal_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- refusals at once

// A thread gives the cached blocks back (it has taken them, and its first free is held: the system has yet to
// have them) while another's allocation is refused: that thread finds the cache empty, and is to wait for the
// blocks to reach the system and try again, since they went back after its try began.
struct giver_case {
  const char* name;
  void (*give_back)(xpu::block_cache& cache, scripted_memory& memory, void*& granted);
};

struct refused_case {
  const char* name;
  // The refused side's try, begun when the count of blocks given back was `since`: whether it was granted, with
  // the system holding the memory given back then (no free held).
  bool (*refused)(xpu::block_cache& cache, scripted_memory& memory, uint64_t since, void*& granted);
  bool refused_by_the_system;  // the system sees its try (to be refused while the free is held)
};

const giver_case givers[] = {
    {"AnotherAllocationRefused",
     [](xpu::block_cache& cache, scripted_memory&, void*&) { cache.give_back_on_refusal(cache.given_back()); }},
    {"ABlockRefused",
     [](xpu::block_cache& cache, scripted_memory& memory, void*& granted) {
       memory.refuse_next();
       granted = cache.allocate(mebibyte);
     }},
    {"Emptied", [](xpu::block_cache& cache, scripted_memory&, void*&) { cache.empty(); }},
};

const refused_case refused_sides[] = {
    {"ABlock",
     [](xpu::block_cache& cache, scripted_memory& memory, uint64_t, void*& granted) {
       granted = cache.allocate(8 * mebibyte);
       return granted != nullptr && !memory.free_held();
     },
     true},
    {"AnotherAllocation",
     [](xpu::block_cache& cache, scripted_memory& memory, uint64_t since, void*&) {
       return cache.give_back_on_refusal(since) && !memory.free_held();
     },
     false},
};

void PrintTo(const std::tuple<giver_case, refused_case>& refusal, std::ostream* out) {
  *out << std::get<0>(refusal).name << " while " << std::get<1>(refusal).name << " is refused";
}

class RefusedAtOnce : public testing::TestWithParam<std::tuple<giver_case, refused_case>> {};

TEST_P(RefusedAtOnce, ARefusalWhileAnotherThreadGivesTheBlocksBackIsTriedAgainAndGranted) {
  const auto& [giver, refused_side] = GetParam();
  scripted_memory memory;
  xpu::block_cache cache(16 * mebibyte, memory);
  void* first = cache.allocate(2 * mebibyte);
  void* second = cache.allocate(4 * mebibyte);
  cache.release(first);
  cache.release(second);
  ASSERT_EQ(cache.current().cached_bytes, 6 * mebibyte);
  const uint64_t since = cache.given_back();  // the refused side's try begins before the blocks go back

  memory.hold_next_free();
  void* giver_granted = nullptr;
  std::thread giving([&] { giver.give_back(cache, memory, giver_granted); });
  memory.wait_until_free_held();

  std::mutex mutex;
  std::condition_variable finished;
  bool done = false, granted = false;
  void* refused_granted = nullptr;
  const int refusals_before = memory.refused();
  std::thread refused([&] {
    const bool outcome = refused_side.refused(cache, memory, since, refused_granted);
    std::lock_guard<std::mutex> lock(mutex);
    granted = outcome;
    done = true;
    finished.notify_all();
  });
  if (refused_side.refused_by_the_system) memory.wait_until_refused(refusals_before + 1);
  {
    // A side that does not wait for the blocks finishes at once; one that waits is let go after a while (the
    // outcome is the same whenever the free ends).
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; });
  }
  memory.let_free_go();
  giving.join();
  refused.join();
  EXPECT_TRUE(granted);
  cache.release(giver_granted);
  cache.release(refused_granted);
  cache.empty();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedAtOnce, testing::Combine(testing::ValuesIn(givers), testing::ValuesIn(refused_sides)),
    [](const testing::TestParamInfo<std::tuple<giver_case, refused_case>>& info) {
      return std::string(std::get<0>(info.param).name) + "While" + std::get<1>(info.param).name + "IsRefused";
    });

TEST(BlockCache, AnotherAllocationRefusedSaysWhetherBlocksWentBack) {
  xpu::block_cache cache(16 * mebibyte);
  EXPECT_FALSE(cache.give_back_on_refusal(cache.given_back()));
  cache.release(cache.allocate(mebibyte));
  EXPECT_TRUE(cache.give_back_on_refusal(cache.given_back()));
  EXPECT_EQ(cache.current().cached_bytes, 0u);
}

}  // namespace
