// datafile.h - the host's keyed data files: fixed-length records with keys
// defined in a module description file, kept in SQLite databases, and the
// DataFiles set behind the host_db_* facilities of host.h.
//
// A description file defines a data file and its keys:
//   datafile quarnell.dat record 499
//   key 0 offset 0 length 20 binary duplicates
//   key 1 offset 20 length 30 text
// Keys are numbered 0, 1, ... in order. A binary key compares its bytes one
// by one; a text key compares its bytes up to the first NUL. A key without
// "duplicates" is unique. Entries with equal key values are ordered by
// position, so every walk of a key is deterministic.
//
// Each data file is one SQLite database (WAL mode) holding the records, one
// index per key, and its own definition, which is checked on every open.
#pragma once

#include "host/host.h"
#include "host/runtime.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class KeyType { binary, text };

struct KeyDefinition {
  int offset = 0;
  int length = 0;
  KeyType type = KeyType::binary;
  bool duplicates = false;
  bool operator==(const KeyDefinition&) const = default;
};

struct DataFileDefinition {
  std::string file;            // as named on the datafile line
  int record_length = 0;
  std::vector<KeyDefinition> keys;   // index = key number
  std::string origin;          // "FILE:LINE" of the datafile line
};

// The definition as one canonical text (record length and keys, without the
// file name): what a data file stores and compares on open.
std::string definition_text(const DataFileDefinition& definition);

// Parses the datafile and key lines of a description file's text; every
// other line (comments, "name = ...") is left to its own reader. A bad
// datafile or key line is a StartupError naming source and line.
std::vector<DataFileDefinition> parse_data_file_definitions(std::string_view text, const std::string& source);

// The definition of `file` (compared in any case) in the description files
// (*.MDF in any case) of dir, read in name order. nullopt: none defines it.
// Throws StartupError for an unreadable description file or a bad line.
std::optional<DataFileDefinition> find_data_file_definition(const std::filesystem::path& dir, std::string_view file);

// A data file operation that cannot go on: a transaction that cannot start
// (another process holds the file past the busy timeout) or commit.
class DataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every data file a module opened, the selected one, and one transaction
// across them all. The facility calls (get, insert, ...) act on the
// selected file; outside begin()/commit() each call commits by itself.
// Inside a transaction a deleted record is gone for every lookup at once
// and leaves the file when the transaction commits.
// One DataFiles is used by one thread; two DataFiles on the same file (in
// one process or two) share it as two processes would.
class DataFiles {
 public:
  explicit DataFiles(std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));
  ~DataFiles();
  DataFiles(const DataFiles&) = delete;
  DataFiles& operator=(const DataFiles&) = delete;

  // Opens (creating when missing) `file` in dir as the description files of
  // dir define it. Throws StartupError: no definition, a record length that
  // differs from it, a file that is not a data file of that shape. Opening
  // a file that is already open returns the same handle. The handle stays
  // valid until close_all() or the destructor.
  HostDataFile* open(const std::string& file, int record_length,
                     const std::filesystem::path& dir = std::filesystem::current_path());
  // Opens the file at path with a definition already found.
  HostDataFile* open(const std::filesystem::path& path, const DataFileDefinition& definition);

  // A handle not opened here (or null) leaves no file selected.
  void select(HostDataFile* file);
  HostDataFile* selected() const { return selected_; }

  // BEGIN IMMEDIATE on every open file (and on files opened before commit):
  // the write lock is taken up front, so a read-modify-write is safe against
  // other processes. Throws DataFileError when the lock is not had within
  // the busy timeout, std::logic_error when a transaction is already open.
  void begin();
  // A transaction taken by the first operation on a file, so that a routine
  // that touches no data file pays nothing for it: that operation calls
  // take, which must begin() this set (and may first lock other databases,
  // always in the same order, so that processes never wait on each other
  // in a circle); without take it calls begin(). An operation that cannot
  // take the lock throws DataFileError, as begin() would.
  void begin_on_first_use(std::function<void()> take = {});
  // Forgets a pending begin_on_first_use() (its taker is beginning now).
  void cancel_pending() { begin_pending_ = false; take_ = nullptr; }
  // Throws DataFileError when a file cannot commit; its work is rolled back.
  void commit();
  void rollback();
  bool in_transaction() const { return in_transaction_ || begin_pending_; }
  // Rolls back an open transaction and closes every file.
  void close_all();

  // The facilities of host.h on the selected file, with the same results.
  int get(void* buffer, const void* key, int key_number, int code);
  int query(const void* key, int key_number, int code);
  int insert(const void* buffer);
  int update(const void* buffer);
  int remove();
  int step(int code);
  uint32_t position() const;
  int read_at(void* buffer, uint32_t position, int key_number);

  // Records stored in all open files together, less those deleted in the
  // open transaction (the sysop's summary of a nightly run).
  size_t record_count();

  // SQLite's message for the last failed operation (diagnostics).
  const std::string& last_error() const { return last_error_; }

 private:
  std::chrono::milliseconds busy_timeout_;
  std::vector<std::unique_ptr<HostDataFile>> files_;
  HostDataFile* selected_ = nullptr;
  bool in_transaction_ = false;
  bool begin_pending_ = false;  // begin_on_first_use() was asked, not yet done
  std::function<void()> take_;
  std::string last_error_;

  // Takes the transaction asked for by begin_on_first_use().
  void take_pending_transaction() {
    if (!begin_pending_) return;
    auto take = std::move(take_);
    cancel_pending();
    if (take)
      take();
    else
      begin();
  }
};

// The DataFiles that the host_db_* facilities act on (null: none; then
// host_db_open throws StartupError and the other facilities fail with 0).
void set_active_data_files(DataFiles* files);
DataFiles* active_data_files();

}  // namespace host
