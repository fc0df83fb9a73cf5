#pragma once
// Freed XPU blocks kept for reuse, so that a large tensor allocated again and again (a dense weight expanded
// for each call, a product's output) writes pages it has touched before instead of mapping and clearing new
// ones. Blocks are kept by size class up to a limit on cached bytes; beyond it the oldest cached blocks go
// back to the system. A block is cached only once its owner has given it back, so memory that a tensor
// still owns is never handed out again.
//
// Where the system refuses a block, every cached block goes back to it and the request is tried again, and from
// then on freed blocks go back to the system instead of the cache, until the system gives a block at the first try
// to a request made after the last refusal: memory that other allocators need (host tensors, thread stacks) is not
// kept here while memory is short. Their refusals give the cache back the same way (give_back_on_refusal).
//
// The blocks that go back to the system are counted as each step of freeing them ends, so that a request refused
// while another thread frees them (it took them first, and the cache it finds is empty) waits for that thread and is
// tried again: a refused request is tried again whenever blocks went back since it was made, whoever gave them.
//
// Each block carries its own record in front of its data, and the lists of cached blocks run through those
// records from heads that exist for every class: giving a block back allocates nothing, so it may run where
// memory has run out (a tensor's deleter), and no block is ever held outside the cache's knowledge.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

  // Where blocks come from and go back to: the system's aligned allocation, or a test's script of it.
  class system_memory {
   public:
    // `bytes` (a multiple of the alignment) starting on a multiple of the alignment; nullptr when refused.
    virtual void* allocate(size_t bytes) = 0;
    virtual void free(void* memory) noexcept = 0;

   protected:
    ~system_memory() = default;
  };
  static system_memory& host_memory();

  explicit block_cache(size_t limit_bytes, system_memory& system = host_memory());
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  // The bytes a block serving a request of `bytes` holds: `bytes` rounded up to an eighth of the power of
  // two at or below it (at least 64), so a class wastes at most an eighth; 0 when that does not fit in a
  // size_t.
  static size_t size_class(size_t bytes);

  // A block of size_class(bytes) bytes (bytes > 0): the most recently cached one of that class, else new
  // memory, tried once more once the cache is emptied and then as long as blocks went back to the system since the
  // last try; nullptr when the system still refuses it, and then nothing is held.
  void* allocate(size_t bytes);

  // Takes back a block that allocate() handed out (nullptr: nothing): it is cached, and the oldest cached
  // blocks leave the cache while the cached bytes exceed the limit, all in one step, so the cached bytes never
  // exceed it; those, a block larger than the limit and every block given back while memory is short are
  // freed once the cache is released.
  void release(void* block) noexcept;

  // Frees every cached block.
  void empty() noexcept;

  // The steps of freeing blocks to the system that have ended so far. An allocation outside the cache reads it
  // before each try, for give_back_on_refusal. One load: it takes no lock.
  uint64_t given_back() const noexcept { return given_back_.load(std::memory_order_acquire); }

  // For a refusal of the system's outside the cache, of a try made when given_back() was `since`: every cached
  // block goes back to it, and memory is short from now on, as after a block refused. Once the other threads'
  // steps of freeing blocks under way have ended, returns whether any block went back since `since`, by this call
  // or another thread's: whether the allocation is worth trying again. Allocates nothing.
  bool give_back_on_refusal(uint64_t since) noexcept;

  statistics current() const;

  // Held across fork, so that the child never inherits the cache locked by another thread. In the child no other
  // thread is freeing blocks.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  void unlock_in_child() {
    freeing_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  struct record;
  // A record's place in one list of cached blocks.
  struct links {
    record* older;
    record* newer;
  };
  // Kept in front of every block's data, in a whole alignment unit so the data stays aligned.
  struct record {
    links age;       // among all cached blocks
    links in_class;  // among the cached blocks of its class
    size_t class_bytes;
  };
  static constexpr size_t record_bytes = alignment;
  static_assert(sizeof(record) <= record_bytes);

  // A list of cached blocks, oldest first, through one of the two links of their records.
  struct chain {
    record* oldest = nullptr;
    record* newest = nullptr;
  };
  template <links record::*through>
  static void append(chain& list, record* block);
  template <links record::*through>
  static void remove(chain& list, record* block);

  // Eight classes of 64 bytes up to 512, then eight for each doubling up to the largest size_t.
  static constexpr size_t class_count = 8 + (64 - 9) * 8;
  static size_t class_index(size_t class_bytes);

  // Removes `block` from both lists and from the cached bytes (the cache is locked).
  void uncache(record* block);

  // Empties both lists and the cached bytes (the cache is locked): the blocks they held, linked through age.newer.
  record* take_cached();

  // New memory for a block of `class_bytes`, its record written; nullptr when the system refuses it.
  record* new_block(size_t class_bytes);

  // Counts a step of freeing blocks as under way where `first` holds any (the cache is locked, so that a refusal
  // that finds the cache empty after it sees the step).
  void start_freeing(const record* first);

  // Frees the blocks of a list linked through their age.newer, from `first` on, and ends the step that
  // start_freeing counted.
  void free_blocks(record* first) noexcept;

  const size_t limit_bytes_;
  system_memory& system_;
  mutable std::mutex mutex_;
  chain cached_;                     // every cached block
  chain by_class_[class_count];      // indexed by class_index()
  size_t allocated_bytes_ = 0;
  size_t cached_bytes_ = 0;
  // The system's refusals so far, and whether it has refused memory and given no block at the first try to a
  // request made since.
  uint64_t refusals_ = 0;
  bool memory_short_ = false;
  // The steps of freeing blocks to the system that have ended, and those under way (their blocks taken from the
  // cache and not yet all freed). Counted outside the lock, so that freeing holds no lock.
  std::atomic<uint64_t> given_back_{0};
  std::atomic<uint32_t> freeing_{0};
};

}  // namespace xpu
