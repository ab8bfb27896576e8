// A player record whose account is gone (its deletion raced a session that
// wrote it back) is never handed to the module: not shown in the
// standings or the player list, not named in the winners report, not paid
// by the award run, and not resumed by a newcomer of the same user-id.
// Records of accounts are shown and paid as before.
#include "host/runtime.h"
#include "testkit/counts.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono;

PlayerRecord player(const std::string& user_id, uint32_t wins, uint32_t losses, bool paid_game = false) {
  PlayerRecord r{};
  tv::set_counts(r, wins, losses);
  user_id.copy(r.user_id, sizeof r.user_id - 1);
  r.auto_play = 1;
  r.last_move_to = {'X', '0'};
  r.game_paid = paid_game ? 1 : 0;
  r.game_started = paid_game ? 1 : 0;
  return r;
}

// The account goes as a deletion elsewhere takes it, its record left behind.
void drop_account(const std::filesystem::path& dir, const std::string& user_id) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "host.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const std::string sql = "DELETE FROM accounts WHERE user_id = '" + user_id + "'";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TEST(Orphans, ARecordWithoutAnAccountIsNeverShownOrPaid) {
  tv::RuntimeFixture host;
  host.set_option(12, "0");  // anyone with a game may be best player
  host.start();
  tv::insert_record(host, player("GHOST", 50, 1, /*paid_game=*/true));  // would be first and best
  tv::insert_record(host, player("ALICE", 5, 5));
  tv::insert_record(host, player("BOB", 2, 8));
  drop_account(host.dir(), "GHOST");

  host.login(0, "SYSOP", true, true, /*is_operator=*/true);
  host.enter(0);
  const std::string standings = host.type(0, "T");
  EXPECT_EQ(standings.find("GHOST"), std::string::npos) << standings;
  EXPECT_NE(standings.find("ALICE"), std::string::npos) << standings;
  EXPECT_LT(standings.find("ALICE"), standings.find("BOB"));
  host.type(0, "");
  const std::string list = host.type(0, "S");
  EXPECT_EQ(list.find("GHOST"), std::string::npos) << list;
  EXPECT_NE(list.find("BOB"), std::string::npos) << list;
  host.runtime().hangup(0);

  // Told once, and gone with the commit of the routine that met it.
  EXPECT_EQ(tv::audit_details(host.runtime(), "HOST").size(), 1u);
  EXPECT_NE(tv::audit_details(host.runtime(), "HOST").at(0).find("belongs to no account (user-id \"GHOST\")"),
            std::string::npos);
  EXPECT_FALSE(tv::stored_record(host, "GHOST"));

  // The award run pays and reports the players with accounts only.
  tv::insert_record(host, player("GHOST2", 60, 0));
  drop_account(host.dir(), "GHOST2");
  host.runtime().set_clock(sys_seconds{sys_days{2024y / March / 1}} + hours{3});
  host.runtime().nightly();
  const std::string report = file_text(host.dir() / "QUARNELL.TXT");
  EXPECT_EQ(report.find("GHOST"), std::string::npos) << report;
  EXPECT_NE(report.find("Position #  1  Player: ALICE"), std::string::npos) << report;
  for (const auto& row : host.runtime().ledger())
    if (row.kind.starts_with("award")) {
      EXPECT_EQ(row.user_id.find("GHOST"), std::string::npos) << row.kind;
    }
  for (const auto& detail : tv::audit_details(host.runtime(), "Tarnvale Jackpot Awarded"))
    EXPECT_EQ(detail.find("GHOST"), std::string::npos) << detail;
  EXPECT_EQ(tv::record_count(host), 0);
}

// A newcomer of a deleted player's user-id starts afresh, even when the old
// record is still there: no resumed paid game, no counts.
TEST(Orphans, ANewAccountOfTheSameUserIdDoesNotResumeTheOldRecord) {
  tv::RuntimeFixture host;
  host.set_option(6, "10");
  host.start();
  tv::insert_record(host, player("GHOST", 7, 3, /*paid_game=*/true));
  drop_account(host.dir(), "GHOST");
  host.login(0, "Ghost");  // a new account of the same user-id
  host.enter(0);
  const auto record = tv::stored_record(host, "Ghost");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->game_paid, 0);
  EXPECT_EQ(read_wins(*record), 0u);
  EXPECT_NE(host.type(0, "P").find("10"), std::string::npos) << "the old paid game was resumed";
}
