// The board for callers without ANSI, byte for byte.
#include "host/host.h"
#include "module/messages.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Columns of 1, 13, 14 and 15 cards, empty columns and the tenth column;
// places with and without cards in the top area.
constexpr const char* LAYOUT =
    "C1:5H C2:AC,2C,3C,4C,5C,6C,7C,8C,9C,TC,JC,QC,KC C3:AD,2D,3D,4D,5D,6D,7D,8D,9D,TD,JD,QD,2H,3H "
    "C4:4S,5S,6S,7S,8S,9S,TS,JS,QS,KS,4H,6H,7H,8H,JH C0:4C,QD T2:9H T3:TC F:3S,KD";

// Each place is six characters and a blank after a margin of four. A column's cards start at row
// 7, counted from 0, one row each, and the last card adds two side rows and a bottom edge. Nothing
// is drawn below row 21: with 13 cards the last sits at row 19 and loses its bottom edge, with 14
// it keeps one side row, with 15 none.
const std::vector<std::string> PLAIN_BOARD = {
    "",
    "    +3S--+ +----+        +----+ +9H--+ +TC--+ +----+        +----+ +KD--+ ",
    "    |    | |    |        |    | |    | |    | |    |        |    | |    |",
    "    |    | |    |        |    | |    | |    | |    |        |    | |    |",
    "    +--3S+ +----+        +----+ +--9H+ +--TC+ +----+        +----+ +--KD+ ",
    "       1      2      3      4      5      6      7      8      9      0",
    "",
    "    +5H--+ +AC--+ +AD--+ +4S--+                                    +4C--+ ",
    "    |    | +2C--+ +2D--+ +5S--+                                    +QD--+ ",
    "    |    | +3C--+ +3D--+ +6S--+                                    |    | ",
    "    +--5H+ +4C--+ +4D--+ +7S--+                                    |    | ",
    "           +5C--+ +5D--+ +8S--+                                    +--QD+ ",
    "           +6C--+ +6D--+ +9S--+                                           ",
    "           +7C--+ +7D--+ +TS--+                                           ",
    "           +8C--+ +8D--+ +JS--+                                           ",
    "           +9C--+ +9D--+ +QS--+                                           ",
    "           +TC--+ +TD--+ +KS--+                                           ",
    "           +JC--+ +JD--+ +4H--+                                           ",
    "           +QC--+ +QD--+ +6H--+                                           ",
    "           +KC--+ +2H--+ +7H--+                                           ",
    "           |    | +3H--+ +8H--+                                           ",
    "           |    | |    | +JH--+                                           ",
    "",
};

// The lines joined as the caller receives them (CR LF line ends).
std::string received(const std::vector<std::string>& lines) {
  // CR LF goes between lines and not after the last, so the empty first and last entries make the
  // board begin and end with a line end.
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\r\n" : "") + lines[i];
  return out;
}

// The board that R draws: what is sent between messages 42 and 41.
std::string redraw(tv::PlayFixture& play) {
  std::string out = play.type("R");
  // The 4 is the length of the marker itself. The search for the closing marker starts behind it,
  // so an earlier 41 in the output cannot end the board too soon.
  size_t from = out.find("<42>") + 4;
  return out.substr(from, out.find("<41>") - from);
}

TEST(LineBoard, PlainCharactersByteForByte) {
  tv::PlayFixture play({.ansi = false, .graphics = false});
  play.lay_out(LAYOUT);
  EXPECT_EQ(redraw(play), received(PLAIN_BOARD));
}

// Suit glyphs are asked for here as well, yet the board must keep its suit letters: the graphics
// setting alone decides.
TEST(LineBoard, AGraphicsSettingOtherThanOneIsPlain) {
  tv::PlayFixture play({.ansi = false, .graphics = false});
  play.lay_out(LAYOUT);
  play.record().suit_glyphs = 1;
  for (uint8_t setting : {2, 7, 255}) {
    play.host().runtime().account_record(0).graphics = setting;
    // The setting is written to the account record, and this call makes the running session take
    // it up before the next redraw.
    play.host().runtime().apply_settings(0);
    // The cast prints the setting as a number; a uint8_t would go into the message as a character.
    EXPECT_EQ(redraw(play), received(PLAIN_BOARD)) << "graphics setting " << int(setting);
  }
}

TEST(LineBoard, GraphicsShowBoxCharactersAndSuitGlyphs) {
  tv::PlayFixture play({.ansi = false, .graphics = true});
  play.lay_out("C1:5H C0:KS T2:9H F:AD");
  play.record().suit_glyphs = 0;  // line mode shows glyphs whatever the preference
  // Ten places of seven characters behind the margin make 74. Rows 11 to 21 stay as filled here,
  // since blank rows are sent at full width even when no column reaches them.
  std::vector<std::string> lines(23, std::string(4 + 70, ' '));
  lines[0] = "";
  // clang-format off: one piece, case or line a row
  lines[1] =
      "    \xDA\xC4\xC4\xC4\xC4\xBF \xDA\xC4\xC4\xC4\xC4\xBF        \xDA\xC4\xC4\xC4\xC4\xBF \xDA"
      "9\x03\xC4\xC4\xBF \xDA\xC4\xC4\xC4\xC4\xBF \xDA\xC4\xC4\xC4\xC4\xBF        \xDA\xC4\xC4\xC4\xC4\xBF "
      "\xDA"
      "A\x04\xC4\xC4\xBF ";
  // These two rows end at the last side with no blank after it, unlike the edges above and below
  // them and the side rows of the columns.
  lines[2] = lines[3] =
      "    \xB3    \xB3 \xB3    \xB3        \xB3    \xB3 \xB3    \xB3 \xB3    \xB3 \xB3    \xB3        \xB3    \xB3 "
      "\xB3    \xB3";
  // A hex escape takes in every hex digit that follows, so the literal is split before a rank such
  // as 9 or A. K is no hex digit and needs no split.
  lines[4] =
      "    \xC0\xC4\xC4\xC4\xC4\xD9 \xC0\xC4\xC4\xC4\xC4\xD9        \xC0\xC4\xC4\xC4\xC4\xD9 \xC0\xC4\xC4"
      "9\x03\xD9 \xC0\xC4\xC4\xC4\xC4\xD9 \xC0\xC4\xC4\xC4\xC4\xD9        \xC0\xC4\xC4\xC4\xC4\xD9 \xC0\xC4\xC4"
      "A\x04\xD9 ";
  lines[5] = "       1      2      3      4      5      6      7      8      9      0";
  lines[6] = "";
  // Columns 2 to 9 are empty: eight places of seven characters.
  const std::string blanks(56, ' ');
  lines[7] =
      "    \xDA"
      "5\x03\xC4\xC4\xBF " +
      blanks + "\xDAK\x06\xC4\xC4\xBF ";
  lines[8] = lines[9] = "    \xB3    \xB3 " + blanks + "\xB3    \xB3 ";
  lines[10] =
      "    \xC0\xC4\xC4"
      "5\x03\xD9 " +
      blanks + "\xC0\xC4\xC4K\x06\xD9 ";
  lines[22] = "";
  // clang-format on
  EXPECT_EQ(redraw(play), received(lines));
}

// A move of one card sends both columns again, where an ANSI caller would get only the changed
// places.
TEST(LineBoard, EveryMoveDrawsTheWholeBoard) {
  tv::PlayFixture play({.ansi = false, .graphics = false});
  play.lay_out("C1:9H C2:TH");
  std::string out = play.type("1 2");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "no escape reaches a caller without ANSI";
  const std::string rest(56, ' ');
  // Eleven blanks lead each row, the margin and the seven of column 1, so this also shows that the
  // 9H has left its old column.
  EXPECT_NE(out.find("\r\n           +TH--+ " + rest + "\r\n           +9H--+ " + rest), std::string::npos);
  // The list must match exactly, so a further message, such as a refusal of the move, would fail
  // here.
  EXPECT_EQ(tv::shown_messages(out), (std::vector<int>{MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}));
}

}  // namespace
