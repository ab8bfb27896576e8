// sqlite.h - the host's one SQLite wrapper: host.db's connection with the
// checks made when it opens, the transaction a module routine runs in
// (taken by its first statement), prepared statements and their uses.
//
// host.db holds everything the host keeps: accounts, credits, the ledger,
// the audit trail, mail, system values and the records of every keyed data
// file a module opens. One commit therefore covers a charge, the jackpot
// it raises and the player's record together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

// A statement or transaction of host.db that failed; the text names the
// file and gives SQLite's reason.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A database that cannot be used at start-up (empty, damaged, of another
// kind, not writable). Its text names the file; the host stops.
class DatabaseStartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A prepared statement, finalized with its owner.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, const std::string& sql);  // throws DatabaseError
  sqlite3_stmt* get() const { return stmt_.get(); }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// One use of a statement. It is reset and its bindings cleared when the
// use ends, so that no read stays open (holding a snapshot) past it.
class Use {
 public:
  explicit Use(const Statement& s);
  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // A zero-length value is bound as an empty blob, never as NULL. The
  // bytes must stay valid for the use.
  Use& bind_bytes(int index, const void* data, size_t size);
  Use& bind_text(int index, std::string_view text);  // copied
  Use& bind(int index, int64_t value);
  // The step's SQLite result code (SQLITE_ROW, SQLITE_DONE or an error).
  int step_code();
  // true: a row is ready; false: done; throws DatabaseError otherwise.
  bool step();
  void run();  // steps to the end
  int64_t integer(int column) const;
  bool is_null(int column) const;
  std::string bytes(int column) const;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

struct DatabaseOptions {
  int busy_timeout_ms = 10000;  // other processes sharing the file
  // Commits are not flushed by the connection: a CommitFlusher on another
  // thread makes them durable (group commit). The connection then never
  // checkpoints either: a checkpoint made without a flush could make
  // unflushed frames of the write-ahead log the only copy of a page.
  bool deferred_flush = false;
};

// host.db's connection. Opening checks the file: one that exists but is
// empty, shorter than a database header, of another kind or not writable
// stops start-up (DatabaseStartupError naming it); a new one is made only
// where none exists. The database runs in WAL mode.
class Database {
 public:
  Database(const std::filesystem::path& file, DatabaseOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const { return db_; }
  const std::filesystem::path& path() const { return path_; }
  const DatabaseOptions& options() const { return options_; }
  [[noreturn]] void fail(const std::string& what) const;  // DatabaseError with SQLite's message
  std::string error() const;                              // "host.db: " and SQLite's message

  void exec(const std::string& sql);  // throws DatabaseError
  // A statement prepared once and kept for the life of the connection; a
  // pending transaction is taken first.
  const Statement& cached(const char* sql);

  // The transaction a module routine runs in: BEGIN IMMEDIATE, so that a
  // read-modify-write holds the write lock against other processes from
  // its first read. Throws DatabaseError when the lock is not had within
  // the busy timeout, std::logic_error when one is open.
  void begin();
  // A transaction begun by the first statement run afterwards (use()), so
  // that a routine that touches no stored data costs nothing.
  void begin_on_first_use();
  // Takes a pending transaction; every statement of the host calls it
  // before it runs.
  void use();
  // Commits (nothing when the transaction was never taken). Throws
  // DatabaseError; the transaction is then rolled back.
  void commit();
  void rollback();
  bool in_transaction() const;    // open, or pending
  bool open_transaction() const;  // open in SQLite
  // Counts the transactions begun on this connection.
  uint64_t transaction_serial() const { return serial_; }
  // Rows changed by this connection since it opened.
  int64_t total_changes() const;

  // Makes every commit flushed by the connection itself again (before the
  // connection closes, so that its last checkpoint is flushed too).
  void flush_each_commit();

 private:
  void check_file() const;
  void check_header() const;
  DatabaseStartupError not_a_database(std::uintmax_t size) const;
  void set_up();

  std::filesystem::path path_;
  DatabaseOptions options_;
  sqlite3* db_ = nullptr;
  std::map<const char*, Statement> statements_;
  bool pending_ = false;
  uint64_t serial_ = 0;
};

}  // namespace host
