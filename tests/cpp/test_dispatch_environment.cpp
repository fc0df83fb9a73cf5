// Conversion of the linear layer's environment variables: the accepted forms, the range limits and the
// error types and texts, checked against values worked out by hand.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "includes/linear/environment.h"

namespace {

// A test name from a case's text: its letters and digits, then its index.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // A minus sign is not alphanumeric, so it is spelled out to keep the sign visible in the name:
  // "-1" at index 4 becomes "minus1_4".
  for (const char* c = info.param.text; *c != '\0'; ++c) {
    // The cast matters because isalnum is undefined for a negative char other than EOF.
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
    if (*c == '-') name += "minus";
  }
  // GoogleTest needs non-empty, unique names. The index separates texts that reduce to the same
  // letters: "" and "  " among the refused cases become "blank_0" and "blank_2".
  return (name.empty() ? "blank" : name) + "_" + std::to_string(info.index);
}

struct signed_case {
  const char* text;
  int64_t value;
};

class SignedDecimal : public ::testing::TestWithParam<signed_case> {};

TEST_P(SignedDecimal, ReadsLeadingDecimal) {
  EXPECT_EQ(parse_signed_decimal(GetParam().text), GetParam().value);
}

// Leading whitespace is skipped and reading stops at the first character that is not a digit, so
// "2 3" gives 2. The zero-padded 42 has more characters than INT64_MAX has digits, which shows
// that the limit applies to the value and not to the length.
INSTANTIATE_TEST_SUITE_P(Values, SignedDecimal,
                         ::testing::Values(signed_case{"50000", 50000}, signed_case{" 12abc", 12},
                                           signed_case{"\t\n\v\f\r 7", 7}, signed_case{"+5", 5},
                                           signed_case{"-1", -1}, signed_case{"01", 1}, signed_case{"-0", 0},
                                           signed_case{"2 3", 2}, signed_case{"9223372036854775807",
                                                                              INT64_MAX},
                                           signed_case{"-9223372036854775808", INT64_MIN},
                                           signed_case{"000000000000000000000000042", 42}),
                         case_name<signed_case>);

struct unsigned_case {
  const char* text;
  uint64_t value;
};

class UnsignedDecimal : public ::testing::TestWithParam<unsigned_case> {};

TEST_P(UnsignedDecimal, ReadsLeadingDecimalAndWrapsNegatives) {
  EXPECT_EQ(parse_unsigned_decimal(GetParam().text), GetParam().value);
}

// A minus sign negates modulo 2^64 after the magnitude is read: "-4096" gives 2^64 - 4096, and the
// largest magnitude, 2^64 - 1, comes back as 1.
INSTANTIATE_TEST_SUITE_P(Values, UnsignedDecimal,
                         ::testing::Values(unsigned_case{"4096", 4096}, unsigned_case{"  64x", 64},
                                           unsigned_case{"-1", UINT64_MAX}, unsigned_case{"-4096", UINT64_MAX - 4095},
                                           unsigned_case{"18446744073709551615", UINT64_MAX},
                                           unsigned_case{"-18446744073709551615", 1}, unsigned_case{"0", 0}),
                         case_name<unsigned_case>);

struct refused_case {
  const char* text;
  bool is_signed;
  // Selects which of the two exception types must arrive; the message is compared in full as well.
  bool out_of_range;  // else not a number
  const char* message;
};

class RefusedDecimal : public ::testing::TestWithParam<refused_case> {};

TEST_P(RefusedDecimal, RaisesTheConversionError) {
  const refused_case& c = GetParam();
  try {
    if (c.is_signed) {
      parse_signed_decimal(c.text);
    } else {
      parse_unsigned_decimal(c.text);
    }
    // Reached only when the parser returned. FAIL records the failure and leaves the function
    // without throwing, so neither handler below sees it.
    FAIL() << "accepted \"" << c.text << "\"";
  } catch (const std::out_of_range& error) {
    // Both handlers accept either kind of case, so this check is what catches an error of the
    // wrong type.
    EXPECT_TRUE(c.out_of_range) << error.what();
    EXPECT_STREQ(error.what(), c.message);
  } catch (const std::invalid_argument& error) {
    EXPECT_FALSE(c.out_of_range) << error.what();
    EXPECT_STREQ(error.what(), c.message);
  }
}

// One sign is allowed and a digit must follow it directly, hence "+-1" and "- 1". The range cases
// start one past each limit; for unsigned text the magnitude 2^64 is refused even with a minus
// sign, although smaller negatives wrap.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedDecimal,
    ::testing::Values(refused_case{"", true, false, "invalid stoll argument"},
                      refused_case{"true", true, false, "invalid stoll argument"},
                      refused_case{"  ", true, false, "invalid stoll argument"},
                      refused_case{"+-1", true, false, "invalid stoll argument"},
                      refused_case{"- 1", true, false, "invalid stoll argument"},
                      refused_case{"9223372036854775808", true, true, "stoll argument out of range"},
                      refused_case{"-9223372036854775809", true, true, "stoll argument out of range"},
                      refused_case{"99999999999999999999999", true, true, "stoll argument out of range"},
                      refused_case{"", false, false, "invalid stoull argument"},
                      refused_case{"x1", false, false, "invalid stoull argument"},
                      refused_case{"18446744073709551616", false, true, "stoull argument out of range"},
                      refused_case{"-18446744073709551616", false, true, "stoull argument out of range"}),
    case_name<refused_case>);

TEST(EnvironmentVariable, UnsetGivesTheDefaultAndSetIsConverted) {
  const char* name = "MORVEX_TEST_TILE_VARIABLE";
  // Clears a value inherited from the calling shell, which would otherwise replace the defaults
  // expected below.
  unsetenv(name);
  EXPECT_EQ(read_signed_variable(name, 50000), 50000);
  EXPECT_EQ(read_unsigned_variable(name, 4096u), 4096u);
  setenv(name, "-3", 1);
  EXPECT_EQ(read_signed_variable(name, 50000), -3);
  // The same text read as unsigned wraps: 2^64 - 3 is UINT64_MAX - 2.
  EXPECT_EQ(read_unsigned_variable(name, 4096u), UINT64_MAX - 2);
  // Set but empty is not the same as unset: the text goes to the conversion and throws instead of
  // giving the default.
  setenv(name, "", 1);
  EXPECT_THROW(read_signed_variable(name, 50000), std::invalid_argument);
  // The environment belongs to the whole process, so the variable is removed for later tests.
  // EXPECT checks do not return early, so this line is reached even after a failure.
  unsetenv(name);
}

}  // namespace
