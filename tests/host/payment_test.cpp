// A payment is one commit: the charge, the jackpot it raises and the
// player's record are stored together or not at all, and a caller whose
// payment could not be stored is told once and charged nothing.
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Runs SQL on the data directory's host.db beside the runtime (as another
// process would); the test fails when it does not run.
void run_sql(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "host.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The stored jackpot (copied out of the packed record).
uint32_t stored_jackpot(tv::RuntimeFixture& host) {
  const auto record = tv::stored_record(host, tv::JACKPOT_USER_ID);
  return record ? uint32_t{record->jackpot_amount} : 0;
}

const std::string JACKPOT_KEY = "CAST('" + tv::JACKPOT_USER_ID + "' AS BLOB)";

}  // namespace

// Each of the writes of a payment failing in turn: nothing is charged,
// the stored jackpot and record stay as they were, the caller reads one
// notice and is back at the menu, and the sysop finds the reason in the
// audit trail. Once the fault is gone the same caller pays as usual.
TEST(Payment, AWriteThatFailsLeavesBalanceJackpotAndRecordUntouched) {
  struct Case {
    const char* name;
    std::string fault;   // a trigger that makes one write fail
    std::string notice;  // what the caller reads, once
  };
  const Case cases[] = {
      {"jackpot record",
       "CREATE TRIGGER fault BEFORE UPDATE ON records_1 WHEN old.k1 = " + JACKPOT_KEY +
           " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
       "Your payment could not be stored"},
      {"ledger", "CREATE TRIGGER fault BEFORE INSERT ON ledger BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
       "Your payment could not be stored"},
      {"player record",
       "CREATE TRIGGER fault BEFORE UPDATE ON records_1 WHEN old.k1 = CAST('ALICE' AS BLOB)"
       " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END",
       "Record update error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv::RuntimeFixture host;
    host.set_option(6, "10");
    host.start();
    host.login(0, "ALICE");
    host.enter(0);
    const auto record_before = tv::stored_record(host, "ALICE");
    ASSERT_TRUE(record_before);
    run_sql(host.dir(), c.fault);

    EXPECT_NE(host.type(0, "P").find("10"), std::string::npos);  // the payment question
    const std::string shown = host.type(0, "Y");
    EXPECT_EQ(count_of(shown, c.notice), 1u) << shown;
    EXPECT_EQ(count_of(shown, "Notify sysop"), 0u) << "told twice: " << shown;
    EXPECT_TRUE(host.in_module(0));
    EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000);
    EXPECT_EQ(host.runtime().ledger("ALICE").size(), 1u) << "only the starting credits";
    EXPECT_EQ(stored_jackpot(host), 1000u);
    const auto record_after = tv::stored_record(host, "ALICE");
    ASSERT_TRUE(record_after);
    EXPECT_EQ(record_after->game_paid, 0);
    EXPECT_EQ(record_after->game_started, record_before->game_started);
    bool audited = false;
    for (const auto& entry : host.runtime().audit())
      audited = audited || entry.detail.find("disk trouble") != std::string::npos;
    EXPECT_TRUE(audited);

    // The caller's visit goes on from what is stored: P asks again, and
    // with the fault gone the payment is kept whole.
    run_sql(host.dir(), "DROP TRIGGER fault");
    EXPECT_NE(host.type(0, "P").find("10"), std::string::npos);
    host.type(0, "Y");
    EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 990);
    EXPECT_EQ(stored_jackpot(host), 1010u);
    EXPECT_EQ(tv::stored_record(host, "ALICE")->game_paid, 1);
  }
}
