#pragma once

// Products of the sizes a caller gives (rows × columns, rows × block bytes) that checks compare with a tensor's
// elements or bytes. They are formed 128 bits wide, where no product of two 64-bit sizes wraps: a check that
// multiplied in 64 bits could find a size of 2^56 rows to match a small weight, and pass it on to an allocation
// of 2^58 bytes.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace size_products {

__extension__ typedef unsigned __int128 wide;

// The largest wide value, which a product that would exceed it saturates to.
inline constexpr wide saturated = ~wide{0};

// The product of `factors`, exact below 2^128 (any two 64-bit sizes), saturated above.
inline wide product(std::initializer_list<wide> factors) {
  wide result = 1;
  for (const wide factor : factors) {
    if (__builtin_mul_overflow(result, factor, &result)) return saturated;
  }
  return result;
}

// The bytes of `rows` rows of `columns` elements in blocks of `block_elements` elements and `block_bytes` bytes
// (the quotient truncated, as a whole number of blocks): for sizes that are not negative.
inline wide block_bytes(uint64_t rows, uint64_t columns, uint64_t block_elements, uint64_t block_bytes) {
  return product({product({rows, columns}) / block_elements, block_bytes});
}

// The product of a shape's sizes as the caller wrote them, negative ones included: false where it leaves
// int64_t's range, so that no wrapped product is taken for a tensor's count of elements.
template <class Sizes>
bool shape_product(const Sizes& sizes, int64_t& product) {
  product = 1;
  for (const int64_t size : sizes) {
    if (__builtin_mul_overflow(product, size, &product)) return false;
  }
  return true;
}

inline bool shape_product(std::initializer_list<int64_t> sizes, int64_t& product) {
  return shape_product<std::initializer_list<int64_t>>(sizes, product);
}

// Whether `value` equals a product: a tensor's count of elements or bytes against what the sizes call for.
inline bool equals(int64_t value, wide expected) { return value >= 0 && static_cast<wide>(value) == expected; }

// The decimal digits of a product, for the messages that state what a check expected.
inline std::string decimal(wide value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

}  // namespace size_products
