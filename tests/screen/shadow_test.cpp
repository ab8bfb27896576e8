// shadow_test.cpp - the compact shadow takes the host's bytes as libvterm's
// own terminal (the tests' emulated caller) does: cell for cell, colours,
// attributes and cursor, through random output of every kind it follows.
#include "screen/shadow.h"

#include "testkit/screen.h"
#include "text/cp437.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Where the shadow and the terminal differ, or "" for none.
std::string difference(const screen::Shadow& shadow, const tv::Screen& terminal) {
  for (int row = 0; row < screen::ROWS; ++row) {
    for (int column = 0; column < screen::COLUMNS; ++column) {
      const screen::Cell& cell = shadow.cell(row, column);
      const int r = row + 1, c = column + 1;
      const char* what = nullptr;
      const int background =
          cell.pen.background() == screen::DEFAULT_COLOUR ? tv::DEFAULT_BACKGROUND : cell.pen.background();
      const int foreground =
          cell.pen.foreground() == screen::DEFAULT_COLOUR ? tv::DEFAULT_FOREGROUND : cell.pen.foreground();
      if (text::cp437_to_unicode(cell.ch) != terminal.cell(r, c)) what = "character";
      else if (background != terminal.background(r, c)) what = "background";
      else if (foreground != terminal.foreground(r, c)) what = "foreground";
      else if (cell.pen.attributes() != terminal.attributes(r, c)) what = "attributes";
      if (what != nullptr)
        return std::string(what) + " differs at row " + std::to_string(r) + ", column " + std::to_string(c) +
               "\nterminal:\n" + terminal.dump();
    }
  }
  // libvterm's cursor stays on the last column while a wrap is pending.
  if (shadow.cursor_row() + 1 != terminal.cursor_row() || shadow.cursor_column() + 1 != terminal.cursor_column())
    return "cursor at " + std::to_string(shadow.cursor_row() + 1) + ";" + std::to_string(shadow.cursor_column() + 1) +
           " instead of " + std::to_string(terminal.cursor_row()) + ";" + std::to_string(terminal.cursor_column());
  return {};
}

// Random output of what the shadow models, beyond what the host sends:
// every glyph byte of code page 437 (those where other terminals have
// controls too), cursor moves and addresses of every form, erases, insert
// and delete of lines and characters, scrolls, scroll regions, origin,
// insert and autowrap modes, tab stops, saved cursors, repeats and colours
// of every sort, in sends split at random points.
TEST(Shadow, TakesTheBytesAsTheTerminalDoes) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto number = [&] { return pick(4) == 0 ? std::string() : std::to_string(pick(5) == 0 ? pick(200) : pick(30)); };
    screen::Shadow shadow(screen::Shadow::Build::Now);
    tv::Screen terminal;
    std::string pending =
        "\x1b"
        "7x";             // a saved cursor before any restore, a glyph before any repeat
    std::string history;  // what was sent, for a failure's message
    for (int piece = 0; piece < 25000 && !testing::Test::HasFailure(); ++piece) {
      switch (pick(16)) {
        case 0: pending += "\x1b[" + number() + ";" + number() + "Hf"[pick(2)]; break;
        case 1: pending += "\x1b[" + number() + "ABCDEFGIZ`adejk"[pick(15)]; break;
        case 2: {
          static const char* codes[] = {"",    "0",        "1",       "3",      "4",      "4:0", "4:3", "5",  "7",
                                        "9",   "21",       "22",      "23",     "24",     "25",  "27",  "29", "30",
                                        "35",  "37",       "39",      "40",     "46",     "49",  "90",  "97", "100",
                                        "107", "38;5;200", "48;5;17", "38;5;3", "38:5:9", "2",   "8",   "53", "38;5"};
          std::string sgr = "\x1b[";
          for (int k = pick(4); k >= 0; --k) sgr += std::string(codes[pick(36)]) + (k ? ";" : "");
          pending += sgr + "m";
          break;
        }
        case 3: pending += "\x1b[" + (pick(4) ? std::to_string(pick(4)) : "") + "JK"[pick(2)]; break;
        case 4: pending += "\x1b[" + number() + "@LMPSTXb"[pick(8)]; break;
        case 5: {
          static const char* modes[] = {"4h",     "4l",     "20h",    "20l",    "?7h",  "?7l",  "?6h", "?6l",
                                        "?1049h", "?1049l", "?1048h", "?1048l", "?25l", "?25h", "s",   "u"};
          pending += std::string("\x1b[") + modes[pick(16)];
          break;
        }
        case 6: pending += "\x1b[" + number() + ";" + number() + "r"; break;
        case 7: pending += std::string("\x1b") + "78DEMH"[pick(6)]; break;
        case 8: pending += "\x1b[" + std::string(pick(2) ? "" : "3") + "g"; break;
        case 9: pending += "\r\n\b\t\x0b\x0c\x07"[pick(7)]; break;
        case 10:
        case 11: pending += std::string(static_cast<size_t>(1 + pick(40)), static_cast<char>('A' + pick(26))); break;
        case 12: {
          // Any glyph byte: not NUL, BEL, BS, TAB, LF, VT, FF, CR or ESC.
          uint8_t b;
          do b = static_cast<uint8_t>(pick(256));
          while (b == 0 || (b >= 0x07 && b <= 0x0D) || b == 0x1B);
          pending += static_cast<char>(b);
          break;
        }
        case 13: pending += std::string(static_cast<size_t>(1 + pick(20)), ' '); break;
        default:
          if (pick(50) == 0) pending += "\x1b[2J";
          break;
      }
      if (pick(3) != 0) continue;
      // Sent in two parts split anywhere.
      const size_t split = rng() % (pending.size() + 1);
      shadow.feed(std::string_view(pending).substr(0, split));
      shadow.feed(std::string_view(pending).substr(split));
      terminal.feed(pending);
      history += pending;
      if (history.size() > 400) history.erase(0, history.size() - 400);
      ASSERT_EQ(difference(shadow, terminal), "") << "after " << testing::PrintToString(history);
      pending.clear();
    }
  }
}

// Separators past what libvterm's parser holds, and bytes of every value:
// nothing breaks, and the shadow still follows the screen after them.
TEST(Shadow, LongSequencesAndAnyBytesAreSafe) {
  screen::Shadow shadow(screen::Shadow::Build::FromFirstClear);
  EXPECT_FALSE(shadow.has_cells()) << "no cells before the first clear";
  shadow.feed("\x1b[" + std::string(5000, ';') + "m\x1b[" + std::string(3000, ':') + "1H");
  std::mt19937 rng(5);
  for (int send = 0; send < 2000; ++send) {
    std::string bytes(static_cast<size_t>(rng() % 300), '\0');
    for (char& c : bytes) {
      const unsigned r = rng() % 8;
      c = r == 0 ? '\x1b' : r < 3 ? "[;:?0123456789"[rng() % 14] : static_cast<char>(rng() % 256);
    }
    shadow.feed(bytes);
  }
  shadow.feed("\x18\x1b[0m\x1b[r\x1b[?6l\x1b[?7h\x1b[4l\x1b[2J\x1b[5;7Hok");
  ASSERT_TRUE(shadow.has_cells());
  EXPECT_EQ(shadow.cell(4, 6).ch, 'o');
  EXPECT_EQ(shadow.cell(4, 7).ch, 'k');
  EXPECT_EQ(shadow.cursor_row(), 4);
  EXPECT_EQ(shadow.cursor_column(), 8);
}

}  // namespace
