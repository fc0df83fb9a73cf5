// The explicit-SIMD (ESIMD) extension on the host: simd vectors, views and masks, their
// operators and math, global and shared-local memory access (including the LSC forms with cache
// hints), fences and the work-group barrier, and the matrix engine's dpas. An ESIMD kernel is
// an nd_range kernel submitted with the esimd_kernel property; each work-item is one SIMD thread.
#pragma once

#include <sycl/ext/common/properties.hpp>

#include <sycl/ext/common/esimd/common.hpp>
#include <sycl/ext/common/esimd/simd.hpp>
#include <sycl/ext/common/esimd/simd_view.hpp>
#include <sycl/ext/common/esimd/operators.hpp>
#include <sycl/ext/common/esimd/math.hpp>
#include <sycl/ext/common/esimd/memory.hpp>
#include <sycl/ext/common/esimd/slm.hpp>
#include <sycl/ext/common/esimd/barrier.hpp>
#include <sycl/ext/common/esimd/lsc.hpp>
#include <sycl/ext/common/esimd/xmx/dpas.hpp>
