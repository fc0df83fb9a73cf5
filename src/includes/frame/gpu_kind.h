#pragma once

#include <string>
#include <string_view>

// gpu_kind of a device name (0 to 5): the first case-sensitive substring test that holds decides.
int gpu_kind_from_name(std::string_view device_name);

// gpu_kind of the current XPU device, classified from the name of the device behind the queue of its
// current stream.
int detect_gpu_kind();

// Static initialiser of a source file's gpu_kind copy. Never throws: a failure is recorded for the
// import to raise (load_time_failure), and kind 3 is returned in its place.
int init_gpu_kind();

// Runs a device query during static initialisation without letting an exception escape (which would
// abort the loader): the first failure's message is kept, and `fallback` is returned instead.
int run_load_time_query(int (*query)(), int fallback);

// Message of the first load-time device query that failed; empty when every one succeeded.
const std::string& load_time_failure();

// Whether that failure was memory running out.
bool load_time_failure_is_memory();
