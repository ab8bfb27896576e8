// The board for ANSI callers, byte for byte: the order of the places, the
// cursor addresses, which picture each place gets and its arguments.
#include "display/board.h"
#include "host/host.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* HEADING = "       1      2      3      4      5      6      7      8      9      0";
constexpr const char* BLACK = "\x1b[30m";
constexpr const char* RED = "\x1b[31m";

std::string between_markers(const std::string& out) {
  size_t from = out.find("<42>") + 4;
  return out.substr(from, out.find("<41>") - from);
}

// What the picture markers show for a card's colour, rank and suit: its
// colour, rank and suit once for a covered card, twice for a whole one.
std::string card_arguments(const char* colour, const std::string& face) {
  return std::string(colour) + "|" + face.substr(0, 1) + "|" + face.substr(1);
}
std::string whole(int picture, const char* colour, const std::string& face) {
  return "<" + std::to_string(picture) + ":" + card_arguments(colour, face) + "|" + card_arguments(colour, face) + ">";
}
std::string covered(int picture, const char* colour, const std::string& face) {
  return "<" + std::to_string(picture) + ":" + card_arguments(colour, face) + ">";
}

struct PictureCase {
  const char* name;
  uint8_t graphics;
  uint8_t suit_glyphs;
  int empty, whole, covered;
  const char *spade, *heart, *diamond;  // the suit characters
};

TEST(AnsiBoard, PlacesInOrderWithTheirPictures) {
  const std::vector<PictureCase> cases = {
      {"graphics, suit letters", 1, 0, 65, 66, 67, "S", "H", "D"},
      {"graphics, suit glyphs", 1, 1, 65, 66, 67, "\x06", "\x03", "\x04"},
      {"plain, glyphs asked for", 0, 1, 68, 69, 70, "S", "H", "D"},
      {"another setting is plain", 3, 1, 68, 69, 70, "S", "H", "D"},
  };
  tv::PlayFixture play({.picture_markers = true});
  for (const PictureCase& c : cases) {
    SCOPED_TRACE(c.name);
    play.host().runtime().account_record(0).graphics = c.graphics;
    play.host().runtime().apply_settings(0);
    play.lay_out("C1:5H,KS C0:AD T2:9H F:3S");
    play.record().suit_glyphs = c.suit_glyphs;
    std::string empty = "<" + std::to_string(c.empty) + ">";
    std::string expected = std::string("<38>\x1b[0m\x1b[5;1H") + HEADING +                    //
                           "\x1b[0;5H" + whole(c.whole, BLACK, std::string("3") + c.spade) +  // foundation S
                           "\x1b[0;26H" + empty +                                             // T1
                           "\x1b[0;12H" + empty +                                             // foundation H
                           "\x1b[0;33H" + whole(c.whole, RED, std::string("9") + c.heart) +   // T2
                           "\x1b[0;61H" + empty + "\x1b[0;40H" + empty +                      // C, T3
                           "\x1b[0;68H" + empty + "\x1b[0;47H" + empty +                      // D, T4
                           "\x1b[6;5H" + covered(c.covered, RED, std::string("5") + c.heart) + "\x1b[7;5H" +
                           whole(c.whole, BLACK, std::string("K") + c.spade) + "\x1b[6;68H" +
                           whole(c.whole, RED, std::string("A") + c.diamond) + "\x1b[0m";
    EXPECT_EQ(between_markers(play.type("R")), expected);
  }
}

struct UpdateCase {
  const char* layout;
  const char* command;
  std::string sent;  // between messages 42 and 41
};

TEST(AnsiBoard, AMoveRedrawsOnlyThePlacesItChanged) {
  const std::vector<UpdateCase> cases = {
      // The only card of a column leaves: its area is wiped, nothing else there.
      {"C1:5H", "1 T", "\x1b[6;5H<64>\x1b[0;26H" + whole(66, RED, "5H")},
      // Onto a column: the new card whole one line below the covered one.
      {"C1:9H C2:TH", "1 2", "\x1b[6;5H<64>\x1b[7;12H" + whole(66, RED, "9H")},
      // A new top card is drawn whole over the wiped area; the tenth column is at 68.
      {"C0:5S,9D,AH", "0 A", "\x1b[8;68H<64>\x1b[7;68H" + whole(66, RED, "9D") + "\x1b[0;12H" + whole(66, RED, "AH")},
      // A tower card leaves: the empty place is drawn; T4 is at column 47.
      {"T4:KC", "T4 5", "\x1b[0;47H<65>\x1b[6;33H" + whole(66, BLACK, "KC")},
      {"T1:AD", "T A", "\x1b[0;26H<65>\x1b[0;68H" + whole(66, RED, "AD")},
      // A refusal draws nothing.
      {"C1:9H C2:TS", "1 2", "<45>"},
  };
  tv::PlayFixture play({.picture_markers = true});
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + c.command);
    play.lay_out(c.layout);
    EXPECT_EQ(between_markers(play.type(c.command)), c.sent);
  }
}

TEST(AnsiBoard, AnEmptySlotSendsNothing) {
  tv::PlayFixture play({.picture_markers = true});
  play.lay_out("C1:5H");
  std::string sent = "unset";
  play.host().runtime().run_routine(0, [&] {
    host_clear_output();
    draw_column_card(0, 1);  // above the column's one card
    draw_column_card(4, 0);  // an empty column
    sent = host_text_buffer;
  });
  EXPECT_EQ(sent, "");
}

TEST(AnsiBoard, TheBlankWhateverTheSlotHolds) {
  tv::PlayFixture play({.picture_markers = true});
  play.lay_out("C2:5H,6H,7H");
  std::string sent;
  play.host().runtime().run_routine(0, [&] {
    host_clear_output();
    erase_column_card(1, 0);
    erase_column_card(9, 14);
    sent = host_text_buffer;
  });
  EXPECT_EQ(sent, "\x1b[6;12H<64>\x1b[20;68H<64>");
}

// A record read from the file may hold any byte where a card belongs: a
// byte outside the deck is drawn as the unknown card, in both modes.
TEST(AnsiBoard, AByteOutsideTheDeckIsTheUnknownCard) {
  for (bool ansi : {true, false}) {
    tv::PlayFixture play({.ansi = ansi, .graphics = false, .picture_markers = true});
    play.lay_out("");
    PlayerRecord& r = play.record();
    r.columns[0][0] = 53;
    r.columns[0][1] = 255;
    r.column_lengths[0] = 2;
    r.towers[0] = 200;
    r.foundations[2] = 99;
    std::string board = between_markers(play.type("R"));
    if (ansi) {
      EXPECT_NE(board.find("\x1b[6;5H<70:\x1b[35m|?|?>\x1b[7;5H<69:\x1b[35m|?|?|\x1b[35m|?|?>"), std::string::npos)
          << board;
      EXPECT_NE(board.find("\x1b[0;26H<69:\x1b[35m|?|?|\x1b[35m|?|?>"), std::string::npos) << board;
      EXPECT_NE(board.find("\x1b[0;61H<69:\x1b[35m|?|?|\x1b[35m|?|?>"), std::string::npos) << board;
    } else {
      EXPECT_NE(board.find("\r\n    +----+ +----+        +?\?--+ +----+ +----+ +----+        +?\?--+ +----+ "),
                std::string::npos)
          << board;
      EXPECT_NE(board.find("\r\n    +?\?--+      "), std::string::npos) << board;
    }
  }
}

}  // namespace
