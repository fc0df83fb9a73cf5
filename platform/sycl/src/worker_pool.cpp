#include "worker_pool.hpp"

#include <pthread.h>

#include <chrono>

#include "settings.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SYCL_HOST_PAUSE() _mm_pause()
#else
#define SYCL_HOST_PAUSE() ((void)0)
#endif

namespace sycl {
namespace host_runtime {
namespace {

// How long an idle worker polls for the next job before it blocks.
constexpr auto spin_duration = std::chrono::microseconds(100);

std::atomic<worker_pool*> pool_instance{nullptr};
std::mutex pool_creation_mutex;

// A forked child has none of the parent's workers: it starts a pool of its own when it next
// runs a kernel. The parent's pool is left untouched in the child.
void forget_pool_in_child() {
  pool_instance.store(nullptr);
  new (&pool_creation_mutex) std::mutex();
}

uint32_t generation_of(uint64_t claim) { return static_cast<uint32_t>(claim >> 32); }
size_t chunk_of(uint64_t claim) { return static_cast<size_t>(claim & 0xFFFFFFFFu); }

}  // namespace

worker_pool& worker_pool::instance() {
  worker_pool* pool = pool_instance.load(std::memory_order_acquire);
  if (pool != nullptr) return *pool;
  std::lock_guard<std::mutex> lock(pool_creation_mutex);
  pool = pool_instance.load(std::memory_order_acquire);
  if (pool == nullptr) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
      return true;
    }();
    (void)registered;
    // Kept for the life of the process, so exit never waits for workers.
    pool = new worker_pool(runtime_settings().thread_count);
    pool_instance.store(pool, std::memory_order_release);
  }
  return *pool;
}

worker_pool::worker_pool(unsigned participant_count) {
  if (participant_count == 0) participant_count = 1;
  shares_.reset(new share[participant_count]);
  for (unsigned i = 0; i < participant_count; ++i) workers_.push_back(std::make_unique<worker>());
  for (unsigned i = 1; i < participant_count; ++i)
    threads_.emplace_back([this, i] { worker_loop(i); });
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    stopping_.store(true);
    announced_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void worker_pool::take_part(worker& w, unsigned index, uint32_t generation) {
  const unsigned participants = participant_count();
  bool prepared = false;
  for (unsigned step = 0; step < participants; ++step) {
    share& source = shares_[(index + step) % participants];
    size_t done = 0;
    uint64_t claim = source.claim.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(claim) != generation) break;  // the job is over
      const size_t chunk = chunk_of(claim);
      if (chunk >= source.end.load(std::memory_order_relaxed)) break;
      if (!source.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
        continue;
      // The chunk is ours: the job stays alive until it is reported done.
      parallel_job& job = *job_.load(std::memory_order_relaxed);
      if (!prepared) {
        job.prepare(w);
        prepared = true;
      }
      job.run_chunk(w, chunk);
      ++done;
      claim = source.claim.load(std::memory_order_acquire);
    }
    if (done != 0) chunks_done_.fetch_add(done, std::memory_order_acq_rel);
    if (generation_of(claim) != generation) return;
  }
}

void worker_pool::run(parallel_job& job) {
  std::lock_guard<std::mutex> submission(submit_mutex_);
  const size_t chunks = job.chunk_count();
  if (chunks == 0) return;
  job.start(workers_);
  const uint32_t generation = ++generation_;
  const unsigned participants = participant_count();
  job_.store(&job, std::memory_order_relaxed);
  chunks_done_.store(0, std::memory_order_relaxed);
  for (unsigned i = 0; i < participants; ++i) {
    shares_[i].end.store(chunks * (i + 1) / participants, std::memory_order_relaxed);
    shares_[i].claim.store((uint64_t(generation) << 32) | (chunks * i / participants),
                           std::memory_order_relaxed);
  }
  announced_.store(generation, std::memory_order_release);
  if (chunks > 1 && sleeping_.load() > 0) {
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    wake_.notify_all();
  }
  take_part(*workers_[0], 0, generation);
  // Only workers still running a claimed chunk are waited for.
  unsigned polls = 0;
  while (chunks_done_.load(std::memory_order_acquire) < chunks) {
    if (++polls < 4096)
      SYCL_HOST_PAUSE();
    else
      std::this_thread::yield();
  }
}

void worker_pool::worker_loop(unsigned index) {
  worker& own = *workers_[index];
  uint32_t seen = announced_.load();
  auto new_job = [&] { return announced_.load(std::memory_order_acquire) != seen; };
  for (;;) {
    if (!new_job()) {
      const auto give_up = std::chrono::steady_clock::now() + spin_duration;
      unsigned polls = 0;
      while (!new_job()) {
        SYCL_HOST_PAUSE();
        if (++polls % 64 == 0 && std::chrono::steady_clock::now() > give_up) break;
      }
      if (!new_job()) {
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleeping_.fetch_add(1);
        wake_.wait(lock, [&] { return new_job() || stopping_.load(); });
        sleeping_.fetch_sub(1);
      }
    }
    if (stopping_.load()) return;
    seen = announced_.load(std::memory_order_acquire);
    take_part(own, index, seen);
  }
}

}  // namespace host_runtime
}  // namespace sycl
