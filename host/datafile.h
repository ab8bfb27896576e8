// datafile.h - the host's keyed data files: fixed-length records with keys
// defined in a module description file, kept in host.db, and the DataFiles
// set behind the host_db_* facilities of host.h.
//
// A description file defines a data file and its keys:
//   datafile quarnell.dat record 499
//   key 0 offset 0 length 20 binary duplicates
//   key 1 offset 20 length 30 text
// Keys are numbered 0, 1, ... in order. A binary key compares its bytes one
// by one; a text key compares its bytes up to the first NUL. A key without
// "duplicates" is unique; "owner" marks the text key that holds the user-id
// of the account a record is of. Entries with equal key values are ordered
// by position, so every walk of a key is deterministic. A line
//   options quarnell.mcv 3 6-28
// lists the options the module reads from that message file.
//
// A record is handed out only when it is whole: of the record length, its
// bytes holding the key values stored beside it, and, with an owner key,
// of an account that exists (see KeyDefinition::owner).
//
// Each data file is a table of host.db with one index per key; host.db
// keeps the definition it was created with and checks it on every open.
// A data file that earlier versions kept in a database of its own (the
// file's name in the data directory) is taken into host.db when the file
// is first opened; a file of that name that is no such data file stops the
// start-up and is left as it is.
#pragma once

#include "host/host.h"
#include "host/runtime.h"
#include "host/sqlite.h"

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

// host.db's list of data files (the table datafiles), made with the host's
// other tables (host/store.cpp) and checked with them.
extern const char* const DATA_FILE_CATALOGUE;

enum class KeyType { binary, text };

struct KeyDefinition {
  int offset = 0;
  int length = 0;
  KeyType type = KeyType::binary;
  bool duplicates = false;
  // The key holds the user-id of the account the record belongs to ("owner"
  // on its line). A record whose owner names no account is never handed to
  // the module; one whose key holds no user-id at all (no letter or digit,
  // as the jackpot record's stars) is the module's own. Not part of how the
  // file is stored: definition_text leaves it out.
  bool owner = false;
  bool operator==(const KeyDefinition&) const = default;
};

struct DataFileDefinition {
  std::string file;  // as named on the datafile line
  int record_length = 0;
  std::vector<KeyDefinition> keys;  // index = key number
  std::string origin;               // "FILE:LINE" of the datafile line
  // The number of the owner key; -1: none.
  int owner_key() const {
    for (size_t k = 0; k < keys.size(); ++k)
      if (keys[k].owner) return static_cast<int>(k);
    return -1;
  }
};

// The definition as one canonical text (record length and keys, without the
// file name): what a data file stores and compares on open.
std::string definition_text(const DataFileDefinition& definition);

// The options a module reads from one of its message files, declared by
//   options FILE N N-M ...
// so that the host checks the file whole at start-up, an option the module
// reads only now and then (the starting jackpot) included.
struct OptionDeclaration {
  std::string file;          // the message file, compared in any case
  std::vector<int> numbers;  // in the order given
  std::string origin;        // "FILE:LINE" of the options line
};

// What a description file says: the module's display name (its first
// "name = TEXT" line; empty when none), the data files it defines, the
// options it reads, and the session substate in which it waits for the
// answer to its payment question ("payment substate N"; nullopt when it
// names none).
struct ModuleDescription {
  std::string name;
  std::vector<DataFileDefinition> data_files;
  std::vector<OptionDeclaration> options;
  std::optional<int16_t> payment_substate;
};

// Parses a description file's text. A bad datafile or key line is a
// StartupError naming source and line; other lines are comments.
ModuleDescription parse_module_description(std::string_view text, const std::string& source);
// Reads and parses the file; throws StartupError when it cannot be read.
ModuleDescription read_module_description(const std::filesystem::path& file);
// The data file definitions of a description file's text.
std::vector<DataFileDefinition> parse_data_file_definitions(std::string_view text, const std::string& source);

// The definition of `file` (compared in any case) in the description files
// (*.MDF in any case) of dir, read in name order. nullopt: none defines it.
// Throws StartupError for an unreadable description file or a bad line.
std::optional<DataFileDefinition> find_data_file_definition(const std::filesystem::path& dir, std::string_view file);

// The options the description files of dir declare for the message file
// `file`, in file order; empty when none does. Throws StartupError as
// find_data_file_definition does.
std::vector<int> declared_options(const std::filesystem::path& dir, std::string_view file);

// A data file operation that cannot go on: a transaction that cannot start
// (another process holds the file past the busy timeout) or commit.
class DataFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every data file a module opened, the selected one, and the transaction
// they share. The facility calls (get, insert, ...) act on the selected
// file; outside a transaction each call commits by itself. Inside one a
// deleted record is gone for every lookup at once and leaves the file when
// the transaction commits.
// A DataFiles made with a busy timeout opens host.db of the directory of
// the first file it opens; one made on a Database (the runtime's) shares
// that connection and its owner's transaction: the owner calls
// prepare_commit() before it commits and forget_transaction() after it
// rolls back. One DataFiles is used by one thread; two DataFiles on the
// same directory (in one process or two) share it as two processes would.
class DataFiles {
 public:
  explicit DataFiles(std::chrono::milliseconds busy_timeout = std::chrono::seconds(10));
  explicit DataFiles(Database& shared);
  ~DataFiles();
  DataFiles(const DataFiles&) = delete;
  DataFiles& operator=(const DataFiles&) = delete;

  // Opens (creating when missing) `file` as the description files of dir
  // define it. Throws StartupError: no definition, a record length that
  // differs from it, a stored file of another shape, a separate file of
  // that name that is not a data file. Opening a file that is already open
  // returns the same handle. The handle stays valid until close_all() or
  // the destructor.
  HostDataFile* open(const std::string& file, int record_length,
                     const std::filesystem::path& dir = std::filesystem::current_path());
  // Opens the file named by path's file name, with a definition already
  // found; its records are in host.db of path's directory.
  HostDataFile* open(const std::filesystem::path& path, const DataFileDefinition& definition);

  // A handle not opened here (or null) leaves no file selected.
  void select(HostDataFile* file);
  HostDataFile* selected() const { return selected_; }

  // BEGIN IMMEDIATE: the write lock is taken up front, so a
  // read-modify-write is safe against other processes. Throws
  // DataFileError when the lock is not had within the busy timeout,
  // std::logic_error when a transaction is already open.
  void begin();
  // A transaction begun by the first operation, so that work that touches
  // no data file pays nothing for it. An operation that cannot take the
  // lock fails (0) with the reason in last_error().
  void begin_on_first_use();
  // Throws DataFileError when the files cannot commit; the work is rolled back.
  void commit();
  void rollback();
  bool in_transaction() const;
  // For the owner of a shared connection: removes the records deleted in
  // the transaction (throws DataFileError), or forgets them.
  void prepare_commit();
  void forget_transaction();
  // Rolls back an open transaction of its own and closes every file.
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
  uint32_t count_beyond(int code);

  // Records stored in all open files together, less those deleted in the
  // open transaction (the sysop's summary of a nightly run).
  size_t record_count();

  // Why the last operation failed, naming the file and the record's
  // position where there is one; empty when it only found nothing.
  const std::string& last_error() const { return last_error_; }
  // Who is told of every failure that has a reason (a damaged record, a
  // record that cannot be written, a lock not had): the runtime logs it
  // and writes it to the audit trail.
  void set_reporter(std::function<void(const std::string&)> reporter) { reporter_ = std::move(reporter); }
  // A facility's result, the failure reported first when it has a reason.
  int reported(int result) const;
  // Whether an owner key's value may be handed out: it names an account,
  // or it is no user-id at all. Without it (a DataFiles of its own) every
  // record is handed out. A record it refuses is passed over by every
  // lookup and walk, told to `notice` once, and removed with the open
  // transaction's commit, as the deletion of its account would have
  // removed it.
  void set_owner_check(std::function<bool(std::string_view owner)> check,
                       std::function<void(const std::string&)> notice);

 private:
  Database& database_for(const std::filesystem::path& dir);
  bool start_call();

  std::chrono::milliseconds busy_timeout_;
  std::unique_ptr<Database> own_;
  Database* db_ = nullptr;
  std::vector<std::unique_ptr<HostDataFile>> files_;
  HostDataFile* selected_ = nullptr;
  std::string last_error_;
  std::function<void(const std::string&)> reporter_;
  std::function<bool(std::string_view)> owner_check_;
  std::function<void(const std::string&)> owner_notice_;
};

// The DataFiles that the host_db_* facilities act on (null: none; then
// host_db_open throws StartupError and the other facilities fail with 0).
void set_active_data_files(DataFiles* files);
DataFiles* active_data_files();

}  // namespace host
