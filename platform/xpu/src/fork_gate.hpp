#pragma once
// CPU kernels on XPU memory and forks of the process take turns. As a fork begins, the CPU's matrix library gives
// back the buffers of its threaded products (a fork handler of its own), whatever thread is running one, and hands
// them out again while that product still reads and writes them: its result comes out wrong. A fork so waits for the
// CPU kernels running on XPU memory to end, and those that start while a fork is under way wait for it to end.

namespace xpu {

// Held while CPU kernels run on aliases of XPU memory. Scopes nested on one thread count once.
class cpu_kernels_running {
 public:
  cpu_kernels_running();
  ~cpu_kernels_running();
  cpu_kernels_running(const cpu_kernels_running&) = delete;
  cpu_kernels_running& operator=(const cpu_kernels_running&) = delete;
};

// Waits for the CPU kernels running on XPU memory on other threads to end, and keeps others from starting until the
// fork has returned: the first step of every fork handler of the backend that takes a lock, which a running kernel
// may need in order to end (an XPU allocation). Once in a fork; allocates nothing.
void close_cpu_kernels_for_fork() noexcept;

}  // namespace xpu
