// session_test.cpp - the input routine's road: every substate with its
// keys and answers, the payment and the jackpot, resuming a game, the
// winners report, the statistics and the terminal setting during play.
#include "module/jackpot.h"
#include "module/messages.h"
#include "module/state.h"
#include "tests/module/module_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tv {
namespace {

// Stands in a row's `to` for a caller outside the module; the table's loop then checks in_module()
// and does not compare it with a substate.
constexpr int16_t LEFT = -1;  // the caller left the module

std::string field_text(const char* bytes) { return std::string(bytes, 10); }

std::string describe(const Shown& numbers) {
  std::string text;
  for (int n : numbers) text += std::to_string(n) + " ";
  return text;
}

// One row of the transition table: the lines that reach the substate
// `from`, then one line, with what it shows and where it leads.
struct Transition {
  const char* name;
  int price;
  bool free_games;
  // Typed in order after entering; what they show is not checked here, so a row reports on its own
  // line alone.
  std::vector<std::string> before;
  std::string line;
  Shown shown;
  int16_t to;
};

// For example, "pay: N free not allowed" sets price 10 and no free games, types "P" to reach the
// question, then "n": the menu and its prompt must show and the substate be MAIN_MENU. Rows with
// words such as "colours", "xit" and "play" expect the first letter to be enough, in either case.
TEST(SessionRoad, TransitionTable) {
  const Transition rows[] = {
      // ENTRY is covered by every row's enter(): the menu, its prompt and MAIN_MENU.
      {"menu: empty line", 0, true, {}, "", {MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: ?", 0, true, {}, "?", {MSG_MAIN_MENU, MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: a toggles", 0, true, {}, "a", {MSG_MAIN_MENU, MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: c toggles", 0, true, {}, "colours", {MSG_MAIN_MENU, MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: I", 0, true, {}, "I", {MSG_INSTRUCTIONS}, MAIN_MENU},
      {"menu: L without report", 0, true, {}, "L", {MSG_NO_WINNERS_REPORT, MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: S not operator", 0, true, {}, "S", {MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: T", 0, true, {}, "T", {MSG_STANDINGS_HEADING, MSG_STANDINGS_FOOTING, MSG_AFTER_STANDINGS}, MAIN_MENU},
      {"menu: Y", 0, true, {}, "y", {MSG_STATISTICS, MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: unknown key", 0, true, {}, "Z", {MSG_MENU_PROMPT}, MAIN_MENU},
      {"menu: X", 0, true, {}, "xit", {MSG_LEAVING_MODULE}, LEFT},
      {"menu: P free games", 0, true, {}, "P", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"menu: p paid, free allowed", 10, true, {}, "play", {MSG_PAY_QUESTION}, PAY_QUESTION},
      {"menu: P paid, free not allowed", 10, false, {}, "P", {MSG_PAY_QUESTION_NO_FREE}, PAY_QUESTION},
      {"pay: Y", 10, true, {"P"}, "Y", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"pay: yes", 10, false, {"P"}, "yes", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"pay: N free allowed", 10, true, {"P"}, "N", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"pay: N free not allowed", 10, false, {"P"}, "n", {MSG_MAIN_MENU, MSG_MENU_PROMPT}, MAIN_MENU},
      {"pay: X", 10, true, {"P"}, "X", {MSG_MAIN_MENU, MSG_MENU_PROMPT}, MAIN_MENU},
      {"pay: empty line", 10, true, {"P"}, "", {MSG_PAY_QUESTION}, PAY_QUESTION},
      {"pay: other, free not allowed", 10, false, {"P"}, "maybe", {MSG_PAY_QUESTION}, PAY_QUESTION},
      {"pay: Y cannot pay", 5000, true, {"P"}, "Y", {MSG_CANNOT_PAY}, MAIN_MENU},
      {"play: Q", 0, true, {"P"}, "Q", {MSG_BEFORE_COMMAND, MSG_RESIGN_QUESTION}, RESIGN_QUESTION},
      {"play: ?", 0, true, {"P"}, "?", {MSG_BEFORE_COMMAND, MSG_PLAY_HELP}, HELP_SHOWN},
      {"play: X",
       0,
       true,
       {"P"},
       "X",
       {MSG_BEFORE_COMMAND, MSG_LEAVING_GAME, MSG_MAIN_MENU, MSG_MENU_PROMPT},
       MAIN_MENU},
      {"play: R", 0, true, {"P"}, "R", {MSG_BEFORE_COMMAND, MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"help: any line", 0, true, {"P", "?"}, "1 2", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"help: empty line", 0, true, {"P", "HELP"}, "", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"resign: Y", 0, true, {"P", "Q"}, "Y", {MSG_RESIGNED}, MAIN_MENU},
      {"resign: N", 0, true, {"P", "Q"}, "no", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"resign: X", 0, true, {"P", "Q"}, "X", {MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}, PLAYING},
      {"resign: empty line", 0, true, {"P", "Q"}, "", {MSG_RESIGN_AGAIN}, RESIGN_QUESTION},
      {"resign: other", 0, true, {"P", "Q"}, "what", {MSG_RESIGN_AGAIN}, RESIGN_QUESTION},
      {"resign then P again", 10, true, {"P", "N", "Q", "Y"}, "P", {MSG_PAY_QUESTION}, PAY_QUESTION},
  };
  for (const Transition& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeFixture host;
    use_markers(host);
    host.set_option(6, std::to_string(row.price));
    host.set_option(8, row.free_games ? "yes" : "no");
    host.start();
    host.login(0, "ALICE");
    ASSERT_EQ(shown_messages(host.enter(0)), (Shown{MSG_MAIN_MENU, MSG_MENU_PROMPT}));
    ASSERT_EQ(host.runtime().session(0).substate, MAIN_MENU);
    for (const std::string& line : row.before) host.type(0, line);

    const Shown seen = shown_messages(host.type(0, row.line));
    EXPECT_EQ(seen, row.shown) << "shown: " << describe(seen);
    if (row.to == LEFT) {
      EXPECT_FALSE(host.in_module(0));
    } else {
      EXPECT_TRUE(host.in_module(0));
      EXPECT_EQ(host.runtime().session(0).substate, row.to);
    }
  }
}

using SessionTest = ModuleTest;

// No options are set here, so the jackpot of 1000 comes from the copied message file. A new record
// starts with letters for the suits and automatic play on; "ON " is padded to the width of "OFF".
TEST_F(SessionTest, FirstVisitShowsNewRecordsMenu) {
  host.start();
  host.login(0, "ALICE");
  const std::string menu = host.enter(0);
  EXPECT_NE(menu.find("<31:1000         |SHCD|ON >"), std::string::npos) << menu;
}

TEST_F(SessionTest, TogglesShowAndSaveTheNewSetting) {
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  EXPECT_NE(host.type(0, "A").find("|SHCD|OFF>"), std::string::npos);
  // The four bytes are the code page 437 spade, heart, club and diamond, in the order of the
  // letters SHCD. Automatic play stays OFF from the line before: a toggle changes its own setting
  // and keeps the other.
  EXPECT_NE(host.type(0, "C").find("|\x06\x03\x05\x04|OFF>"), std::string::npos);
  const auto stored = stored_record(host, "ALICE");
  EXPECT_EQ(stored->auto_play, 0);
  EXPECT_EQ(stored->suit_glyphs, 1);
  EXPECT_NE(host.type(0, "a").find("|\x06\x03\x05\x04|ON >"), std::string::npos);
}

TEST_F(SessionTest, AccessKeyIsNeededToPlay) {
  host.set_option(3, "TARNVALE");
  start_with(0, true);
  host.login(0, "ALICE");
  host.enter(0);
  EXPECT_EQ(shown_messages(host.type(0, "P")), (Shown{MSG_NO_ACCESS_KEY}));
  EXPECT_EQ(substate(), MAIN_MENU);
  // The key is asked for at "P" and not at entry, and the grant counts at once, without a new
  // login. Price 0 then leads straight into play.
  host.runtime().grant_key("ALICE", "TARNVALE");
  EXPECT_EQ(shown_messages(host.type(0, "P")), (Shown{MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}));
}

// The price is added to the jackpot and taken from the caller: 1000 + 25 = 1025 and 1000 - 25 =
// 975. Memory and data file are both checked, since a raise that was not saved would be lost at
// the next start.
TEST_F(SessionTest, PaidStartRaisesJackpotByThePriceAndCharges) {
  host.set_option(7, "1000");
  start_with(25, true);
  host.login(0, "ALICE");
  host.enter(0);
  EXPECT_NE(host.type(0, "P").find("<35:25>"), std::string::npos);
  host.type(0, "Y");

  const uint32_t in_memory = jackpot_record->jackpot_amount;
  EXPECT_EQ(in_memory, 1025u);
  const uint32_t stored = stored_record(host, JACKPOT_USER_ID)->jackpot_amount;
  EXPECT_EQ(stored, 1025u);
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000 - 25);
  EXPECT_EQ(working_record_of(0).game_paid, 1);
  EXPECT_EQ(working_record_of(0).game_started, 1);
}

// The answer "N" starts an unpaid game: game_started is set while game_paid stays 0, and whether a
// later resignation counts as a loss depends on that difference.
TEST_F(SessionTest, UnpaidStartAddsNothingAndChargesNothing) {
  host.set_option(7, "1000");
  start_with(25, true);
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "N");
  const uint32_t amount = jackpot_record->jackpot_amount;
  EXPECT_EQ(amount, 1000u);
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000);
  EXPECT_EQ(working_record_of(0).game_paid, 0);
  EXPECT_EQ(working_record_of(0).game_started, 1);
}

TEST_F(SessionTest, AlternateChargeChargesAsPaidForCredits) {
  host.set_option(9, "yes");
  start_with(25, true);
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "Y");
  const auto ledger = host.runtime().ledger("ALICE");
  ASSERT_FALSE(ledger.empty());
  // The charge is the newest ledger entry, kept as a negative amount; option 9 is what makes its
  // kind "charge-real".
  EXPECT_EQ(ledger.back().kind, "charge-real");
  EXPECT_EQ(ledger.back().amount, -25);
}

TEST_F(SessionTest, MissingJackpotRecordIsReportedAndTheGameStarts) {
  start_with(25, true);
  host.login(0, "ALICE");
  host.enter(0);
  // Removed after the start, so the copy in memory still exists but the payment finds no stored
  // record. The game must begin and the price be charged all the same.
  ASSERT_TRUE(delete_stored_record(host, JACKPOT_USER_ID));
  host.type(0, "P");
  const std::string out = host.type(0, "Y");
  const size_t notice = out.find("\r\nJackpot record not found. Notify sysop!");
  ASSERT_NE(notice, std::string::npos);
  // In the message area below the board, after the board is drawn, so that
  // the board does not paint over it; the prompt follows.
  EXPECT_EQ(out.rfind("\x1b[18;1H\x1b[K", notice), notice - 10);
  EXPECT_LT(out.find("\x1b[5;1H"), notice) << "the board comes first";
  EXPECT_GT(out.find("Your choice", notice), notice);
  EXPECT_EQ(substate(), PLAYING);
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000 - 25);
}

// The credits cover two games of 2000000000. The first makes the jackpot 4000000000; after the
// resignation the second would make 6000000000, above 4294967295, so the amount must stop there,
// in memory and in the file.
TEST(SessionJackpot, JackpotStopsAtTheLargest32BitAmount) {
  host::RuntimeOptions options;
  options.starting_credits = 4'200'000'000u;
  RuntimeFixture host(options);
  use_markers(host);
  host.set_option(6, "2000000000");
  host.set_option(7, "2000000000");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  for (const char* line : {"P", "Y", "Q", "Y", "P", "Y"}) host.type(0, line);
  const uint32_t in_memory = jackpot_record->jackpot_amount;
  EXPECT_EQ(in_memory, UINT32_MAX);
  const uint32_t stored = stored_record(host, JACKPOT_USER_ID)->jackpot_amount;
  EXPECT_EQ(stored, UINT32_MAX);
}

// The third row reaches the limit exactly; the fourth is one past it and would wrap round to 0 in
// 32 bits if the sum were not capped.
TEST(SessionJackpot, RaiseJackpotAddsOrStops) {
  const struct {
    uint32_t jackpot, price, after;
  } cases[] = {{0, 10, 10},
               {1000, 0, 1000},
               {UINT32_MAX - 10, 10, UINT32_MAX},
               {UINT32_MAX - 10, 11, UINT32_MAX},
               {UINT32_MAX, 2000000000u, UINT32_MAX}};
  PlayerRecord record{};
  jackpot_record = &record;
  for (const auto& c : cases) {
    record.jackpot_amount = c.jackpot;
    raise_jackpot(c.price);
    const uint32_t after = record.jackpot_amount;
    EXPECT_EQ(after, c.after) << c.jackpot << " + " << c.price;
  }
  jackpot_record = nullptr;
}

TEST_F(SessionTest, PaidGameLeftWithXResumesInALaterVisitWithoutAQuestion) {
  start_with(10, true);
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "Y");
  host.type(0, "1 T");  // a move that is always possible: a tower is free
  const PlayerRecord played = working_record_of(0);
  host.type(0, "X");
  host.runtime().hangup(0);

  // The host starts again on the same data file, so the position found later must come from the
  // saved record.
  host.reopen();
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  EXPECT_EQ(shown_messages(host.type(0, "P")), (Shown{MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}));
  EXPECT_EQ(substate(), PLAYING);
  const PlayerRecord& resumed = working_record_of(0);
  EXPECT_EQ(resumed.game_paid, 1);
  EXPECT_EQ(resumed.game_started, 1);
  EXPECT_EQ(std::memcmp(resumed.columns, played.columns, sizeof played.columns), 0);
  EXPECT_EQ(std::memcmp(resumed.towers, played.towers, sizeof played.towers), 0);
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000 - 10);
}

// A game counts when the price is 0 or when it was paid for. With price 10 and the answer "N", the
// resignation leaves the losses at 0.
TEST(SessionResign, ResignationCountsALossOnlyWhenTheGameCounts) {
  const struct {
    int price;
    const char* answer;  // to the payment question, if asked
    const char* losses;
  } cases[] = {{0, nullptr, "1"}, {10, "Y", "1"}, {10, "N", "0"}};
  for (const auto& c : cases) {
    RuntimeFixture host;
    use_markers(host);
    host.set_option(6, std::to_string(c.price));
    host.start();
    host.login(0, "ALICE");
    host.enter(0);
    host.type(0, "P");
    if (c.answer) host.type(0, c.answer);
    // `before` is a copy, while `after` below refers to the live record, so the two can differ
    // once the next game is dealt.
    const PlayerRecord before = working_record_of(0);
    host.type(0, "Q");
    host.type(0, "Y");

    const PlayerRecord& after = working_record_of(0);
    // This "Y" is a menu command, the statistics; the one above answered the resign question. The
    // marker shows wins, then losses, so "<56:0|1>" is one loss.
    EXPECT_NE(host.type(0, "Y").find(std::string("<56:0|") + c.losses + ">"), std::string::npos) << c.price;
    EXPECT_EQ(after.game_paid, 0);
    EXPECT_EQ(after.game_started, 0);
    EXPECT_EQ(after.undo_valid, 0);
    EXPECT_EQ(after.last_move_to.kind, 'X');
    EXPECT_NE(std::memcmp(after.columns, before.columns, sizeof before.columns), 0) << "a new deal";
    const auto stored = stored_record(host, "ALICE");
    EXPECT_EQ(std::memcmp(&*stored, &after, sizeof after), 0) << "saved";
  }
}

// Unlike the caller in the table's "S" row, this one is an operator. The list has no marker of its
// own, so the prompt is the one message seen.
TEST_F(SessionTest, OperatorsSeeThePlayerList) {
  host.start();
  host.login(0, "SYSOP", true, true, /*is_operator=*/true);
  host.enter(0);
  const std::string out = host.type(0, "S");
  EXPECT_NE(out.find("Player Name"), std::string::npos);
  EXPECT_NE(out.find("SYSOP"), std::string::npos);
  EXPECT_EQ(shown_messages(out), (Shown{MSG_MENU_PROMPT}));
}

TEST_F(SessionTest, UnknownSubstateIsReportedAndKept) {
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  // Put straight into the session, since the table above has no line that leads to it. The caller
  // is told and stays where they were: the substate is not reset and they are not sent out.
  host.runtime().session(0).substate = 77;
  EXPECT_NE(host.type(0, "P").find("\r\nUmmmmm...how the heck did you get here???\r\n"), std::string::npos);
  EXPECT_EQ(substate(), 77);
  EXPECT_TRUE(host.in_module(0));
}

// The winners report goes through the output buffer: line ends become the
// host's, and a report longer than the buffer shows only its beginning.
TEST(SessionReport, ReportIsShownUpToTheBuffer) {
  host::RuntimeOptions options;
  options.text_buffer_size = 64;
  RuntimeFixture host(options);
  use_markers(host);
  // Every text of the message file must fit the buffer: the whole cards too.
  host.set_message(66, "<66:%s%c%c%s%c%c>");
  host.set_message(69, "<69:%s%c%c%s%c%c>");
  host.start();
  // The lines end in LF and in CR LF on purpose. These 33 bytes and three runs of the ten digits
  // make up the 63 that are shown.
  std::string report = "\r\nWinners\nPosition 1\r\nPosition 2\n";
  while (report.size() < 200) report += "0123456789";
  // The temporary stream closes at the end of this statement, so the file is complete before "L"
  // reads it.
  std::ofstream(host.dir() / "QUARNELL.TXT", std::ios::binary) << report;
  host.login(0, "ALICE");
  host.enter(0);

  const std::string out = host.type(0, "L");
  // 63 bytes of the file; each LF or CR LF goes out as CR LF.
  std::string expected;
  // A buffer of 64 bytes holds 63 characters and the terminating zero.
  const std::string head = report.substr(0, 63);
  for (size_t i = 0; i < head.size(); ++i) {
    // A CR before an LF is dropped because the LF alone adds both characters; a CR elsewhere would
    // be kept.
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') continue;
    expected += head[i] == '\n' ? "\r\n" : std::string(1, head[i]);
  }
  EXPECT_EQ(out, expected + "<32>");
}

// The text has no line end at its close, so the prompt's marker follows on the same line.
TEST_F(SessionTest, ReportOfPlainLinesIsShownWhole) {
  host.start();
  std::ofstream(host.dir() / "QUARNELL.TXT", std::ios::binary) << "\nMarch\nBest: BOB";
  host.login(0, "ALICE");
  host.enter(0);
  EXPECT_EQ(host.type(0, "L"), "\r\nMarch\r\nBest: BOB<32>");
}

// The caller's own terminal setting is put back however the game ends.
TEST_F(SessionTest, TerminalSettingIsForcedDuringPlayOnly) {
  start_with(0, true);
  host.login(0, "ALICE");
  // The value needs to differ from the 2 forced in play, or the restoring could not be seen.
  host.runtime().account_record(0).terminal_setting = 5;
  host.enter(0);
  // The second pass starts from the setting the first put back, and its "P" resumes the game left
  // with "X". The answer "N" to the resign question returns to play and must keep the setting
  // forced.
  for (const char* end : {"X", "Q Y"}) {
    host.type(0, "P");
    EXPECT_EQ(host.runtime().account_record(0).terminal_setting, 2);
    host.type(0, "?");
    host.type(0, "");  // back from the help: still forced
    EXPECT_EQ(host.runtime().account_record(0).terminal_setting, 2);
    if (std::string(end) == "X") {
      host.type(0, "X");
    } else {
      host.type(0, "Q");
      host.type(0, "N");
      EXPECT_EQ(host.runtime().account_record(0).terminal_setting, 2);
      host.type(0, "Q");
      host.type(0, "Y");
    }
    EXPECT_EQ(substate(), MAIN_MENU) << end;
    EXPECT_EQ(host.runtime().account_record(0).terminal_setting, 5) << end;
  }
}

// A game saved with automatic play off, resumed with it on, may be won by
// the automatic play that begins play: the caller is then at the menu.
TEST_F(SessionTest, GameWonByTheAutomaticPlayAtTheStartDoesNotBeginPlay) {
  start_with(0, true);
  host.login(0, "ALICE");
  host.runtime().account_record(0).terminal_setting = 5;
  host.enter(0);
  // The position is written into the working record after entry, so "P" finds it in place of the
  // deal.
  host.runtime().run_routine(0, [] {
    PlayerRecord& r = working_record_of(0);
    std::memset(r.columns, 0, sizeof r.columns);
    std::memset(r.column_lengths, 0, sizeof r.column_lengths);
    std::memset(r.towers, 0, sizeof r.towers);
    for (int suit = 0; suit < 4; ++suit) {
      // Cards are numbered 13 * suit + rank, so suit 1 has its queen at 25 and its king at 26.
      // With the queens on the foundations and a lone king in each of four columns, automatic play
      // can put up all four kings without a move by the caller.
      r.foundations[suit] = static_cast<uint8_t>(13 * suit + 12);  // the queens are up
      r.columns[suit][0] = static_cast<uint8_t>(13 * suit + 13);   // the kings wait
      r.column_lengths[suit] = 1;
    }
  });

  const Shown seen = shown_messages(host.type(0, "P"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), MSG_PREPARE_SCREEN);
  EXPECT_EQ(Shown(seen.end() - 2, seen.end()), (Shown{MSG_WON, MSG_MENU_PROMPT})) << describe(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), MSG_PLAY_PROMPT), 0) << describe(seen);
  EXPECT_EQ(substate(), MAIN_MENU);
  EXPECT_EQ(host.runtime().account_record(0).terminal_setting, 5);
  EXPECT_EQ(field_text(working_record_of(0).wins_digits), "0000000001");
  // This column was empty in the position above, so five cards here show a new deal.
  EXPECT_EQ(working_record_of(0).column_lengths[9], 5) << "the next game is dealt";

  EXPECT_EQ(shown_messages(host.type(0, "P")), (Shown{MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}));
  EXPECT_EQ(substate(), PLAYING);
}

}  // namespace
}  // namespace tv
