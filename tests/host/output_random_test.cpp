// The terminal form of pending output, and host_random's range and
// evenness.
#include "host/host.h"
#include "text/output.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>

namespace {

TEST(TerminalBytes, LineEndsAndEscapeSequences) {
  struct Case {
    std::string text;
    bool strip;
    std::string sent;
  } cases[] = {
      {"a\rb\r", false, "a\r\nb\r\n"},
      {"a\nb\r\nc\rd\n\r", false, "a\r\nb\r\nc\r\nd\r\n\r\n"},  // every line end is one CR LF
      {"\x1b[1;31mred\x1b[0m", false, "\x1b[1;31mred\x1b[0m"},
      {"\x1b[1;31mred\x1b[0m\r", true, "red\r\n"},
      {"\x1b[18;1H\x1b[K\x1b[?25lx", true, "x"},
      {"a\x1b"
       "7b\x1b"
       "8c",
       true, "abc"},          // ESC and one character
      {"\x1b[12", true, ""},  // cut short at the end of the text
      {"end\x1b", true, "end"},
      {"\x1b[1\x06x", true, "\x06x"},  // a byte that cannot be in a sequence ends it
      {"\x06\x03 \xB3\xC4", true, "\x06\x03 \xB3\xC4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::terminal_bytes(c.text, c.strip), c.sent) << c.text;
}

TEST(HostRandom, StaysWithinItsRange) {
  std::srand(7);
  struct Range {
    int low, high;
  } ranges[] = {{0, 1}, {1, 7}, {-5, 5}, {0, 52}, {INT_MIN, INT_MAX}, {-3, 2000000000}};
  for (const auto& r : ranges) {
    int lowest = INT_MAX, highest = INT_MIN;
    for (int i = 0; i < 5000; ++i) {
      int v = host_random(r.low, r.high);
      ASSERT_GE(v, r.low);
      ASSERT_LT(v, r.high);
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    if (static_cast<int64_t>(r.high) - r.low <= 52) {
      EXPECT_EQ(lowest, r.low);
      EXPECT_EQ(highest, r.high - 1);
    }
  }
  EXPECT_EQ(host_random(5, 5), 5);
  EXPECT_EQ(host_random(5, 2), 5);
}

TEST(HostRandom, SmallRangesAreEvenAtBothEdges) {
  std::srand(11);
  std::map<int, int> counts;
  const int draws = 60000;
  for (int i = 0; i < draws; ++i) ++counts[host_random(1, 7)];
  ASSERT_EQ(counts.size(), 6u);
  for (const auto& [value, count] : counts) EXPECT_NEAR(count, draws / 6, draws / 6 / 10) << value;
}

// A range of two thirds of what rand() gives: with a plain modulo, the lower
// half of the range would come up about two times in three.
TEST(HostRandom, LargeRangesHaveNoModuloBias) {
  std::srand(3);
  const int range = static_cast<int>((static_cast<int64_t>(RAND_MAX) + 1) / 3 * 2);
  int lower = 0;
  const int draws = 20000;
  for (int i = 0; i < draws; ++i)
    if (host_random(0, range) < range / 2) ++lower;
  EXPECT_NEAR(static_cast<double>(lower) / draws, 0.5, 0.03);
}

}  // namespace
