#pragma once

// Decimal integers read from environment variables by the linear layer, on every call.
// The conversion skips leading white space, takes an optional sign and the decimal digits after it, and
// ignores the rest. Without a digit it throws std::invalid_argument ("invalid stoll argument" or
// "invalid stoull argument"); a value outside the type's range throws std::out_of_range ("stoll argument
// out of range" or "stoull argument out of range"). A negative unsigned value wraps, as strtoull does.

#include <cstdint>

int64_t parse_signed_decimal(const char* text);
uint64_t parse_unsigned_decimal(const char* text);

// The variable's converted value, or `fallback` when it is unset.
int64_t read_signed_variable(const char* name, int64_t fallback);
uint64_t read_unsigned_variable(const char* name, uint64_t fallback);
