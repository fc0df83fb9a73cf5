#include "launch_executor.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>

#include <sycl/exception.hpp>
#include <sycl/ext/host/held_memory.hpp>

#include "settings.hpp"
#include "worker_pool.hpp"

namespace sycl {
namespace ext {
namespace host {
namespace {

std::atomic<const held_memory_release*> registered_release{nullptr};

}  // namespace

void set_held_memory_release(const held_memory_release* release) {
  registered_release.store(release, std::memory_order_release);
}

uint64_t held_memory_given_back() noexcept {
  const held_memory_release* held = registered_release.load(std::memory_order_acquire);
  return held != nullptr ? held->given_back() : 0;
}

bool release_held_memory(uint64_t since) noexcept {
  const held_memory_release* held = registered_release.load(std::memory_order_acquire);
  return held != nullptr && held->release(since);
}

}  // namespace host
}  // namespace ext

namespace host_runtime {
namespace {

// Splits `count` units into chunks, several per participant so that a late or slow one
// does not hold up the launch, each a whole number of `multiple` units. The first failure stops the rest and is
// kept for the caller.
class chunked_job : public parallel_job {
 public:
  chunked_job(size_t count, size_t minimum_chunk, size_t multiple, unsigned participants) : count_(count) {
    const size_t target_chunks = size_t(participants) * 8;
    chunk_ = std::max(minimum_chunk, (count + target_chunks - 1) / target_chunks);
    chunk_ = (chunk_ + multiple - 1) / multiple * multiple;
    chunk_count_ = (count + chunk_ - 1) / chunk_;
  }

  size_t chunk_count() const final { return chunk_count_; }

  void prepare(worker& w) noexcept final {
    try {
      prepare_worker(w);
    } catch (...) {
      record_failure();
    }
  }

  void run_chunk(worker& w, size_t chunk) noexcept final {
    if (failed_.load(std::memory_order_relaxed)) return;
    const size_t first = chunk * chunk_;
    try {
      run_units(w, first, std::min(count_, first + chunk_));
    } catch (...) {
      record_failure();
    }
  }

  void rethrow_failure() const {
    if (error_) std::rethrow_exception(error_);
  }

 protected:
  virtual void prepare_worker(worker& w) = 0;
  virtual void run_units(worker& w, size_t first, size_t last) = 0;
  const std::atomic<bool>& failed_flag() const { return failed_; }

 private:
  void record_failure() {
    std::lock_guard<std::mutex> lock(error_mutex_);
    if (!error_) error_ = std::current_exception();
    failed_.store(true, std::memory_order_relaxed);
  }

  const size_t count_;
  size_t chunk_ = 1;
  size_t chunk_count_ = 0;
  std::atomic<bool> failed_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
};

class work_group_job final : public chunked_job {
 public:
  work_group_job(const detail::work_group_kernel& kernel, unsigned participants)
      : chunked_job(kernel.group_count, 1, kernel.groups_together, participants), kernel_(kernel) {}

  ext::host::launch_statistics statistics() const {
    ext::host::launch_statistics totals;
    totals.work_groups = work_groups_.load();
    totals.loop_groups = loop_groups_.load();
    totals.fiber_groups = fiber_groups_.load();
    totals.fibers_started = fibers_started_.load();
    totals.switches = switches_.load();
    return totals;
  }

 private:
  void start(const std::vector<std::unique_ptr<worker>>& workers, size_t taking_part) override {
    form_memory_grows_ = size_workers(workers, taking_part, kernel_);
  }
  bool grows_workers() const override { return form_memory_grows_; }
  void grow(worker& w) override { grow_form_memory(w, kernel_); }
  void prepare_worker(worker& w) override { host_runtime::prepare_worker(w, kernel_); }
  void run_units(worker& w, size_t first, size_t last) override {
    struct collect {
      work_group_job& job;
      ext::host::launch_statistics& counted;
      ~collect() {
        job.work_groups_ += counted.work_groups;
        job.loop_groups_ += counted.loop_groups;
        job.fiber_groups_ += counted.fiber_groups;
        job.fibers_started_ += counted.fibers_started;
        job.switches_ += counted.switches;
        counted = {};
      }
    } collected{*this, w.state.statistics};
    run_work_groups(w, first, last, failed_flag());
  }

  const detail::work_group_kernel& kernel_;
  bool form_memory_grows_ = false;
  std::atomic<uint64_t> work_groups_{0}, loop_groups_{0}, fiber_groups_{0}, fibers_started_{0},
      switches_{0};
};

class range_job final : public chunked_job {
 public:
  range_job(const detail::range_kernel& kernel, unsigned participants)
      : chunked_job(kernel.item_count, 1024, 1, participants), kernel_(kernel) {}

 private:
  void prepare_worker(worker&) override {}
  void run_units(worker&, size_t first, size_t last) override {
    if (kernel_.has_range_form && runtime_settings().work_group_loops) {
      kernel_.run_range_form(first, last);
    } else {
      kernel_.run_range_items(first, last);
    }
  }

  const detail::range_kernel& kernel_;
};

// Runs `job` on the pool. What escapes the pool's run comes before any chunk has run (the chunks' own failures are
// the job's): where the system refused the runtime memory, memory held for reuse above it is asked back, and the job
// is run again as long as any went back since the refused try began, whoever gave it.
void run_on_pool(worker_pool& pool, parallel_job& job) {
  const ext::host::held_memory_release* held = ext::host::registered_release.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t since = held != nullptr ? held->given_back() : 0;
    try {
      pool.run(job);
      return;
    } catch (const std::bad_alloc&) {
      if (held == nullptr || !held->release(since)) throw;
    } catch (const sycl::exception& error) {
      if (error.code() != errc::memory_allocation || held == nullptr || !held->release(since)) throw;
    }
  }
}

}  // namespace

void execute(detail::kernel_launch& launch) {
  if (launch.launch_kind == detail::kernel_launch::kind::nd_range) {
    auto& kernel = static_cast<detail::work_group_kernel&>(launch);
    if (kernel.group_count == 0) return;
    worker_pool& pool = worker_pool::instance();
    kernel.workers = pool.participant_count();
    work_group_job job(kernel, kernel.workers);
    // A launch short of fiber stacks (they are mapped before any work-group runs) leaves none held, so that the
    // next one may share them out.
    const uint64_t shortages = fiber_stack_shortages();
    const auto give_back_if_short = [&] {
      if (fiber_stack_shortages() != shortages) pool.for_each_idle_worker([](worker& w) { trim_stacks(w, 0); });
    };
    try {
      run_on_pool(pool, job);
    } catch (...) {
      give_back_if_short();
      throw;
    }
    launch.info.statistics = job.statistics();
    give_back_if_short();
    job.rethrow_failure();
  } else {
    const auto& kernel = static_cast<const detail::range_kernel&>(launch);
    if (kernel.item_count == 0) return;
    worker_pool& pool = worker_pool::instance();
    range_job job(kernel, pool.participant_count());
    run_on_pool(pool, job);
    job.rethrow_failure();
  }
}

}  // namespace host_runtime
}  // namespace sycl
