#include "fork_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

namespace xpu {
namespace {

// The scopes running (each thread's outermost), and whether a fork is under way. A scope counts itself before it
// looks for a fork and a fork marks itself before it looks for scopes, both sequentially consistent, so that one of
// the two sees the other.
std::atomic<unsigned> running{0};
std::atomic<bool> forking{false};

// Where scopes wait for the forks to end and a fork for the scopes to end. Forks on several threads may run their
// handlers at once: each counts itself, and the last to return opens the gate.
std::mutex mutex;
std::condition_variable changed;
unsigned forks = 0;

thread_local unsigned depth = 0;           // this thread's scopes
thread_local bool closed_by_fork = false;  // this thread's fork has closed the gate

// The scope this thread counts: none where it runs no CPU kernel on XPU memory.
unsigned own_scope() { return depth != 0 ? 1 : 0; }

// A fork under way is told of every scope that ends: it may wait for all but its own thread's.
void leave() {
  running.fetch_sub(1);
  if (forking.load()) {
    const std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  }
}

void open_in_parent() noexcept {
  if (!closed_by_fork) return;
  closed_by_fork = false;
  const std::lock_guard<std::mutex> lock(mutex);
  if (--forks == 0) forking.store(false);
  changed.notify_all();
}

// The child has this thread alone, and may have inherited the mutex held by another thread: both start anew.
void open_in_child() noexcept {
  closed_by_fork = false;
  forks = 0;
  forking.store(false);
  running.store(own_scope());
  new (&mutex) std::mutex();
  new (&changed) std::condition_variable();
}

// Registered as the backend loads, after the CPU's matrix library has registered its own fork handler: the fork runs
// this one before it.
const bool fork_handlers_registered = [] {
  pthread_atfork(&close_cpu_kernels_for_fork, &open_in_parent, &open_in_child);
  return true;
}();

}  // namespace

cpu_kernels_running::cpu_kernels_running() {
  if (depth++ != 0) return;
  for (;;) {
    running.fetch_add(1);
    if (!forking.load()) return;
    leave();
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [] { return !forking.load(); });
  }
}

cpu_kernels_running::~cpu_kernels_running() {
  if (--depth == 0) leave();
}

void close_cpu_kernels_for_fork() noexcept {
  if (closed_by_fork) return;
  closed_by_fork = true;
  std::unique_lock<std::mutex> lock(mutex);
  ++forks;
  forking.store(true);
  // A fork from within a scope (a kernel's own code) waits for the others alone.
  const unsigned own = own_scope();
  changed.wait(lock, [own] { return running.load() == own; });
}

}  // namespace xpu
