// Damaged tables and records of host.db: each is found at start-up or when
// it is first read, named by its file and table, and never made anew over
// what is there; a damaged player record refuses the one operation (logged,
// audited, nothing charged).
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

// Runs SQL on host.db of dir as another process would.
void run_sql(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "host.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

// One integer of host.db (-1: no row).
int64_t sql_value(const std::filesystem::path& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "host.db").c_str(), &db);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
  const int64_t value = s && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

const std::string JACKPOT = "k1 = CAST('" + tv::JACKPOT_USER_ID + "' AS BLOB)";
// 499 bytes of 'Z': a record of the right length holding nothing it should.
const std::string GARBLED = "CAST(substr(replace(hex(zeroblob(499)), '0', 'Z'), 1, 499) AS BLOB)";

}  // namespace

// Damage of what the start-up relies on stops it with the file and the
// table named, and leaves the data as it was: nothing is made anew.
TEST(Damage, DamagedTablesAndTheJackpotRecordStopStartUpByName) {
  struct Case {
    const char* name;
    std::string damage;
    std::vector<std::string> says;
    std::string unchanged;  // a query whose value the failed start-up must not change
  };
  const Case cases[] = {
      {"jackpot record short",
       "UPDATE records_1 SET data = zeroblob(12) WHERE " + JACKPOT,
       {"quarnell.dat: damaged record at position", "12 bytes, not 499", "table records_1"},
       "SELECT length(data) FROM records_1 WHERE " + JACKPOT},
      {"jackpot record garbled",
       "UPDATE records_1 SET data = " + GARBLED + " WHERE " + JACKPOT,
       {"quarnell.dat: damaged record at position", "table records_1"},
       "SELECT count(*) FROM records_1"},
      {"ledger dropped",
       "DROP TABLE ledger",
       {"host.db: the table ledger is missing"},
       "SELECT count(*) FROM sqlite_schema WHERE name = 'ledger'"},
      {"ledger dropped from a host.db of before the version",
       "PRAGMA user_version = 0; DROP TABLE ledger",
       {"host.db: the table ledger is missing"},
       "SELECT count(*) FROM sqlite_schema WHERE name = 'ledger'"},
      {"ledger replaced",
       "DROP TABLE ledger; CREATE TABLE ledger(x)",
       {"host.db: the table ledger is not the host's"},
       "SELECT count(*) FROM ledger"},
      {"mail read marks dropped",
       "DROP TABLE mail_read",
       {"the table mail_read is missing"},
       "SELECT count(*) FROM sqlite_schema WHERE name = 'mail_read'"},
      {"records dropped",
       "DROP TABLE records_1",
       {"quarnell.dat: its table records_1 is missing"},
       "SELECT count(*) FROM sqlite_schema WHERE name = 'records_1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv::RuntimeFixture host;
    host.start();
    host.login(0, "ALICE");
    host.enter(0);
    host.runtime().hangup(0);
    host.reopen();
    run_sql(host.dir(), c.damage);
    const int64_t before = sql_value(host.dir(), c.unchanged);
    std::string said = "started";
    try {
      host.reopen();
      host.start();
    } catch (const host::StartupError& e) {
      said = e.what();
    }
    for (const auto& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << said;
    EXPECT_EQ(sql_value(host.dir(), c.unchanged), before) << "the data was changed";
  }
}

// A damaged player record is found when it is read: the caller's payment
// is refused (told once), nothing is charged, and the sysop finds the
// record in the log and the audit trail. A user-id field without its NUL
// would otherwise be written back under another key, the caller's paid
// game lost and charged again.
TEST(Damage, ADamagedPlayerRecordIsAuditedAndNotCharged) {
  struct Case {
    const char* name;
    std::string damage;  // of ALICE's record
    std::string audited;
  };
  const std::string alice = "k1 = CAST('ALICE' AS BLOB)";
  const Case cases[] = {
      {"short", "UPDATE records_1 SET data = zeroblob(30) WHERE " + alice, "30 bytes, not 499"},
      {"garbled", "UPDATE records_1 SET data = " + GARBLED + " WHERE " + alice, "damaged record at position"},
      {"user-id without its NUL",
       "UPDATE records_1 SET data = substr(data, 1, 20) || CAST('ALICEALICEALICEALICEALICEALICE' AS BLOB) || "
       "substr(data, 51) WHERE " +
           alice,
       "key 1, a text, has no terminating NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv::RuntimeFixture host;
    host.set_option(6, "10");
    host.start();
    host.login(0, "ALICE");
    host.enter(0);
    host.runtime().hangup(0);
    run_sql(host.dir(), c.damage);

    host.login(0, "ALICE");
    host.enter(0);
    host.type(0, "P");
    const std::string shown = host.type(0, "Y");
    size_t notices = 0;
    for (const char* notice : {"Record update error", "Your payment could not be stored"})
      for (size_t at = shown.find(notice); at != std::string::npos; at = shown.find(notice, at + 1)) ++notices;
    EXPECT_EQ(notices, 1u) << shown;
    EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000);
    bool audited = false;
    for (const auto& entry : host.runtime().audit())
      audited = audited || (entry.detail.find(c.audited) != std::string::npos &&
                            entry.detail.find("table records_1") != std::string::npos);
    EXPECT_TRUE(audited);
    host.runtime().hangup(0);
    EXPECT_EQ(sql_value(host.dir(), "SELECT count(*) FROM records_1 WHERE " + alice), 1) << "the record went";
  }
}
