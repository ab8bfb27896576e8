// The move rules: each source and destination with its refusal message,
// any-tower sources, tower order, full towers and columns, unreadable lines.
#include "module/messages.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct MoveCase {
  const char* layout;
  const char* command;
  int refusal;        // the message shown between 42 and 41; 0: none
  const char* after;  // the layout after a move that was made
  const char* last;   // last_move_from>last_move_to after it, e.g. "C1>C2"
};

// A column of 15 cards whose top card, the three of hearts, takes the two.
constexpr const char* FULL_C1 = "C1:AS,2S,3S,4S,KH,QH,JH,TH,9H,8H,7H,6H,5H,4H,3H";

std::string pile(PileRef p) { return {p.kind, p.index}; }

void run_cases(const std::vector<MoveCase>& cases) {
  tv::PlayFixture play;
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " | " + c.command);
    play.lay_out(c.layout);
    std::string out = play.type(c.command);
    const PlayerRecord& r = play.record();
    if (c.refusal != 0) {
      EXPECT_EQ(tv::shown_messages(out), (std::vector<int>{MSG_BEFORE_COMMAND, c.refusal, MSG_PLAY_PROMPT}));
      EXPECT_EQ(tv::layout_text(r), tv::layout_text([&] {
                  PlayerRecord expected = r;
                  tv::set_layout(expected, c.layout);
                  return expected;
                }()));
      EXPECT_EQ(r.last_move_to.kind, 'X');
    } else {
      EXPECT_EQ(tv::shown_messages(out), (std::vector<int>{MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}));
      EXPECT_EQ(tv::layout_text(r), c.after);
      EXPECT_EQ(pile(r.last_move_from) + ">" + pile(r.last_move_to), c.last);
    }
    EXPECT_EQ(play.substate(), PLAYING);
  }
}

TEST(MoveRules, ColumnToColumn) {
  run_cases({
      {"C1:9H C2:TH", "1 2", 0, "C2:TH,9H", "C1>C2"},
      {"C1:9S C2:TH", "1 2", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C1:8H C2:TH", "1 2", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C1:KS C2:AH", "1 2", MSG_KING_ONLY, nullptr, nullptr},  // a king onto cards, even the next card number
      {"C1:5D,KS", "1 2", 0, "C1:5D C2:KS", "C1>C2"},
      {"C1:QS", "1 2", MSG_DOES_NOT_FIT, nullptr, nullptr},  // only a king into an empty column
      {"C3:KD", "3 3", MSG_KING_ONLY, nullptr, nullptr},
      {"C3:5D", "3 3", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C0:9C C5:TC", "0 5", 0, "C5:TC,9C", "C0>C5"},
      {"C0:TC C4:9C", "4 0", 0, "C0:TC,9C", "C4>C0"},
      {"C1:5H", "2 1", MSG_COLUMN_EMPTY, nullptr, nullptr},
  });
}

TEST(MoveRules, ColumnToTowerTakesTheLowestEmptyTower) {
  run_cases({
      {"C7:5H", "7 T", 0, "T1:5H", "C7>T1"},
      {"C7:5H T1:9S", "7 T", 0, "T1:9S T2:5H", "C7>T2"},
      {"C7:5H T1:9S T2:8S T4:7S", "7 t4", 0, "T1:9S T2:8S T3:5H T4:7S", "C7>T3"},
      {"C7:5H", "7 T3", 0, "T1:5H", "C7>T1"},  // the tower digit is not used
      {"C7:5H T1:AS T2:2S T3:3S T4:4S", "7 T", MSG_TOWERS_FULL, nullptr, nullptr},
  });
}

TEST(MoveRules, ColumnToFoundation) {
  run_cases({
      {"C1:AH", "1 A", 0, "F:AH", "C1>A0"},
      {"C1:2H F:AH", "1 a", 0, "F:2H", "C1>A0"},
      {"C1:3H F:AH", "1 A", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C1:2S F:AH", "1 A", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C0:AD", "0 A", 0, "F:AD", "C0>A0"},
      {"C2:AS,KC F:QC", "2 A", 0, "C2:AS F:KC", "C2>A0"},
  });
}

TEST(MoveRules, TowerToColumnAndFoundation) {
  run_cases({
      {"T2:9H C4:TH", "T2 4", 0, "C4:TH,9H", "T2>C4"},
      {"T1:KS", "t1 4", 0, "C4:KS", "T1>C4"},
      {"T1:QS", "T1 4", MSG_KING_ONLY, nullptr, nullptr},
      {"T1:KS C4:AH", "T1 4", MSG_DOES_NOT_FIT, nullptr, nullptr},  // a tower king onto cards: 45, not 44
      {"T1:8H C4:TH", "T1 4", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"T3:AC", "T3 A", 0, "F:AC", "T3>A0"},
      {"T3:2C", "T3 A", MSG_DOES_NOT_FIT, nullptr, nullptr},
      {"C5:6H", "T1 5", MSG_DOES_NOT_FIT, nullptr, nullptr},  // an empty tower
      {"", "T1 A", MSG_DOES_NOT_FIT, nullptr, nullptr},
  });
}

TEST(MoveRules, TowerToTowerIsNeverAMove) {
  run_cases({
      {"T1:5H", "T1 T", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"T1:5H", "T2 T", MSG_MOVE_NOT_READ, nullptr, nullptr},  // the empty tower as well
      {"T1:5H", "T T", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"T1:5H", "T4 T1", MSG_MOVE_NOT_READ, nullptr, nullptr},
  });
}

TEST(MoveRules, AnyTowerTakesTheFirstTowerThatFits) {
  run_cases({
      {"T2:9H T3:4C C4:TH", "T 4", 0, "C4:TH,9H T3:4C", "T2>C4"},
      {"T1:5H T2:AC T3:AD", "T A", 0, "T1:5H T3:AD F:AC", "T2>A0"},
      {"T1:QH T2:KD", "T 3", 0, "C3:KD T1:QH", "T2>C3"},
      {"T1:5H T2:3C", "T A", MSG_NO_TOWER_FITS, nullptr, nullptr},
      {"T1:KS C4:AH", "T 4", MSG_NO_TOWER_FITS, nullptr, nullptr},
      {"", "T 4", MSG_NO_TOWER_FITS, nullptr, nullptr},
      {"T1:9H", "Tx 4", MSG_NO_TOWER_FITS, nullptr, nullptr},  // T and anything but 1-4 is any tower
  });
}

TEST(MoveRules, AFullColumnTakesNoSixteenthCard) {
  std::string full = FULL_C1;
  run_cases({
      {(full + " C2:2H").c_str(), "2 1", MSG_COLUMN_FULL, nullptr, nullptr},
      {(full + " T1:2H").c_str(), "T1 1", MSG_COLUMN_FULL, nullptr, nullptr},
      {(full + " T3:2H").c_str(), "T 1", MSG_COLUMN_FULL, nullptr, nullptr},
      {(full + " C2:2S").c_str(), "2 1", MSG_DOES_NOT_FIT, nullptr, nullptr},  // the rules speak first
      {(full + " C2:4H").c_str(), "1 2", 0, "C1:AS,2S,3S,4S,KH,QH,JH,TH,9H,8H,7H,6H,5H,4H C2:4H,3H", "C1>C2"},
  });
}

TEST(MoveRules, UnreadableLines) {
  run_cases({
      {"C1:9H C2:TH", "12", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "1", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "T1", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "B 2", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "1 Z", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "% 2", MSG_MOVE_NOT_READ, nullptr, nullptr},
      {"C1:9H C2:TH", "Help", MSG_MOVE_NOT_READ, nullptr, nullptr},  // only HELP and help are the help words
      {"C1:9H C2:TH", "1 2 3", 0, "C2:TH,9H", "C1>C2"},              // further words are ignored
      {"C1:9H C2:TH", "1x 2y", 0, "C2:TH,9H", "C1>C2"},
  });
}

TEST(MoveRules, ARefusedMoveTakesTheUndoCopyAllTheSame) {
  tv::PlayFixture play;
  play.lay_out("C1:9S C2:TH");
  play.record().undo_valid = 1;
  play.record().undo_column_lengths[5] = 3;
  play.type("1 2");
  EXPECT_EQ(play.record().undo_valid, 0);
  EXPECT_EQ(play.record().undo_column_lengths[5], 0);
  // An unreadable line is no move command: it takes nothing.
  play.record().undo_valid = 1;
  play.type("1");
  EXPECT_EQ(play.record().undo_valid, 1);
}

}  // namespace
