#include "block_cache.hpp"

#include <sched.h>

#include <cstdlib>
#include <limits>

namespace xpu {

namespace {

struct aligned_host_memory final : block_cache::system_memory {
  void* allocate(size_t bytes) override { return std::aligned_alloc(block_cache::alignment, bytes); }
  void free(void* memory) noexcept override { std::free(memory); }
};

}  // namespace

block_cache::system_memory& block_cache::host_memory() {
  static aligned_host_memory instance;
  return instance;
}

block_cache::block_cache(size_t limit_bytes, system_memory& system) : limit_bytes_(limit_bytes), system_(system) {}

size_t block_cache::size_class(size_t bytes) {
  size_t power = 1;
  while (power <= bytes / 2) power *= 2;
  const size_t step = power / 8 < alignment ? alignment : power / 8;
  if (bytes > std::numeric_limits<size_t>::max() - (step - 1) - record_bytes) return 0;
  return (bytes + step - 1) / step * step;
}

// Classes up to 512 bytes are the multiples of 64; above, a class c lies in (2^k, 2^(k+1)] for k = log2(c - 1)
// and is a multiple of 2^(k-3), so the three bits of c - 1 below its highest tell the eight classes of k apart.
size_t block_cache::class_index(size_t class_bytes) {
  if (class_bytes <= 512) return class_bytes / 64 - 1;
  const size_t k = 63 - static_cast<size_t>(__builtin_clzll(class_bytes - 1));
  return 8 + (k - 9) * 8 + (((class_bytes - 1) >> (k - 3)) & 7);
}

template <block_cache::links block_cache::record::*through>
void block_cache::append(chain& list, record* block) {
  (block->*through).older = list.newest;
  (block->*through).newer = nullptr;
  if (list.newest != nullptr) (list.newest->*through).newer = block;
  else list.oldest = block;
  list.newest = block;
}

template <block_cache::links block_cache::record::*through>
void block_cache::remove(chain& list, record* block) {
  const links& place = block->*through;
  if (place.older != nullptr) (place.older->*through).newer = place.newer;
  else list.oldest = place.newer;
  if (place.newer != nullptr) (place.newer->*through).older = place.older;
  else list.newest = place.older;
}

void block_cache::uncache(record* block) {
  remove<&record::age>(cached_, block);
  remove<&record::in_class>(by_class_[class_index(block->class_bytes)], block);
  cached_bytes_ -= block->class_bytes;
}

namespace {

void* data_of(void* record) { return static_cast<std::byte*>(record) + block_cache::alignment; }

}  // namespace

block_cache::record* block_cache::new_block(size_t class_bytes) {
  auto* block = static_cast<record*>(system_.allocate(record_bytes + class_bytes));
  if (block != nullptr) block->class_bytes = class_bytes;
  return block;
}

void block_cache::start_freeing(const record* first) {
  if (first != nullptr) freeing_.fetch_add(1, std::memory_order_relaxed);
}

void block_cache::free_blocks(record* first) noexcept {
  if (first == nullptr) return;
  while (first != nullptr) {
    record* next = first->age.newer;
    system_.free(first);
    first = next;
  }
  // Counted as given back before it is no longer under way, so that a refusal that sees none under way sees it.
  given_back_.fetch_add(1, std::memory_order_release);
  freeing_.fetch_sub(1, std::memory_order_release);
}

void* block_cache::allocate(size_t bytes) {
  const size_t class_bytes = size_class(bytes);
  if (class_bytes == 0) return nullptr;
  uint64_t refusals_before = 0;
  uint64_t given_back_before = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record* newest = by_class_[class_index(class_bytes)].newest;
    if (newest != nullptr) {
      uncache(newest);
      allocated_bytes_ += class_bytes;
      return data_of(newest);
    }
    refusals_before = refusals_;
    given_back_before = given_back();
  }
  record* block = new_block(class_bytes);
  const bool at_first_try = block != nullptr;
  // Tried once more after the first refusal whatever went back, then as long as blocks went back since the try.
  for (bool first_refusal = true; block == nullptr; first_refusal = false) {
    if (!give_back_on_refusal(given_back_before) && !first_refusal) return nullptr;
    given_back_before = given_back();
    block = new_block(class_bytes);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A block granted while another request was refused says nothing of the memory after that refusal.
  if (at_first_try && refusals_ == refusals_before) memory_short_ = false;
  allocated_bytes_ += class_bytes;
  return data_of(block);
}

void block_cache::release(void* data) noexcept {
  if (data == nullptr) return;
  auto* block = reinterpret_cast<record*>(static_cast<std::byte*>(data) - record_bytes);
  record* freed = nullptr;  // the blocks to free, linked through age.newer
  {
    std::lock_guard<std::mutex> lock(mutex_);
    allocated_bytes_ -= block->class_bytes;
    if (block->class_bytes <= limit_bytes_ && !memory_short_) {
      append<&record::age>(cached_, block);
      append<&record::in_class>(by_class_[class_index(block->class_bytes)], block);
      cached_bytes_ += block->class_bytes;
      while (cached_bytes_ > limit_bytes_) {
        record* oldest = cached_.oldest;
        uncache(oldest);
        oldest->age.newer = freed;
        freed = oldest;
      }
    } else {
      block->age.newer = nullptr;
      freed = block;
    }
    start_freeing(freed);
  }
  free_blocks(freed);
}

block_cache::record* block_cache::take_cached() {
  record* taken = cached_.oldest;
  cached_ = chain{};
  for (chain& list : by_class_) list = chain{};
  cached_bytes_ = 0;
  return taken;
}

void block_cache::empty() noexcept {
  record* taken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken = take_cached();
    start_freeing(taken);
  }
  free_blocks(taken);
}

bool block_cache::give_back_on_refusal(uint64_t since) noexcept {
  record* taken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refusals_;
    memory_short_ = true;
    taken = take_cached();
    start_freeing(taken);
  }
  free_blocks(taken);
  // Blocks another thread took before this call are freed by it: its step is waited for, a short one (the system's
  // frees), unless a step has ended since the refused try already.
  while (given_back() == since && freeing_.load(std::memory_order_acquire) != 0) sched_yield();
  return given_back() != since;
}

block_cache::statistics block_cache::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {allocated_bytes_, cached_bytes_, limit_bytes_};
}

}  // namespace xpu
