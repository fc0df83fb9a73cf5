#include "worker_pool.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include <sycl/exception.hpp>
#include <sycl/ext/host/allocation_failures.hpp>
#include <sycl/ext/host/held_memory.hpp>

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

// Whether this thread has made what it needs in order to fail (join), and whether it has led a team of the pool;
// and its device scope and refusal mark (held_memory.hpp), beside them so that the four fill one 8-byte slot of the
// TLS block.
__thread bool joined __attribute__((tls_model("initial-exec"))) = false;
__thread bool led_team __attribute__((tls_model("initial-exec"))) = false;
__thread uint8_t device_scope __attribute__((tls_model("initial-exec"))) = 0;
__thread uint32_t refusal_mark __attribute__((tls_model("initial-exec"))) = 0;

// Heap a thread joining late must find free before it joins: more than its thread-local blocks take.
constexpr size_t join_room_bytes = 64 << 10;

// A thread's first C++ exception needs the C++ runtime's exception storage, a thread-local block that the system
// allocates on first use and whose failure ends the process: made as the thread joins the pool, before it runs
// anything that may throw, so that memory running out later is an exception. A worker the system has no heap for
// takes no part in the launch (the others take its share) and joins at a later one; the submitting thread, which
// runs every chunk left, always joins.
bool join(bool worker) noexcept {
  if (joined) return true;
  if (worker) {
    void* room = std::malloc(join_room_bytes);
    if (room == nullptr) return false;
    std::free(room);
  }
  (void)std::uncaught_exceptions();
  joined = true;
  return true;
}

// The stack of a thread the OpenMP runtime starts: OMP_STACKSIZE (a size with an optional B, K, M or G, K by
// default) or GOMP_STACKSIZE (kibibytes), else the system's default for new threads.
size_t team_stack_bytes() {
  for (const char* variable : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    const char* text = std::getenv(variable);
    if (text == nullptr) continue;
    char* end = nullptr;
    const unsigned long long size = std::strtoull(text, &end, 10);
    if (end == text) continue;
    while (*end == ' ') ++end;
    const char unit = static_cast<char>(*end | 0x20);
    const int shift = unit == 'b' ? 0 : unit == 'm' ? 20 : unit == 'g' ? 30 : 10;
    return static_cast<size_t>(size) << shift;
  }
  pthread_attr_t defaults;
  size_t bytes = 8 << 20;
  if (pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &bytes);
    pthread_attr_destroy(&defaults);
  }
  return bytes;
}

// The OpenMP runtime ends the process when the system refuses a thread it starts. A thread's first team starts
// every other thread of it: before it, the address space of their stacks (and a margin for what else a thread
// holds) is asked of the system, and a refusal is the launch's memory_allocation error. The check is not one step
// with the start: the OpenMP runtime maps the stacks itself, so the room is given back first, and another thread's
// own allocations can take it in between (the pool's team starts wait for each other, under submit_mutex_). A team
// that other OpenMP work of the thread starts before its first launch (a tensor library's) is not checked.
void check_room_for_team(unsigned participants) {
  const size_t bytes = size_t(participants - 1) * (team_stack_bytes() + (1 << 20));
  void* room = ext::host::allocation_refused()
                   ? (errno = ENOMEM, MAP_FAILED)
                   : mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (room == MAP_FAILED) {
    throw sycl::exception(errc::memory_allocation,
                          "Cannot start the " + std::to_string(participants - 1) +
                              " worker threads that XPU_HOST_THREADS asks for beside this one: the system refused "
                              "their stacks (" +
                              std::strerror(errno) + ")");
  }
  munmap(room, bytes);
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
  // The team starts with the pool, while the process has room for its threads; each joins.
  join(false);
  if (participant_count == 1) return;
  try {
    check_room_for_team(participant_count);
  } catch (const sycl::exception&) {
    return;  // the first launch starts it, or says why it cannot
  }
#pragma omp parallel num_threads(participant_count)
  join(true);
  led_team = true;
}

void start_workers() { worker_pool::instance(); }

worker_pool::~worker_pool() = default;

void worker_pool::take_part(worker& w, unsigned index, uint32_t generation, unsigned taking_part) {
  if (index >= taking_part || !join(index != 0)) return;
  bool prepared = false;
  for (unsigned step = 0; step < taking_part; ++step) {
    share& source = shares_[(index + step) % taking_part];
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

// body(index) on each thread of the calling thread's team of `participants`, `index` its team number.
template <class Body>
void worker_pool::on_team(unsigned participants, Body&& body) {
  if (!led_team) check_room_for_team(participants);
#pragma omp parallel num_threads(participants)
  body(static_cast<unsigned>(omp_get_thread_num()));
  led_team = true;
}

// Each worker grows its own memory on its own thread, in a team region of its own, so that every grown block is
// had before any chunk runs; a worker the team did not run (a smaller team) grows on the calling thread after.
void worker_pool::grow_workers(parallel_job& job, unsigned participants, unsigned taking_part) {
  std::atomic<bool> refused{false};
  if (taking_part > 1) {
    on_team(participants, [&](unsigned index) {
      if (index >= taking_part) return;
      try {
        job.grow(*workers_[index]);
      } catch (const std::bad_alloc&) {
        refused.store(true, std::memory_order_relaxed);
      }
    });
  }
  if (refused.load()) throw std::bad_alloc();
  for (unsigned i = 0; i < taking_part; ++i) job.grow(*workers_[i]);
}

void worker_pool::run(parallel_job& job) {
  std::lock_guard<std::mutex> submission(submit_mutex_);
  const size_t chunks = job.chunk_count();
  if (chunks == 0) return;
  const unsigned participants = participant_count();
  // Fewer chunks than participants: the first `chunks` participants share them and the others take none, so
  // that the job's start gives what it needs (fiber stacks, buffers) to those alone.
  const unsigned taking_part = chunks < participants ? static_cast<unsigned>(chunks) : participants;
  job.start(workers_, taking_part);
  if (job.grows_workers()) grow_workers(job, participants, taking_part);
  const uint32_t generation = ++generation_;
  job_.store(&job, std::memory_order_relaxed);
  for (unsigned i = 0; i < taking_part; ++i) {
    shares_[i].end.store(chunks * (i + 1) / taking_part, std::memory_order_relaxed);
    shares_[i].claim.store((uint64_t(generation) << 32) | (chunks * i / taking_part),
                           std::memory_order_relaxed);
  }
  if (taking_part == 1) {
    take_part(*workers_[0], 0, generation, 1);
    return;
  }
  // A team of fewer threads (an OpenMP thread limit, a nested region) still runs every chunk:
  // each participant claims from the others' shares once its own is done.
  on_team(participants, [&](unsigned index) { take_part(*workers_[index], index, generation, taking_part); });
}

}  // namespace host_runtime

namespace ext {
namespace host {

uint32_t& thread_refusal_mark() noexcept { return host_runtime::refusal_mark; }

uint8_t& thread_device_scope() noexcept { return host_runtime::device_scope; }

}  // namespace host
}  // namespace ext
}  // namespace sycl
