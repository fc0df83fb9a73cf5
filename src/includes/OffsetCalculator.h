#pragma once

// Element offsets of the operands of a TensorIterator, for kernels: an OffsetCalculator turns one linear
// element index of the iterator (dimension 0 fastest) into one element offset per operand, dividing by each
// dimension's size with a multiply-high, an add and a shift (IntDivider) in 32-bit arithmetic.

#include <array>
#include <cstdint>
#include <type_traits>

#include <ATen/TensorIterator.h>
#include <c10/util/Exception.h>

// The most dimensions a calculator holds.
constexpr int MAX_DIMS = 12;

template <typename Value>
struct DivMod {
  Value div;
  Value mod;
};

// Division of unsigned 32-bit values by a divisor fixed on the host. Exact for dividends below 2^31 and
// divisors from 1 to 2^31.
template <typename Value>
struct IntDivider {
  static_assert(std::is_same_v<Value, uint32_t>, "the fast division is built for 32-bit indices");

  IntDivider() = default;

  explicit IntDivider(Value divisor) : divisor(divisor) {
    TORCH_INTERNAL_ASSERT(divisor >= 1, "IntDivider needs a divisor of at least 1");
    // The smallest shift with 2^shift >= divisor (32 when the divisor exceeds 2^31).
    for (shift = 0; shift < 32; ++shift) {
      if ((Value(1) << shift) >= divisor) break;
    }
    const uint64_t one = 1;
    multiplier = static_cast<Value>(((one << 32) * ((one << shift) - divisor)) / divisor + 1);
  }

  Value div(Value n) const {
    const Value t = static_cast<Value>((static_cast<uint64_t>(n) * multiplier) >> 32);
    // The sum wraps in 32 bits; the shift is taken in 64 bits, where a shift of 32 is defined.
    return static_cast<Value>(static_cast<uint64_t>(static_cast<Value>(t + n)) >> shift);
  }

  DivMod<Value> divmod(Value n) const {
    const Value q = div(n);
    return {q, n - q * divisor};
  }

  Value divisor = 1;
  Value multiplier = 1;
  Value shift = 0;
};

template <int N, typename index_t = uint32_t, bool signed_strides = false>
struct OffsetCalculator {
  using stride_t = std::conditional_t<signed_strides, std::make_signed_t<index_t>, index_t>;
  using offset_type = std::array<stride_t, N>;

  // No dimensions: every index has the offsets 0.
  OffsetCalculator() = default;

  // `strides[a][d]` is operand a's byte stride along dimension d, `element_sizes[a]` its element size.
  OffsetCalculator(int dims, const int64_t* sizes, const int64_t* const* strides, const int64_t* element_sizes)
      : dims(dims) {
    TORCH_CHECK(dims <= MAX_DIMS, "tensor has too many (>", MAX_DIMS, ") dims");
    for (int d = 0; d < dims; ++d) {
      this->sizes[d] = IntDivider<index_t>(static_cast<index_t>(sizes[d]));
      for (int a = 0; a < N; ++a) {
        this->strides[d][a] = static_cast<stride_t>(strides[a][d] / element_sizes[a]);
      }
    }
  }

  offset_type get(index_t linear_idx) const {
    offset_type offsets{};
    // Unrolled, so that the offsets stay in registers across the dimensions.
#pragma GCC unroll 12
    for (int d = 0; d < MAX_DIMS; ++d) {
      if (d == dims) break;
      const DivMod<index_t> divmod = sizes[d].divmod(linear_idx);
      linear_idx = divmod.div;
#pragma GCC unroll 4
      for (int a = 0; a < N; ++a) offsets[a] += divmod.mod * strides[d][a];
    }
    return offsets;
  }

  int dims = 0;
  IntDivider<index_t> sizes[MAX_DIMS];
  stride_t strides[MAX_DIMS][N];
};

// The calculator of the first N operands of a built iterator (outputs first, then inputs). Every size of the
// iterator must be at least 1.
template <int N>
OffsetCalculator<N> make_element_offset_calculator(const at::TensorIteratorBase& iter) {
  TORCH_INTERNAL_ASSERT(N <= iter.ntensors());
  std::array<const int64_t*, N> strides;
  std::array<int64_t, N> element_sizes;
  for (int i = 0; i < N; ++i) {
    strides[i] = iter.strides(i).data();
    element_sizes[i] = iter.element_size(i);
  }
  return OffsetCalculator<N>(iter.ndim(), iter.shape().data(), strides.data(), element_sizes.data());
}
