// The win: counted only when paid or free, the next game dealt and saved,
// message 51 then 41, back at the menu; automatic play leaves the new deal.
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

constexpr const char* ONE_KING_TO_GO = "C1:KH F:KS,QH,KC,KD";

PlayerRecord stored_record(tv::PlayFixture& play) {
  std::optional<PlayerRecord> stored = tv::stored_record(play.host(), "PLAYER");
  EXPECT_TRUE(stored);
  return stored.value_or(PlayerRecord{});
}

// A fresh deal untouched by automatic play: five cards a column, T2 and T3
// filled, the foundations empty, nothing to undo.
void expect_untouched_deal(const PlayerRecord& r) {
  for (int c = 0; c < 10; ++c) EXPECT_EQ(r.column_lengths[c], 5) << "column " << c;
  EXPECT_EQ(r.towers[0], 0);
  EXPECT_NE(r.towers[1], 0);
  EXPECT_NE(r.towers[2], 0);
  EXPECT_EQ(r.towers[3], 0);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(r.foundations[s], 0) << "foundation " << s;
  EXPECT_EQ(r.undo_valid, 0);
  EXPECT_EQ(r.last_move_to.kind, 'X');
  EXPECT_EQ(r.game_started, 0);
  EXPECT_EQ(r.game_paid, 0);
}

struct CountCase {
  const char* name;
  const char* price;
  int paid;
  const char* wins_after;
};

TEST(Win, CountedOnlyWhenPaidOrFree) {
  const std::vector<CountCase> cases = {
      {"free games", "0", 0, "0000000001"},
      {"a paid game", "10", 1, "0000000001"},
      {"an unpaid game", "10", 0, "0000000000"},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    tv::PlayFixture play({.game_price = c.price});
    play.lay_out(ONE_KING_TO_GO);
    play.record().game_paid = static_cast<uint8_t>(c.paid);
    play.record().game_started = 1;
    std::string out = play.type("1 A");
    EXPECT_EQ(tv::shown_messages(out), (Messages{MSG_BEFORE_COMMAND, MSG_WON, MSG_PLAY_PROMPT}));
    EXPECT_EQ(play.substate(), MAIN_MENU);
    const PlayerRecord& r = play.record();
    EXPECT_EQ(std::string(r.wins_digits, 10), c.wins_after);
    EXPECT_EQ(std::string(r.losses_complement, 10), "9999999999");
    expect_untouched_deal(r);
    // The new deal reached the file with the count.
    PlayerRecord stored = stored_record(play);
    EXPECT_EQ(std::memcmp(&stored, &r, sizeof r), 0);
    EXPECT_EQ(play.host().runtime().account_record(0).terminal_setting, saved_terminal_setting[0]);
    // The host counts every game won, whether or not the record does.
    EXPECT_EQ(play.host().runtime().module_counts().games_won, 1u);
    EXPECT_EQ(play.host().runtime().module_counts().games_resigned, 0u);
  }
}

TEST(Win, TheFinalFoundationIsDrawnBeforeMessage51) {
  tv::PlayFixture play;
  play.lay_out(ONE_KING_TO_GO);
  std::string out = play.type("1 A");
  size_t foundation = out.find("\x1b[0;12H");
  ASSERT_NE(foundation, std::string::npos);
  EXPECT_LT(foundation, out.find("<51>"));
}

TEST(Win, AWinningAutomaticMoveLeavesTheNewDealAlone) {
  tv::PlayFixture play;
  // The typed move frees nothing; automatic play takes the queen from T1,
  // then the king from column 1, and wins.
  play.lay_out("C1:KH C2:5S T1:QH F:KS,JH,KC,KD", /*auto_play=*/1);
  std::string out = play.type("2 T");
  EXPECT_EQ(tv::shown_messages(out), (Messages{MSG_BEFORE_COMMAND, MSG_WON, MSG_PLAY_PROMPT}));
  EXPECT_EQ(std::string(play.record().wins_digits, 10), "0000000001");
  expect_untouched_deal(play.record());
  PlayerRecord stored = stored_record(play);
  EXPECT_EQ(std::memcmp(&stored, &play.record(), sizeof stored), 0);

  // Back in the new game (automatic play off, so that nothing moves at the
  // start), Undo has nothing to undo, as in any new deal.
  play.record().auto_play = 0;
  play.type("P");
  ASSERT_EQ(play.substate(), PLAYING);
  EXPECT_EQ(tv::shown_messages(play.type("U")), (Messages{MSG_BEFORE_COMMAND, MSG_NOTHING_TO_UNDO, MSG_PLAY_PROMPT}));
}

TEST(Win, TheCommandAWinsToo) {
  tv::PlayFixture play;
  play.lay_out("C1:KH T1:QH F:KS,JH,KC,KD");
  EXPECT_EQ(tv::shown_messages(play.type("A")), (Messages{MSG_BEFORE_COMMAND, MSG_WON, MSG_PLAY_PROMPT}));
  EXPECT_EQ(play.substate(), MAIN_MENU);
  expect_untouched_deal(play.record());
}

}  // namespace
