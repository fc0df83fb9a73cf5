#pragma once
// Test-only entry points of the xpu_host module: a kernel submitted through the backend, and a
// deliberate write outside an allocation for checked mode to catch.

#include <ATen/core/Tensor.h>

#include <optional>
#include <string>

namespace xpu {

// Submits a kernel writing each work-item's global id into `output` (contiguous int32, on XPU)
// on the current stream of its device, in work-groups of `local_size` with sub-group size 16 and
// `local_memory_bytes` of local memory; waits for the event when `wait` is set, then records it
// under `name` when one is given.
void submit_test_kernel(const at::Tensor& output, int64_t local_size, int64_t local_memory_bytes,
                        const std::optional<std::string>& name, bool wait);

// Changes the byte just past the end of `tensor`'s storage; only allowed in checked mode, where that byte is a
// guard byte.
void write_past_end(const at::Tensor& tensor);

}  // namespace xpu
