// store.cpp - host.db through SQLite: schema, prepared statements and the
// operations of the Store.
#include "host/store.h"

#include "host/datafile.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

namespace host {

namespace {

// Each statement says IF NOT EXISTS, so the whole text can be run on a database that has some of
// the tables; it adds what is missing and never alters a table that is there. Keys and SSH keys go
// with their account through ON DELETE CASCADE, which works because the connection sets
// foreign_keys = ON. The ledger and mail hold the user-id as plain text, so deleting an account
// does not touch them. A column changed here makes the Store's constructor refuse each database
// already at SCHEMA_VERSION.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL UNIQUE COLLATE NOCASE,
  credits INTEGER NOT NULL DEFAULT 0 CHECK (credits >= 0),
  is_operator INTEGER NOT NULL DEFAULT 0,
  graphics INTEGER NOT NULL DEFAULT 1,
  ansi INTEGER NOT NULL DEFAULT 1,
  terminal_setting INTEGER NOT NULL DEFAULT 0,
  password_hash TEXT,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS account_keys (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  key TEXT NOT NULL COLLATE NOCASE,
  PRIMARY KEY (account_id, key)
);
CREATE TABLE IF NOT EXISTS ssh_keys (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  blob TEXT NOT NULL,
  comment TEXT NOT NULL,
  added TEXT NOT NULL,
  UNIQUE (account_id, blob)
);
CREATE TABLE IF NOT EXISTS ledger (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  user_id TEXT NOT NULL COLLATE NOCASE,
  amount INTEGER NOT NULL,
  kind TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ledger_user ON ledger(user_id);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  summary TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mail (
  id INTEGER PRIMARY KEY,
  number INTEGER NOT NULL,
  recipient TEXT NOT NULL COLLATE NOCASE,
  sender TEXT NOT NULL,
  topic TEXT NOT NULL,
  body BLOB NOT NULL,
  date INTEGER NOT NULL,
  time INTEGER NOT NULL,
  stored TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS mail_recipient ON mail(recipient);
CREATE TABLE IF NOT EXISTS mail_read (
  mail_id INTEGER PRIMARY KEY REFERENCES mail(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS system (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
)sql";

// host.db's layout, in its header (PRAGMA user_version): from version 1 on
// the database records that its tables were all made, so that one found
// missing later was lost (dropped, damaged) and is never made anew empty.
// A database of version 0 is from before: what is missing is made.
constexpr int64_t SCHEMA_VERSION = 1;

// Gives the first column of the first row, or 0 when the step yields no row. A statement that
// cannot be prepared throws DatabaseStartupError, so this belongs to start-up and not to the
// operations below.
int64_t integer_of(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    throw DatabaseStartupError(std::string("host.db: damaged or not a database (") + sqlite3_errmsg(db) + ")");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
  return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : 0;
}

// Each table of the database and its columns in order.
std::map<std::string, std::vector<std::string>> tables_of(sqlite3* db) {
  std::map<std::string, std::vector<std::string>> tables;
  // The names are collected first, so that the listing statement is finalized before the
  // statements for each table run.
  std::vector<std::string> names;
  {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
    while (raw && sqlite3_step(raw) == SQLITE_ROW)
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
  }
  for (const std::string& name : names) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?1)", -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
    // A table whose columns cannot be asked for stays out of the map, and the constructor then
    // treats it like a table that is not there.
    if (!raw) continue;
    sqlite3_bind_text(raw, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    auto& columns = tables[name];
    while (sqlite3_step(raw) == SQLITE_ROW)
      columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(raw, 0)));
  }
  return tables;
}

// The host's tables as the schema makes them.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
  // Built once, at the first call, by running the real schema in a database in memory and reading
  // it back with tables_of. The check therefore follows SCHEMA and the data file catalogue by
  // itself, with no second list of columns to keep in step.
  static const auto tables = [] {
    sqlite3* raw = nullptr;
    sqlite3_open(":memory:", &raw);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
    sqlite3_exec(raw, SCHEMA, nullptr, nullptr, nullptr);
    sqlite3_exec(raw, DATA_FILE_CATALOGUE, nullptr, nullptr, nullptr);
    return tables_of(raw);
  }();
  return tables;
}

// Puts ", " between the words for the error text: "id" and "at" become "id, at". An empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

// Takes one of two ways by the version in the header: a database at SCHEMA_VERSION or above is
// only compared with the expected tables, an older or new one is completed under the write lock.
// The Store keeps a reference to db, which must outlive it; Runtime::State declares the Database
// first for that order.
Store::Store(Database& db) : db_(db) {
  const std::string file = db_.path().string();
  if (integer_of(db_.get(), "PRAGMA user_version") >= SCHEMA_VERSION) {
    // Only read: a process starting beside a long commit (the award run)
    // does not wait for the write lock here.
    const auto found = tables_of(db_.get());
    // Only the host's own tables are looked up. Further tables in the file are passed over.
    for (const auto& [name, columns] : expected_tables()) {
      auto it = found.find(name);
      if (it == found.end())
        throw DatabaseStartupError(file + ": the table " + name +
                                   " is missing (dropped or damaged); host.db is left as it is: restore it from a "
                                   "backup");
      // Names and order of the columns must both match; types and constraints are not compared.
      if (it->second != columns)
        throw DatabaseStartupError(file + ": the table " + name + " is not the host's (its columns are " +
                                   joined(it->second) + ", not " + joined(columns) +
                                   "); host.db is left as it is: restore it from a backup");
    }
    db_.exec(SCHEMA);  // the indexes, which hold no data of their own, where missing
    return;
  }
  // A new database, or one from before the version was kept: every table
  // is made where missing, and the version set, in one transaction (a
  // process starting beside finds both or neither). Of an older one only
  // this much is known: accounts were never made without their ledger rows.
  db_.begin();
  try {
    // Read after begin(), under the write lock, so no other process can change the tables between
    // this look and the commit.
    const auto found = tables_of(db_.get());
    // SCHEMA would otherwise make an empty ledger beside accounts that have balances. The order of
    // the conditions matters: the count is asked for only once the accounts table is known to
    // exist, since preparing it without the table would fail.
    if (found.count("accounts") && !found.count("ledger") && integer_of(db_.get(), "SELECT count(*) FROM accounts") > 0)
      throw DatabaseStartupError(file +
                                 ": the table ledger is missing (dropped or damaged) while accounts are there; host.db "
                                 "is left as it is: restore it from a backup");
    db_.exec(SCHEMA);
    db_.exec(DATA_FILE_CATALOGUE);
    // The version lies in the database header and is written by the same transaction as the
    // tables, so a version of 1 means that they were all made.
    db_.exec("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
    db_.commit();
  } catch (...) {
    // SQLite undoes CREATE TABLE like any other change, so a start that fails here leaves the
    // database as it was found. After a failed commit nothing is open any more and this does
    // nothing.
    db_.rollback();
    throw;
  }
}

// Runs body as one unit and passes on its result. Only an exception undoes the work: a body that
// returns false or an empty result is still committed or released. A body must therefore make its
// refusals before its first write, as those below do.
template <class Body>
auto Store::atomically(Body&& body) {
  // True for a transaction that is only pending as well, which is why use() comes first. exec()
  // does not take a pending transaction, and a SAVEPOINT outside one would open its own, which the
  // RELEASE would then commit ahead of the routine.
  if (db_.in_transaction()) {
    // Inside the routine's transaction: a savepoint, so that an operation
    // that fails part way (its ledger row not written after the balance
    // was) leaves nothing of itself behind for the commit.
    db_.use();
    db_.exec("SAVEPOINT store_operation");
    try {
      auto result = body();
      // This only merges the changes into the routine's transaction. They last when the routine
      // commits and vanish when it is rolled back.
      db_.exec("RELEASE store_operation");
      return result;
    } catch (...) {
      // Some errors, a full disk among them, can make SQLite roll back the whole transaction, and
      // the savepoint is then gone with it. ROLLBACK TO leaves the savepoint in place, so a
      // RELEASE must follow. The plain sqlite3_exec throws nothing that could replace the first
      // exception.
      if (db_.open_transaction())
        sqlite3_exec(db_.get(), "ROLLBACK TO store_operation; RELEASE store_operation", nullptr, nullptr, nullptr);
      throw;
    }
  }
  // With no transaction around it the operation gets its own. BEGIN IMMEDIATE takes the write lock
  // before the body's first read, so what the body reads still holds when it writes.
  db_.begin();
  try {
    auto result = body();
    db_.commit();
    return result;
  } catch (...) {
    db_.rollback();
    throw;
  }
}

// The opening balance gets a ledger row of kind 'start' in the same unit, even when it is 0. False
// means negative credits or a user-id already taken, in whatever letter case, as the column
// compares without case.
bool Store::create_account(const std::string& user_id, int64_t credits, bool is_operator, const std::string& when) {
  if (credits < 0) return false;
  return atomically([&] {
    Use insert(
        statement("INSERT INTO accounts (user_id, credits, is_operator, created) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT (user_id) DO NOTHING"));
    insert.bind_text(1, user_id).bind(2, credits).bind(3, int64_t{is_operator}).bind_text(4, when).run();
    // A conflict is no error here, so the change count has to tell it. It must be read before the
    // ledger insert, which sets it anew.
    if (sqlite3_changes(db_.get()) == 0) return false;
    Use row(statement("INSERT INTO ledger (at, user_id, amount, kind) VALUES (?, ?, ?, 'start')"));
    row.bind_text(1, when).bind_text(2, user_id).bind(3, credits).run();
    return true;
  });
}

// Finds the user-id in any letter case and gives it back as stored. The keys come from a second
// query by the account's row id; the password hash is not loaded.
std::optional<Account> Store::find_account(const std::string& user_id) const {
  Use q(statement(
      "SELECT id, user_id, credits, is_operator, graphics, ansi, terminal_setting FROM accounts WHERE user_id = ?"));
  q.bind_text(1, user_id);
  if (!q.step()) return std::nullopt;
  Account account;
  int64_t id = q.integer(0);
  account.user_id = q.bytes(1);
  account.credits = q.integer(2);
  account.is_operator = q.integer(3) != 0;
  // The copy stops one character short of the array's size. A longer user-id is cut in the record
  // only; account.user_id keeps it whole.
  std::copy_n(account.user_id.begin(), std::min<size_t>(account.user_id.size(), sizeof account.record.user_id - 1),
              account.record.user_id);
  account.record.graphics = q.integer(4) ? 1 : 0;
  account.record.ansi_flags = q.integer(5) ? ACCOUNT_ANSI : 0;
  account.record.terminal_setting = static_cast<uint8_t>(q.integer(6));
  account.record.operator_flags = account.is_operator ? ACCOUNT_OPERATOR : 0;
  Use keys(statement("SELECT key FROM account_keys WHERE account_id = ? ORDER BY key"));
  keys.bind(1, id);
  while (keys.step()) account.keys.push_back(keys.bytes(0));
  return account;
}

bool Store::has_account(const std::string& user_id) const {
  Use q(statement("SELECT 1 FROM accounts WHERE user_id = ?"));
  q.bind_text(1, user_id);
  return q.step();
}

// The ids are read to the end before any account is loaded. An account deleted by another process
// in between is left out, because find_account then finds nothing.
std::vector<Account> Store::accounts() const {
  std::vector<std::string> ids;
  {
    Use q(statement("SELECT user_id FROM accounts ORDER BY user_id"));
    while (q.step()) ids.push_back(q.bytes(0));
  }
  std::vector<Account> result;
  for (const auto& id : ids)
    if (auto account = find_account(id)) result.push_back(std::move(*account));
  return result;
}

// The account's keys and SSH keys go by cascade, and the read marks go with the deleted mail. Its
// ledger rows stay.
bool Store::delete_account(const std::string& user_id) {
  Use q(statement("DELETE FROM accounts WHERE user_id = ?"));
  q.bind_text(1, user_id).run();
  if (sqlite3_changes(db_.get()) == 0) return false;
  // A later account of the same user-id must not find this one's mail.
  Use mail(statement("DELETE FROM mail WHERE recipient = ?"));
  mail.bind_text(1, user_id).run();
  return true;
}

// SQLite counts the rows matched, not the values that differ, so setting the value already there
// still gives true. False means that there is no such account.
bool Store::set_operator(const std::string& user_id, bool is_operator) {
  Use q(statement("UPDATE accounts SET is_operator = ? WHERE user_id = ?"));
  q.bind(1, int64_t{is_operator}).bind_text(2, user_id).run();
  return sqlite3_changes(db_.get()) > 0;
}

bool Store::grant_key(const std::string& user_id, const std::string& key) {
  if (key.empty()) return false;
  Use q(
      statement("INSERT INTO account_keys (account_id, key) SELECT id, ? FROM accounts WHERE user_id = ? "
                "ON CONFLICT DO NOTHING"));
  q.bind_text(1, key).bind_text(2, user_id).run();
  // The change count is 0 both for a key already held and for an unknown account. This lookup
  // separates them: granting a held key again succeeds.
  return find_account(user_id).has_value();
}

// False when the account is unknown and also when it does not hold the key. Both comparisons
// ignore letter case.
bool Store::revoke_key(const std::string& user_id, const std::string& key) {
  Use q(
      statement("DELETE FROM account_keys WHERE key = ? AND account_id = (SELECT id FROM accounts WHERE user_id = ?)"));
  q.bind_text(1, key).bind_text(2, user_id).run();
  return sqlite3_changes(db_.get()) > 0;
}

// Looks only at the keys granted; being an operator makes no difference here.
bool Store::has_key(const std::string& user_id, const std::string& key) const {
  Use q(
      statement("SELECT 1 FROM account_keys JOIN accounts ON accounts.id = account_keys.account_id "
                "WHERE accounts.user_id = ? AND account_keys.key = ?"));
  q.bind_text(1, user_id).bind_text(2, key);
  return q.step();
}

// Stores graphics and ANSI as 0 or 1. Of ansi_flags only the ACCOUNT_ANSI bit is kept, so
// find_account gives back that bit and no other. Credits and the operator mark are not written
// from the record.
bool Store::save_record(const std::string& user_id, const AccountRecord& record) {
  Use q(statement("UPDATE accounts SET graphics = ?, ansi = ?, terminal_setting = ? WHERE user_id = ?"));
  q.bind(1, int64_t{record.graphics != 0})
      .bind(2, int64_t{(record.ansi_flags & ACCOUNT_ANSI) != 0})
      .bind(3, int64_t{record.terminal_setting})
      .bind_text(4, user_id)
      .run();
  return sqlite3_changes(db_.get()) > 0;
}

bool Store::set_password_hash(const std::string& user_id, const std::string& hash) {
  Use q(statement("UPDATE accounts SET password_hash = ? WHERE user_id = ?"));
  q.bind_text(1, hash).bind_text(2, user_id).run();
  return sqlite3_changes(db_.get()) > 0;
}

std::optional<std::string> Store::password_hash(const std::string& user_id) const {
  Use q(statement("SELECT password_hash FROM accounts WHERE user_id = ?"));
  q.bind_text(1, user_id);
  // An account without a password and an unknown account both give nullopt; has_account tells them
  // apart.
  if (!q.step() || q.is_null(0)) return std::nullopt;
  return q.bytes(0);
}

// Here nullopt means no such account, while an account without credits gives 0.
std::optional<int64_t> Store::balance(const std::string& user_id) const {
  Use q(statement("SELECT credits FROM accounts WHERE user_id = ?"));
  q.bind_text(1, user_id);
  if (!q.step()) return std::nullopt;
  return q.integer(0);
}

// A negative amount charges and a positive one pays in; the balance and its ledger row change
// together. With 50 credits, -50 leaves 0 and adds a row of -50, while -80 would leave -30 and
// gives false with nothing written. An unknown account also gives false.
bool Store::change_credits(const std::string& user_id, int64_t amount, const std::string& kind,
                           const std::string& when) {
  return atomically([&] {
    std::string stored_id;
    int64_t credits = 0;
    {
      Use q(statement("SELECT user_id, credits FROM accounts WHERE user_id = ?"));
      q.bind_text(1, user_id);
      if (!q.step()) return false;
      stored_id = q.bytes(0);
      credits = q.integer(1);
    }
    // The test subtracts from the maximum so that it cannot overflow itself: 5 below the maximum,
    // an amount of 10 is refused. A negative amount needs no such test, since the table keeps
    // credits at 0 or more.
    if (amount > 0 && credits > std::numeric_limits<int64_t>::max() - amount) return false;
    // Refusing here turns a shortage into a plain false. Left to the table's CHECK, it would
    // surface as a DatabaseError.
    if (credits + amount < 0) return false;
    Use update(statement("UPDATE accounts SET credits = ? WHERE user_id = ?"));
    update.bind(1, credits + amount).bind_text(2, stored_id).run();
    Use row(statement("INSERT INTO ledger (at, user_id, amount, kind) VALUES (?, ?, ?, ?)"));
    // The row takes the user-id as stored, not as the caller typed it, and keeps the sign of the
    // amount; charges_by_day relies on charges being negative.
    row.bind_text(1, when).bind_text(2, stored_id).bind(3, amount).bind_text(4, kind).run();
    return true;
  });
}

// An empty user_id asks for the whole ledger, rows of deleted accounts included. That query has no
// parameter, so nothing may be bound to it.
std::vector<LedgerRow> Store::ledger(const std::string& user_id) const {
  std::vector<LedgerRow> rows;
  const bool all = user_id.empty();
  Use q(statement(all ? "SELECT id, at, user_id, amount, kind FROM ledger ORDER BY id"
                      : "SELECT id, at, user_id, amount, kind FROM ledger WHERE user_id = ? ORDER BY id"));
  if (!all) q.bind_text(1, user_id);
  while (q.step()) rows.push_back({q.integer(0), q.bytes(1), q.bytes(2), q.integer(3), q.bytes(4)});
  return rows;
}

// Gives the days from the given one on that have charges, oldest first. The totals are kept
// between calls in charge_totals_, so a call reads only the ledger rows added since the last one.
std::vector<LedgerDay> Store::charges_by_day(const std::string& from) const {
  // Inside a transaction the rows it wrote may yet be undone (and their
  // numbers used again): they are counted in this answer only.
  ChargeTotals scratch;
  ChargeTotals* totals = &charge_totals_;
  // Inside a transaction the kept totals are copied and the copy is counted on; the next call
  // outside counts the same rows again. A transaction that is only pending has written nothing
  // yet, so it needs no copy.
  if (db_.open_transaction()) totals = &(scratch = charge_totals_);
  // The ledger only grows, and a row becomes visible only with every row
  // numbered below it: the rows past the last one counted, up to the
  // last one now, are all that is new, found by the row number's index.
  int64_t last = totals->last_id;
  {
    Use q(statement("SELECT max(id) FROM ledger"));
    // On an empty ledger max(id) is still one row, holding NULL, which reads as 0; last then keeps
    // its value.
    if (q.step()) last = std::max(last, q.integer(0));
  }
  if (last > totals->last_id) {
    Use q(
        statement("SELECT substr(at, 1, 10), count(*), -sum(amount) FROM ledger WHERE id > ? AND id <= ? "
                  "AND kind IN ('charge', 'charge-real') GROUP BY 1"));
    // The upper bound is the number read above, so a row added between the two queries waits for
    // the next call and is not counted twice. Charges of -30 and -20 on one day come out as 2
    // charges and 50 credits.
    q.bind(1, totals->last_id).bind(2, last);
    while (q.step()) {
      // The day may be there from an earlier call, so the new rows are added to it and do not
      // replace it.
      LedgerDay& day = totals->days[q.bytes(0)];
      day.charges += q.integer(1);
      day.credits += q.integer(2);
    }
    // Moves past rows of other kinds too, so that they are not read again.
    totals->last_id = last;
  }
  std::vector<LedgerDay> days;
  // The map is ordered by the date text, which for year-month-day is the order of time. Cutting
  // from to 10 characters lets a full timestamp serve as well as a date.
  for (auto it = totals->days.lower_bound(from.substr(0, 10)); it != totals->days.end(); ++it)
    days.push_back({it->first, it->second.charges, it->second.credits});
  return days;
}

// The checks run in a fixed order: account, duplicate, limit. A key already held is thus reported
// as Duplicate even when the account is full. With most at 5, a fifth key is added and a sixth
// gives Full.
SshKeyAdded Store::add_ssh_key(const std::string& user_id, const SshKey& key, const std::string& when, size_t most) {
  return atomically([&] {
    int64_t account_id = 0, held = 0;
    {
      Use q(
          statement("SELECT accounts.id, (SELECT count(*) FROM ssh_keys WHERE account_id = accounts.id) "
                    "FROM accounts WHERE user_id = ?"));
      q.bind_text(1, user_id);
      if (!q.step()) return SshKeyAdded::NoAccount;
      account_id = q.integer(0);
      held = q.integer(1);
    }
    {
      // Duplicates are judged by the key's base64 text within this account only; another account
      // may hold the same key.
      Use q(statement("SELECT 1 FROM ssh_keys WHERE account_id = ? AND blob = ?"));
      q.bind(1, account_id).bind_text(2, key.base64);
      if (q.step()) return SshKeyAdded::Duplicate;
    }
    if (static_cast<uint64_t>(held) >= most) return SshKeyAdded::Full;
    Use insert(statement("INSERT INTO ssh_keys (account_id, type, blob, comment, added) VALUES (?, ?, ?, ?, ?)"));
    insert.bind(1, account_id).bind_text(2, key.type).bind_text(3, key.base64).bind_text(4, key.comment);
    insert.bind_text(5, when).run();
    return SshKeyAdded::Added;
  });
}

// The order by row id is what remove_ssh_key counts by, so a list shown to a user must keep it.
std::vector<SshKey> Store::ssh_keys(const std::string& user_id) const {
  std::vector<SshKey> keys;
  Use q(
      statement("SELECT ssh_keys.id, type, blob, comment, added FROM ssh_keys "
                "JOIN accounts ON accounts.id = ssh_keys.account_id WHERE accounts.user_id = ? ORDER BY ssh_keys.id"));
  q.bind_text(1, user_id);
  while (q.step()) keys.push_back({q.integer(0), q.bytes(1), q.bytes(2), q.bytes(3), q.bytes(4)});
  return keys;
}

// The number is the place in the ssh_keys list, counted from 1, and not the row id. With ids 3, 7
// and 9, number 2 removes 7, and 9 then becomes number 2. The list is read inside the unit, so the
// place still fits when the row is deleted.
std::optional<SshKey> Store::remove_ssh_key(const std::string& user_id, size_t number) {
  return atomically([&]() -> std::optional<SshKey> {
    std::vector<SshKey> keys = ssh_keys(user_id);
    // Zero must be refused by itself, as number - 1 would wrap around.
    if (number == 0 || number > keys.size()) return std::nullopt;
    SshKey key = keys[number - 1];
    Use q(statement("DELETE FROM ssh_keys WHERE id = ?"));
    q.bind(1, key.id).run();
    return key;
  });
}

// Type and key text must match exactly, letter case included; only the user-id is compared without
// case.
bool Store::has_ssh_key(const std::string& user_id, const std::string& type, const std::string& base64) const {
  Use q(
      statement("SELECT 1 FROM ssh_keys JOIN accounts ON accounts.id = ssh_keys.account_id "
                "WHERE accounts.user_id = ? AND ssh_keys.type = ? AND ssh_keys.blob = ?"));
  q.bind_text(1, user_id).bind_text(2, type).bind_text(3, base64);
  return q.step();
}

// Opens no transaction of its own: an entry written inside a routine's transaction is lost when
// that routine is rolled back.
void Store::add_audit(const std::string& when, const std::string& summary, const std::string& detail) {
  Use q(statement("INSERT INTO audit (at, summary, detail) VALUES (?, ?, ?)"));
  q.bind_text(1, when).bind_text(2, summary).bind_text(3, detail).run();
}

std::vector<AuditEntry> Store::audit(size_t tail) const {
  std::vector<AuditEntry> entries;
  Use q(statement("SELECT id, at, summary, detail FROM audit ORDER BY id DESC LIMIT ?"));
  // SQLite takes a negative LIMIT as none, so a tail of 0 gives the whole trail.
  q.bind(1, tail == 0 ? int64_t{-1} : static_cast<int64_t>(tail));
  while (q.step()) entries.push_back({q.integer(0), q.bytes(1), q.bytes(2), q.bytes(3)});
  // The query reads newest first so that LIMIT keeps the latest entries, and this restores the
  // order of time. Of entries 1 to 10, a tail of 3 reads 10, 9, 8 and returns 8, 9, 10.
  std::reverse(entries.begin(), entries.end());
  return entries;
}

// Stores the message and fills in the caller's copy: its id, its unread state and, where needed, a
// new number.
int64_t Store::add_mail(MailMessage& mail, const std::string& when) {
  return atomically([&] {
    // Another process on the same data directory may have numbered mail
    // since this one last looked: the stored number is the one that counts.
    const int64_t stored = system_value("mail_number", 0);
    // The caller's number stands only when it is above the stored one. With 41 stored, 40 becomes
    // 42 while 45 stays and is then stored as the latest.
    if (stored >= 0 && static_cast<uint64_t>(stored) >= mail.number) mail.number = static_cast<uint32_t>(stored + 1);
    Use q(
        statement("INSERT INTO mail (number, recipient, sender, topic, body, date, time, stored) VALUES (?, ?, ?, ?, "
                  "?, ?, ?, ?)"));
    q.bind(1, int64_t{mail.number})
        .bind_text(2, mail.to)
        .bind_text(3, mail.from)
        .bind_text(4, mail.topic)
        .bind_bytes(5, mail.text.data(), mail.text.size())
        .bind(6, int64_t{mail.date})
        .bind(7, int64_t{mail.time})
        .bind_text(8, when)
        .run();
    // Must be read before set_system_value, whose own insert can replace the last row id.
    mail.id = sqlite3_last_insert_rowid(db_.get());
    mail.read = false;
    set_system_value("mail_number", mail.number);
    return mail.id;
  });
}

// A message counts as read when mail_read has a row for it; the left join keeps the unread ones in
// the list. Oldest first.
std::vector<MailMessage> Store::mail_for(const std::string& user_id) const {
  std::vector<MailMessage> result;
  Use q(
      statement("SELECT mail.id, number, recipient, sender, topic, body, date, time, mail_read.mail_id IS NOT NULL "
                "FROM mail LEFT JOIN mail_read ON mail_read.mail_id = mail.id WHERE recipient = ? ORDER BY mail.id"));
  q.bind_text(1, user_id);
  while (q.step()) {
    MailMessage m;
    m.id = q.integer(0);
    m.number = static_cast<uint32_t>(q.integer(1));
    m.to = q.bytes(2);
    m.from = q.bytes(3);
    m.topic = q.bytes(4);
    m.text = q.bytes(5);
    m.date = static_cast<uint16_t>(q.integer(6));
    m.time = static_cast<uint16_t>(q.integer(7));
    m.read = q.integer(8) != 0;
    result.push_back(std::move(m));
  }
  return result;
}

// For unread mail the join keeps the messages that have no matching row in mail_read.
size_t Store::mail_count(const std::string& user_id, bool unread_only) const {
  Use q(statement(unread_only ? "SELECT count(*) FROM mail LEFT JOIN mail_read ON mail_read.mail_id = mail.id "
                                "WHERE recipient = ? AND mail_read.mail_id IS NULL"
                              : "SELECT count(*) FROM mail WHERE recipient = ?"));
  q.bind_text(1, user_id);
  return q.step() ? static_cast<size_t>(q.integer(0)) : 0;
}

// The insert selects from mail, so a message of another recipient adds no mark. Marking twice
// changes nothing, so the result comes from the separate check: true when the message exists and
// is this user's.
bool Store::mark_mail_read(const std::string& user_id, int64_t id) {
  Use q(statement(
      "INSERT INTO mail_read (mail_id) SELECT id FROM mail WHERE id = ? AND recipient = ? ON CONFLICT DO NOTHING"));
  q.bind(1, id).bind_text(2, user_id).run();
  Use check(statement("SELECT 1 FROM mail WHERE id = ? AND recipient = ?"));
  check.bind(1, id).bind_text(2, user_id);
  return check.step();
}

// The recipient is part of the condition, so another user's message id deletes nothing and gives
// false. The read mark goes by cascade.
bool Store::delete_mail(const std::string& user_id, int64_t id) {
  Use q(statement("DELETE FROM mail WHERE id = ? AND recipient = ?"));
  q.bind(1, id).bind_text(2, user_id).run();
  return sqlite3_changes(db_.get()) > 0;
}

// The fallback is for a name with no row; a stored 0 is returned as 0.
int64_t Store::system_value(const std::string& name, int64_t fallback) const {
  Use q(statement("SELECT value FROM system WHERE name = ?"));
  q.bind_text(1, name);
  return q.step() ? q.integer(0) : fallback;
}

// Inserts the name or overwrites its value in one statement, so each name keeps a single row;
// excluded.value is the value that was to be inserted.
void Store::set_system_value(const std::string& name, int64_t value) {
  Use q(statement(
      "INSERT INTO system (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
  q.bind_text(1, name).bind(2, value).run();
}

}  // namespace host
