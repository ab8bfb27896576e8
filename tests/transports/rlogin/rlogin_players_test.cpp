// rlogin_players_test.cpp - two BBSes' callers named Alice are two players
// of one game: two accounts and two records, both in the standings with
// their BBS, both paid by the monthly run, the award mails to each.
#include "host/peers.h"
#include "module/messages.h"
#include "tests/standings/standings_fixture.h"
#include "tests/support/markers.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tv {
namespace {

using namespace std::chrono;

TEST(RloginPlayers, TwoBbsesAliceAreTwoPlayersInTheStandingsAndTheMonthlyRun) {
  RuntimeFixture host;
  // Jackpot 1000; positions 1 and 2 get 50 percent each; 10 games make a
  // player eligible for the best player's bonus (50 percent + 2 per point).
  const std::pair<int, const char*> options[] = {{7, "1000"}, {10, "50"},  {11, "2"},       {12, "10"}, {13, "10"},
                                                 {14, "50"},  {15, "50"},  {16, "0"},       {17, "0"},  {18, "0"},
                                                 {19, "0"},   {20, "0"},   {21, "0"},       {22, "0"},  {23, "0"},
                                                 {24, "no"},  {25, "yes"}, {26, "Tarnvale"}};
  for (const auto& [number, value] : options) host.set_option(number, value);
  mark_messages(host, {MSG_BEST_PLAYER_MAIL, MSG_POSITION_MAIL});
  host.start();

  host::PeerStore peers(host.runtime());
  for (const char* tag : {"DSK", "ABC"}) {
    host::Peer peer;
    peer.tag = tag;
    peer.name = std::string(tag) + " BBS";
    peer.secret_hash = "-";
    ASSERT_TRUE(peers.add(peer));
  }
  const auto alice_of = [&](const char* tag) {
    return peers.add_player(*peers.find(tag), "Alice", "Alice", 1000).value_or("");
  };
  ASSERT_EQ(alice_of("DSK"), "Alice@DSK");
  ASSERT_EQ(alice_of("ABC"), "Alice@ABC");
  EXPECT_EQ(peers.player_of("DSK", "alice"), "Alice@DSK");
  EXPECT_EQ(peers.player_of("ABC", "alice"), "Alice@ABC");
  // Both won games: two records of their own.
  insert(host, {{"Alice@DSK", 9, 3}, {"Alice@ABC", 6, 4}});
  scan(host);
  EXPECT_STREQ(standings[0].user_id, "Alice@DSK");
  EXPECT_STREQ(standings[1].user_id, "Alice@ABC");
  EXPECT_STREQ(best_player.user_id, "Alice@DSK");

  host.runtime().set_clock(sys_seconds{sys_days{2024y / March / 1}} + hours{3});
  host.runtime().nightly();
  auto awards_of = [&](const std::string& user_id) {
    std::vector<int64_t> amounts;
    for (const auto& row : host.runtime().ledger(user_id))
      if (row.kind == "award") amounts.push_back(row.amount);
    return amounts;
  };
  EXPECT_EQ(awards_of("Alice@DSK"), (std::vector<int64_t>{300, 500}));
  EXPECT_EQ(awards_of("Alice@ABC"), (std::vector<int64_t>{500}));
  std::ifstream in(host.dir() / "QUARNELL.TXT", std::ios::binary);
  std::ostringstream report;
  report << in.rdbuf();
  EXPECT_NE(report.str().find("Position #  1  Player: Alice@DSK"), std::string::npos) << report.str();
  EXPECT_NE(report.str().find("Position #  2  Player: Alice@ABC"), std::string::npos) << report.str();
  EXPECT_EQ(host.runtime().mail_for("Alice@DSK").size(), 2u);
  EXPECT_EQ(host.runtime().mail_for("Alice@ABC").size(), 1u);
}

}  // namespace
}  // namespace tv
