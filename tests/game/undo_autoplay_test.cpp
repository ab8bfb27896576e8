// Undo in its three cases, and the order of automatic play.
#include "module/messages.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Messages = std::vector<int>;
using Addresses = std::vector<std::string>;

TEST(Undo, NothingToUndoInANewLayout) {
  tv::PlayFixture play;
  play.lay_out("C1:9H C2:TH");
  EXPECT_EQ(tv::shown_messages(play.type("U")), (Messages{MSG_BEFORE_COMMAND, MSG_NOTHING_TO_UNDO, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::layout_text(play.record()), "C1:9H C2:TH");
}

TEST(Undo, RestoresTheLayoutFromBeforeAMoveThatAutomaticPlayFollowed) {
  tv::PlayFixture play;
  play.lay_out("C1:2S,5D C2:6D C3:AS", /*auto_play=*/1);
  play.type("1 2");
  ASSERT_EQ(tv::layout_text(play.record()), "C2:6D,5D F:2S");
  EXPECT_EQ(play.record().undo_valid, 1);

  std::string out = play.type("U");
  EXPECT_EQ(tv::shown_messages(out), (Messages{MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}));
  EXPECT_NE(out.find("\x1b[5;1H"), std::string::npos) << "the whole board is drawn again";
  EXPECT_EQ(tv::layout_text(play.record()), "C1:2S,5D C2:6D C3:AS");
  EXPECT_EQ(play.record().undo_valid, 0);
  EXPECT_EQ(play.record().last_move_to.kind, 'X');
  EXPECT_EQ(tv::shown_messages(play.type("U")), (Messages{MSG_BEFORE_COMMAND, MSG_NOTHING_TO_UNDO, MSG_PLAY_PROMPT}));
}

TEST(Undo, ReversesTheLastSingleMove) {
  tv::PlayFixture play;
  play.lay_out("C1:5H,9S T1:KD");
  play.type("1 T");
  ASSERT_EQ(tv::layout_text(play.record()), "C1:5H T1:KD T2:9S");
  // Back to the column, with the place updates of a move: T2 emptied, the
  // card drawn whole on column 1.
  std::string out = play.type("U");
  EXPECT_EQ(tv::shown_messages(out), (Messages{MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::cursor_addresses(out), (Addresses{"0;33", "7;5"}));
  EXPECT_EQ(tv::layout_text(play.record()), "C1:5H,9S T1:KD");
  // The undo recorded itself: a second one makes the move once more.
  play.type("U");
  EXPECT_EQ(tv::layout_text(play.record()), "C1:5H T1:KD T2:9S");
}

TEST(Undo, ACardGoesBackToTheLowestEmptyTower) {
  tv::PlayFixture play;
  play.lay_out("T3:9H C4:TH");
  play.type("T3 4");
  play.type("U");
  EXPECT_EQ(tv::layout_text(play.record()), "C4:TH T1:9H");
  EXPECT_EQ(play.record().last_move_from.kind, 'C');
  EXPECT_EQ(play.record().last_move_to.index, '1');
}

TEST(Undo, ACardOnAFoundationIsNotTakenBack) {
  tv::PlayFixture play;
  play.lay_out("C1:AH");
  play.type("1 A");
  EXPECT_EQ(tv::shown_messages(play.type("U")), (Messages{MSG_BEFORE_COMMAND, MSG_FOUNDATION_KEEPS, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::layout_text(play.record()), "F:AH");
}

TEST(Undo, ARefusedMoveAfterAutomaticPlayLeavesTheFoundationMove) {
  tv::PlayFixture play;
  play.lay_out("C1:AS C2:9S C3:TH", /*auto_play=*/1);
  play.type("A");
  ASSERT_EQ(play.record().undo_valid, 1);
  EXPECT_EQ(tv::shown_messages(play.type("2 3")), (Messages{MSG_BEFORE_COMMAND, MSG_DOES_NOT_FIT, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::shown_messages(play.type("U")), (Messages{MSG_BEFORE_COMMAND, MSG_FOUNDATION_KEEPS, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::layout_text(play.record()), "C2:9S C3:TH F:AS");
}

// Automatic play's order, read from the places it redraws: a card leaving
// a column wipes its slot (and redraws the new top card), a card leaving a
// tower redraws the tower, and each lands on its foundation.
struct AutoCase {
  const char* name;
  const char* layout;
  Addresses redrawn;
  const char* after;
};

TEST(AutoPlay, Order) {
  const std::vector<AutoCase> cases = {
      {"towers before columns", "T2:AH C1:AS", {"0;33", "0;12", "6;5", "0;5"}, "F:AS,AH"},
      {"T1 before T2", "T1:AH T2:AS", {"0;26", "0;12", "0;33", "0;5"}, "F:AS,AH"},
      {"another tower pass after a tower move", "T1:2H T2:AH", {"0;33", "0;12", "0;26", "0;12"}, "F:2H"},
      {"one column pass takes the ace, then the two", "C2:AH C5:2H", {"6;12", "0;12", "6;33", "0;12"}, "F:2H"},
      {"the two waits for the next pass", "C2:2H C5:AH", {"6;33", "0;12", "6;12", "0;12"}, "F:2H"},
      {"an uncovered card waits for the next pass, after a tower pass",
       "C3:2S,AS C4:AH T1:2H",
       {"7;19", "6;19", "0;5", "6;26", "0;12", "0;26", "0;12", "6;19", "0;5"},
       "F:2S,2H"},
      {"a card that does not fit stays", "C1:3D T4:2C", {}, "C1:3D T4:2C"},
  };
  tv::PlayFixture play;
  for (const AutoCase& c : cases) {
    SCOPED_TRACE(c.name);
    play.lay_out(c.layout);  // automatic play off: the command A runs it all the same
    std::string out = play.type("A");
    EXPECT_EQ(tv::cursor_addresses(out), c.redrawn);
    EXPECT_EQ(tv::layout_text(play.record()), c.after);
    EXPECT_EQ(play.record().undo_valid, c.redrawn.empty() ? 0 : 1);
  }
}

TEST(AutoPlay, FollowsEveryMoveCommandWhenOn) {
  tv::PlayFixture play;
  // After a move that was made...
  play.lay_out("C1:AS,9S C2:TS", 1);
  play.type("1 2");
  EXPECT_EQ(tv::layout_text(play.record()), "C2:TS,9S F:AS");
  EXPECT_EQ(play.record().last_move_to.kind, 'A');
  // ...after one that was refused...
  play.lay_out("C1:AS C2:9S C3:TH", 1);
  play.type("2 3");
  EXPECT_EQ(tv::layout_text(play.record()), "C2:9S C3:TH F:AS");
  // ...but not after an unreadable line, and not when it is off.
  play.lay_out("C1:AS", 1);
  play.type("1");
  EXPECT_EQ(tv::layout_text(play.record()), "C1:AS");
  play.lay_out("C1:AS,9S C2:TS", 0);
  play.type("1 2");
  EXPECT_EQ(tv::layout_text(play.record()), "C1:AS C2:TS,9S");
}

TEST(AutoPlay, AFirstWordBeginningWithAIsTheCommand) {
  tv::PlayFixture play;
  play.lay_out("C5:AD");
  EXPECT_EQ(tv::shown_messages(play.type("A5")), (Messages{MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}));
  EXPECT_EQ(tv::layout_text(play.record()), "F:AD");
  play.lay_out("C5:AD");
  play.type("auto");
  EXPECT_EQ(tv::layout_text(play.record()), "F:AD");
}

}  // namespace
