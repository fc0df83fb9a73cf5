// Runs (a) a barrier-free elementwise kernel and (b) a GEMV over a 4096 × 4096 float matrix
// (work-groups of 64 items, 2 rows each, a 6-level local-memory tree reduction with a barrier
// per level) through the host SYCL runtime and as the same computation in plain loops on a
// thread pool of the same size, alternating, and prints the ratios of the fastest times; then
// the fibers' share of (b), switches per work-group and nanoseconds per switch, (c) the same per
// switch for a kernel that does nothing but pass barriers, and (d) the GEMV of (b) once more with
// a work-group form, which the runtime runs as loops instead of fibers.
#include <sycl/sycl.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// The baseline: a persistent pool that runs one function over [0, count) in contiguous
// per-thread chunks, the calling thread included. Idle threads poll for about 100 µs, then
// block, as the runtime's workers do. The loop bodies copy what they use into locals, as
// hand-written loops do, so that it stays in registers.
class loop_pool {
 public:
  explicit loop_pool(unsigned threads) : thread_count_(threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, i] { work(i); });
  }
  ~loop_pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body) {
    body_ = &body;
    count_ = count;
    pending_.store(thread_count_ - 1);
    generation_.fetch_add(1);
    if (sleeping_.load() > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    run_share(0);
    while (pending_.load() != 0) std::this_thread::yield();
  }

 private:
  void run_share(unsigned index) {
    const size_t first = count_ * index / thread_count_;
    const size_t last = count_ * (index + 1) / thread_count_;
    if (first < last) (*body_)(first, last);
  }

  void work(unsigned index) {
    uint64_t seen = 0;
    for (;;) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (generation_.load() == seen && std::chrono::steady_clock::now() < give_up) {
      }
      if (generation_.load() == seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.fetch_add(1);
        wake_.wait(lock, [&] { return generation_.load() != seen; });
        sleeping_.fetch_sub(1);
      }
      seen = generation_.load();
      if (stopping_) return;
      run_share(index);
      pending_.fetch_sub(1);
    }
  }

  std::vector<std::thread> workers_;
  const unsigned thread_count_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleeping_{0};
  bool stopping_ = false;
  const std::function<void(size_t, size_t)>* body_ = nullptr;
  size_t count_ = 0;
  std::atomic<unsigned> pending_{0};
};

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest run: other load on the machine only ever adds time.
double fastest(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

struct comparison {
  double runtime_seconds, loop_seconds;
};

// Alternates the two versions so that both see the same machine load.
comparison compare(const char* name, int repetitions, const std::function<void()>& runtime_version,
                   const std::function<void()>& loop_version) {
  runtime_version();
  loop_version();
  std::vector<double> runtime_times, loop_times;
  for (int i = 0; i < repetitions; ++i) {
    runtime_times.push_back(seconds_of(runtime_version));
    loop_times.push_back(seconds_of(loop_version));
  }
  const double runtime_best = fastest(runtime_times), loop_best = fastest(loop_times);
  std::printf("%-38s runtime %8.3f ms   plain loop %8.3f ms   ratio %.3f\n", name,
              runtime_best * 1e3, loop_best * 1e3, runtime_best / loop_best);
  return {runtime_best, loop_best};
}

// The statistics of the next submission of `run`.
sycl::ext::host::launch_statistics statistics_of(const std::function<sycl::event()>& run) {
  return run().ext_host_launch()->statistics;
}

unsigned thread_count() {
  const char* text = std::getenv("XPU_HOST_THREADS");
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return text != nullptr && std::atoi(text) > 0 ? unsigned(std::atoi(text)) : cores;
}

// (a) out[i] = x[i] · scale + bias.
void elementwise(sycl::queue& queue, loop_pool& pool) {
  constexpr size_t count = size_t(1) << 24, work_group_size = 256;
  std::vector<float> x(count), out_runtime(count), out_loop(count);
  for (size_t i = 0; i < count; ++i) x[i] = float(i % 1000) * 0.001f;
  const float scale = 1.5f, bias = -0.25f;
  const float* in = x.data();
  float* runtime_out = out_runtime.data();
  float* loop_out = out_loop.data();
  compare(
      "(a) elementwise, 16M floats", 21,
      [&] {
        queue.submit([&](sycl::handler& cgh) {
          cgh.parallel_for(sycl::nd_range<1>(count, work_group_size), [=](sycl::nd_item<1> item) {
            const size_t i = item.get_global_id(0);
            runtime_out[i] = in[i] * scale + bias;
          });
        });
      },
      [&] {
        pool.parallel_for(count, [=](size_t first, size_t last) {
          const float* source = in;
          float* target = loop_out;
          const float factor = scale, offset = bias;
          for (size_t i = first; i < last; ++i) target[i] = source[i] * factor + offset;
        });
      });
  if (out_runtime != out_loop) std::printf("    elementwise results differ!\n");
}

constexpr size_t gemv_rows = 4096, gemv_columns = 4096, gemv_work_group = 64, gemv_rows_per_group = 2;

// (b) y = W·x, two rows per work-group of 64: each work-item sums every 64th column of both
// rows, then six halving steps in local memory, a barrier before each. With WORK_GROUP_FORM, the
// kernel also says what a whole work-group does, the same sums as loops over its work-items (d).
template <bool WORK_GROUP_FORM>
struct gemv_kernel {
  sycl::local_accessor<float, 1> partial;
  const float* w;
  const float* v;
  float* y;

  void operator()(sycl::nd_item<1> item) const {
    const size_t lane = item.get_local_id(0);
    const size_t row = item.get_group(0) * gemv_rows_per_group;
    float* sums = &partial[0];
    for (size_t r = 0; r < gemv_rows_per_group; ++r) sums[r * gemv_work_group + lane] = lane_sum(row + r, lane);
    for (size_t active = gemv_work_group / 2; active > 0; active /= 2) {
      item.barrier(sycl::access::fence_space::local_space);
      if (lane < active)
        for (size_t r = 0; r < gemv_rows_per_group; ++r)
          sums[r * gemv_work_group + lane] += sums[r * gemv_work_group + lane + active];
    }
    if (lane == 0)
      for (size_t r = 0; r < gemv_rows_per_group; ++r) y[row + r] = sums[r * gemv_work_group];
  }

  float lane_sum(size_t row, size_t lane) const {
    const float* row_values = w + row * gemv_columns;
    float sum = 0;
    for (size_t k = lane; k < gemv_columns; k += gemv_work_group) sum += row_values[k] * v[k];
    return sum;
  }

  template <bool FORM = WORK_GROUP_FORM, std::enable_if_t<FORM, int> = 0>
  void run_work_groups(const sycl::ext::host::work_groups<1>& groups) const {
    float* sums = &partial[0];
    for (size_t group = groups.first(); group < groups.last(); ++group) {
      const size_t row = group * gemv_rows_per_group;
      for (size_t lane = 0; lane < gemv_work_group; ++lane)
        for (size_t r = 0; r < gemv_rows_per_group; ++r) sums[r * gemv_work_group + lane] = lane_sum(row + r, lane);
      for (size_t active = gemv_work_group / 2; active > 0; active /= 2)
        for (size_t lane = 0; lane < active; ++lane)
          for (size_t r = 0; r < gemv_rows_per_group; ++r)
            sums[r * gemv_work_group + lane] += sums[r * gemv_work_group + lane + active];
      for (size_t r = 0; r < gemv_rows_per_group; ++r) y[row + r] = sums[r * gemv_work_group];
    }
  }
};

template <bool WORK_GROUP_FORM>
sycl::event submit_gemv(sycl::queue& queue, const float* w, const float* v, float* y) {
  return queue.submit([&](sycl::handler& cgh) {
    sycl::local_accessor<float, 1> partial(sycl::range<1>(gemv_rows_per_group * gemv_work_group), cgh);
    cgh.parallel_for(sycl::nd_range<1>(gemv_rows / gemv_rows_per_group * gemv_work_group, gemv_work_group),
                     gemv_kernel<WORK_GROUP_FORM>{partial, w, v, y});
  });
}

void gemv(sycl::queue& queue, loop_pool& pool) {
  constexpr size_t groups = gemv_rows / gemv_rows_per_group;
  std::vector<float> matrix(gemv_rows * gemv_columns), x(gemv_columns), y_runtime(gemv_rows), y_loop(gemv_rows),
      y_form(gemv_rows);
  for (size_t i = 0; i < matrix.size(); ++i) matrix[i] = float(int(i % 17) - 8) * 0.125f;
  for (size_t k = 0; k < gemv_columns; ++k) x[k] = float(int(k % 11) - 5) * 0.25f;
  const float* w = matrix.data();
  const float* v = x.data();
  float* runtime_y = y_runtime.data();
  float* loop_y = y_loop.data();
  float* form_y = y_form.data();
  auto loop_version = [&] {
    pool.parallel_for(groups, [=](size_t first, size_t last) {
      const float* weights = w;
      const float* vector = v;
      float* result = loop_y;
      float sums[gemv_rows_per_group * gemv_work_group];
      for (size_t group = first; group < last; ++group) {
        const size_t row = group * gemv_rows_per_group;
        for (size_t lane = 0; lane < gemv_work_group; ++lane)
          for (size_t r = 0; r < gemv_rows_per_group; ++r) {
            const float* row_values = weights + (row + r) * gemv_columns;
            float sum = 0;
            for (size_t k = lane; k < gemv_columns; k += gemv_work_group) sum += row_values[k] * vector[k];
            sums[r * gemv_work_group + lane] = sum;
          }
        for (size_t active = gemv_work_group / 2; active > 0; active /= 2)
          for (size_t lane = 0; lane < active; ++lane)
            for (size_t r = 0; r < gemv_rows_per_group; ++r)
              sums[r * gemv_work_group + lane] += sums[r * gemv_work_group + lane + active];
        for (size_t r = 0; r < gemv_rows_per_group; ++r) result[row + r] = sums[r * gemv_work_group];
      }
    });
  };
  const comparison fibers = compare("(b) GEMV 4096x4096, 64 items, 2 rows", 21,
                                    [&] { submit_gemv<false>(queue, w, v, runtime_y); }, loop_version);
  if (y_runtime != y_loop) std::printf("    GEMV results differ!\n");
  const auto counted = statistics_of([&] { return submit_gemv<false>(queue, w, v, runtime_y); });
  std::printf("    (b) on fibers: %.1f switches per work-group; "
              "(runtime - plain loop) / switches = %.2f ns per switch\n",
              double(counted.switches) / double(counted.work_groups),
              (fibers.runtime_seconds - fibers.loop_seconds) * 1e9 / double(counted.switches) *
                  double(thread_count()));
  compare("(d) GEMV as (b), work-group form", 21, [&] { submit_gemv<true>(queue, w, v, form_y); }, loop_version);
  if (y_form != y_loop) std::printf("    GEMV results of the work-group form differ!\n");
}

// (c) Work-groups of 64 items that only pass 16 barriers: the time per switch, all of it the
// runtime's (per thread: the launch's time times the threads over its switches).
void barriers_only(sycl::queue& queue) {
  constexpr size_t groups = 4096, size = 64;
  constexpr int barriers = 16;
  auto run = [&] {
    return queue.submit([&](sycl::handler& cgh) {
      cgh.parallel_for(sycl::nd_range<1>(groups * size, size), [=](sycl::nd_item<1> item) {
        for (int b = 0; b < barriers; ++b) item.barrier();
      });
    });
  };
  run();
  std::vector<double> times;
  sycl::ext::host::launch_statistics counted;
  for (int i = 0; i < 11; ++i) {
    const auto start = std::chrono::steady_clock::now();
    counted = run().ext_host_launch()->statistics;
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("(c) barriers only, 64 items, 16 barriers: %.1f switches per work-group, %.2f ns per switch\n",
              double(counted.switches) / double(counted.work_groups),
              fastest(times) * 1e9 * double(thread_count()) / double(counted.switches));
}

}  // namespace

int main() {
  const unsigned threads = thread_count();
  std::printf("threads: %u (XPU_HOST_THREADS or cores), fastest of 21 alternating runs\n", threads);
  sycl::queue queue(sycl::device::get_devices().at(0));
  loop_pool pool(threads);
  elementwise(queue, pool);
  gemv(queue, pool);
  barriers_only(queue);
  return 0;
}
