// sqlite.cpp - host.db's connection, its start-up checks, the routine's
// transaction, statements and their uses.
#include "host/sqlite.h"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace host {

namespace {

// Marks host.db as this host's ("TVHB").
constexpr int APPLICATION_ID = 0x54564842;
// What every SQLite database file begins with.
constexpr char HEADER[] = "SQLite format 3";
constexpr std::uintmax_t HEADER_SIZE = 100;

}  // namespace

// ---- statements --------------------------------------------------------

void Statement::Finalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

Statement::Statement(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
    throw DatabaseError(std::string("host.db: prepare: ") + sqlite3_errmsg(db));
  stmt_.reset(raw);
}

Use::Use(const Statement& s) : s_(s.get()) {}

Use::~Use() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Use& Use::bind_bytes(int index, const void* data, size_t size) {
  int rc = size == 0 ? sqlite3_bind_zeroblob(s_, index, 0)
                     : sqlite3_bind_blob(s_, index, data, static_cast<int>(size), SQLITE_STATIC);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("host.db: bind: ") + sqlite3_errstr(rc));
  return *this;
}

Use& Use::bind_text(int index, std::string_view text) {
  int rc = sqlite3_bind_text(s_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("host.db: bind: ") + sqlite3_errstr(rc));
  return *this;
}

Use& Use::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(s_, index, value);
  if (rc != SQLITE_OK) throw DatabaseError(std::string("host.db: bind: ") + sqlite3_errstr(rc));
  return *this;
}

int Use::step_code() { return sqlite3_step(s_); }

bool Use::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DatabaseError(std::string("host.db: ") + sqlite3_errmsg(sqlite3_db_handle(s_)));
}

void Use::run() {
  while (step()) {
  }
}

int64_t Use::integer(int column) const { return sqlite3_column_int64(s_, column); }
bool Use::is_null(int column) const { return sqlite3_column_type(s_, column) == SQLITE_NULL; }
std::string Use::bytes(int column) const {
  const void* data = sqlite3_column_blob(s_, column);
  int size = sqlite3_column_bytes(s_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// ---- the connection ----------------------------------------------------

Database::Database(const std::filesystem::path& file, DatabaseOptions options)
    : path_(std::filesystem::absolute(file)), options_(options) {
  check_file();
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseStartupError(path_.string() + ": cannot be opened (" + message + ")");
  }
  try {
    check_header();
    set_up();
  } catch (...) {
    statements_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Database::~Database() {
  statements_.clear();
  if (db_) sqlite3_close(db_);
}

// A file that exists is the sysop's data: it is opened only when it is a
// database, and never made anew.
void Database::check_file() const {
  namespace fs = std::filesystem;
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw DatabaseStartupError(dir.string() + ": no such directory");
  // The directory must take new files (the write-ahead log, new databases).
  if (::access(dir.c_str(), W_OK) != 0)
    throw DatabaseStartupError(dir.string() + ": the host cannot write in this directory (" + std::strerror(errno) +
                               ")");
  const bool exists = fs::exists(path_, ec);
  if (!exists) {
    if (fs::exists(path_.string() + "-wal", ec))
      throw DatabaseStartupError(path_.string() + ": missing, while its write-ahead log " + path_.filename().string() +
                                 "-wal is there; restore the database from a backup (the log is kept)");
    return;
  }
  if (!fs::is_regular_file(path_, ec)) throw DatabaseStartupError(path_.string() + ": not a regular file");
  // The database, its write-ahead log and its shared-memory index: each
  // that is there must be the host's to write, and is named when it is not.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path_.string() + suffix;
    if (*suffix && !fs::exists(file, ec)) continue;
    if (::access(file.c_str(), R_OK | W_OK) != 0)
      throw DatabaseStartupError(file + ": the host cannot write this file (" + std::strerror(errno) + ")");
  }
  const auto size = fs::file_size(path_, ec);
  if (ec) throw DatabaseStartupError(path_.string() + ": cannot be read (" + ec.message() + ")");
  if (size == 0)
    throw DatabaseStartupError(path_.string() +
                               ": the file is empty; it is left as it is (restore it from a backup, or remove it "
                               "to start with no accounts)");
  if (size < HEADER_SIZE) throw not_a_database(size);
}

DatabaseStartupError Database::not_a_database(std::uintmax_t size) const {
  return DatabaseStartupError(path_.string() + ": damaged or not a database (" + std::to_string(size) +
                              " bytes); it is left as it is");
}

// The header is read through the connection's own descriptor, before any
// statement: a descriptor of ours on host.db, once closed, would drop every
// lock this process holds on the file (POSIX locks belong to the process),
// those of its other connections included. Another process closing its
// connection would then take itself for the last one, checkpoint the log
// and delete it under the running host, whose later commits nobody else
// would see.
void Database::check_header() const {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
    throw DatabaseStartupError(path_.string() + ": cannot be read");
  sqlite3_int64 size = 0;
  if (file->pMethods->xFileSize(file, &size) != SQLITE_OK)
    throw DatabaseStartupError(path_.string() + ": cannot be read");
  if (size == 0) return;  // made by this open: checked before it
  char header[sizeof HEADER] = {};
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
      std::memcmp(header, HEADER, sizeof HEADER) != 0)
    throw not_a_database(static_cast<std::uintmax_t>(size));
}

void Database::set_up() {
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options_.busy_timeout_ms);
  auto startup_fail = [&](const std::string& what) {
    throw DatabaseStartupError(path_.string() + ": " + what + " (" + sqlite3_errmsg(db_) + ")");
  };
  if (sqlite3_db_readonly(db_, "main") == 1) startup_fail("the host cannot write this file");
  auto integer = [&](const char* sql) -> int64_t {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &raw, nullptr) != SQLITE_OK) startup_fail("damaged or not a database");
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(raw, sqlite3_finalize);
    if (sqlite3_step(s.get()) != SQLITE_ROW) startup_fail("damaged or not a database");
    return sqlite3_column_int64(s.get(), 0);
  };
  // A database of another program is left alone: it is recognised before
  // anything is written. One with the accounts table and no mark is this
  // host's from before the mark was set.
  auto ours = [&]() -> bool {  // false: empty, to be marked
    int64_t application = integer("PRAGMA application_id");
    if (application == APPLICATION_ID) return true;
    bool empty = integer("SELECT count(*) FROM sqlite_schema") == 0;
    bool older = integer("SELECT count(*) FROM sqlite_schema WHERE name = 'accounts'") == 1;
    if (application != 0 || (!empty && !older))
      throw DatabaseStartupError(path_.string() + ": another program's database; it is left as it is");
    return false;
  };
  const bool marked = ours();
  // WAL needs the file to itself for a moment when it is first turned on:
  // a process starting beside another is told busy at once rather than
  // waited for, so it tries again within the busy timeout.
  for (int waited = 0;; waited += 20) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= options_.busy_timeout_ms) startup_fail("cannot be set up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A commit is flushed before its answer reaches a caller: here, or by
  // the CommitFlusher when the flush is deferred.
  exec(options_.deferred_flush ? "PRAGMA synchronous = OFF; PRAGMA wal_autocheckpoint = 0"
                               : "PRAGMA synchronous = FULL");
  exec(
      "PRAGMA foreign_keys = ON; PRAGMA secure_delete = FAST; PRAGMA journal_size_limit = 67108864; "
      "PRAGMA cache_size = -16384");
  if (marked) return;
  for (int waited = 0;; waited += 20) {
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= options_.busy_timeout_ms) startup_fail("cannot be locked");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  try {
    if (!ours()) exec("PRAGMA application_id = " + std::to_string(APPLICATION_ID));
    exec("COMMIT");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::string Database::error() const { return "host.db: " + std::string(sqlite3_errmsg(db_)); }

void Database::fail(const std::string& what) const {
  throw DatabaseError("host.db: " + what + ": " + sqlite3_errmsg(db_));
}

void Database::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw DatabaseError("host.db: " + text);
  }
}

const Statement& Database::cached(const char* sql) {
  use();
  auto& slot = statements_[sql];
  if (!slot) slot = Statement(db_, sql);
  return slot;
}

void Database::begin() {
  if (open_transaction()) throw std::logic_error("host.db: a transaction is already open");
  pending_ = false;
  exec("BEGIN IMMEDIATE");
  ++serial_;
}

void Database::begin_on_first_use() {
  if (in_transaction()) throw std::logic_error("host.db: a transaction is already open");
  pending_ = true;
}

void Database::use() {
  if (!pending_) return;
  pending_ = false;
  exec("BEGIN IMMEDIATE");
  ++serial_;
}

void Database::commit() {
  pending_ = false;
  if (!open_transaction()) return;
  char* message = nullptr;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    if (open_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw DatabaseError("host.db: commit: " + text);
  }
}

void Database::rollback() {
  pending_ = false;
  if (open_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Database::in_transaction() const { return pending_ || open_transaction(); }
bool Database::open_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
int64_t Database::total_changes() const { return sqlite3_total_changes64(db_); }

void Database::flush_each_commit() {
  if (!options_.deferred_flush) return;
  exec("PRAGMA synchronous = FULL");
  options_.deferred_flush = false;
}

}  // namespace host
