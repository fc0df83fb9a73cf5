// Lanes for work-group forms: the values of W work-items side by side in vector registers, so that a
// loop over a work-group's work-items computes what they would, W at a time; and the one vector vocabulary
// that every host form (and the explicit-SIMD vectors) uses. One header a concern, in lanes/:
//   vectors.hpp            vector types, widths, halves and joins, tests of comparisons, work-item indices
//   memory.hpp             loads, stores, stores past the caches, first lanes, prefetches
//   bits.hpp               lanes chosen by the bits of a word, bit deposits
//   conversions.hpp        binary16 and bfloat16 bits to and from floats, integers to floats, bytes widened
//   rounding.hpp           roundings to binary16 and bfloat16, sums and products that keep the first NaN
//   lane_types.hpp         lanes<Representation, W>, the representations, paired lanes, selects
//   lookups.hpp            lookups of floats and bytes by lanes of indices
//   gathers.hpp            words loaded from addresses of their own
//   byte_dot_products.hpp  dot products of bytes
//   transposes.hpp         words and bytes turned over
//   byte_planes.hpp        values from planes of bytes, the bytes of words as lanes
//   nibble_lookups.hpp     nibbles looked up a register at a time
#pragma once

#include <sycl/ext/host/lanes/vectors.hpp>
#include <sycl/ext/host/lanes/memory.hpp>
#include <sycl/ext/host/lanes/bits.hpp>
#include <sycl/ext/host/lanes/conversions.hpp>
#include <sycl/ext/host/lanes/rounding.hpp>
#include <sycl/ext/host/lanes/lane_types.hpp>
#include <sycl/ext/host/lanes/lookups.hpp>
#include <sycl/ext/host/lanes/gathers.hpp>
#include <sycl/ext/host/lanes/byte_dot_products.hpp>
#include <sycl/ext/host/lanes/transposes.hpp>
#include <sycl/ext/host/lanes/byte_planes.hpp>
#include <sycl/ext/host/lanes/nibble_lookups.hpp>
