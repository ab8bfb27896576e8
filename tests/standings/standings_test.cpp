// The standings table and best player, the bonus and shares, the standings
// display and the player list.
#include "tests/standings/standings_fixture.h"

#include <string>
#include <vector>

namespace tv {
namespace {

// Player records with chosen counts go into a test runtime's data file, and a scan rebuilds two
// shared results from it: the ten-row standings table and the best player. The bonus and share
// tests skip the scan and set the jackpot, configuration and ratio directly, since the
// calculations read those globals. The display and list tests log a caller in and compare the
// bytes that caller receives, with line feeds sent as CR LF. Options are set before the runtime
// starts, and records are inserted after it.
std::string padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

TEST(Standings, RowsFollowMostWinsThenFewestLossesAndSkipTheJackpot) {
  RuntimeFixture host;
  // No minimum of games, so that eligibility does not affect who becomes best player here.
  host.set_option(12, "0");
  host.start();
  insert(host, {{"SEVEN_FIVE", 7, 5}, {"SEVEN_TWO", 7, 2}, {"EIGHT", 8, 40}, {"LOSER", 0, 3}, {"NEWCOMER", 0, 0}});
  scan(host);

  struct Row {
    const char* user_id;
    uint32_t wins, losses;
    uint16_t ratio;
  };
  // Ratios are whole percents rounded down: 8 of 48 is 16, 7 of 9 is 77, 7 of 12 is 58. NEWCOMER
  // stands above LOSER because both have no wins and 0 losses beat 3. The jackpot record is in the
  // file too, yet the rows after the five players stay empty.
  const Row expected[] = {{"EIGHT", 8, 40, 16},  {"SEVEN_TWO", 7, 2, 77}, {"SEVEN_FIVE", 7, 5, 58},
                          {"NEWCOMER", 0, 0, 0}, {"LOSER", 0, 3, 0},      {"", 0, 0, 0},
                          {"", 0, 0, 0},         {"", 0, 0, 0},           {"", 0, 0, 0},
                          {"", 0, 0, 0}};
  for (int i = 0; i < 10; ++i) {
    EXPECT_STREQ(standings[i].user_id, expected[i].user_id) << "row " << i;
    EXPECT_EQ(standings[i].wins, expected[i].wins) << "row " << i;
    EXPECT_EQ(standings[i].losses, expected[i].losses) << "row " << i;
    EXPECT_EQ(standings[i].ratio, expected[i].ratio) << "row " << i;
  }
  // Best player goes by ratio, not by row: EIGHT leads the table with 16 percent, but SEVEN_TWO
  // has 77.
  EXPECT_STREQ(best_player.user_id, "SEVEN_TWO");
  EXPECT_EQ(best_player.ratio, 77);
}

TEST(Standings, RescanForgetsRowsAndTitleOfTheLastScan) {
  RuntimeFixture host;
  host.set_option(12, "0");
  host.start();
  insert(host, {{"ONE", 3, 0}, {"TWO", 2, 0}});
  scan(host);
  // Makes sure the first scan filled the rows; otherwise the empty rows below would prove nothing.
  ASSERT_STREQ(standings[1].user_id, "TWO");
  for (const char* id : {"ONE", "TWO"}) ASSERT_TRUE(delete_stored_record(host, id)) << id;
  // Only the jackpot record is left now, so every row and the title must be cleared by the scan
  // itself and not just overwritten.
  scan(host);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(standings[i].user_id[0], '\0') << "row " << i;
  EXPECT_EQ(best_player.ratio, 0);
  EXPECT_EQ(best_player.user_id[0], '\0');
}

TEST(Standings, BestPlayerIsTheEligibleHighestRatioOfTheTopTen) {
  struct Case {
    const char* name;
    int min_games;
    std::vector<Counts> players;
    const char* best;
    uint16_t ratio;
  };
  std::vector<Counts> eleven;
  static const char* ids[] = {"P10", "P11", "P12", "P13", "P14", "P15", "P16", "P17", "P18", "P19"};
  // P19 has 19 wins in 29 games, a ratio of 65, the highest of the ten. ELEVENTH with 100 would
  // win the title if the scan looked past the tenth row.
  for (uint32_t w = 10; w <= 19; ++w) eleven.push_back({ids[w - 10], w, 10});
  eleven.push_back({"ELEVENTH", 1, 0});  // ratio 100, but eleventh by key

  // HIGHER and LOWER both have 75 percent, so the tie goes to the better row. SHORT has 100
  // percent but 9 games against a minimum of 10, so LONG wins with 50. For HUGE the games add up
  // to 4294967296, which is 0 in 32 bits; formed wider, the ratio is 99. A ratio of 0 makes nobody
  // best.
  const Case cases[] = {
      {"equal ratios: the higher row keeps it", 0, {{"LOWER", 3, 1}, {"HIGHER", 6, 2}}, "HIGHER", 75},
      {"the eleventh player is never best", 0, eleven, "P19", 65},
      {"2 wins 1 loss is 66", 0, {{"TWO_ONE", 2, 1}}, "TWO_ONE", 66},
      {"700 wins 300 losses is 70", 0, {{"BIG", 700, 300}}, "BIG", 70},
      {"fewer games than min_games", 10, {{"SHORT", 9, 0}, {"LONG", 6, 6}}, "LONG", 50},
      {"exactly min_games", 10, {{"EXACT", 5, 5}}, "EXACT", 50},
      {"min_games 0: no finished game is ratio 0", 0, {{"NEWCOMER", 0, 0}}, "", 0},
      {"all lost: no one", 1, {{"A", 0, 5}, {"B", 0, 1}}, "", 0},
      {"counts whose sum passes 32 bits", 0, {{"HUGE", 4294967295u, 1}}, "HUGE", 99},
  };
  for (const Case& c : cases) {
    // A new runtime for each case, so that no records or option values carry over from the case
    // before.
    RuntimeFixture host;
    host.set_option(12, std::to_string(c.min_games));
    host.start();
    insert(host, c.players);
    scan(host);
    EXPECT_STREQ(best_player.user_id, c.best) << c.name;
    EXPECT_EQ(best_player.ratio, c.ratio) << c.name;
  }
}

TEST(Standings, RecordWithoutUserIdTerminatorGivesABoundedRow) {
  RuntimeFixture host;
  host.start();
  PlayerRecord damaged = player("", 5, 0);
  // Overwrites the terminator as well, so the stored user-id has no end of its own. The row must
  // be cut to 29 characters and terminated, or reading it as a string would run on into the fields
  // behind.
  std::memset(damaged.user_id, 'Z', sizeof damaged.user_id);
  insert(host, damaged);
  scan(host);
  EXPECT_EQ(std::string(standings[0].user_id), std::string(29, 'Z'));
  EXPECT_EQ(standings[0].wins, 5u);
}

TEST(Standings, BonusAndSharesAreFormedWideAndCapped) {
  RuntimeFixture host;
  host.start();
  struct Bonus {
    uint32_t jackpot, base, per_percent;
    int16_t jackpot_percent;
    uint16_t ratio;
    uint32_t bonus;
  };
  // The bonus is base + jackpot x percent / 100 + per-percent x ratio. With a jackpot of 999 and
  // 10 percent the result is 99, not 99.9. Results too large for 32 bits stop at 4294967295:
  // 2000000000 x 3 would be 6000000000.
  const Bonus bonuses[] = {
      {1000, 50, 2, 10, 75, 300},                // 50 + 100 + 150
      {0, 0, 0, 0, 0, 0},                        // an award of 0
      {999, 0, 0, 10, 0, 99},                    // the remainder is dropped
      {4294967295u, 0, 0, 50, 0, 2147483647u},   // jackpot x percent passes 32 bits
      {0, 0, 2000000000u, 0, 3, 4294967295u},    // per-percent x ratio passes 32 bits
      {4294967295u, 1, 0, 100, 0, 4294967295u},  // one past the largest amount
      {4294967295u, 2000000000u, 2000000000u, 100, 100, 4294967295u},
  };
  for (const Bonus& b : bonuses) {
    // The runtime is already started, and no scan runs between setting these values and the call,
    // so nothing replaces them.
    jackpot_record->jackpot_amount = b.jackpot;
    module_config.best_award_base = b.base;
    module_config.best_award_per_percent = b.per_percent;
    module_config.best_jackpot_percent = b.jackpot_percent;
    best_player.ratio = b.ratio;
    EXPECT_EQ(best_player_bonus(), b.bonus) << "jackpot " << b.jackpot << " base " << b.base << " per " << b.per_percent
                                            << " percent " << b.jackpot_percent << " ratio " << b.ratio;
  }

  struct Share {
    uint32_t jackpot;
    int16_t percent;
    uint32_t share;
  };
  // A share is jackpot x percent / 100, rounded down, so 1 percent of 99 is 0. The last two
  // products do not fit in 32 bits, but their results do and must come out exact.
  const Share shares[] = {
      {1000, 7, 70},
      {1000, 0, 0},
      {0, 100, 0},
      {99, 1, 0},
      {4294967295u, 100, 4294967295u},
      {4294967295u, 60, 2576980377u},
  };
  for (const Share& s : shares) {
    jackpot_record->jackpot_amount = s.jackpot;
    // All other shares are cleared, so position 1 must give 0 while position 2 reads index 1; a
    // lookup one place off would show.
    for (auto& percent : module_config.position_percent) percent = 0;
    module_config.position_percent[1] = s.percent;
    EXPECT_EQ(position_share(2), s.share) << "jackpot " << s.jackpot << " percent " << s.percent;
    EXPECT_EQ(position_share(1), 0u);
  }
  jackpot_record->jackpot_amount = 1000;
  // With 100 percent everywhere except index 9, only the right entry gives 5 percent of 1000 = 50
  // for position 10. Positions 0 and 11 lie outside the table and get 0.
  for (int16_t& percent : module_config.position_percent) percent = 100;
  module_config.position_percent[9] = 5;
  EXPECT_EQ(position_share(10), 50u);
  EXPECT_EQ(position_share(0), 0u);
  EXPECT_EQ(position_share(11), 0u);
}

// A standings file of three players with the worked bonus: what key T sends.
class StandingsDisplay : public ::testing::Test {
 protected:
  // Option 12 asks for 3 games. ALICE, with 3 wins in 4, has a bonus of 50 + 100 + 2 x 75 = 300;
  // the shares are 500 for first place and 70 for second, with nothing below.
  void SetUp() override {
    const std::pair<int, const char*> options[] = {{7, "1000"}, {10, "50"}, {11, "2"}, {12, "3"}, {13, "10"},
                                                   {14, "50"},  {15, "7"},  {16, "0"}, {17, "0"}, {18, "0"},
                                                   {19, "0"},   {20, "0"},  {21, "0"}, {22, "0"}, {23, "0"}};
    for (const auto& [number, value] : options) host.set_option(number, value);
  }
  void fill() {
    host.start();
    insert(host, {{"ALICE", 3, 1}, {"BOB", 2, 2}, {"CAROL", 0, 4}});
  }
  RuntimeFixture host;
};

TEST_F(StandingsDisplay, SendsBestPlayerHeadingRowsAndFooting) {
  // Messages are replaced in both their normal and plain forms by short markers, so the comparison
  // covers what the code formats and where each message goes, not the message texts.
  for (int n : {52, 57, 58}) {
    host.set_message(n, "<" + std::to_string(n) + ">");
    host.set_message(n, "<" + std::to_string(n) + ">", /*plain=*/true);
  }
  fill();
  host.login(0, "VIEWER");
  host.enter(0);
  std::string expected = "     \x1b[0;1;36m\nBest Player: \x1b[37m" + padded("ALICE", 30) +
                         "    \x1b[36mCurrent Bonus: \x1b[37m300 credits"
                         "\n"
                         "\n\x1b[35mBest Player is the one with the highest ratio after a minimum of 3 games."
                         "\n"
                         "<57>"
                         "\n ALICE                                   3          1       75%           500"
                         "\n BOB                                     2          2       50%            70";
  // Invitations start at 3: CAROL, who has no wins and whose position has no share, gets no row of
  // her own.
  for (int p = 3; p <= 10; ++p) expected += "\n Give it a try, you could be number " + std::to_string(p) + " !!";
  expected += "<58><52>";
  EXPECT_EQ(host.type(0, "T"), sent(expected));
}

TEST_F(StandingsDisplay, EmptyTableShowsNoOneAndTenInvitations) {
  host.set_message(57, "<57>");
  host.set_message(58, "<58>");
  host.start();  // only the jackpot record
  host.login(0, "VIEWER");
  std::string out;
  // Calls the display directly instead of through key T, so the message file and the data file
  // have to be selected first.
  host.runtime().run_routine(0, [] {
    host_msg_select(message_file);
    host_db_select(data_file);
    show_standings();
  });
  out = host.take(0);
  // Position 0 means that the output starts with this text, with nothing sent before it.
  EXPECT_EQ(out.find(sent("     \x1b[0;1;36m\nBest Player: \x1b[37mNo one is eligible yet!\n\n")), 0u) << out;
  for (int p = 1; p <= 10; ++p)
    EXPECT_NE(out.find(sent("\n Give it a try, you could be number " + std::to_string(p) + " !!")), std::string::npos)
        << p;
}

// The default heading's column titles end where the row's fields end, and
// a caller without ANSI gets no escape sequences.
TEST_F(StandingsDisplay, DefaultHeadingLinesUpWithRowsWithoutAnsi) {
  // The heading message is left at its default here, because its own column titles are under test.
  fill();
  host.login(0, "VIEWER", /*ansi=*/false);
  host.enter(0);
  const std::string out = host.type(0, "T");
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

  std::vector<std::string> lines;
  // Splits at each CR LF. Without a further one, the rest becomes the last line and the next start
  // lies past the end, which stops the loop.
  for (size_t at = 0, end; at <= out.size(); at = end + 2) {
    end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
  }
  std::string heading, row;
  for (const auto& line : lines) {
    if (line.find("Player") != std::string::npos && line.find("Award") != std::string::npos) heading = line;
    if (line.rfind(" ALICE", 0) == 0) row = line;
  }
  ASSERT_FALSE(heading.empty()) << out;
  ASSERT_EQ(row.size(), 77u) << row;
  EXPECT_EQ(heading.find("Player"), row.find("ALICE"));
  // Right edges of wins, losses, ratio (with its %) and award in the row.
  const std::pair<const char*, size_t> titles[] = {{"Wins", 42}, {"Losses", 53}, {"Ratio", 63}, {"Award", 77}};
  for (const auto& [title, edge] : titles) {
    EXPECT_EQ(heading.find(title) + std::strlen(title), edge) << title << " in " << heading;
    EXPECT_NE(row[edge - 1], ' ') << title << " in " << row;
  }
}

// The list of every player, in standings order, for a caller.
std::string player_list(RuntimeFixture& host) {
  // The marker is printed straight after the list and sent with it, so a test can see exactly
  // where the list ends.
  host.runtime().run_routine(0, [] {
    show_player_list();
    host_printf("<next>");
    host_send_output(current_channel);
  });
  return host.take(0);
}

// One column of 30 characters and three of 13, the same widths as the rows printed under it.
const std::string LIST_HEADING =
    "\n\x1b[33mPlayer Name                         Wins         Losses     Total Games "
    "\n\x1b[31m------------------------------ ------------- ------------- -------------\x1b[36m";

TEST(PlayerList, ListsEveryPlayerInStandingsOrderButNotTheJackpot) {
  RuntimeFixture host;
  host.start();
  std::vector<Counts> many;
  std::vector<std::string> ids;
  // All ids are made before any c_str() is taken: a growing vector moves its strings, which could
  // leave the pointers in Counts dangling.
  for (int i = 0; i < 12; ++i) ids.push_back("P" + std::to_string(i));
  for (int i = 0; i < 12; ++i) many.push_back({ids[i].c_str(), static_cast<uint32_t>(i), 1});
  insert(host, many);
  // With 20 wins this record sorts first. Its 20 + 4294967295 games make 4294967315, where a
  // 32-bit sum would show 19.
  PlayerRecord damaged = player("", 20, 4294967295u);
  std::memset(damaged.user_id, 'Z', sizeof damaged.user_id);
  insert(host, damaged);
  host.login(0, "SYSOP", true, true, /*is_operator=*/true);

  char line[128];
  // A user-id of 29 characters at most; a total that does not wrap at 32 bits.
  std::snprintf(line, sizeof line, "\n%-30s %13d %13u %13llu", std::string(29, 'Z').c_str(), 20, 4294967295u,
                4294967315ull);
  std::string expected = LIST_HEADING + line;
  // With one loss each, more wins come first, so the order is P11 down to P0. That makes 13
  // players with the damaged record: the list does not stop at ten, and P0 is listed without a
  // win.
  for (int i = 11; i >= 0; --i) {
    std::snprintf(line, sizeof line, "\n%-30s %13d %13d %13d", ids[i].c_str(), i, 1, i + 1);
    expected += line;
  }
  expected += "<next>";
  EXPECT_EQ(player_list(host), sent(expected));
}

TEST(PlayerList, OnlyTheJackpotGivesHeadingAndRuleWithTheNextSend) {
  RuntimeFixture host;
  host.start();
  host.login(0, "SYSOP", true, true, /*is_operator=*/true);
  // With no player rows, the heading and rule must still go out, directly followed by the next
  // text.
  EXPECT_EQ(player_list(host), sent(LIST_HEADING + "<next>"));
}

}  // namespace
}  // namespace tv
