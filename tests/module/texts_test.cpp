// texts_test.cpp - the default texts of the menu and the instructions as a
// caller's 80x24 terminal shows them, with and without ANSI.
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"

#include <gtest/gtest.h>

#include <string>

namespace tv {
namespace {

// A screen full of stale text, as a caller's screen is before a clear.
void fill_with_stale_text(tv::Screen& screen) {
  for (int row = 0; row < tv::Screen::ROWS; ++row) screen.feed(std::string(79, '#') + "\r\n");
}

int row_starting(const tv::Screen& screen, const std::string& start) {
  for (int row = 1; row <= tv::Screen::ROWS; ++row) {
    if (screen.row_text(row).rfind(start, 0) == 0) return row;
  }
  return 0;
}

std::string output_of(RuntimeFixture& host, bool ansi, const char* line) {
  host.start();
  host.login(0, "ALICE", ansi, true);
  const std::string menu = host.enter(0);
  return line ? host.type(0, line) : menu;
}

TEST(DefaultTexts, MenuFillsOneCleanScreen) {
  RuntimeFixture host;
  tv::Screen screen;
  fill_with_stale_text(screen);
  screen.feed(output_of(host, true, nullptr));

  EXPECT_FALSE(screen.shows("#")) << screen.dump();
  EXPECT_NE(screen.row_text(1).find("TARNVALE  SOLITAIRE"), std::string::npos) << screen.dump();
  EXPECT_TRUE(screen.shows("Jackpot: 1000 ")) << screen.dump();
  EXPECT_TRUE(screen.shows("Suits: SHCD")) << screen.dump();
  EXPECT_TRUE(screen.shows("Automatic play: ON")) << screen.dump();
  for (char key : std::string("?ACILPSTXY")) {
    EXPECT_NE(row_starting(screen, std::string("   ") + key + "   "), 0) << "key " << key << "\n" << screen.dump();
  }
  const int prompt = row_starting(screen, "Your choice");
  EXPECT_NE(prompt, 0) << screen.dump();
  EXPECT_EQ(screen.cursor_row(), prompt);
  // Colours are set, never left to the terminal's own. The last row is the
  // notice line: the menu leaves it as it was (a notice such as "your game
  // is kept" stays readable under the menu).
  for (int row = 1; row < tv::Screen::ROWS; ++row) {
    for (int column = 1; column <= tv::Screen::COLUMNS; ++column) {
      ASSERT_NE(screen.background(row, column), tv::DEFAULT_BACKGROUND) << row << "," << column;
    }
  }
}

TEST(DefaultTexts, PlainMenuIsPlainLinesThatFit) {
  RuntimeFixture host;
  const std::string menu = output_of(host, false, nullptr);
  EXPECT_EQ(menu.find('\x1b'), std::string::npos);
  int lines = 0;
  size_t at = 0;
  for (size_t end; (end = menu.find("\r\n", at)) != std::string::npos; at = end + 2, ++lines) {
    EXPECT_LE(end - at, 79u) << menu.substr(at, end - at);
  }
  EXPECT_LE(lines, 23);
  EXPECT_NE(menu.find("   Jackpot: 1000            Suits: SHCD   Automatic play: ON "), std::string::npos) << menu;
  EXPECT_NE(menu.find("   P   Play"), std::string::npos) << menu;
}

TEST(DefaultTexts, InstructionsTeachEveryCommandOnOneScreen) {
  RuntimeFixture host;
  tv::Screen screen;
  fill_with_stale_text(screen);
  screen.feed(output_of(host, true, "I"));

  EXPECT_FALSE(screen.shows("#")) << screen.dump();
  EXPECT_EQ(screen.row_text(1).rfind("HOW TO PLAY TARNVALE", 0), 0u) << screen.dump();
  for (const char* command : {"  3 7   ", "3 T   ", "  T2 5  ", "T 5   ", "  3 A   ", "T A   ", "  0 A   ", "U     ",
                              "  A     ", "  R     ", "? or HELP", "  Q     ", "X     "}) {
    EXPECT_TRUE(screen.shows(command)) << command << "\n" << screen.dump();
  }
  for (const char* rule : {"ten columns", "towers", "foundations", "king", "same suit"}) {
    EXPECT_TRUE(screen.shows(rule)) << rule;
  }
  EXPECT_EQ(screen.cursor_row(), row_starting(screen, "Your choice"));
}

}  // namespace
}  // namespace tv
