// The play commands other than moves: what each shows and where it leaves
// the caller.
#include "host/host.h"
#include "module/messages.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Messages = std::vector<int>;

// One command line with the message numbers it must show, in order, and the substate it must leave
// the caller in.
struct CommandCase {
  const char* line;
  Messages shown;
  int16_t substate;
};

// Each case gets a fixture of its own, because Q and ? leave the caller in another substate, where
// the next line would be taken as an answer and not as a command.
TEST(PlayCommands, MessagesAndSubstates) {
  // clang-format off: one piece, case or line a row
  const std::vector<CommandCase> cases = {
      {"", {MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}, PLAYING},
      {"   ", {MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}, PLAYING},
      {"R", {MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}, PLAYING},
      {"redraw", {MSG_BEFORE_COMMAND, MSG_PLAY_PROMPT}, PLAYING},
      {"Q", {MSG_BEFORE_COMMAND, MSG_RESIGN_QUESTION}, RESIGN_QUESTION},
      {"quit", {MSG_BEFORE_COMMAND, MSG_RESIGN_QUESTION}, RESIGN_QUESTION},
      {"?", {MSG_BEFORE_COMMAND, MSG_PLAY_HELP}, HELP_SHOWN},
      {"HELP", {MSG_BEFORE_COMMAND, MSG_PLAY_HELP}, HELP_SHOWN},
      {"help", {MSG_BEFORE_COMMAND, MSG_PLAY_HELP}, HELP_SHOWN},
      {"U", {MSG_BEFORE_COMMAND, MSG_NOTHING_TO_UNDO, MSG_PLAY_PROMPT}, PLAYING},
      {"undo", {MSG_BEFORE_COMMAND, MSG_NOTHING_TO_UNDO, MSG_PLAY_PROMPT}, PLAYING},
  };
  // clang-format on
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    tv::PlayFixture play;
    play.lay_out("C1:9H C2:TH");
    EXPECT_EQ(tv::shown_messages(play.type(c.line)), c.shown);
    EXPECT_EQ(play.substate(), c.substate);
    // Neither a question nor a help page touches the cards: even Q leaves the layout as it was
    // until the question is answered.
    EXPECT_EQ(tv::layout_text(play.record()), "C1:9H C2:TH");
  }
}

TEST(PlayCommands, RedrawDrawsTheWholeBoard) {
  tv::PlayFixture play;
  play.lay_out("C1:9H C2:TH");
  std::string out = play.type("R");
  // The heading stands at row 5, and slot 0 of the columns at row 6. Column pictures are seven
  // cells apart from cell 5, so C2 starts at 5 + 7 = 12.
  EXPECT_NE(out.find("\x1b[5;1H       1      2"), std::string::npos);
  EXPECT_NE(out.find("\x1b[6;12H"), std::string::npos) << "the ten of hearts";
}

TEST(PlayCommands, LeavingSavesAndGoesBackToTheMenu) {
  tv::PlayFixture play;
  play.lay_out("C1:9H C2:TH");
  // Taken before the command, so that the check compares the account with the value held during
  // play.
  uint8_t own_setting = saved_terminal_setting[0];
  std::string out = play.type("x");
  EXPECT_EQ(tv::shown_messages(out), (Messages{MSG_BEFORE_COMMAND, MSG_LEAVING_GAME}));
  EXPECT_EQ(play.substate(), MAIN_MENU);
  EXPECT_EQ(play.host().runtime().account_record(0).terminal_setting, own_setting);
  // Reads the record back from the host's store; the live record would show the same layout even
  // if leaving had saved nothing.
  std::optional<PlayerRecord> stored = tv::stored_record(play.host(), "PLAYER");
  ASSERT_TRUE(stored);
  EXPECT_EQ(tv::layout_text(*stored), "C1:9H C2:TH");
  // The menu follows message 59.
  EXPECT_GT(out.size(), out.find("<59>") + 4);
}

TEST(PlayCommands, AnyLineAfterTheHelpDrawsTheBoardAgain) {
  tv::PlayFixture play;
  play.lay_out("C1:9H C2:TH");
  play.type("?");
  // On the board this line would be a legal move, the nine of hearts onto the ten, so an unchanged
  // layout proves that the help page consumed it.
  std::string out = play.type("1 2");
  EXPECT_EQ(play.substate(), PLAYING);
  EXPECT_NE(out.find("\x1b[5;1H"), std::string::npos);
  EXPECT_EQ(tv::layout_text(play.record()), "C1:9H C2:TH") << "the line after the help is not a move";
}

}  // namespace
