// numbers_test.cpp - the one whole-number parser: signs, bounds at their
// edges, and the texts that are no number at all.
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(WholeNumber, TakesDigitsWithOneSignWithinItsBounds) {
  // The full int64_t range, so that one step past either end must be refused, not wrapped. LOW's
  // magnitude is one more than HIGH, so a parser that read the digits as a positive int64_t and
  // then negated them would fail on it.
  constexpr int64_t LOW = std::numeric_limits<int64_t>::min();
  constexpr int64_t HIGH = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    // Both bounds are inclusive: with 0 to 10, "10" gives 10 and "11" gives nothing.
    int64_t min, max;
    std::optional<int64_t> expected;
  } cases[] = {
      {"0", 0, 10, 0},
      {"10", 0, 10, 10},
      {"11", 0, 10, std::nullopt},
      {"+7", 0, 10, 7},
      {"-1", 0, 10, std::nullopt},
      {"-25", -100, 100, -25},
      {"007", 0, 10, 7},
      {"", 0, 10, std::nullopt},
      {"+", 0, 10, std::nullopt},
      {"-", -10, 10, std::nullopt},
      {"++1", 0, 10, std::nullopt},
      {"+-1", -10, 10, std::nullopt},
      {" 1", 0, 10, std::nullopt},
      {"1 ", 0, 10, std::nullopt},
      {"1.0", 0, 10, std::nullopt},
      {"0x10", 0, 100, std::nullopt},
      {"1e3", 0, 10000, std::nullopt},
      {"9223372036854775807", LOW, HIGH, HIGH},
      {"-9223372036854775808", LOW, HIGH, LOW},
      {"9223372036854775808", LOW, HIGH, std::nullopt},
      {"-9223372036854775809", LOW, HIGH, std::nullopt},
      {"99999999999999999999999", LOW, HIGH, std::nullopt},
  };
  // The quotes in the failure message make the empty text and the stray spaces in " 1" and "1 "
  // visible.
  for (const Case& c : cases)
    EXPECT_EQ(base::parse_whole_number(c.text, c.min, c.max), c.expected) << '"' << c.text << '"';
}

TEST(WholeNumber, RuleNamesTheArgumentAndItsBounds) {
  EXPECT_EQ(base::whole_number_rule("LINE", 1, 10000), "LINE must be a whole number from 1 to 10000");
}

}  // namespace
