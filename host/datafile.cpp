// datafile.cpp - keyed data files in host.db and the host_db_* facilities.
//
// host.db lists every data file in one table,
//   datafiles(id, file, record_length, definition)
// with the definition it was created with, and keeps each file's records in
// a table of its own, records_ID(position, data, k0, k1, ...). position is
// the rowid (the record's stable position), data the record's image, and kN
// the value of key N: its bytes for a binary key, its bytes up to the first
// NUL for a text key. Blobs compare like memcmp with the shorter first,
// which is exactly NUL-terminated text order. Each key has an index on
// (kN, position) (a unique one on kN for a unique key), so every lookup and
// step is an index seek and equal key values are met in position order.
// Keeping the records in host.db puts them under the same commit as the
// credits: a paid game's charge, its jackpot raise and the player's record
// are stored together or not at all.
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
#include <unordered_set>

namespace host {

const char* const DATA_FILE_CATALOGUE =
    "CREATE TABLE IF NOT EXISTS datafiles(id INTEGER PRIMARY KEY, file TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "record_length INTEGER NOT NULL, definition TEXT NOT NULL)";

namespace {

// Marks a data file kept in a database of its own by earlier versions
// ("TVDF"), and that layout's version; such a file is taken into host.db.
constexpr int SEPARATE_FILE_ID = 0x54564446;
constexpr int SEPARATE_FILE_VERSION = 1;

// A lookup that meets more deleted records than this removes them first.
constexpr int DELETED_SKIP_LIMIT = 64;
// From this many deleted records on, committing checks whether all went.
constexpr size_t CLEAR_CHECK_MIN = 1024;

// The bytes of a key: a binary key's length, a text key's bytes up to its
// NUL (at most its length). `start` is where the key begins: in a record at
// the key's offset, or a search key the caller gives.
std::string_view key_bytes(const KeyDefinition& key, const void* start) {
  const char* text = static_cast<const char*>(start);
  return {text, key.type == KeyType::text ? strnlen(text, key.length) : static_cast<size_t>(key.length)};
}

// The value of a key in a record.
std::string_view key_in_record(const KeyDefinition& key, const void* record) {
  return key_bytes(key, static_cast<const char*>(record) + key.offset);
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

// The columns of every key after the record: "k0, k1, ...".
std::string key_columns(size_t key_count) {
  std::string columns;
  for (size_t k = 0; k < key_count; ++k) columns += (k ? ", k" : "k") + std::to_string(k);
  return columns;
}

// A statement that finds or reads a record reads every key's stored value
// beside it (from column KEYS_COLUMN on), so that the record is checked
// against its keys, and its owner against the accounts, before it is
// handed out.
constexpr int KEYS_COLUMN = 3;

std::string find_sql(const std::string& table, int k, Op op, bool with_data, size_t key_count) {
  std::string col = "k" + std::to_string(k);
  std::string sql =
      "SELECT position, " + col + (with_data ? ", data, " : ", NULL, ") + key_columns(key_count) + " FROM " + table;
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

// The table of a data file and its indexes. Table names are made from the
// file's number only, never from its name.
std::string schema_sql(const std::string& table, const DataFileDefinition& definition) {
  std::string sql = "CREATE TABLE " + table +
                    "(position INTEGER PRIMARY KEY CHECK (position BETWEEN 1 AND 4294967295), data BLOB NOT NULL";
  for (size_t k = 0; k < definition.keys.size(); ++k) sql += ", k" + std::to_string(k) + " BLOB NOT NULL";
  sql += ");";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string n = std::to_string(k);
    if (definition.keys[k].duplicates)
      sql += "CREATE INDEX " + table + "_k" + n + " ON " + table + "(k" + n + ", position);";
    else sql += "CREATE UNIQUE INDEX " + table + "_k" + n + " ON " + table + "(k" + n + ");";
  }
  return sql;
}

// The columns of a record row: "data, k0, k1, ...".
std::string record_columns(const DataFileDefinition& definition) {
  std::string columns = "data";
  for (size_t k = 0; k < definition.keys.size(); ++k) columns += ", k" + std::to_string(k);
  return columns;
}

}  // namespace
}  // namespace host

// Where the facility calls stand in a file: the key last used, the entry
// of that key positioned on, and its key value. After a delete the entry is
// gone but its position and key value stay, so next and previous step from
// where it was.
struct DataFileCursor {
  int key = -1;              // -1: no key used yet
  int64_t position = 0;      // 0: no entry
  std::string key_value;     // of `key` at `position`
  bool on_record = false;    // false after the record was deleted
  uint64_t transaction = 0;  // serial of the transaction it was found in (0: none)
};

// One open data file: its table in host.db, prepared statements, cursor,
// and the records deleted in the open transaction.
struct HostDataFile {
  using Statement = host::Statement;
  using Op = host::Op;

  host::Database* database = nullptr;
  std::filesystem::path path;  // where the description file's directory would keep it
  host::DataFileDefinition definition;
  std::string name;   // for messages
  int64_t id = 0;     // in the datafiles table
  std::string table;  // records_ID
  Statement insert_record, update_record, delete_record, count_records, clear_records;
  std::vector<Statement> read_record;  // per key: data and key value at a position
  std::vector<Statement> key_at;       // per key: the key value at a position
  // Per key: entries beyond a key value and position, [0] upwards (next),
  // [1] downwards (previous): those of other key values, and those of the
  // same value on the far side of the position.
  std::vector<std::array<std::array<Statement, 2>, 2>> count_beyond;
  std::vector<std::array<std::array<Statement, 2>, host::OP_COUNT>> find_entry;  // [key][op][with data]
  DataFileCursor cursor;
  // Records deleted in the open transaction, removed by purge().
  std::unordered_set<int64_t> deleted;
  // The DataFiles' owner check and where a refused owner is told (null: none).
  const std::function<bool(std::string_view)>* owner_check = nullptr;
  const std::function<void(const std::string&)>* owner_notice = nullptr;

  // The row s stands on (keys from KEYS_COLUMN on) belongs to no account:
  // it is told, marked deleted in the open transaction, and passed over.
  bool orphan(sqlite3_stmt* s);

  sqlite3* db() const { return database->get(); }
  std::string error() const { return name + ": " + sqlite3_errmsg(db()); }

  Statement prepare(const std::string& sql) {
    try {
      return Statement(db(), sql);
    } catch (const host::DatabaseError&) {
      throw host::StartupError(name + ": damaged data file (" + sqlite3_errmsg(db()) + ")");
    }
  }

  bool run(const Statement& s) {
    host::Use use(s);
    int rc = use.step_code();
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
  }

  // Deletes are only marked while a transaction is open.
  bool defer_deletes() const { return database->open_transaction(); }
  // The cursor's record was found in the open transaction, so it is stored.
  bool cursor_in_transaction() const { return defer_deletes() && cursor.transaction == database->transaction_serial(); }
  void found_at_cursor() { cursor.transaction = defer_deletes() ? database->transaction_serial() : 0; }
  bool is_deleted(int64_t position) const { return !deleted.empty() && deleted.contains(position); }
  bool valid_key(int key_number) const {
    return key_number >= 0 && key_number < static_cast<int>(definition.keys.size());
  }

  // Finds or creates the file's table, checking its definition.
  void open();
  void prepare_all();

  // The facilities on this file; error gets the reason of a failure.
  int find(void* buffer, const void* key, int key_number, Op op, bool key_only, std::string& error);
  int insert(const void* buffer, std::string& error);
  int update(const void* buffer, std::string& error);
  int remove(std::string& error);
  int read_at(void* buffer, int64_t position, int key_number, std::string& error);
  int64_t count_from_cursor(bool upwards, std::string& error);
  // Removes the records marked deleted from the file.
  bool purge(std::string& error);

 private:
  bool copy_record(sqlite3_stmt* s, int position_column, int data_column, void* buffer, std::string& error);
  void bind_record(host::Use& use, const void* record);
  int write(const Statement& statement, const void* record, std::string& error);
  void take_separate_file();
};

bool HostDataFile::orphan(sqlite3_stmt* s) {
  const int key = definition.owner_key();
  if (key < 0 || !owner_check || !*owner_check) return false;
  const int column = host::KEYS_COLUMN + key;
  const std::string_view owner(static_cast<const char*>(sqlite3_column_blob(s, column)),
                               static_cast<size_t>(sqlite3_column_bytes(s, column)));
  if ((*owner_check)(owner)) return false;
  const int64_t position = sqlite3_column_int64(s, 0);
  if (owner_notice && *owner_notice && !is_deleted(position)) {
    std::string shown;
    for (char c : owner) shown += c >= 0x20 && c < 0x7F ? c : '?';
    (*owner_notice)(name + ": the record at position " + std::to_string(position) +
                    " belongs to no account (user-id \"" + shown +
                    "\"); it is not shown or paid, and is removed (host.db, table " + table + ")");
  }
  if (defer_deletes()) deleted.insert(position);
  return true;
}

void HostDataFile::open() {
  auto fail = [&](const std::string& what) { throw host::StartupError(name + ": " + what); };
  try {
    database->exec(host::DATA_FILE_CATALOGUE);
    const std::string wanted = host::definition_text(definition);
    host::Statement find(db(), "SELECT id, record_length, definition FROM datafiles WHERE file = ?1");
    host::Use use(find);
    use.bind_text(1, definition.file);
    if (use.step()) {
      id = use.integer(0);
      table = "records_" + std::to_string(id);
      const int64_t length = use.integer(1);
      const std::string stored = use.bytes(2);
      if (length != definition.record_length)
        fail("holds records of " + std::to_string(length) + " bytes, " + definition.origin + " defines " +
             std::to_string(definition.record_length));
      if (stored != wanted)
        fail("its keys differ from the definition at " + definition.origin + " (stored: " + stored +
             "; description: " + wanted + ")");
      host::Statement exists(db(), "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
      host::Use look(exists);
      look.bind_text(1, table);
      if (!look.step())
        fail("its table " + table +
             " is missing from host.db (dropped or damaged); host.db is left as it is: "
             "restore it from a backup");
      return;
    }
    host::Statement add(db(), "INSERT INTO datafiles(file, record_length, definition) VALUES (?1, ?2, ?3)");
    host::Use adding(add);
    adding.bind_text(1, definition.file).bind(2, definition.record_length).bind_text(3, wanted).run();
    id = sqlite3_last_insert_rowid(db());
    table = "records_" + std::to_string(id);
    database->exec(host::schema_sql(table, definition));
  } catch (const host::DatabaseError& e) {
    fail(std::string("cannot be set up in host.db (") + e.what() + ")");
  }
  take_separate_file();
}

// A file of the same name beside host.db is this data file as earlier
// versions kept it: its records are taken into the new table, in the same
// transaction. Anything else of that name stops start-up: it is never
// passed over or replaced.
void HostDataFile::take_separate_file() {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto fail = [&](const std::string& what) {
    throw host::StartupError(path.string() + ": " + what + "; it is left as it is (move it away to go on without it)");
  };
  if (std::filesystem::file_size(path, ec) == 0 || ec) fail("an empty file where a data file was kept");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> old(raw, sqlite3_close);
  if (rc != SQLITE_OK) fail("cannot be read");
  sqlite3_busy_timeout(raw, database->options().busy_timeout_ms);
  auto integer = [&](const char* sql) -> int64_t {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &q, nullptr) != SQLITE_OK) fail("damaged or not a data file");
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> s(q, sqlite3_finalize);
    if (sqlite3_step(q) != SQLITE_ROW) fail("damaged or not a data file");
    return sqlite3_column_int64(q, 0);
  };
  if (integer("PRAGMA application_id") != host::SEPARATE_FILE_ID ||
      integer("PRAGMA user_version") != host::SEPARATE_FILE_VERSION)
    fail("not a data file of this host");
  if (integer("SELECT record_length FROM definition") != definition.record_length)
    fail("holds records of another length than " + definition.origin + " defines");
  const std::string columns = "position, " + host::record_columns(definition);
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(raw, ("SELECT " + columns + " FROM records ORDER BY position").c_str(), -1, &q, nullptr) !=
      SQLITE_OK)
    fail("damaged or not a data file");
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> rows(q, sqlite3_finalize);
  std::string values = "?1";
  for (size_t c = 1; c < definition.keys.size() + 2; ++c) values += ", ?" + std::to_string(c + 1);
  host::Statement insert(db(), "INSERT INTO " + table + "(" + columns + ") VALUES (" + values + ")");
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    host::Use use(insert);
    use.bind(1, sqlite3_column_int64(q, 0));
    for (size_t c = 1; c < definition.keys.size() + 2; ++c)
      use.bind_bytes(static_cast<int>(c) + 1, sqlite3_column_blob(q, static_cast<int>(c)),
                     static_cast<size_t>(sqlite3_column_bytes(q, static_cast<int>(c))));
    if (use.step_code() != SQLITE_DONE)
      fail("cannot be taken into host.db (" + std::string(sqlite3_errmsg(db())) + ")");
  }
  if (rc != SQLITE_DONE) fail("damaged data file (" + std::string(sqlite3_errmsg(raw)) + ")");
}

void HostDataFile::prepare_all() {
  std::string values = "?1", assignments = "data = ?1";
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string n = std::to_string(k), p = std::to_string(k + 2);
    values += ", ?" + p;
    assignments += ", k" + n + " = ?" + p;
  }
  // The statements that write bind the record and its key values as ?1,
  // ?2, ...; an update the position after them.
  insert_record =
      prepare("INSERT INTO " + table + "(" + host::record_columns(definition) + ") VALUES (" + values + ")");
  update_record = prepare("UPDATE " + table + " SET " + assignments + " WHERE position = ?" +
                          std::to_string(definition.keys.size() + 2));
  delete_record = prepare("DELETE FROM " + table + " WHERE position = ?1");
  count_records = prepare("SELECT count(*) FROM " + table);
  clear_records = prepare("DELETE FROM " + table);
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string col = "k" + std::to_string(k);
    read_record.push_back(prepare("SELECT position, data, " + col + ", " + host::key_columns(definition.keys.size()) +
                                  " FROM " + table + " WHERE position = ?1"));
    key_at.push_back(prepare("SELECT " + col + " FROM " + table + " WHERE position = ?1"));
    const std::string count = "SELECT count(*) FROM " + table + " WHERE ";
    count_beyond.push_back({{{prepare(count + col + " > ?1"), prepare(count + col + " = ?1 AND position > ?2")},
                             {prepare(count + col + " < ?1"), prepare(count + col + " = ?1 AND position < ?2")}}});
    auto& ops = find_entry.emplace_back();
    for (int op = 0; op < host::OP_COUNT; ++op)
      for (int with_data = 0; with_data < 2; ++with_data)
        ops[op][with_data] =
            prepare(host::find_sql(table, static_cast<int>(k), static_cast<Op>(op), with_data, definition.keys.size()));
  }
}

// Copies a stored record into buffer when it has the record length; a
// record of any other length (a damaged file) is refused.
bool HostDataFile::copy_record(sqlite3_stmt* s, int position_column, int data_column, void* buffer,
                               std::string& error) {
  const void* data = sqlite3_column_blob(s, data_column);
  int size = sqlite3_column_bytes(s, data_column);
  auto damaged = [&](const std::string& why) {
    error = name + ": damaged record at position " + std::to_string(sqlite3_column_int64(s, position_column)) + " (" +
            why + "; host.db, table " + table + ")";
    return false;
  };
  if (!data || size != definition.record_length)
    return damaged(std::to_string(size) + " bytes, not " + std::to_string(definition.record_length));
  // A record is handed out only when it is what its keys say: every key's
  // stored value is the record's own. A record found by a key its bytes no
  // longer hold (a user-id field that lost its NUL, bytes garbled) would
  // be written back under another key, and the player's game lost.
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const host::KeyDefinition& key = definition.keys[k];
    const int column = host::KEYS_COLUMN + static_cast<int>(k);
    const std::string_view stored(static_cast<const char*>(sqlite3_column_blob(s, column)),
                                  static_cast<size_t>(sqlite3_column_bytes(s, column)));
    if (host::key_in_record(key, data) == stored) continue;
    const char* field = static_cast<const char*>(data) + key.offset;
    if (key.type == host::KeyType::text && strnlen(field, key.length) == static_cast<size_t>(key.length))
      return damaged("key " + std::to_string(k) + ", a text, has no terminating NUL and is not its stored key");
    return damaged("key " + std::to_string(k) + " does not match the record's bytes");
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
      Use use(key_at[key_number]);
      use.bind(1, cursor.position);
      if (use.step_code() != SQLITE_ROW) return 0;
      value = use.bytes(0);
    }
  } else if (op != FIRST && op != LAST) {
    if (!key) return 0;
    value = key_bytes(definition.keys[key_number], key);
  }

  // Next and previous look among the entries of the same key value first,
  // then at the nearest other value.
  const Op order[2] = {op, op == NEXT ? GREATER : op == PREVIOUS ? LESS : OP_COUNT};
  const int with_data = key_only ? 0 : 1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool blocked = false;  // too many deleted records in the way
    for (Op which : order) {
      if (which == OP_COUNT) break;
      Use use(find_entry[key_number][which][with_data]);
      sqlite3_stmt* s = use.get();
      if (which != FIRST && which != LAST) use.bind_bytes(1, value.data(), value.size());
      if (which == NEXT || which == PREVIOUS) use.bind(2, cursor.position);
      int rc, skipped = 0;
      while ((rc = use.step_code()) == SQLITE_ROW && (is_deleted(sqlite3_column_int64(s, 0)) || orphan(s)))
        if (++skipped == DELETED_SKIP_LIMIT) break;
      if (rc == SQLITE_ROW && skipped == DELETED_SKIP_LIMIT) {
        blocked = true;
        break;
      }
      if (rc == SQLITE_ROW) {
        if (!key_only && !copy_record(s, 0, 2, buffer, error)) return 0;
        cursor.key = key_number;
        cursor.position = sqlite3_column_int64(s, 0);
        cursor.key_value = use.bytes(1);
        cursor.on_record = true;
        found_at_cursor();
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
void HostDataFile::bind_record(host::Use& use, const void* record) {
  use.bind_bytes(1, record, static_cast<size_t>(definition.record_length));
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    std::string_view value = host::key_in_record(definition.keys[k], record);
    use.bind_bytes(static_cast<int>(k) + 2, value.data(), value.size());
  }
}

// Runs an insert or update of record. A unique key that a record deleted in
// this transaction still holds is freed by removing the deleted ones first.
int HostDataFile::write(const Statement& statement, const void* record, std::string& error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    host::Use use(statement);
    bind_record(use, record);
    const bool updating = &statement == &update_record;
    if (updating) use.bind(static_cast<int>(definition.keys.size()) + 2, cursor.position);
    int rc = use.step_code();
    if (rc == SQLITE_DONE) return 1;
    error = updating ? name + ": the record at position " + std::to_string(cursor.position) + " cannot be written (" +
                           sqlite3_errmsg(db()) + ")"
                     : name + ": a record cannot be added (" + sqlite3_errmsg(db()) + ")";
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
  cursor.position = sqlite3_last_insert_rowid(db());
  cursor.key_value = host::key_in_record(definition.keys[cursor.key], buffer);
  cursor.on_record = true;
  found_at_cursor();
  return 1;
}

int HostDataFile::update(const void* buffer, std::string& error) {
  if (!cursor.on_record) return 0;
  if (!write(update_record, buffer, error)) return 0;
  if (sqlite3_changes(db()) != 1) {
    error = name + ": the record at position " + std::to_string(cursor.position) + " is gone";
    return 0;
  }
  cursor.key_value = host::key_in_record(definition.keys[cursor.key], buffer);
  return 1;
}

int HostDataFile::remove(std::string& error) {
  if (!cursor.on_record) return 0;
  if (defer_deletes()) {
    // A cursor from before the transaction may name a record that another
    // process deleted since.
    if (!cursor_in_transaction()) {
      host::Use use(key_at[0]);
      use.bind(1, cursor.position);
      int rc = use.step_code();
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) error = this->error();
        return 0;
      }
    }
    deleted.insert(cursor.position);
  } else {
    host::Use use(delete_record);
    use.bind(1, cursor.position);
    if (use.step_code() != SQLITE_DONE) {
      error = this->error();
      return 0;
    }
    if (sqlite3_changes(db()) != 1) return 0;
  }
  cursor.on_record = false;  // position and key value stay for the next step
  return 1;
}

int HostDataFile::read_at(void* buffer, int64_t position, int key_number, std::string& error) {
  if (!buffer || position == 0 || !valid_key(key_number) || is_deleted(position)) return 0;
  host::Use use(read_record[key_number]);
  sqlite3_stmt* s = use.get();
  use.bind(1, position);
  int rc = use.step_code();
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) error = this->error();
    return 0;
  }
  if (orphan(s) || !copy_record(s, 0, 1, buffer, error)) return 0;
  cursor.key = key_number;
  cursor.position = position;
  cursor.key_value = use.bytes(2);
  cursor.on_record = true;
  found_at_cursor();
  return 1;
}

// The entries of the cursor's key beyond the cursor (upwards: those a walk
// of next would meet), by two counts of the key's index; the records
// deleted in the open transaction are taken off. -1: the count failed.
int64_t HostDataFile::count_from_cursor(bool upwards, std::string& error) {
  if (cursor.position == 0 || !valid_key(cursor.key)) return 0;
  int64_t total = 0;
  for (int part = 0; part < 2; ++part) {
    host::Use use(count_beyond[cursor.key][upwards ? 0 : 1][part]);
    use.bind_bytes(1, cursor.key_value.data(), cursor.key_value.size());
    if (part == 1) use.bind(2, cursor.position);
    if (use.step_code() != SQLITE_ROW) {
      error = this->error();
      return -1;
    }
    total += sqlite3_column_int64(use.get(), 0);
  }
  for (int64_t gone : deleted) {
    host::Use use(key_at[cursor.key]);
    use.bind(1, gone);
    if (use.step_code() != SQLITE_ROW) continue;
    const std::string value = use.bytes(0);
    const bool beyond = upwards ? value > cursor.key_value || (value == cursor.key_value && gone > cursor.position)
                                : value < cursor.key_value || (value == cursor.key_value && gone < cursor.position);
    if (beyond) --total;
  }
  return total;
}

bool HostDataFile::purge(std::string& error) {
  if (deleted.empty()) return true;
  if (deleted.size() >= host::CLEAR_CHECK_MIN) {
    host::Use use(count_records);
    if (use.step_code() == SQLITE_ROW && static_cast<uint64_t>(sqlite3_column_int64(use.get(), 0)) == deleted.size()) {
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
    host::Use use(delete_record);
    use.bind(1, position);
    if (use.step_code() != SQLITE_DONE) {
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

DataFiles* active_data_files() { return active; }

DataFiles::DataFiles(std::chrono::milliseconds busy_timeout) : busy_timeout_(busy_timeout) {}
DataFiles::DataFiles(Database& shared) : busy_timeout_(shared.options().busy_timeout_ms), db_(&shared) {}

size_t DataFiles::record_count() {
  size_t total = 0;
  for (const auto& file : files_) {
    host::Use use(file->count_records);
    if (use.step()) total += static_cast<size_t>(use.integer(0));
    total -= std::min(total, file->deleted.size());
  }
  return total;
}
DataFiles::~DataFiles() {
  close_all();
  if (active == this) active = nullptr;
}

Database& DataFiles::database_for(const std::filesystem::path& dir) {
  if (db_) return *db_;
  try {
    DatabaseOptions options;
    options.busy_timeout_ms = static_cast<int>(busy_timeout_.count());
    own_ = std::make_unique<Database>(dir / "host.db", options);
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
  db_ = own_.get();
  return *db_;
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
  Database& db = database_for(full.parent_path());
  for (const auto& open : files_)
    if (open->path == full) {
      if (open->definition.record_length != definition.record_length || open->definition.keys != definition.keys)
        throw StartupError(path.string() + ": already open with another definition");
      if (!selected_) selected_ = open.get();
      return open.get();
    }

  auto file = std::make_unique<HostDataFile>();
  file->database = &db;
  file->owner_check = &owner_check_;
  file->owner_notice = &owner_notice_;
  file->path = full;
  file->definition = definition;
  file->definition.file = path.filename().string();
  file->name = path.filename().string();
  // Setting a file up is one transaction: the routine's when one is open
  // or pending, its own otherwise.
  const bool own_transaction = !db.in_transaction();
  try {
    if (own_transaction) db.begin();
    db.use();
    file->open();
    file->prepare_all();
    if (own_transaction) db.commit();
  } catch (const DatabaseError& e) {
    if (own_transaction) db.rollback();
    throw StartupError(file->name + ": " + e.what());
  } catch (...) {
    if (own_transaction) db.rollback();
    throw;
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
  if (!db_) throw std::logic_error("data files: none is open");
  try {
    db_->begin();
  } catch (const DatabaseError& e) {
    throw DataFileError(e.what());
  }
}

void DataFiles::begin_on_first_use() {
  if (db_) db_->begin_on_first_use();
}

bool DataFiles::in_transaction() const { return db_ && db_->in_transaction(); }

void DataFiles::prepare_commit() {
  // Once one file fails, the work of all is rolled back.
  std::string failure;
  for (auto& file : files_) {
    if (failure.empty() && !file->purge(failure) && failure.empty()) failure = file->error();
    file->deleted.clear();
  }
  if (!failure.empty()) throw DataFileError(failure);
}

void DataFiles::forget_transaction() {
  for (auto& file : files_) file->deleted.clear();
}

void DataFiles::commit() {
  if (!db_) return;
  try {
    prepare_commit();
    db_->commit();
  } catch (const DataFileError&) {
    rollback();
    throw;
  } catch (const DatabaseError& e) {
    rollback();
    throw DataFileError(e.what());
  }
}

void DataFiles::rollback() {
  forget_transaction();
  if (db_) db_->rollback();
}

void DataFiles::close_all() {
  // A shared connection's transaction is its owner's to end.
  if (own_) rollback();
  forget_transaction();
  selected_ = nullptr;
  files_.clear();
}

void DataFiles::set_owner_check(std::function<bool(std::string_view)> check,
                                std::function<void(const std::string&)> notice) {
  owner_check_ = std::move(check);
  owner_notice_ = std::move(notice);
}

int DataFiles::reported(int result) const {
  if (result == 0 && !last_error_.empty() && reporter_) reporter_(last_error_);
  return result;
}

// Every facility call starts the pending transaction and forgets the reason
// of the last failure.
bool DataFiles::start_call() {
  last_error_.clear();
  if (!selected_) return false;
  try {
    db_->use();
  } catch (const DatabaseError& e) {
    last_error_ = e.what();
    return false;
  }
  return true;
}

int DataFiles::get(void* buffer, const void* key, int key_number, int code) {
  Op op;
  bool key_only;
  if (!start_call() || !decode(code, op, key_only)) return 0;
  return selected_->find(buffer, key, key_number, op, key_only, last_error_);
}

int DataFiles::query(const void* key, int key_number, int code) {
  Op op;
  bool key_only;
  if (!start_call() || !decode(code, op, key_only)) return 0;
  return selected_->find(nullptr, key, key_number, op, true, last_error_);
}

int DataFiles::step(int code) {
  Op op;
  bool key_only;
  if (!start_call() || !decode(code, op, key_only) || (op != NEXT && op != PREVIOUS)) return 0;
  return selected_->find(nullptr, nullptr, selected_->cursor.key, op, true, last_error_);
}

int DataFiles::insert(const void* buffer) {
  return buffer && start_call() ? selected_->insert(buffer, last_error_) : 0;
}

int DataFiles::update(const void* buffer) {
  return buffer && start_call() ? selected_->update(buffer, last_error_) : 0;
}

int DataFiles::remove() { return start_call() ? selected_->remove(last_error_) : 0; }

uint32_t DataFiles::position() const {
  if (!selected_ || !selected_->cursor.on_record) return 0;
  return static_cast<uint32_t>(selected_->cursor.position);
}

int DataFiles::read_at(void* buffer, uint32_t position, int key_number) {
  return start_call() ? selected_->read_at(buffer, position, key_number, last_error_) : 0;
}

uint32_t DataFiles::count_beyond(int code) {
  Op op;
  bool key_only;
  if (!start_call() || !decode(code, op, key_only) || (op != NEXT && op != PREVIOUS)) return 0;
  const int64_t count = selected_->count_from_cursor(op == NEXT, last_error_);
  return count < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(count, UINT32_MAX));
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
  return files ? files->reported(files->get(buffer, key, key_number, code)) : 0;
}

int host_db_insert(const void* buffer) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->insert(buffer)) : 0;
}

int host_db_update(const void* buffer) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->update(buffer)) : 0;
}

int host_db_delete() {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->remove()) : 0;
}

int host_db_query(const void* key, int key_number, int code) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->query(key, key_number, code)) : 0;
}

int host_db_step(int code) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->step(code)) : 0;
}

uint32_t host_db_position() {
  host::DataFiles* files = host::active_data_files();
  return files ? files->position() : 0;
}

int host_db_read_at(void* buffer, uint32_t position, int key_number) {
  host::DataFiles* files = host::active_data_files();
  return files ? files->reported(files->read_at(buffer, position, key_number)) : 0;
}

uint32_t host_db_count_beyond(int code) {
  host::DataFiles* files = host::active_data_files();
  if (!files) return 0;
  const uint32_t count = files->count_beyond(code);
  files->reported(count != 0 ? 1 : 0);
  return count;
}
