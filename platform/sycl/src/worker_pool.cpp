#include "worker_pool.hpp"

#include <omp.h>
#include <pthread.h>

#include "settings.hpp"

namespace sycl {
namespace host_runtime {
namespace {

std::atomic<worker_pool*> pool_instance{nullptr};
std::mutex pool_creation_mutex;
// A forked child cannot use its parent's OpenMP team (the team's threads are not in the child).
std::atomic<bool> in_forked_child{false};

// A forked child has none of the parent's workers: it starts a pool of its own, of the calling
// thread alone, when it next runs a kernel. The parent's pool is left untouched in the child.
void forget_pool_in_child() {
  pool_instance.store(nullptr);
  new (&pool_creation_mutex) std::mutex();
  in_forked_child.store(true);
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
    // Kept for the life of the process.
    pool = new worker_pool(in_forked_child.load() ? 1 : runtime_settings().thread_count);
    pool_instance.store(pool, std::memory_order_release);
  }
  return *pool;
}

worker_pool::worker_pool(unsigned participant_count) {
  if (participant_count == 0) participant_count = 1;
  shares_.reset(new share[participant_count]);
  for (unsigned i = 0; i < participant_count; ++i) workers_.push_back(std::make_unique<worker>());
}

worker_pool::~worker_pool() = default;

void worker_pool::take_part(worker& w, unsigned index, uint32_t generation) {
  const unsigned participants = participant_count();
  bool prepared = false;
  for (unsigned step = 0; step < participants; ++step) {
    share& source = shares_[(index + step) % participants];
    uint64_t claim = source.claim.load(std::memory_order_acquire);
    for (;;) {
      if (generation_of(claim) != generation) break;
      const size_t chunk = chunk_of(claim);
      if (chunk >= source.end.load(std::memory_order_relaxed)) break;
      if (!source.claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
        continue;
      parallel_job& job = *job_.load(std::memory_order_relaxed);
      if (!prepared) {
        job.prepare(w);
        prepared = true;
      }
      job.run_chunk(w, chunk);
      claim = source.claim.load(std::memory_order_acquire);
    }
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
  for (unsigned i = 0; i < participants; ++i) {
    shares_[i].end.store(chunks * (i + 1) / participants, std::memory_order_relaxed);
    shares_[i].claim.store((uint64_t(generation) << 32) | (chunks * i / participants),
                           std::memory_order_relaxed);
  }
  if (participants == 1 || chunks == 1) {
    take_part(*workers_[0], 0, generation);
    return;
  }
  // A team of fewer threads (an OpenMP thread limit, a nested region) still runs every chunk:
  // each participant claims from the others' shares once its own is done.
#pragma omp parallel num_threads(participants)
  {
    const unsigned index = static_cast<unsigned>(omp_get_thread_num());
    take_part(*workers_[index], index, generation);
  }
}

}  // namespace host_runtime
}  // namespace sycl
