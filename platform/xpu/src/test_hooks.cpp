/*
 * Runs a small kernel on a tensor's device, or flips the byte behind a tensor's storage, after
 * checking the arguments. The kernel goes to the queue of the device's current stream, and its
 * event can be waited for and recorded for the profiler.
 */
#include "test_hooks.hpp"

#include "allocator.hpp"

#include <xpu/xpu.hpp>

#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <cstdint>

namespace xpu {

void submit_test_kernel(const at::Tensor& output, int64_t local_size, int64_t local_memory_bytes,
                        const std::optional<std::string>& name, bool wait) {
  TORCH_CHECK(output.is_xpu(), "output must be an XPU tensor");
  TORCH_CHECK(output.scalar_type() == at::kInt && output.dim() == 1 && output.is_contiguous(),
              "output must be a contiguous 1-D int32 tensor");
  // The positive test comes first and keeps the modulo from dividing by zero. SYCL needs whole
  // work-groups: 64 elements with a local size of 16 make 4.
  TORCH_CHECK(local_size > 0 && output.numel() % local_size == 0,
              "the output size must be a multiple of local_size");
  TORCH_CHECK(local_memory_bytes >= 0, "local_memory_bytes must not be negative");
  const c10::Stream stream =
      c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU)->getStream(output.device());
  sycl::queue& queue = get_queue_from_stream(stream);
  int32_t* data = output.data_ptr<int32_t>();
  const sycl::nd_range<1> range{sycl::range<1>(output.numel()), sycl::range<1>(local_size)};
  const sycl::ext::common::experimental::properties properties{
      sycl::ext::common::experimental::sub_group_size<16>};
  sycl::event event = queue.submit([&](sycl::handler& handler) {
    // Captured by value, since the kernel may run after this function has returned; without
    // `wait`, the output's memory must outlive it.
    const auto write_ids = [=](sycl::nd_item<1> item) {
      data[item.get_global_id(0)] = static_cast<int32_t>(item.get_global_id(0));
    };
    if (local_memory_bytes == 0) {
      handler.parallel_for(range, properties, write_ids);
      return;
    }
    sycl::local_accessor<uint8_t, 1> scratch(sycl::range<1>(local_memory_bytes), handler);
    handler.parallel_for(range, properties, [=](sycl::nd_item<1> item) {
      // One item per group writes, so the local memory is used without items racing for the byte.
      if (item.get_local_id(0) == 0) scratch[0] = 1;
      write_ids(item);
    });
  });
  if (wait) event.wait();
  if (name) profiler_record(*name, event);
}

void write_past_end(const at::Tensor& tensor) {
  TORCH_CHECK(checked_mode(), "writing past an allocation is only safe in checked mode "
                              "(XPU_HOST_CHECKED=1 or 2)");
  TORCH_CHECK(tensor.is_xpu(), "tensor must be an XPU tensor");
  TORCH_CHECK(tensor.storage().data() != nullptr, "tensor must hold XPU memory (a zero tensor holds none)");
  TORCH_CHECK(guard_bytes_after(tensor.storage().nbytes()) > 0,
              "a storage of a multiple of 64 bytes ends at a page without access in checked mode 2: there is "
              "no guard byte past its end to write");
  // Inverting changes the byte whatever it held, 0x00 becoming 0xFF, where a fixed value could
  // match what was already there.
  auto* end = static_cast<uint8_t*>(tensor.storage().data()) + tensor.storage().nbytes();
  *end = static_cast<uint8_t>(~*end);
}

}  // namespace xpu
