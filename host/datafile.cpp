// datafile.cpp - keyed data files over SQLite and the host_db_* facilities.
//
// A data file's database holds:
//   definition(record_length, text)    the definition it was created with
//   records(position, data, k0, k1, ...)
// position is the rowid (the record's stable position), data the record's
// image, and kN the value of key N: its bytes for a binary key, its bytes up
// to the first NUL for a text key. Blobs compare like memcmp with the
// shorter first, which is exactly NUL-terminated text order. Each key has
// an index on (kN, position) (a unique one on kN for a unique key), so every
// lookup and step is an index seek and equal key values are met in
// position order.
//
// Inside a transaction a deleted record is only marked: lookups pass over
// it and it is removed from the file when the transaction commits, all at
// once when every record went (the award run deletes the whole file while
// walking it, and one statement clearing the table is far cheaper than a
// million deletes in key order, each on another page).
#include "host/datafile.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace host {
namespace {

// Marks a database as one of our data files ("TVDF"), and its layout.
constexpr int APPLICATION_ID = 0x54564446;
constexpr int FORMAT_VERSION = 1;

// A lookup that meets more deleted records than this removes them first.
constexpr int DELETED_SKIP_LIMIT = 64;
// From this many deleted records on, committing checks whether all went.
constexpr size_t CLEAR_CHECK_MIN = 1024;

struct DatabaseCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Resets a statement when its use ends: a statement left stepping would
// keep the file's read snapshot (and lock) open past the facility call.
class InUse {
 public:
  explicit InUse(const Statement& s) : s_(s.get()) {}
  ~InUse() { sqlite3_reset(s_); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// A zero-length value is bound as an empty blob, never as NULL.
void bind_bytes(sqlite3_stmt* s, int index, const void* data, size_t size) {
  if (size == 0)
    sqlite3_bind_zeroblob(s, index, 0);
  else
    sqlite3_bind_blob(s, index, data, static_cast<int>(size), SQLITE_STATIC);
}

std::string column_bytes(sqlite3_stmt* s, int column) {
  const void* data = sqlite3_column_blob(s, column);
  int size = sqlite3_column_bytes(s, column);
  return data ? std::string(static_cast<const char*>(data), size) : std::string();
}

// The value of a key in bytes that hold at least offset + length bytes.
std::string key_value(const KeyDefinition& key, const void* bytes) {
  const char* start = static_cast<const char*>(bytes) + key.offset;
  size_t size = key.type == KeyType::text ? strnlen(start, key.length) : key.length;
  return std::string(start, size);
}

// A key given by the caller: a binary key's bytes, or a text up to its NUL.
std::string search_value(const KeyDefinition& key, const void* bytes) {
  const char* start = static_cast<const char*>(bytes);
  size_t size = key.type == KeyType::text ? strnlen(start, key.length) : key.length;
  return std::string(start, size);
}

// Operations as numbered by the facility codes, from DB_GET_EQUAL on.
enum Op { EQUAL, NEXT, PREVIOUS, GREATER, GREATER_OR_EQUAL, LESS, LESS_OR_EQUAL, FIRST, LAST, OP_COUNT };

// Splits a facility code into its operation and whether the record is read.
bool decode(int code, Op& op, bool& key_only) {
  key_only = code >= DB_GET_EQUAL + DB_KEY_ONLY;
  int base = key_only ? code - DB_KEY_ONLY : code;
  if (base < DB_GET_EQUAL || base > DB_GET_LAST) return false;
  op = static_cast<Op>(base - DB_GET_EQUAL);
  return true;
}

std::string find_sql(int k, Op op, bool with_data) {
  std::string col = "k" + std::to_string(k);
  std::string sql = "SELECT position, " + col + (with_data ? ", data" : "") + " FROM records";
  // No LIMIT: the rows come one by one in index order, and a lookup steps
  // on past records deleted in the open transaction.
  const std::string up = " ORDER BY " + col + ", position";
  const std::string down = " ORDER BY " + col + " DESC, position DESC";
  switch (op) {
    case EQUAL: return sql + " WHERE " + col + " = ?1" + up;
    // Next and previous among entries of the same key value; the step to
    // the next key value is GREATER or LESS. (A row-value comparison
    // would seek on the key value alone and scan a run of duplicates.)
    case NEXT: return sql + " WHERE " + col + " = ?1 AND position > ?2" + up;
    case PREVIOUS: return sql + " WHERE " + col + " = ?1 AND position < ?2" + down;
    case GREATER: return sql + " WHERE " + col + " > ?1" + up;
    case GREATER_OR_EQUAL: return sql + " WHERE " + col + " >= ?1" + up;
    case LESS: return sql + " WHERE " + col + " < ?1" + down;
    case LESS_OR_EQUAL: return sql + " WHERE " + col + " <= ?1" + down;
    case FIRST: return sql + up;
    case LAST: return sql + down;
    case OP_COUNT: break;
  }
  return {};
}

std::string schema_sql(const DataFileDefinition& definition) {
  std::string sql =
      "CREATE TABLE definition(record_length INTEGER NOT NULL, text TEXT NOT NULL);"
      "CREATE TABLE records(position INTEGER PRIMARY KEY CHECK (position BETWEEN 1 AND 4294967295), "
      "data BLOB NOT NULL";
  for (size_t k = 0; k < definition.keys.size(); ++k) sql += ", k" + std::to_string(k) + " BLOB NOT NULL";
  sql += ");";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string n = std::to_string(k);
    if (definition.keys[k].duplicates)
      sql += "CREATE INDEX records_k" + n + " ON records(k" + n + ", position);";
    else
      sql += "CREATE UNIQUE INDEX records_k" + n + " ON records(k" + n + ");";
  }
  sql += "PRAGMA application_id = " + std::to_string(APPLICATION_ID) + ";";
  sql += "PRAGMA user_version = " + std::to_string(FORMAT_VERSION) + ";";
  return sql;
}

}  // namespace
}  // namespace host

// Where the facility calls stand in a file: the key last used, the entry
// of that key positioned on, and its key value. After a delete the entry is
// gone but its position and key value stay, so next and previous step from
// where it was.
struct DataFileCursor {
  int key = -1;            // -1: no key used yet
  int64_t position = 0;    // 0: no entry
  std::string key_value;   // of `key` at `position`
  bool on_record = false;  // false after the record was deleted
};

// One open data file: its connection, prepared statements, cursor, and the
// records deleted in the open transaction.
struct HostDataFile {
  using Statement = host::Statement;
  using Op = host::Op;

  std::filesystem::path path;
  host::DataFileDefinition definition;
  std::string name;  // for messages
  host::Database db;
  Statement begin, commit, rollback;
  Statement insert_record, update_record, delete_record, count_records, clear_records;
  std::vector<Statement> read_record;  // per key: data and key value at a position
  std::vector<Statement> key_at;       // per key: the key value at a position
  std::vector<std::array<std::array<Statement, 2>, host::OP_COUNT>> find_entry;  // [key][op][with data]
  DataFileCursor cursor;
  // Set while the owner's transaction is open: deletes are then only
  // marked in `deleted` and carried out by purge().
  bool defer_deletes = false;
  std::unordered_set<int64_t> deleted;
  // The cursor's record was found in the open transaction, so it is stored.
  bool cursor_in_transaction = false;

  std::string error() const { return name + ": " + sqlite3_errmsg(db.get()); }

  Statement prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db.get(), sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      throw host::StartupError(name + ": not a data file of this shape (" + sqlite3_errmsg(db.get()) + ")");
    return Statement(s);
  }

  bool run(const Statement& s) {
    host::InUse use(s);
    int rc = sqlite3_step(s.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  bool in_transaction() const { return sqlite3_get_autocommit(db.get()) == 0; }
  bool is_deleted(int64_t position) const { return !deleted.empty() && deleted.contains(position); }
  bool valid_key(int key_number) const {
    return key_number >= 0 && key_number < static_cast<int>(definition.keys.size());
  }

  void open(std::chrono::milliseconds busy_timeout);
  void check_or_create(std::chrono::milliseconds busy_timeout);
  void prepare_all();

  // The facilities on this file; error gets the reason of a failure.
  int find(void* buffer, const void* key, int key_number, Op op, bool key_only, std::string& error);
  int insert(const void* buffer, std::string& error);
  int update(const void* buffer, std::string& error);
  int remove(std::string& error);
  int read_at(void* buffer, int64_t position, int key_number, std::string& error);
  // Removes the records marked deleted from the file.
  bool purge(std::string& error);

 private:
  bool copy_record(sqlite3_stmt* s, int position_column, int data_column, void* buffer, std::string& error);
  void bind_record(sqlite3_stmt* s, const void* record);
  int write(const Statement& statement, const void* record, std::string& error);
};

void HostDataFile::open(std::chrono::milliseconds busy_timeout) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  db.reset(raw);
  if (rc != SQLITE_OK)
    throw host::StartupError(name + ": cannot open (" + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + ")");
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), static_cast<int>(busy_timeout.count()));
  check_or_create(busy_timeout);
  prepare_all();
}

void HostDataFile::check_or_create(std::chrono::milliseconds busy_timeout) {
  auto fail = [&](const std::string& what) {
    if (in_transaction()) sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw host::StartupError(name + ": " + what);
  };
  auto integer = [&](const char* sql) -> int64_t {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK)
      fail("not a data file (" + std::string(sqlite3_errmsg(db.get())) + ")");
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("not a data file (" + std::string(sqlite3_errmsg(db.get())) + ")");
    return sqlite3_column_int64(s.get(), 0);
  };
  auto exec = [&](const std::string& sql, const char* doing) {
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      std::string what = message ? message : sqlite3_errmsg(db.get());
      sqlite3_free(message);
      fail(std::string(doing) + " (" + what + ")");
    }
  };
  auto ours_or_empty = [&] {
    int64_t application = integer("PRAGMA application_id");
    if (application == host::APPLICATION_ID) return true;
    if (application == 0 && integer("SELECT count(*) FROM sqlite_schema") == 0) return false;
    fail("not a data file of this host (another SQLite database)");
    return false;
  };

  // Both reads from one snapshot: another process may be creating the file
  // at this moment, and its tables and its mark must be seen together.
  exec("BEGIN", "cannot be read");
  ours_or_empty();
  exec("COMMIT", "cannot be read");
  // secure_delete FAST: pages freed by a delete are not zero-filled and
  // written out (builds that default to ON write every freed page).
  // Turning a new file to WAL needs it to itself for a moment; a process
  // that starts at the same time as another is told busy at once rather
  // than waited for, so it tries again within the busy timeout.
  for (auto waited = std::chrono::milliseconds(0);; waited += std::chrono::milliseconds(20)) {
    int rc = sqlite3_exec(db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= busy_timeout)
      fail("cannot be set up (" + std::string(sqlite3_errmsg(db.get())) + ")");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  exec("PRAGMA synchronous = NORMAL; PRAGMA secure_delete = FAST; "
       "PRAGMA journal_size_limit = 67108864; PRAGMA cache_size = -16384",
       "cannot be set up");
  exec("BEGIN IMMEDIATE", "cannot be locked");
  const std::string wanted = host::definition_text(definition);
  if (!ours_or_empty()) {
    exec(host::schema_sql(definition), "cannot be created");
    Statement s = prepare("INSERT INTO definition(record_length, text) VALUES (?1, ?2)");
    sqlite3_bind_int(s.get(), 1, definition.record_length);
    sqlite3_bind_text(s.get(), 2, wanted.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail("cannot be created (" + std::string(sqlite3_errmsg(db.get())) + ")");
  } else {
    int64_t version = integer("PRAGMA user_version");
    if (version != host::FORMAT_VERSION)
      fail("data file format " + std::to_string(version) + ", this host reads format " +
           std::to_string(host::FORMAT_VERSION));
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), "SELECT record_length, text FROM definition", -1, &raw, nullptr) != SQLITE_OK)
      fail("damaged data file (its definition is missing)");
    Statement s(raw);
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("damaged data file (its definition is missing)");
    int64_t length = sqlite3_column_int64(s.get(), 0);
    const unsigned char* text = sqlite3_column_text(s.get(), 1);
    std::string stored = text ? reinterpret_cast<const char*>(text) : "";
    if (sqlite3_step(s.get()) != SQLITE_DONE) fail("damaged data file (more than one definition)");
    if (length != definition.record_length)
      fail("holds records of " + std::to_string(length) + " bytes, " + definition.origin + " defines " +
           std::to_string(definition.record_length));
    if (stored != wanted)
      fail("its keys differ from the definition at " + definition.origin + " (file: " + stored + "; description: " +
           wanted + ")");
  }
  exec("COMMIT", "cannot be created");
}

void HostDataFile::prepare_all() {
  begin = prepare("BEGIN IMMEDIATE");
  commit = prepare("COMMIT");
  rollback = prepare("ROLLBACK");
  std::string columns = "data", values = "?1", assignments = "data = ?1";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string n = std::to_string(k), p = std::to_string(k + 2);
    columns += ", k" + n;
    values += ", ?" + p;
    assignments += ", k" + n + " = ?" + p;
  }
  // The statements that write bind the record and its key values as ?1,
  // ?2, ...; an update the position after them.
  insert_record = prepare("INSERT INTO records(" + columns + ") VALUES (" + values + ")");
  update_record = prepare("UPDATE records SET " + assignments + " WHERE position = ?" +
                          std::to_string(definition.keys.size() + 2));
  delete_record = prepare("DELETE FROM records WHERE position = ?1");
  count_records = prepare("SELECT count(*) FROM records");
  clear_records = prepare("DELETE FROM records");
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string col = "k" + std::to_string(k);
    read_record.push_back(prepare("SELECT position, data, " + col + " FROM records WHERE position = ?1"));
    key_at.push_back(prepare("SELECT " + col + " FROM records WHERE position = ?1"));
    auto& ops = find_entry.emplace_back();
    for (int op = 0; op < host::OP_COUNT; ++op)
      for (int with_data = 0; with_data < 2; ++with_data)
        ops[op][with_data] = prepare(host::find_sql(static_cast<int>(k), static_cast<Op>(op), with_data));
  }
}

// Copies a stored record into buffer when it has the record length; a
// record of any other length (a damaged file) is refused.
bool HostDataFile::copy_record(sqlite3_stmt* s, int position_column, int data_column, void* buffer,
                               std::string& error) {
  const void* data = sqlite3_column_blob(s, data_column);
  int size = sqlite3_column_bytes(s, data_column);
  if (!data || size != definition.record_length) {
    error = name + ": damaged record at position " + std::to_string(sqlite3_column_int64(s, position_column)) +
            " (" + std::to_string(size) + " bytes, not " + std::to_string(definition.record_length) + ")";
    return false;
  }
  std::memcpy(buffer, data, size);
  return true;
}

// The one place that positions: finds the entry of key_number that op names
// (from the search key or from the cursor) and, unless key_only, reads its
// record into buffer. Nothing changes when nothing is found.
int HostDataFile::find(void* buffer, const void* key, int key_number, Op op, bool key_only, std::string& error) {
  using namespace host;
  if (!valid_key(key_number) || (!key_only && !buffer)) return 0;
  std::string value;
  if (op == NEXT || op == PREVIOUS) {
    if (cursor.position == 0) return 0;
    if (cursor.key == key_number) {
      value = cursor.key_value;
    } else {
      // Stepping along another key than the one last used starts from the
      // current record's value of that key.
      if (!cursor.on_record) return 0;
      InUse use(key_at[key_number]);
      sqlite3_bind_int64(use.get(), 1, cursor.position);
      if (sqlite3_step(use.get()) != SQLITE_ROW) return 0;
      value = column_bytes(use.get(), 0);
    }
  } else if (op != FIRST && op != LAST) {
    if (!key) return 0;
    value = search_value(definition.keys[key_number], key);
  }

  // Next and previous look among the entries of the same key value first,
  // then at the nearest other value.
  const Op order[2] = {op, op == NEXT ? GREATER : op == PREVIOUS ? LESS : OP_COUNT};
  const int with_data = key_only ? 0 : 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool blocked = false;  // too many deleted records in the way
    for (Op which : order) {
      if (which == OP_COUNT) break;
      InUse use(find_entry[key_number][which][with_data]);
      sqlite3_stmt* s = use.get();
      if (which != FIRST && which != LAST) bind_bytes(s, 1, value.data(), value.size());
      if (which == NEXT || which == PREVIOUS) sqlite3_bind_int64(s, 2, cursor.position);
      int rc, skipped = 0;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW && is_deleted(sqlite3_column_int64(s, 0)))
        if (++skipped == DELETED_SKIP_LIMIT) break;
      if (rc == SQLITE_ROW && skipped == DELETED_SKIP_LIMIT) {
        blocked = true;
        break;
      }
      if (rc == SQLITE_ROW) {
        if (!key_only && !copy_record(s, 0, 2, buffer, error)) return 0;
        cursor.key = key_number;
        cursor.position = sqlite3_column_int64(s, 0);
        cursor.key_value = column_bytes(s, 1);
        cursor.on_record = true;
        cursor_in_transaction = defer_deletes;
        return 1;
      }
      if (rc != SQLITE_DONE) {
        error = this->error();
        return 0;
      }
    }
    if (!blocked || !purge(error)) return 0;
  }
  return 0;
}

// Binds a record and its key values to ?1, ?2, ...
void HostDataFile::bind_record(sqlite3_stmt* s, const void* record) {
  const char* start = static_cast<const char*>(record);
  host::bind_bytes(s, 1, record, definition.record_length);
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const host::KeyDefinition& key = definition.keys[k];
    size_t size = key.type == host::KeyType::text ? strnlen(start + key.offset, key.length) : key.length;
    host::bind_bytes(s, static_cast<int>(k) + 2, start + key.offset, size);
  }
}

// Runs an insert or update of record. A unique key that a record deleted in
// this transaction still holds is freed by removing the deleted ones first.
int HostDataFile::write(const Statement& statement, const void* record, std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    host::InUse use(statement);
    bind_record(use.get(), record);
    if (statement == update_record)
      sqlite3_bind_int64(use.get(), static_cast<int>(definition.keys.size()) + 2, cursor.position);
    int rc = sqlite3_step(use.get());
    if (rc == SQLITE_DONE) return 1;
    error = this->error();
    bool unique = rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY;
    if (!unique || deleted.empty()) return 0;
    sqlite3_reset(use.get());
    if (!purge(error)) return 0;
  }
  return 0;
}

int HostDataFile::insert(const void* buffer, std::string& error) {
  if (!write(insert_record, buffer, error)) return 0;
  if (cursor.key < 0) cursor.key = 0;
  cursor.position = sqlite3_last_insert_rowid(db.get());
  cursor.key_value = host::key_value(definition.keys[cursor.key], buffer);
  cursor.on_record = true;
  cursor_in_transaction = defer_deletes;
  return 1;
}

int HostDataFile::update(const void* buffer, std::string& error) {
  if (!cursor.on_record) return 0;
  if (!write(update_record, buffer, error)) return 0;
  if (sqlite3_changes(db.get()) != 1) {
    error = name + ": the record at position " + std::to_string(cursor.position) + " is gone";
    return 0;
  }
  cursor.key_value = host::key_value(definition.keys[cursor.key], buffer);
  return 1;
}

int HostDataFile::remove(std::string& error) {
  if (!cursor.on_record) return 0;
  if (defer_deletes) {
    // A cursor from before the transaction may name a record that another
    // process deleted since.
    if (!cursor_in_transaction) {
      host::InUse use(key_at[0]);
      sqlite3_bind_int64(use.get(), 1, cursor.position);
      int rc = sqlite3_step(use.get());
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error = this->error();
        return 0;
      }
    }
    deleted.insert(cursor.position);
  } else {
    host::InUse use(delete_record);
    sqlite3_bind_int64(use.get(), 1, cursor.position);
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      error = this->error();
      return 0;
    }
    if (sqlite3_changes(db.get()) != 1) return 0;
  }
  cursor.on_record = false;  // position and key value stay for the next step
  return 1;
}

int HostDataFile::read_at(void* buffer, int64_t position, int key_number, std::string& error) {
  if (!buffer || position == 0 || !valid_key(key_number) || is_deleted(position)) return 0;
  host::InUse use(read_record[key_number]);
  sqlite3_stmt* s = use.get();
  sqlite3_bind_int64(s, 1, position);
  int rc = sqlite3_step(s);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) error = this->error();
    return 0;
  }
  if (!copy_record(s, 0, 1, buffer, error)) return 0;
  cursor.key = key_number;
  cursor.position = position;
  cursor.key_value = host::column_bytes(s, 2);
  cursor.on_record = true;
  cursor_in_transaction = defer_deletes;
  return 1;
}

bool HostDataFile::purge(std::string& error) {
  if (deleted.empty()) return true;
  if (deleted.size() >= host::CLEAR_CHECK_MIN) {
    host::InUse use(count_records);
    if (sqlite3_step(use.get()) == SQLITE_ROW &&
        static_cast<uint64_t>(sqlite3_column_int64(use.get(), 0)) == deleted.size()) {
      // Every record went (each marked one is a stored record): clear the table.
      sqlite3_reset(use.get());
      if (!run(clear_records)) {
        error = this->error();
        return false;
      }
      deleted.clear();
      return true;
    }
  }
  // In position order, so that the deletes go through the file's pages in turn.
  std::vector<int64_t> positions(deleted.begin(), deleted.end());
  std::sort(positions.begin(), positions.end());
  // Each leaves the set once it is gone: after a failure part way the set
  // names exactly the records still to remove.
  for (int64_t position : positions) {
    host::InUse use(delete_record);
    sqlite3_bind_int64(use.get(), 1, position);
    if (sqlite3_step(use.get()) != SQLITE_DONE) {
      error = this->error();
      return false;
    }
    deleted.erase(position);
  }
  return true;
}

namespace host {
namespace {
DataFiles* active = nullptr;
}  // namespace

void set_active_data_files(DataFiles* files) { active = files; }

size_t DataFiles::record_count() {
  size_t total = 0;
  for (const auto& file : files_) {
    InUse use(file->count_records);
    if (sqlite3_step(use.get()) == SQLITE_ROW) total += static_cast<size_t>(sqlite3_column_int64(use.get(), 0));
    total -= std::min(total, file->deleted.size());
  }
  return total;
}
DataFiles* active_data_files() { return active; }

DataFiles::DataFiles(std::chrono::milliseconds busy_timeout) : busy_timeout_(busy_timeout) {}

DataFiles::~DataFiles() {
  close_all();
  if (active == this) active = nullptr;
}

HostDataFile* DataFiles::open(const std::string& file, int record_length, const std::filesystem::path& dir) {
  auto definition = find_data_file_definition(dir, file);
  if (!definition) throw StartupError(file + ": no description file (*.MDF) in " + dir.string() + " defines it");
  if (definition->record_length != record_length)
    throw StartupError(file + ": opened for records of " + std::to_string(record_length) + " bytes, " +
                       definition->origin + " defines " + std::to_string(definition->record_length));
  return open(dir / file, *definition);
}

HostDataFile* DataFiles::open(const std::filesystem::path& path, const DataFileDefinition& definition) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) full = std::filesystem::absolute(path);
  for (const auto& open : files_)
    if (open->path == full) {
      if (open->definition.record_length != definition.record_length || open->definition.keys != definition.keys)
        throw StartupError(path.string() + ": already open with another definition");
      if (!selected_) selected_ = open.get();
      return open.get();
    }

  auto file = std::make_unique<HostDataFile>();
  file->path = full;
  file->definition = definition;
  file->name = path.filename().string();
  file->open(busy_timeout_);
  if (in_transaction_) {
    if (!file->run(file->begin))
      throw StartupError(file->name + ": cannot join the transaction (" + sqlite3_errmsg(file->db.get()) + ")");
    file->defer_deletes = true;
  }
  files_.push_back(std::move(file));
  if (!selected_) selected_ = files_.back().get();
  return files_.back().get();
}

void DataFiles::select(HostDataFile* file) {
  selected_ = nullptr;
  for (const auto& open : files_)
    if (open.get() == file) selected_ = file;
}

void DataFiles::begin() {
  if (in_transaction_) throw std::logic_error("data files: a transaction is already open");
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!files_[i]->run(files_[i]->begin)) {
      std::string what = files_[i]->error();
      for (size_t j = 0; j < i; ++j) files_[j]->run(files_[j]->rollback);
      throw DataFileError(what);
    }
  }
  for (auto& file : files_) {
    file->defer_deletes = true;
    file->cursor_in_transaction = false;
  }
  in_transaction_ = true;
}

void DataFiles::begin_on_first_use(std::function<void()> take) {
  if (in_transaction()) throw std::logic_error("data files: a transaction is already open");
  begin_pending_ = true;
  take_ = std::move(take);
}

void DataFiles::commit() {
  cancel_pending();
  if (!in_transaction_) return;
  in_transaction_ = false;
  // Once one file fails, the files after it are rolled back as well.
  std::string failure;
  for (auto& file : files_) {
    file->defer_deletes = false;
    if (failure.empty()) {
      if (!file->purge(failure)) {
        if (failure.empty()) failure = file->error();
      } else if (!file->run(file->commit)) {
        failure = file->error();
      }
    }
    if (!failure.empty() && file->in_transaction()) file->run(file->rollback);
    file->deleted.clear();
  }
  if (!failure.empty()) throw DataFileError(failure);
}

void DataFiles::rollback() {
  cancel_pending();
  in_transaction_ = false;
  for (auto& file : files_) {
    file->defer_deletes = false;
    file->deleted.clear();
    if (file->in_transaction()) file->run(file->rollback);
  }
}

void DataFiles::close_all() {
  rollback();
  selected_ = nullptr;
  files_.clear();
}

int DataFiles::get(void* buffer, const void* key, int key_number, int code) {
  take_pending_transaction();
  Op op;
  bool key_only;
  if (!selected_ || !decode(code, op, key_only)) return 0;
  return selected_->find(buffer, key, key_number, op, key_only, last_error_);
}

int DataFiles::query(const void* key, int key_number, int code) {
  take_pending_transaction();
  Op op;
  bool key_only;
  if (!selected_ || !decode(code, op, key_only)) return 0;
  return selected_->find(nullptr, key, key_number, op, true, last_error_);
}

int DataFiles::step(int code) {
  take_pending_transaction();
  Op op;
  bool key_only;
  if (!selected_ || !decode(code, op, key_only) || (op != NEXT && op != PREVIOUS)) return 0;
  return selected_->find(nullptr, nullptr, selected_->cursor.key, op, true, last_error_);
}

int DataFiles::insert(const void* buffer) {
  take_pending_transaction();
  return selected_ && buffer ? selected_->insert(buffer, last_error_) : 0;
}

int DataFiles::update(const void* buffer) {
  take_pending_transaction();
  return selected_ && buffer ? selected_->update(buffer, last_error_) : 0;
}

int DataFiles::remove() {
  take_pending_transaction();
  return selected_ ? selected_->remove(last_error_) : 0;
}

uint32_t DataFiles::position() const {
  if (!selected_ || !selected_->cursor.on_record) return 0;
  return static_cast<uint32_t>(selected_->cursor.position);
}

int DataFiles::read_at(void* buffer, uint32_t position, int key_number) {
  take_pending_transaction();
  return selected_ ? selected_->read_at(buffer, position, key_number, last_error_) : 0;
}

}  // namespace host

// ---- the facilities of host.h on the active DataFiles ---------------------

HostDataFile* host_db_open(const char* file, int record_length) {
  std::string name = file ? file : "";
  host::DataFiles* files = host::active_data_files();
  if (!files) throw host::StartupError(name + ": the host has no data files open for the module");
  if (name.empty()) throw host::StartupError("a data file without a name");
  return files->open(name, record_length);
}

void host_db_select(HostDataFile* file) {
  if (host::DataFiles* files = host::active_data_files()) files->select(file);
}

int host_db_get(void* buffer, const void* key, int key_number, int code) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->get(buffer, key, key_number, code) : 0;
}

int host_db_insert(const void* buffer) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->insert(buffer) : 0;
}

int host_db_update(const void* buffer) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->update(buffer) : 0;
}

int host_db_delete() {
  host::DataFiles* files = host::active_data_files();
  return files ? files->remove() : 0;
}

int host_db_query(const void* key, int key_number, int code) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->query(key, key_number, code) : 0;
}

int host_db_step(int code) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->step(code) : 0;
}

uint32_t host_db_position() {
  host::DataFiles* files = host::active_data_files();
  return files ? files->position() : 0;
}

int host_db_read_at(void* buffer, uint32_t position, int key_number) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->read_at(buffer, position, key_number) : 0;
}
