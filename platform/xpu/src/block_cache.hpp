#pragma once
// Freed XPU blocks kept for reuse, so that a large tensor allocated again and again (a dense weight expanded
// for each call, a product's output) writes pages it has touched before instead of mapping and clearing new
// ones. Blocks are kept by size class up to a limit on cached bytes; beyond it the oldest cached blocks go
// back to the system. A block is cached only once its owner has given it back, so memory that a tensor
// still owns is never handed out again.
//
// Where the system refuses a block, every cached block goes back to it and the request is tried once more,
// and from then on freed blocks go back to the system instead of the cache, until the system gives a block at
// the first try to a request made after the last refusal: memory that other allocators need (host tensors,
// thread stacks) is not kept here while memory is short. Their refusals give the cache back the same way
// (give_back_on_refusal).
//
// Each block carries its own record in front of its data, and the lists of cached blocks run through those
// records from heads that exist for every class: giving a block back allocates nothing, so it may run where
// memory has run out (a tensor's deleter), and no block is ever held outside the cache's knowledge.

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
  // memory, else new memory once the cache is emptied; nullptr when the system still refuses it, and then
  // nothing is held.
  void* allocate(size_t bytes);

  // Takes back a block that allocate() handed out (nullptr: nothing): it is cached, and the oldest cached
  // blocks leave the cache while the cached bytes exceed the limit, all in one step, so the cached bytes never
  // exceed it; those, a block larger than the limit and every block given back while memory is short are
  // freed once the cache is released.
  void release(void* block) noexcept;

  // Frees every cached block.
  void empty() noexcept;

  // For a refusal of the system's outside the cache: every cached block goes back to it, and memory is short
  // from now on, as after a block refused. Returns whether any block went back.
  bool give_back_on_refusal() noexcept;

  statistics current() const;

  // Held across fork, so that the child never inherits the cache locked by another thread.
  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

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

  // Frees the blocks of a list linked through their age.newer, from `first` on.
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
};

}  // namespace xpu
