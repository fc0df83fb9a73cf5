// The xpu_host Python module: importing it loads the XPU backend into PyTorch, starts the autograd engine's
// threads for XPU devices where a backward ran before, lets torch.save and torch.load take XPU tensors, and sets
// torch's threads to one in every child forked through Python.

#include "allocator.hpp"
#include "autograd_threads.hpp"
#include "devices.hpp"
#include "launch_log.hpp"
#include "load_registrations.hpp"
#include "serialization.hpp"
#include "test_hooks.hpp"

#include <ATen/Parallel.h>
#include <omp.h>
#include <torch/python.h>

#include <sycl/ext/host/allocation_failures.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace {

py::list ranges(const std::array<size_t, 3>& range, int dimensions) {
  py::list extents;
  for (int i = 0; i < dimensions; ++i) extents.append(range[i]);
  return extents;
}

py::list launch_log() {
  py::list entries;
  for (const xpu::launch_record& record : xpu::launch_log()) {
    py::dict entry;
    entry["name"] = record.name ? py::object(py::str(*record.name)) : py::object(py::none());
    entry["recorded"] = record.recorded;
    entry["file"] = record.file;
    entry["function"] = record.function;
    entry["device"] = record.device;
    entry["global_range"] = ranges(record.global_range, record.dimensions);
    entry["local_range"] = ranges(record.local_range, record.dimensions);
    entry["sub_group_size"] = record.sub_group_size;
    entry["local_memory_bytes"] = record.local_memory_bytes;
    entry["sequence"] = record.sequence;
    entry["waited"] = record.waited;
    entry["duration"] = record.duration_seconds;
    py::dict statistics;
    statistics["work_groups"] = record.work_groups;
    statistics["loop_groups"] = record.loop_groups;
    statistics["fiber_groups"] = record.fiber_groups;
    statistics["fibers_started"] = record.fibers_started;
    statistics["switches"] = record.switches;
    entry["statistics"] = std::move(statistics);
    entries.append(std::move(entry));
  }
  return entries;
}

// torch's parallel work runs on the OpenMP team of the calling thread, which the runtime's kernels and torch's own
// parallel work (a copy to an XPU tensor, an operator on XPU tensors) start and keep. A child forked on such a thread
// has none of the team's threads, and a region of more than one thread would wait for them forever. Nothing tells
// which threads have a team, so every child runs torch on one thread, as DataLoader's workers do, before it runs
// anything, and on every other thread too. A thread takes torch's count at its first parallel work (the autograd
// engine's threads at their start): the count at::set_num_threads last set, or else the default, which reads
// OMP_NUM_THREADS. The child's default is made 1, which costs nothing; at::set_num_threads starts and ends the threads
// of a new pool of torch's at each call, so it runs only where a count was set, which this thread's count then shows.
void set_threads_in_forked_child() {
  py::module_::import("os").attr("environ")["OMP_NUM_THREADS"] = "1";
  at::init_num_threads();
  if (omp_get_max_threads() != 1) at::set_num_threads(1);
}

}  // namespace

PYBIND11_MODULE(xpu_host, module) {
  // A backend whose registrations failed as it loaded is refused, at every import.
  if (const xpu::load_failure_record failure = xpu::load_failure(); failure.text != nullptr) {
    PyErr_Format(failure.out_of_memory ? PyExc_MemoryError : PyExc_ImportError,
                 "the XPU backend could not register its kernels with PyTorch as it loaded: %s", failure.text);
    throw py::error_already_set();
  }
  py::module_::import("torch");
  xpu::start_autograd_device_threads();
  py::module_::import("os").attr("register_at_fork")(py::arg("after_in_child") =
                                                         py::cpp_function(&set_threads_in_forked_child));
  module.def("device_count", [] { return static_cast<int>(xpu::device_count()); },
             "Number of XPU devices.");
  module.def("device_name",
             [](int64_t index) {
               // Checked before narrowing to the 8-bit device index, so that 256 does not name device 0.
               xpu::check_device_index(index);
               return xpu::device_queue(static_cast<c10::DeviceIndex>(index))
                   .get_device()
                   .get_info<sycl::info::device::name>();
             },
             py::arg("index") = 0, "The name XPU device `index` presents.");
  module.def("synchronize", &xpu::synchronize_all_devices,
             py::call_guard<py::gil_scoped_release>(),
             "Waits for every XPU device and verifies the guard bytes of XPU memory in checked "
             "mode, raising for damage found.");
  module.def("empty_cache", &xpu::empty_cache,
             "Gives the XPU memory cached in freed blocks back to the system.");
  module.def(
      "memory_stats",
      [] {
        const xpu::memory_statistics statistics = xpu::memory_stats();
        py::dict entry;
        entry["allocated_bytes"] = statistics.allocated_bytes;
        entry["cached_bytes"] = statistics.cached_bytes;
        entry["cache_limit_bytes"] = statistics.cache_limit_bytes;
        return entry;
      },
      "XPU memory in bytes: held by live blocks, kept in freed blocks for reuse, and the limit on the "
      "latter (XPU_HOST_CACHE_MB).");
  module.def("launch_log", &launch_log,
             "One dict per kernel submission to an XPU queue, oldest first. The log keeps the newest 65,536: "
             "16 MiB of host memory once full where the kernels' names are short, up to about 22 MiB with "
             "long ones; clear_launch_log() frees it.");
  module.def("clear_launch_log", &xpu::clear_launch_log, "Empties the launch log.");
  module.def("_test_submit_kernel", &xpu::submit_test_kernel, py::arg("output"),
             py::arg("local_size"), py::arg("local_memory_bytes") = 0, py::arg("name") = py::none(),
             py::arg("wait") = false, "Test only: submits a kernel through the XPU backend.");
  module.def("_test_write_past_end", &xpu::write_past_end, py::arg("tensor"),
             "Test only: damages the guard byte past a tensor's storage (checked mode only; refused where no "
             "guard byte follows it).");
  module.def("_test_refuse_allocation", &sycl::ext::host::refuse_allocation, py::arg("n"),
             "Test only: the n-th allocation of device or runtime memory from now is refused as the system "
             "would refuse it (1: the next); 0 refuses none.");
  module.def("_test_allocations_counted", &sycl::ext::host::allocations_counted,
             "Test only: the allocations of device or runtime memory since _test_refuse_allocation.");
  xpu::register_serialization(module);
}
