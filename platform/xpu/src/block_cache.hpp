#pragma once
// Freed XPU blocks kept for reuse, so that a large tensor allocated again and again (a dense weight expanded
// for each call, a product's output) writes pages it has touched before instead of mapping and clearing new
// ones. Blocks are kept by size class up to a limit on cached bytes; beyond it the oldest cached blocks go
// back to the system. A block is cached only once its owner has given it back, so memory that a tensor
// still owns is never handed out again.

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

namespace xpu {

class block_cache {
 public:
  // Blocks start on multiples of this.
  static constexpr size_t alignment = 64;

  struct statistics {
    size_t allocated_bytes;  // blocks handed out and not given back (their size classes)
    size_t cached_bytes;     // blocks kept for reuse
    size_t limit_bytes;
  };

  explicit block_cache(size_t limit_bytes) : limit_bytes_(limit_bytes) {}
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  // The bytes a block serving a request of `bytes` holds: `bytes` rounded up to an eighth of the power of
  // two at or below it (at least 64), so a class wastes at most an eighth; 0 when that does not fit in a
  // size_t.
  static size_t size_class(size_t bytes);

  // A block of size_class(bytes) bytes (bytes > 0): the most recently cached one of that class, else new
  // memory; nullptr when the system refuses it.
  void* allocate(size_t bytes);

  // Takes back a block that allocate() handed out: it is cached, and the oldest cached blocks are freed
  // while the cached bytes exceed the limit (a block larger than the limit is freed at once).
  void release(void* block);

  // Frees every cached block.
  void empty();

  statistics current() const;

  // Held across fork, so that the child never inherits the cache locked by another thread.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  struct cached_block {
    void* memory;
    size_t bytes;
  };
  using age_order = std::list<cached_block>;

  // Removes the oldest cached block from the cache and returns it (the cache is locked and not empty).
  cached_block take_oldest();

  const size_t limit_bytes_;
  mutable std::mutex mutex_;
  std::unordered_map<void*, size_t> live_;  // handed-out block -> its class bytes
  age_order cached_;                        // oldest first
  std::unordered_map<size_t, std::deque<age_order::iterator>> by_class_;  // each class oldest first
  size_t allocated_bytes_ = 0;
  size_t cached_bytes_ = 0;
};

}  // namespace xpu
