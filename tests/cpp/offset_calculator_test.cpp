// IntDivider against exact integer division, and OffsetCalculator offsets against the strides PyTorch reports for
// broadcast, permuted and sliced operands of a TensorIterator.

#include <cstdint>
#include <random>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/TensorIterator.h>
#include <c10/util/Exception.h>
#include <gtest/gtest.h>

#include "includes/OffsetCalculator.h"

namespace {

// Each divisor is checked against the built-in / and % operators, and the multiplier and shift
// behind it against values worked out in 64 bits. The offset tests then build a TensorIterator,
// make a calculator from it and compare its result for a linear index with strided_offset, which
// walks the tensor's own strides. The iterators borrow their operands, so the tensors stay in
// named variables while an iterator is in use.
class IntDividerOf : public testing::TestWithParam<uint32_t> {};

TEST_P(IntDividerOf, DividesExactlyBelowTwoToThe31) {
  const uint32_t d = GetParam();
  const IntDivider<uint32_t> divider(d);
  // The values around d and 2 * d are where the quotient steps. They are computed modulo 2^32, so
  // for d = 0xFFFFFFFF the entry d + 1 is 0.
  std::vector<uint32_t> dividends = {0, 1, d - 1, d, d + 1, 2 * d - 1, 0x7FFFFFFFu, 0x7FFFFFFEu, 0x40000000u};
  // Seeding with the divisor makes a failing dividend come back on the next run.
  std::mt19937 generator(d);
  std::uniform_int_distribution<uint32_t> below_2_31(0, 0x7FFFFFFFu);
  for (int i = 0; i < 20000; ++i) dividends.push_back(below_2_31(generator));
  for (uint32_t n : dividends) {
    // Large divisors push some of the edge values out of the tested range: for 0x80000001, d - 1,
    // d and d + 1 are dropped, while 2 * d - 1 wraps to 1 and stays.
    if (n > 0x7FFFFFFFu) continue;
    ASSERT_EQ(divider.div(n), n / d) << n << " / " << d;
    const DivMod<uint32_t> divmod = divider.divmod(n);
    ASSERT_EQ(divmod.div, n / d) << n << " / " << d;
    ASSERT_EQ(divmod.mod, n % d) << n << " % " << d;
  }
}

// The last three divisors exceed every tested dividend, so their quotient is 0 and the remainder
// is the dividend itself.
INSTANTIATE_TEST_SUITE_P(Divisors, IntDividerOf,
                         testing::Values(1u, 2u, 3u, 7u, 64u, 96u, 100u, 4096u, 32768u, 1000003u, 0x40000001u,
                                         0x80000000u, 0x80000001u, 0xFFFFFFFFu));

TEST(IntDivider, MultipliersAndShifts) {
  // The shift is log2 of the divisor rounded up, and other than for powers of two the multiplier
  // is 2^32 * (2^shift - d) / d + 1. For 100 the shift is 7 and 128 - 100 gives the 28 below. The
  // products need 64 bits.
  const uint64_t two_32 = uint64_t(1) << 32;
  const struct {
    uint32_t divisor;
    uint32_t shift;
    uint32_t multiplier;
  } cases[] = {
      {1, 0, 1},
      {3, 2, uint32_t(two_32 / 3 + 1)},
      {64, 6, 1},
      {96, 7, uint32_t(two_32 * 32 / 96 + 1)},
      {100, 7, uint32_t(two_32 * 28 / 100 + 1)},
      {0x80000000u, 31, 1},
      {0x80000001u, 32, uint32_t(two_32 * (two_32 - 0x80000001u) / 0x80000001u + 1)},
  };
  for (const auto& expected : cases) {
    const IntDivider<uint32_t> divider(expected.divisor);
    EXPECT_EQ(divider.shift, expected.shift) << expected.divisor;
    EXPECT_EQ(divider.multiplier, expected.multiplier) << expected.divisor;
  }
  // 96 is 32 * 3, and (128 - 96) / 96 equals (4 - 3) / 3, so the two differ only in their shift, 7
  // against 2.
  EXPECT_EQ(IntDivider<uint32_t>(96).multiplier, IntDivider<uint32_t>(3).multiplier);
}

TEST(IntDivider, RefusesDivisorZero) { EXPECT_THROW(IntDivider<uint32_t>(0), c10::Error); }

// Element offset of `tensor` at row-major coordinate index `linear` of `shape` (broadcast dimensions add 0).
int64_t strided_offset(const at::Tensor& tensor, at::IntArrayRef shape, int64_t linear) {
  int64_t offset = 0;
  // The number of leading dimensions of `shape` that the tensor lacks; `own` is negative for
  // those.
  const int64_t leading = static_cast<int64_t>(shape.size()) - tensor.dim();
  for (int64_t d = static_cast<int64_t>(shape.size()) - 1; d >= 0; --d) {
    // Coordinates are peeled off innermost first. Index 100 of [3, 4, 5, 6] is (0, 3, 1, 4); a
    // contiguous [4, 1, 6] tensor has strides 6, 6, 1, so its offset is 3 * 6 + 4 = 22, the size-1
    // dimension adding nothing.
    const int64_t coordinate = linear % shape[d];
    linear /= shape[d];
    const int64_t own = d - leading;
    if (own >= 0 && tensor.size(own) != 1) offset += coordinate * tensor.stride(own);
  }
  return offset;
}

TEST(OffsetCalculator, FollowsBroadcastPermutedAndSlicedOperands) {
  const at::Tensor output = at::empty({3, 4, 5, 6});
  const at::Tensor permuted = at::empty({6, 4, 5, 3}).permute({3, 1, 2, 0});      // [3, 4, 5, 6]
  const at::Tensor sliced = at::empty({3, 9, 5, 8}).slice(1, 2, 6).slice(3, 1, 7);  // [3, 4, 5, 6]
  const at::Tensor broadcast = at::empty({4, 1, 6});                                // [1, 4, 1, 6] after broadcasting
  at::TensorIteratorConfig config;
  config.add_borrowed_output(output).add_borrowed_input(permuted).add_borrowed_input(sliced);
  config.add_borrowed_input(broadcast).check_all_same_dtype(false);
  const at::TensorIterator iter = config.build();
  // Four operands: the output comes first, then the inputs in the order they were added.
  const OffsetCalculator<4> offsets = make_element_offset_calculator<4>(iter);
  const int64_t elements = output.numel();
  for (int64_t i = 0; i < elements; ++i) {
    const auto got = offsets.get(static_cast<uint32_t>(i));
    // The output is contiguous, so its offset is the linear index itself.
    ASSERT_EQ(got[0], static_cast<uint32_t>(i));
    ASSERT_EQ(got[1], strided_offset(permuted, output.sizes(), i)) << i;
    ASSERT_EQ(got[2], strided_offset(sliced, output.sizes(), i)) << i;
    ASSERT_EQ(got[3], strided_offset(broadcast, output.sizes(), i)) << i;
  }
}

TEST(OffsetCalculator, MergesContiguousOperandsIntoOneDimension) {
  const at::Tensor a = at::empty({7, 11, 13});
  // Half elements take 2 bytes and float elements 4, so offsets counted in bytes would differ
  // between the operands.
  const at::Tensor b = at::empty({7, 11, 13}, at::kHalf);
  at::TensorIteratorConfig config;
  config.add_borrowed_output(a).add_borrowed_input(b).check_all_same_dtype(false);
  const at::TensorIterator iter = config.build();
  ASSERT_EQ(iter.ndim(), 1);
  const OffsetCalculator<2> offsets = make_element_offset_calculator<2>(iter);
  for (uint32_t i = 0; i < 7 * 11 * 13; i += 17) {
    EXPECT_EQ(offsets.get(i)[0], i);
    EXPECT_EQ(offsets.get(i)[1], i);  // counted in elements of each operand's own type
  }
}

TEST(OffsetCalculator, NoDimensionsGiveZeroOffsets) {
  const at::Tensor scalar = at::empty({});
  at::TensorIteratorConfig config;
  config.add_borrowed_input(scalar);
  // The iterator is a temporary that is gone after this statement, while the calculator is used
  // below.
  const OffsetCalculator<1> offsets = make_element_offset_calculator<1>(config.build());
  EXPECT_EQ(offsets.dims, 0);
  EXPECT_EQ(offsets.get(0)[0], 0u);
  EXPECT_EQ(OffsetCalculator<2>().get(5)[1], 0u);
}

// A view of `dims` dimensions of size 2 whose strides (powers of 3) keep the iterator from merging any of them.
at::Tensor unmergeable(int dims) {
  // Merging two neighbours needs an outer stride of 2 times the inner one, and here it is 3 times.
  // For three dimensions the strides are 9, 3, 1 and the extent is 1 + 1 + 3 + 9 = 14, just enough
  // for the last element at offset 13.
  std::vector<int64_t> sizes(dims, 2);
  std::vector<int64_t> strides(dims);
  int64_t stride = 1;
  int64_t extent = 1;
  for (int d = dims - 1; d >= 0; --d) {
    strides[d] = stride;
    extent += stride;
    stride *= 3;
  }
  return at::empty({extent}).as_strided(sizes, strides);
}

TEST(OffsetCalculator, HoldsTwelveDimensionsAndRefusesThirteen) {
  const at::Tensor view = unmergeable(12);
  at::TensorIteratorConfig twelve;
  twelve.add_borrowed_input(view);
  const at::TensorIterator iter12 = twelve.build();
  ASSERT_EQ(iter12.ndim(), 12);
  const OffsetCalculator<1> offsets = make_element_offset_calculator<1>(iter12);
  // Each bit of i picks the coordinate of one dimension: i = 5 sets bits 0 and 2, giving offset 1
  // + 9 = 10.
  for (uint32_t i = 0; i < 4096; i += 7) EXPECT_EQ(offsets.get(i)[0], strided_offset(view, view.sizes(), i));

  at::TensorIteratorConfig thirteen;
  const at::Tensor view13 = unmergeable(13);
  thirteen.add_borrowed_input(view13);
  const at::TensorIterator iter13 = thirteen.build();
  // Had the iterator merged a dimension, 12 would remain and the refusal below would not be
  // exercised.
  ASSERT_EQ(iter13.ndim(), 13);
  try {
    make_element_offset_calculator<1>(iter13);
    FAIL() << "a 13-dimensional iterator was accepted";
  } catch (const c10::Error& error) {
    EXPECT_EQ(error.msg(), "tensor has too many (>12) dims");
  }
}

TEST(OffsetCalculator, AssertsEnoughOperands) {
  const at::Tensor a = at::empty({4});
  at::TensorIteratorConfig config;
  config.add_borrowed_input(a);
  // The iterator has one operand where the calculator is asked for two.
  EXPECT_THROW(make_element_offset_calculator<2>(config.build()), c10::Error);
}

}  // namespace
