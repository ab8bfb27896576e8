// lines_test.cpp - line numbers as people see and type them: from 1, the
// index inside from 0, and what typed text is no line at all.
#include "base/lines.h"

#include <gtest/gtest.h>

namespace {

TEST(LineNumbers, PeopleCountFromOneAndTypeOnlyLinesThatExist) {
  EXPECT_EQ(base::shown_line(0), 1);
  EXPECT_EQ(base::shown_line(63), 64);
  EXPECT_EQ(base::line_index(1), 0);
  EXPECT_EQ(base::line_index(base::shown_line(41)), 41);

  struct Case {
    const char* typed;
    std::optional<int> line;  // index, for a server of 64 lines
  } cases[] = {
      {"1", 0},
      {"64", 63},
      {"007", 6},
      {"0", std::nullopt},  // the first line is 1
      {"65", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {" 2", std::nullopt},
      {"two", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::typed_line(c.typed, 64), c.line) << '"' << c.typed << '"';
}

}  // namespace
