// shown_text_test.cpp - another's text wrapped for a reader's screen: at
// blanks, a word longer than the width cut, line ends kept.
#include "text/shown_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AppendWrapped, BreaksAtBlanksWithinTheWidth) {
  struct Case {
    std::string text;
    size_t columns;
    std::vector<std::string> lines;
  } cases[] = {
      {"Shall we meet at eighty past seven", 20, {"Shall we meet at", "eighty past seven"}},
      {"exactly twenty chars", 20, {"exactly twenty chars"}},
      {"abcdefghijklmnopqrstuvwxyz and more", 10, {"abcdefghij", "klmnopqrst", "uvwxyz and", "more"}},
      {"one\rtwo three four\r\nfive", 9, {"one", "two three", "four", "five"}},
      {"first\r\rthird", 20, {"first", "", "third"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    text::append_wrapped(lines, c.text, text::Charset::cp437, c.columns);
    EXPECT_EQ(lines, c.lines) << c.text;
    for (const std::string& line : lines) EXPECT_LE(line.size(), c.columns) << line;
  }
}

}  // namespace
