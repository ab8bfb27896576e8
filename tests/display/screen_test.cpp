// The play screen as a terminal shows it: the ANSI board and the line-mode
// board agree cell for cell, places redrawn in place add up to the whole
// board, the pictures are legible, and the texts keep to their lines.
#include "testkit/screen.h"
#include "game/record.h"
#include "host/host.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"
#include "text/cp437.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using tv::Screen;

// The board rows: the board may reach row 22 (a column of 14 cards).
constexpr int LAST_BOARD_ROW = 22;
constexpr int PROMPT_ROW = 23;
constexpr int REFUSAL_ROW = 24;

void set_graphics(tv::PlayFixture& play, uint8_t graphics) {
  play.host().runtime().account_record(0).graphics = graphics;
  play.host().runtime().apply_settings(0);
}

// A row of the ANSI board with the names of the top places (in the gaps
// between the foundations and the towers) blanked out.
std::string without_labels(const tv::Screen& s, int row) {
  std::string out;
  for (int column = 1; column <= Screen::COLUMNS; ++column) {
    const bool gap = row <= 4 && ((column >= 18 && column <= 25) || (column >= 53 && column <= 60));
    text::append_utf8(out, gap ? U' ' : s.cell(row, column));
  }
  return out;
}

// The ANSI board has the top places in rows 1-4, the heading in row 5 and
// slot r in row r + 6; the line-mode board one line lower for the top
// area and two for the columns (a blank line under its heading).
TEST(Screen, TheAnsiBoardShowsWhatTheLineBoardShows) {
  tv::PlayFixture play({.markers = false});
  const char* long_columns =
      "C1:5H C2:AC,2C,3C,4C,5C,6C,7C,8C,9C,TC,JC,QC,KC C3:AD,2D,3D,4D,5D,6D,7D,8D,9D,TD,JD,QD,2H,3H "
      "C4:4S,5S,6S,7S,8S,9S,TS,JS,QS,KS,4H,6H,7H,8H,JH C0:4C,QD T2:9H T3:TC F:3S,KD";
  AccountRecord& account = play.host().runtime().account_record(0);
  for (uint8_t graphics : {0, 1}) {
    for (unsigned seed = 0; seed <= 20; ++seed) {
      SCOPED_TRACE("graphics " + std::to_string(graphics) + ", layout " +
                   (seed == 0 ? "with long columns" : "dealt from seed " + std::to_string(seed)));
      if (seed == 0) play.lay_out(long_columns);
      else play.deal(seed, 0);
      play.record().suit_glyphs = 1;  // line mode shows the glyphs with graphics alone
      tv::Screen a, l;
      account.graphics = graphics;
      account.ansi_flags = ACCOUNT_ANSI;
      play.host().runtime().apply_settings(0);
      a.feed(play.type("R"));
      account.ansi_flags = 0;
      play.host().runtime().apply_settings(0);
      l.feed(play.type("R"));
      for (int row = 1; row <= 5; ++row)
        EXPECT_EQ(without_labels(a, row), l.row_text(row + 1)) << "ANSI row " << row << "\n" << a.dump() << l.dump();
      for (int row = 6; row <= 20; ++row)
        EXPECT_EQ(a.row_text(row), l.row_text(row + 2)) << "ANSI row " << row << "\n" << a.dump() << l.dump();
    }
  }
}

TEST(Screen, GraphicsShowBoxLinesAndSuitGlyphs) {
  struct Case {
    uint8_t graphics;
    uint8_t suit_glyphs;
    std::u32string top_card;   // the first row of the nine of hearts in T2
    std::u32string empty_top;  // the first row of the empty T1
  };
  const std::vector<Case> cases = {
      {1, 1, U"┌9♥──┐", U"┌────┐"},
      {1, 0, U"┌9H──┐", U"┌────┐"},
      {0, 1, U"+9H--+", U"+----+"},
      {2, 1, U"+9H--+", U"+----+"},
  };
  tv::PlayFixture play({.markers = false});
  for (const Case& c : cases) {
    SCOPED_TRACE("graphics " + std::to_string(c.graphics) + ", suit glyphs " + std::to_string(c.suit_glyphs));
    set_graphics(play, c.graphics);
    play.lay_out("T2:9H");
    play.record().suit_glyphs = c.suit_glyphs;
    tv::Screen s;
    s.feed(play.type("R"));
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(s.cell(1, 33 + i), c.top_card[i]) << "column " << 33 + i;
      EXPECT_EQ(s.cell(1, 26 + i), c.empty_top[i]) << "column " << 26 + i;
    }
  }
}

// Cards are legible on a black screen: every character of a card picture
// has a foreground other than its background, spades and clubs black and
// hearts and diamonds red on a light background.
TEST(Screen, CardsAreLegible) {
  tv::PlayFixture play({.markers = false});
  for (uint8_t graphics : {0, 1}) {
    set_graphics(play, graphics);
    play.lay_out("C1:AS,2H,3C,4D T2:KH T3:QC F:5S,6D");
    tv::Screen s;
    s.feed(play.type("R"));
    struct Face {
      int row, column, colour;
    };
    const std::vector<Face> faces = {
        {6, 6, 0},  {7, 6, 1},  {8, 6, 0}, {9, 6, 1},  {12, 9, 1},  // the four of diamonds' bottom edge
        {1, 34, 1}, {1, 41, 0}, {1, 6, 0}, {4, 71, 1},
    };
    for (const Face& f : faces) {
      EXPECT_EQ(s.foreground(f.row, f.column), f.colour) << "row " << f.row << " column " << f.column;
      EXPECT_EQ(s.background(f.row, f.column), 7) << "row " << f.row << " column " << f.column;
    }
    for (int row = 1; row <= Screen::ROWS; ++row) {
      for (int column = 1; column <= Screen::COLUMNS; ++column) {
        if (s.cell(row, column) != U' ') {
          EXPECT_NE(s.foreground(row, column), s.background(row, column)) << "row " << row << " column " << column;
        }
      }
    }
  }
}

// Places redrawn in place, over any sequence of commands, leave the screen
// the whole board would show.
TEST(Screen, MovesDrawnInPlaceAddUpToTheWholeBoard) {
  tv::PlayFixture play({.markers = false});
  const std::vector<std::string> other_commands = {"U", "U", "A", "7 3", "T 4", "T1 A", "3 T", "0 A", "T2 9"};
  int compared = 0;
  for (unsigned game = 1; game <= 300; ++game) {
    std::mt19937 rng(game);
    set_graphics(play, game % 3 == 0 ? 0 : 1);
    play.deal(game, game % 2);
    play.record().suit_glyphs = static_cast<uint8_t>(game % 5 != 0);
    tv::Screen screen;
    screen.feed(play.type("R"));
    for (int step = 0; step < 40; ++step) {
      std::vector<std::string> moves = tv::legal_moves(play.record());
      std::string command;
      if (!moves.empty() && rng() % 10 < 7) command = moves[rng() % moves.size()];
      else command = other_commands[rng() % other_commands.size()];
      screen.feed(play.type(command));
      if (play.substate() == MAIN_MENU) screen.feed(play.type("P"));  // a win: play the next game
      ASSERT_EQ(play.substate(), PLAYING);
      ASSERT_EQ(screen.cell(Screen::ROWS, Screen::COLUMNS), U' ') << "the bottom-right cell was written";

      tv::Screen whole;
      whole.feed(play.type("R"));
      std::string where;
      ASSERT_TRUE(tv::same_rows(screen, whole, 1, LAST_BOARD_ROW, &where))
          << "game " << game << ", step " << step << ", after \"" << command << "\": " << where << "\n"
          << tv::layout_text(play.record()) << "\nin place:\n"
          << screen.dump() << "whole board:\n"
          << whole.dump();
      ++compared;
    }
  }
  EXPECT_EQ(compared, 300 * 40);
}

TEST(Screen, RefusalAndPromptKeepToTheirLines) {
  tv::PlayFixture play({.markers = false});
  play.lay_out("C1:9H C2:TS");
  tv::Screen s;
  s.feed(play.type("R"));
  s.feed(play.type("1 2"));
  EXPECT_EQ(s.row_text(REFUSAL_ROW).rfind("That does not fit", 0), 0u) << s.dump();
  EXPECT_EQ(s.row_text(PROMPT_ROW).rfind("Your choice (? for help): ", 0), 0u) << s.dump();
  EXPECT_EQ(s.cursor_row(), PROMPT_ROW);
  EXPECT_EQ(s.cursor_column(), 27);
  // The next command clears the refusal.
  s.feed(play.type("R"));
  EXPECT_EQ(s.row_text(REFUSAL_ROW), std::string(80, ' '));
  EXPECT_EQ(s.cell(6, 6), U'9') << "the board is untouched";
  EXPECT_EQ(s.cell(6, 7), U'H');
}

TEST(Screen, PlainTextsReadAsLines) {
  tv::PlayFixture play({.ansi = false, .markers = false});
  play.lay_out("C1:9H C2:TS");
  EXPECT_EQ(play.type("1 2"),
            "\r\nThat does not fit: columns build down in suit, foundations up from the ace."
            "\r\nYour choice (? for help): ");
  EXPECT_EQ(play.type("U"), "\r\nThere is nothing to undo.\r\nYour choice (? for help): ");
}

TEST(Screen, TheHelpFitsTheScreen) {
  tv::PlayFixture play({.markers = false});
  tv::Screen s;
  s.feed(play.type("R"));
  s.feed(play.type("?"));
  EXPECT_EQ(s.row_text(1).rfind("TARNVALE PLAY COMMANDS", 0), 0u) << s.dump();
  EXPECT_LE(s.cursor_row(), PROMPT_ROW) << "the Enter after it must not scroll\n" << s.dump();
  EXPECT_NE(s.dump().find("Press Enter to go back to your game."), std::string::npos);
}

TEST(Screen, TheWinThenThePromptOfTheMenu) {
  tv::PlayFixture play({.markers = false});
  play.lay_out("C1:KH F:KS,QH,KC,KD");
  tv::Screen s;
  s.feed(play.type("R"));
  s.feed(play.type("1 A"));
  std::string shown = s.dump();
  EXPECT_NE(shown.find("You won!"), std::string::npos) << shown;
  EXPECT_NE(shown.find("P plays the new game"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The win of a game you paid for counts in the standings"), std::string::npos) << shown;
  EXPECT_NE(shown.find("only a game played without paying is not counted."), std::string::npos) << shown;
  // The caller is at the main menu: its prompt, not the play prompt.
  EXPECT_EQ(s.row_text(PROMPT_ROW).rfind("Your choice (? for the menu): ", 0), 0u) << shown;
  EXPECT_EQ(play.substate(), MAIN_MENU);
}

// A (automatic play) that moves cards shows them going up; one that finds
// nothing to move says so on the message row under the prompt (a line of
// its own without ANSI), and the next command wipes it.
TEST(Screen, AutomaticPlayThatFindsNothingToMoveSaysSo) {
  const std::string nothing = "Automatic play: no card can go up to its foundation now.";
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi ? "ANSI" : "plain");
    tv::PlayFixture play({.ansi = ansi, .markers = false});
    play.lay_out("C1:AH C2:5S");
    tv::Screen s;
    s.feed(play.type("R"));
    const std::string moved = play.type("A");  // the ace goes up
    s.feed(moved);
    EXPECT_EQ(moved.find(nothing), std::string::npos) << moved;
    const std::string still = play.type("A");
    s.feed(still);
    EXPECT_NE(still.find(nothing), std::string::npos) << still;
    if (!ansi) continue;
    EXPECT_EQ(s.row_text(PROMPT_ROW + 1).rfind(nothing, 0), 0u) << s.dump();
    EXPECT_EQ(s.row_text(PROMPT_ROW).rfind("Your choice (? for help): ", 0), 0u) << s.dump();
    s.feed(play.type("2 T"));  // a move: the message row is cleared first
    EXPECT_EQ(s.dump().find(nothing), std::string::npos) << s.dump();
  }
}

TEST(Screen, TheWinThenThePlainPromptOfTheMenu) {
  tv::PlayFixture plain({.ansi = false, .markers = false});
  plain.lay_out("C1:KH F:KS,QH,KC,KD");
  const std::string text = plain.type("1 A");
  EXPECT_EQ(text.substr(text.size() - 32), "\r\nYour choice (? for the menu): ") << text;
}

// The top places are named where no picture reaches: a board whose every
// top place holds a card, drawn whole and then changed place by place,
// keeps the names.
TEST(Screen, TheTopPlacesAreNamed) {
  tv::PlayFixture play({.markers = false});
  play.lay_out("C1:2S C2:5H,4H T1:KS T2:KH T3:KC T4:KD F:QS,QH,QC,QD");
  tv::Screen s;
  s.feed(play.type("R"));
  auto expect_names = [&](const char* when) {
    const std::string row2 = s.row_text(2), row3 = s.row_text(3);
    EXPECT_NE(row2.find("◄ S H"), std::string::npos) << when << "\n" << s.dump();
    EXPECT_NE(row3.find("T1►"), std::string::npos) << when << "\n" << s.dump();
    EXPECT_NE(row3.find("◄T4"), std::string::npos) << when << "\n" << s.dump();
    EXPECT_NE(row2.find("C D ►"), std::string::npos) << when << "\n" << s.dump();
  };
  expect_names("after a redraw");
  for (const char* move : {"T1 A", "2 T", "T1 2"}) {
    s.feed(play.type(move));
    expect_names(move);
  }
}

// What the next screen would wipe at once stays readable: leaving play
// with X keeps its notice under the menu.
TEST(Screen, TheGameIsKeptNoticeStaysUnderTheMenu) {
  tv::PlayFixture play({.markers = false});
  tv::Screen s;
  s.feed(play.type("R"));
  s.feed(play.type("X"));
  EXPECT_EQ(s.row_text(REFUSAL_ROW).rfind("Your game is kept: P at the main menu goes on with it.", 0), 0u) << s.dump();
  EXPECT_NE(s.row_text(1).find("TARNVALE  SOLITAIRE"), std::string::npos) << s.dump();
  for (int row = 2; row < REFUSAL_ROW; ++row)
    EXPECT_EQ(s.row_text(row).find("┌"), std::string::npos) << "the board is gone\n" << s.dump();
}

}  // namespace
