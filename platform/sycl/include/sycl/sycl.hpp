// The host SYCL runtime: everything a kernel source includes.
#pragma once

#include <sycl/access.hpp>
#include <sycl/code_location.hpp>
#include <sycl/device.hpp>
#include <sycl/event.hpp>
#include <sycl/exception.hpp>
#include <sycl/ext/host/fiber_stacks.hpp>
#include <sycl/ext/host/kernel_hooks.hpp>
#include <sycl/ext/host/launch_checks.hpp>
#include <sycl/ext/host/launch_info.hpp>
#include <sycl/ext/host/work_groups.hpp>
#include <sycl/ext/common/bfloat16.hpp>
#include <sycl/ext/common/properties.hpp>
#include <sycl/functional.hpp>
#include <sycl/group_functions.hpp>
#include <sycl/half.hpp>
#include <sycl/handler.hpp>
#include <sycl/local_accessor.hpp>
#include <sycl/math.hpp>
#include <sycl/nd_item.hpp>
#include <sycl/queue.hpp>
#include <sycl/range.hpp>
#include <sycl/stream.hpp>
