#include "block_cache.hpp"

#include <cstdlib>
#include <limits>

namespace xpu {

size_t block_cache::size_class(size_t bytes) {
  size_t power = 1;
  while (power <= bytes / 2) power *= 2;
  const size_t step = power / 8 < alignment ? alignment : power / 8;
  if (bytes > std::numeric_limits<size_t>::max() - (step - 1)) return 0;
  return (bytes + step - 1) / step * step;
}

void* block_cache::allocate(size_t bytes) {
  const size_t class_bytes = size_class(bytes);
  if (class_bytes == 0) return nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = by_class_.find(class_bytes);
    if (found != by_class_.end() && !found->second.empty()) {
      const age_order::iterator newest = found->second.back();
      found->second.pop_back();
      void* memory = newest->memory;
      cached_.erase(newest);
      cached_bytes_ -= class_bytes;
      live_.emplace(memory, class_bytes);
      allocated_bytes_ += class_bytes;
      return memory;
    }
  }
  void* memory = std::aligned_alloc(alignment, class_bytes);
  if (memory == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  live_.emplace(memory, class_bytes);
  allocated_bytes_ += class_bytes;
  return memory;
}

block_cache::cached_block block_cache::take_oldest() {
  const cached_block oldest = cached_.front();
  std::deque<age_order::iterator>& same_class = by_class_[oldest.bytes];
  same_class.pop_front();
  if (same_class.empty()) by_class_.erase(oldest.bytes);
  cached_.pop_front();
  cached_bytes_ -= oldest.bytes;
  return oldest;
}

void block_cache::release(void* block) {
  void* too_large = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = live_.find(block);
    if (found == live_.end()) return;
    const size_t class_bytes = found->second;
    live_.erase(found);
    allocated_bytes_ -= class_bytes;
    if (class_bytes > limit_bytes_) {
      too_large = block;
    } else {
      by_class_[class_bytes].push_back(cached_.insert(cached_.end(), {block, class_bytes}));
      cached_bytes_ += class_bytes;
    }
  }
  std::free(too_large);
  // Blocks beyond the limit go one at a time, each freed after the cache is released.
  for (;;) {
    void* oldest = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached_bytes_ <= limit_bytes_) return;
      oldest = take_oldest().memory;
    }
    std::free(oldest);
  }
}

void block_cache::empty() {
  age_order taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(cached_);
    by_class_.clear();
    cached_bytes_ = 0;
  }
  for (const cached_block& block : taken) std::free(block.memory);
}

block_cache::statistics block_cache::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {allocated_bytes_, cached_bytes_, limit_bytes_};
}

}  // namespace xpu
