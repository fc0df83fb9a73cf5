// The XPU device guard as PyTorch reaches it: current device per thread, current stream per
// device, and the queue behind a stream. Runs with XPU_HOST_DEVICE_COUNT=2.

#include <xpu/xpu.hpp>

#include <c10/core/DeviceGuard.h>
#include <c10/core/StreamGuard.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

// Exercises the XPU device guard through the implementation registered with PyTorch, which c10's
// scoped guards also use, so direct calls and guards act on the same state. The current device
// belongs to the calling thread, and each test leaves it at device 0 for the next. The stream
// tests build on this: a device yields a stream, and the stream leads to a queue. Valid indices
// are 0 and 1, so 2 is the first one out of range.
const c10::impl::DeviceGuardImplInterface& guard_impl() {
  return *c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
}

c10::Device xpu_device(c10::DeviceIndex index) { return c10::Device(c10::DeviceType::XPU, index); }

TEST(DeviceGuard, CountsTheRuntimesDevices) { EXPECT_EQ(guard_impl().deviceCount(), 2); }

TEST(DeviceGuard, DeviceGuardSetsAndRestoresTheCurrentDevice) {
  EXPECT_EQ(guard_impl().getDevice(), xpu_device(0));
  {
    const c10::DeviceGuard guard(xpu_device(1));
    EXPECT_EQ(guard_impl().getDevice(), xpu_device(1));
  }
  EXPECT_EQ(guard_impl().getDevice(), xpu_device(0));
}

TEST(DeviceGuard, CurrentDeviceBelongsToTheThread) {
  const c10::DeviceGuard guard(xpu_device(1));
  // Index -1 matches neither device, so the check below cannot pass unless the thread stored a
  // result.
  c10::Device seen_by_other_thread = xpu_device(-1);
  std::thread([&] { seen_by_other_thread = guard_impl().getDevice(); }).join();
  EXPECT_EQ(seen_by_other_thread, xpu_device(0));
  EXPECT_EQ(guard_impl().getDevice(), xpu_device(1));
}

TEST(DeviceGuard, RejectsDevicesThatDoNotExist) {
  EXPECT_THROW(guard_impl().setDevice(xpu_device(2)), c10::Error);
  EXPECT_THROW(guard_impl().setDevice(c10::Device(c10::DeviceType::CPU)), c10::Error);
  // Unlike setDevice, the unchecked setter does not throw for a missing device; index 5 leaves
  // device 0 current.
  guard_impl().uncheckedSetDevice(xpu_device(5));
  EXPECT_EQ(guard_impl().getDevice(), xpu_device(0));
}

// Index -1 is resolved at each call: the same argument gives device 0 first, then device 1 under
// the guard.
TEST(DeviceGuard, UnnamedDeviceMeansTheCurrentDevicesStream) {
  EXPECT_EQ(guard_impl().getStream(xpu_device(-1)).device(), xpu_device(0));
  const c10::DeviceGuard guard(xpu_device(1));
  const c10::Stream stream = guard_impl().getStream(xpu_device(-1));
  EXPECT_EQ(stream.device(), xpu_device(1));
  EXPECT_EQ(stream.id(), 0);
  EXPECT_EQ(stream, guard_impl().getDefaultStream(xpu_device(1)));
}

TEST(DeviceGuard, ExchangeStreamReturnsThePreviousStream) {
  const c10::Stream default_stream = guard_impl().getDefaultStream(xpu_device(1));
  // Swapping the default stream for itself leaves nothing to restore afterwards.
  const c10::Stream previous = guard_impl().exchangeStream(default_stream);
  EXPECT_EQ(previous, default_stream);
  {
    const c10::StreamGuard guard(default_stream);
    EXPECT_EQ(guard_impl().getStream(xpu_device(1)), default_stream);
  }
  EXPECT_EQ(guard_impl().getStream(xpu_device(1)), default_stream);
}

TEST(DeviceGuard, StreamQueriesNeverRaiseForBadDevices) {
  // getStream keeps index 7 unchecked; the error comes only when a queue is requested.
  const c10::Stream stream = guard_impl().getStream(xpu_device(7));
  EXPECT_EQ(stream.device_index(), 7);
  EXPECT_THROW(xpu::get_queue_from_stream(stream), c10::Error);
}

TEST(QueueFromStream, ReachesTheStreamsDevice) {
  for (c10::DeviceIndex index : {0, 1}) {
    sycl::queue& queue = xpu::get_queue_from_stream(guard_impl().getStream(xpu_device(index)));
    EXPECT_EQ(queue.get_device().ext_host_index(), index);
    // One queue per device, the same on every lookup.
    EXPECT_EQ(&queue, &xpu::get_queue_from_stream(guard_impl().getDefaultStream(xpu_device(index))));
  }
  // Addresses are compared, so two devices sharing one queue object would fail.
  EXPECT_NE(&xpu::get_queue_from_stream(guard_impl().getStream(xpu_device(0))),
            &xpu::get_queue_from_stream(guard_impl().getStream(xpu_device(1))));
}

// Each stream breaks one condition: a CPU device, index 2 of two devices, then id 3 on the valid
// device 0.
TEST(QueueFromStream, ChecksTheStreamsTypeIndexAndId) {
  EXPECT_THROW(xpu::get_queue_from_stream(c10::Stream(c10::Stream::DEFAULT, c10::Device("cpu"))),
               c10::Error);
  EXPECT_THROW(xpu::get_queue_from_stream(c10::Stream(c10::Stream::DEFAULT, xpu_device(2))),
               c10::Error);
  // The UNSAFE constructor is needed here because DEFAULT always gives id 0.
  EXPECT_THROW(xpu::get_queue_from_stream(c10::Stream(c10::Stream::UNSAFE, xpu_device(0), 3)),
               c10::Error);
}

TEST(QueueFromStream, SynchronizeAndQueryAcceptTheDefaultStream) {
  const c10::Stream stream = guard_impl().getDefaultStream(xpu_device(1));
  // Waiting comes first: with nothing submitted in between, the query must then report the stream
  // finished.
  guard_impl().synchronizeStream(stream);
  EXPECT_TRUE(guard_impl().queryStream(stream));
}

}  // namespace
