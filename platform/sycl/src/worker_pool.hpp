// The process-wide pool of workers that run kernels: the threads of an OpenMP team, which the
// submitting thread leads. Kernels so run on the threads that the CPU's own parallel work (the
// matrix products of the tensor library) runs on, instead of competing with them for the cores.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "work_group_engine.hpp"

namespace sycl {
namespace host_runtime {

// Work split into chunks that participants claim one at a time.
class parallel_job {
 public:
  virtual ~parallel_job() = default;
  virtual size_t chunk_count() const = 0;
  // Once per run, before any participant starts, while every worker is idle: the first `taking_part` workers may
  // run chunks.
  virtual void start(const std::vector<std::unique_ptr<worker>>&, size_t /*taking_part*/) {}
  // Whether start() left memory for each of the workers taking part to grow before any chunk runs: grow(w) is
  // then called once for each, on that worker's own thread where the team runs it, else on the calling thread.
  virtual bool grows_workers() const { return false; }
  // Grows what `w` keeps for the job (nothing where it holds it already); throws std::bad_alloc where the system
  // refuses it.
  virtual void grow(worker& /*w*/) {}
  // Once per participant, before its first chunk.
  virtual void prepare(worker& w) noexcept = 0;
  virtual void run_chunk(worker& w, size_t chunk) noexcept = 0;
};

// Makes the process's pool and starts its team, as the runtime starts.
void start_workers();

class worker_pool {
 public:
  static worker_pool& instance();

  explicit worker_pool(unsigned participant_count);
  ~worker_pool();

  unsigned participant_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs every chunk of `job`, the calling thread taking part; returns once all chunks are
  // done. One job at a time: concurrent callers wait for each other. In a child forked from
  // the process (whose OpenMP team cannot be used there) the calling thread runs them all.
  void run(parallel_job& job);

  // Calls `visit` on every worker while no job runs.
  template <class Visit>
  void for_each_idle_worker(const Visit& visit) {
    std::lock_guard<std::mutex> submission(submit_mutex_);
    for (auto& w : workers_) visit(*w);
  }

 private:
  // Claims and runs chunks of the job of `generation`, from participant `index`'s own share
  // first, until none is left among the first `taking_part` shares (none where `index` is not among them).
  void take_part(worker& w, unsigned index, uint32_t generation, unsigned taking_part);
  void grow_workers(parallel_job& job, unsigned participants, unsigned taking_part);
  template <class Body>
  void on_team(unsigned participants, Body&& body);

  std::vector<std::unique_ptr<worker>> workers_;  // [i] belongs to team thread i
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

  alignas(64) std::atomic<parallel_job*> job_{nullptr};
  uint32_t generation_ = 0;
};

}  // namespace host_runtime
}  // namespace sycl
