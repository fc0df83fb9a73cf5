/*
 * Reads integer settings from environment variables and uses the caller's default only when the
 * variable is unset. The text of a set variable goes through one shared digit reader, which
 * gathers sign, magnitude and an overflow flag; the signed or unsigned parser then applies its own
 * range. Text with no leading number throws invalid_argument, and a value out of range throws
 * out_of_range.
 */
#include "includes/linear/environment.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

struct decimal {
  bool negative;
  bool overflow;      // the magnitude does not fit 64 unsigned bits
  uint64_t magnitude;
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads [space][sign]digits; throws invalid_argument with `invalid_message` when there is no digit.
decimal read_decimal(const char* text, const char* invalid_message) {
  const char* position = text;
  while (is_space(*position)) ++position;
  decimal result{false, false, 0};
  if (*position == '+' || *position == '-') {
    result.negative = *position == '-';
    ++position;
  }
  if (*position < '0' || *position > '9') throw std::invalid_argument(invalid_message);
  constexpr uint64_t largest = std::numeric_limits<uint64_t>::max();
  // Stops at the first non-digit without complaint, so 12abc reads as 12.
  for (; *position >= '0' && *position <= '9'; ++position) {
    const uint64_t digit = static_cast<uint64_t>(*position - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently: at magnitude
    // 1844674407370955161 a digit 5 still fits, giving 2^64 - 1, while a digit 6 sets the flag.
    if (result.magnitude > (largest - digit) / 10) result.overflow = true;
    if (!result.overflow) result.magnitude = result.magnitude * 10 + digit;
  }
  return result;
}

}  // namespace

int64_t parse_signed_decimal(const char* text) {
  const decimal value = read_decimal(text, "invalid stoll argument");
  constexpr uint64_t largest_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus.
  const uint64_t limit = value.negative ? largest_positive + 1 : largest_positive;
  if (value.overflow || value.magnitude > limit) throw std::out_of_range("stoll argument out of range");
  if (value.negative) return static_cast<int64_t>(0 - value.magnitude);  // two's complement, covers -2^63
  return static_cast<int64_t>(value.magnitude);
}

uint64_t parse_unsigned_decimal(const char* text) {
  const decimal value = read_decimal(text, "invalid stoull argument");
  if (value.overflow) throw std::out_of_range("stoull argument out of range");
  // A minus wraps modulo 2^64, so -1 yields 18446744073709551615.
  return value.negative ? 0 - value.magnitude : value.magnitude;
}

int64_t read_signed_variable(const char* name, int64_t fallback) {
  const char* text = std::getenv(name);
  // A variable set to empty text is not null, so it throws rather than giving the fallback.
  return text == nullptr ? fallback : parse_signed_decimal(text);
}

uint64_t read_unsigned_variable(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : parse_unsigned_decimal(text);
}
