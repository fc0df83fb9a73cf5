// The process-wide pool of worker threads that run kernels. The submitting thread takes part
// as one of them. Idle workers spin briefly, then block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "work_group_engine.hpp"

namespace sycl {
namespace host_runtime {

// Work split into chunks that participants claim one at a time.
class parallel_job {
 public:
  virtual ~parallel_job() = default;
  virtual size_t chunk_count() const = 0;
  // Once per run, before any participant starts, while every worker is idle.
  virtual void start(const std::vector<std::unique_ptr<worker>>&) {}
  // Once per participant, before its first chunk.
  virtual void prepare(worker& w) noexcept = 0;
  virtual void run_chunk(worker& w, size_t chunk) noexcept = 0;
};

class worker_pool {
 public:
  static worker_pool& instance();

  explicit worker_pool(unsigned participant_count);
  ~worker_pool();

  unsigned participant_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs every chunk of `job`, the calling thread taking part; returns once all chunks are
  // done. It waits only for workers that hold a chunk, never for idle ones. One job at a
  // time: concurrent callers wait for each other.
  void run(parallel_job& job);

  // Calls `visit` on every worker while no job runs.
  template <class Visit>
  void for_each_idle_worker(const Visit& visit) {
    std::lock_guard<std::mutex> submission(submit_mutex_);
    for (auto& w : workers_) visit(*w);
  }

 private:
  void worker_loop(unsigned index);
  // Claims and runs chunks of the job of `generation`, from participant `index`'s own share
  // first, until none is left.
  void take_part(worker& w, unsigned index, uint32_t generation);

  std::vector<std::unique_ptr<worker>> workers_;  // [0] belongs to the submitting thread
  std::vector<std::thread> threads_;
  std::mutex submit_mutex_;

  // Each participant owns a contiguous share of the chunks, claimed from the front through
  // its own cache line: generation in the high half, next chunk in the low half. Others
  // claim from it too once their own share is exhausted. A claim is a compare-exchange, so
  // a participant that arrives after the job has moved on claims nothing.
  struct alignas(64) share {
    std::atomic<uint64_t> claim{0};
    std::atomic<size_t> end{0};
  };
  std::unique_ptr<share[]> shares_;

  alignas(64) std::atomic<uint32_t> announced_{0};  // generation of the latest job
  alignas(64) std::atomic<size_t> chunks_done_{0};
  alignas(64) std::atomic<parallel_job*> job_{nullptr};
  uint32_t generation_ = 0;

  alignas(64) std::atomic<int> sleeping_{0};
  std::atomic<bool> stopping_{false};
  std::mutex sleep_mutex_;
  std::condition_variable wake_;
};

}  // namespace host_runtime
}  // namespace sycl
