// store.cpp - host.db through SQLite: schema, prepared statements and the
// operations of the Store.
#include "host/store.h"

#include <utility>

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace host {

namespace {

[[noreturn]] void db_error(sqlite3* db, const std::string& what) {
  throw std::runtime_error("host.db: " + what + ": " + sqlite3_errmsg(db));
}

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

}  // namespace

// A prepared statement, kept for the life of the Store.
class Store::Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
      db_error(db, "prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // One use of the statement. Resets it when done, so that no read stays
  // open and the bindings do not leak into the next use.
  class Use {
   public:
    explicit Use(Statement& s) : s_(s) {}
    ~Use() {
      sqlite3_reset(s_.stmt_);
      sqlite3_clear_bindings(s_.stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int index, const std::string& text) {
      if (sqlite3_bind_text(s_.stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
        db_error(s_.db_, "bind");
      return *this;
    }
    Use& bind_blob(int index, const std::string& bytes) {
      if (sqlite3_bind_blob(s_.stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) !=
          SQLITE_OK)
        db_error(s_.db_, "bind");
      return *this;
    }
    Use& bind(int index, int64_t value) {
      if (sqlite3_bind_int64(s_.stmt_, index, value) != SQLITE_OK) db_error(s_.db_, "bind");
      return *this;
    }
    // true: a row is ready; false: done.
    bool step() {
      int rc = sqlite3_step(s_.stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      db_error(s_.db_, "step");
    }
    void run() {
      while (step()) {
      }
    }
    int64_t integer(int column) { return sqlite3_column_int64(s_.stmt_, column); }
    bool is_null(int column) { return sqlite3_column_type(s_.stmt_, column) == SQLITE_NULL; }
    std::string text(int column) {
      const void* data = sqlite3_column_blob(s_.stmt_, column);
      int size = sqlite3_column_bytes(s_.stmt_, column);
      return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
    }

   private:
    Statement& s_;
  };

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

Store::Store(const std::filesystem::path& file, int busy_timeout_ms) {
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("host.db: cannot open " + file.string() + ": " + message);
  }
  try {
    sqlite3_busy_timeout(db_, busy_timeout_ms);
    exec("PRAGMA journal_mode=WAL");
    // Credits are money to the callers: a committed charge survives a crash.
    exec("PRAGMA synchronous=FULL");
    exec("PRAGMA foreign_keys=ON");
    exec(SCHEMA);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

Store::~Store() {
  statements_.clear();
  if (db_) sqlite3_close(db_);
}

namespace {
void run_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "error";
    sqlite3_free(message);
    throw std::runtime_error(std::string("host.db: ") + text);
  }
}
}  // namespace

void Store::exec(const char* sql) { run_sql(db_, sql); }

void Store::take_pending_transaction() const {
  if (!begin_pending_) return;
  auto take = std::move(take_);
  cancel_pending();
  if (take)
    take();
  else
    run_sql(db_, "BEGIN IMMEDIATE");
}

Store::Statement& Store::statement(const char* sql) const {
  take_pending_transaction();
  auto& slot = statements_[sql];
  if (!slot) slot = std::make_unique<Statement>(db_, sql);
  return *slot;
}

void Store::begin() { exec("BEGIN IMMEDIATE"); }
void Store::begin_on_first_use(std::function<void()> take) {
  if (in_transaction()) throw std::logic_error("host.db: a transaction is already open");
  begin_pending_ = true;
  take_ = std::move(take);
}
void Store::commit() {
  if (begin_pending_) {  // nothing was run
    cancel_pending();
    return;
  }
  exec("COMMIT");
}
void Store::rollback() {
  cancel_pending();
  if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
}
bool Store::in_transaction() const { return begin_pending_ || sqlite3_get_autocommit(db_) == 0; }

template <class Body>
auto Store::atomically(Body&& body) {
  if (in_transaction()) return body();
  begin();
  try {
    auto result = body();
    commit();
    return result;
  } catch (...) {
    rollback();
    throw;
  }
}

bool Store::create_account(const std::string& user_id, int64_t credits, bool is_operator, const std::string& when) {
  if (credits < 0) return false;
  return atomically([&] {
    Statement::Use insert(statement(
        "INSERT INTO accounts (user_id, credits, is_operator, created) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (user_id) DO NOTHING"));
    insert.bind(1, user_id).bind(2, credits).bind(3, int64_t{is_operator}).bind(4, when).run();
    if (sqlite3_changes(db_) == 0) return false;
    Statement::Use row(statement("INSERT INTO ledger (at, user_id, amount, kind) VALUES (?, ?, ?, 'start')"));
    row.bind(1, when).bind(2, user_id).bind(3, credits).run();
    return true;
  });
}

std::optional<Account> Store::find_account(const std::string& user_id) const {
  Statement::Use q(statement(
      "SELECT id, user_id, credits, is_operator, graphics, ansi, terminal_setting FROM accounts WHERE user_id = ?"));
  q.bind(1, user_id);
  if (!q.step()) return std::nullopt;
  Account account;
  int64_t id = q.integer(0);
  account.user_id = q.text(1);
  account.credits = q.integer(2);
  account.is_operator = q.integer(3) != 0;
  std::copy_n(account.user_id.begin(), std::min<size_t>(account.user_id.size(), sizeof account.record.user_id - 1),
              account.record.user_id);
  account.record.graphics = q.integer(4) ? 1 : 0;
  account.record.ansi_flags = q.integer(5) ? ACCOUNT_ANSI : 0;
  account.record.terminal_setting = static_cast<uint8_t>(q.integer(6));
  account.record.operator_flags = account.is_operator ? ACCOUNT_OPERATOR : 0;
  Statement::Use keys(statement("SELECT key FROM account_keys WHERE account_id = ? ORDER BY key"));
  keys.bind(1, id);
  while (keys.step()) account.keys.push_back(keys.text(0));
  return account;
}

std::vector<Account> Store::accounts() const {
  std::vector<std::string> ids;
  {
    Statement::Use q(statement("SELECT user_id FROM accounts ORDER BY user_id"));
    while (q.step()) ids.push_back(q.text(0));
  }
  std::vector<Account> result;
  for (const auto& id : ids)
    if (auto account = find_account(id)) result.push_back(std::move(*account));
  return result;
}

bool Store::delete_account(const std::string& user_id) {
  Statement::Use q(statement("DELETE FROM accounts WHERE user_id = ?"));
  q.bind(1, user_id).run();
  if (sqlite3_changes(db_) == 0) return false;
  // A later account of the same user-id must not find this one's mail.
  Statement::Use mail(statement("DELETE FROM mail WHERE recipient = ?"));
  mail.bind(1, user_id).run();
  return true;
}

bool Store::set_operator(const std::string& user_id, bool is_operator) {
  Statement::Use q(statement("UPDATE accounts SET is_operator = ? WHERE user_id = ?"));
  q.bind(1, int64_t{is_operator}).bind(2, user_id).run();
  return sqlite3_changes(db_) > 0;
}

bool Store::grant_key(const std::string& user_id, const std::string& key) {
  if (key.empty()) return false;
  Statement::Use q(statement(
      "INSERT INTO account_keys (account_id, key) SELECT id, ? FROM accounts WHERE user_id = ? "
      "ON CONFLICT DO NOTHING"));
  q.bind(1, key).bind(2, user_id).run();
  return find_account(user_id).has_value();
}

bool Store::revoke_key(const std::string& user_id, const std::string& key) {
  Statement::Use q(statement(
      "DELETE FROM account_keys WHERE key = ? AND account_id = (SELECT id FROM accounts WHERE user_id = ?)"));
  q.bind(1, key).bind(2, user_id).run();
  return sqlite3_changes(db_) > 0;
}

bool Store::has_key(const std::string& user_id, const std::string& key) const {
  Statement::Use q(statement(
      "SELECT 1 FROM account_keys JOIN accounts ON accounts.id = account_keys.account_id "
      "WHERE accounts.user_id = ? AND account_keys.key = ?"));
  q.bind(1, user_id).bind(2, key);
  return q.step();
}

bool Store::save_record(const std::string& user_id, const AccountRecord& record) {
  Statement::Use q(statement("UPDATE accounts SET graphics = ?, ansi = ?, terminal_setting = ? WHERE user_id = ?"));
  q.bind(1, int64_t{record.graphics != 0})
      .bind(2, int64_t{(record.ansi_flags & ACCOUNT_ANSI) != 0})
      .bind(3, int64_t{record.terminal_setting})
      .bind(4, user_id)
      .run();
  return sqlite3_changes(db_) > 0;
}

bool Store::set_password_hash(const std::string& user_id, const std::string& hash) {
  Statement::Use q(statement("UPDATE accounts SET password_hash = ? WHERE user_id = ?"));
  q.bind(1, hash).bind(2, user_id).run();
  return sqlite3_changes(db_) > 0;
}

std::optional<std::string> Store::password_hash(const std::string& user_id) const {
  Statement::Use q(statement("SELECT password_hash FROM accounts WHERE user_id = ?"));
  q.bind(1, user_id);
  if (!q.step() || q.is_null(0)) return std::nullopt;
  return q.text(0);
}

std::optional<int64_t> Store::balance(const std::string& user_id) const {
  Statement::Use q(statement("SELECT credits FROM accounts WHERE user_id = ?"));
  q.bind(1, user_id);
  if (!q.step()) return std::nullopt;
  return q.integer(0);
}

bool Store::change_credits(const std::string& user_id, int64_t amount, const std::string& kind,
                           const std::string& when) {
  return atomically([&] {
    std::string stored_id;
    int64_t credits = 0;
    {
      Statement::Use q(statement("SELECT user_id, credits FROM accounts WHERE user_id = ?"));
      q.bind(1, user_id);
      if (!q.step()) return false;
      stored_id = q.text(0);
      credits = q.integer(1);
    }
    if (amount > 0 && credits > std::numeric_limits<int64_t>::max() - amount) return false;
    if (credits + amount < 0) return false;
    Statement::Use update(statement("UPDATE accounts SET credits = ? WHERE user_id = ?"));
    update.bind(1, credits + amount).bind(2, stored_id).run();
    Statement::Use row(statement("INSERT INTO ledger (at, user_id, amount, kind) VALUES (?, ?, ?, ?)"));
    row.bind(1, when).bind(2, stored_id).bind(3, amount).bind(4, kind).run();
    return true;
  });
}

std::vector<LedgerRow> Store::ledger(const std::string& user_id) const {
  std::vector<LedgerRow> rows;
  const bool all = user_id.empty();
  Statement::Use q(statement(all ? "SELECT id, at, user_id, amount, kind FROM ledger ORDER BY id"
                                 : "SELECT id, at, user_id, amount, kind FROM ledger WHERE user_id = ? ORDER BY id"));
  if (!all) q.bind(1, user_id);
  while (q.step()) rows.push_back({q.integer(0), q.text(1), q.text(2), q.integer(3), q.text(4)});
  return rows;
}

void Store::add_audit(const std::string& when, const std::string& summary, const std::string& detail) {
  Statement::Use q(statement("INSERT INTO audit (at, summary, detail) VALUES (?, ?, ?)"));
  q.bind(1, when).bind(2, summary).bind(3, detail).run();
}

std::vector<AuditEntry> Store::audit(size_t tail) const {
  std::vector<AuditEntry> entries;
  Statement::Use q(statement("SELECT id, at, summary, detail FROM audit ORDER BY id DESC LIMIT ?"));
  q.bind(1, tail == 0 ? int64_t{-1} : static_cast<int64_t>(tail));
  while (q.step()) entries.push_back({q.integer(0), q.text(1), q.text(2), q.text(3)});
  std::reverse(entries.begin(), entries.end());
  return entries;
}

int64_t Store::add_mail(MailMessage& mail, const std::string& when) {
  return atomically([&] {
    // Another process on the same data directory may have numbered mail
    // since this one last looked: the stored number is the one that counts.
    const int64_t stored = system_value("mail_number", 0);
    if (stored >= 0 && static_cast<uint64_t>(stored) >= mail.number) mail.number = static_cast<uint32_t>(stored + 1);
    Statement::Use q(statement(
        "INSERT INTO mail (number, recipient, sender, topic, body, date, time, stored) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
    q.bind(1, int64_t{mail.number})
        .bind(2, mail.to)
        .bind(3, mail.from)
        .bind(4, mail.topic)
        .bind_blob(5, mail.text)
        .bind(6, int64_t{mail.date})
        .bind(7, int64_t{mail.time})
        .bind(8, when)
        .run();
    mail.id = sqlite3_last_insert_rowid(db_);
    mail.read = false;
    set_system_value("mail_number", mail.number);
    return mail.id;
  });
}

std::vector<MailMessage> Store::mail_for(const std::string& user_id) const {
  std::vector<MailMessage> result;
  Statement::Use q(statement(
      "SELECT mail.id, number, recipient, sender, topic, body, date, time, mail_read.mail_id IS NOT NULL "
      "FROM mail LEFT JOIN mail_read ON mail_read.mail_id = mail.id WHERE recipient = ? ORDER BY mail.id"));
  q.bind(1, user_id);
  while (q.step()) {
    MailMessage m;
    m.id = q.integer(0);
    m.number = static_cast<uint32_t>(q.integer(1));
    m.to = q.text(2);
    m.from = q.text(3);
    m.topic = q.text(4);
    m.text = q.text(5);
    m.date = static_cast<uint16_t>(q.integer(6));
    m.time = static_cast<uint16_t>(q.integer(7));
    m.read = q.integer(8) != 0;
    result.push_back(std::move(m));
  }
  return result;
}

size_t Store::mail_count(const std::string& user_id, bool unread_only) const {
  Statement::Use q(statement(unread_only ? "SELECT count(*) FROM mail LEFT JOIN mail_read ON mail_read.mail_id = mail.id "
                                           "WHERE recipient = ? AND mail_read.mail_id IS NULL"
                                         : "SELECT count(*) FROM mail WHERE recipient = ?"));
  q.bind(1, user_id);
  return q.step() ? static_cast<size_t>(q.integer(0)) : 0;
}

bool Store::mark_mail_read(const std::string& user_id, int64_t id) {
  Statement::Use q(statement(
      "INSERT INTO mail_read (mail_id) SELECT id FROM mail WHERE id = ? AND recipient = ? ON CONFLICT DO NOTHING"));
  q.bind(1, id).bind(2, user_id).run();
  Statement::Use check(statement("SELECT 1 FROM mail WHERE id = ? AND recipient = ?"));
  check.bind(1, id).bind(2, user_id);
  return check.step();
}

bool Store::delete_mail(const std::string& user_id, int64_t id) {
  Statement::Use q(statement("DELETE FROM mail WHERE id = ? AND recipient = ?"));
  q.bind(1, id).bind(2, user_id).run();
  return sqlite3_changes(db_) > 0;
}

int64_t Store::system_value(const std::string& name, int64_t fallback) const {
  Statement::Use q(statement("SELECT value FROM system WHERE name = ?"));
  q.bind(1, name);
  return q.step() ? q.integer(0) : fallback;
}

void Store::set_system_value(const std::string& name, int64_t value) {
  Statement::Use q(statement(
      "INSERT INTO system (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value"));
  q.bind(1, name).bind(2, value).run();
}

}  // namespace host
