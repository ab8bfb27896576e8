// backup.cpp - tarnvale backup DIR and tarnvale restore DIR --data-dir NEW:
// the one way to keep a data directory's state and bring it back whole.
// host.db is copied online with SQLite's backup API (a serving host goes
// on meanwhile and the copy is one consistent moment); the SSH host keys
// go with it, so that callers' SSH clients know the restored host, and so
// do the sysop's settings, the message and description files and the
// winners report. A backup holds password hashes and private keys: its
// directory is the owner's only.
#include "server/data_dir.h"
#include "server/settings.h"
#include "sysop/commands.h"
#include "sysop/common.h"
#include "transports/ssh/host_keys.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

using sysop::Refusal;

namespace {

namespace fs = std::filesystem;

constexpr const char* HOST_DB = "host.db";
constexpr const char* WINNERS_REPORT = "QUARNELL.TXT";
// How long a backup step waits for a writer that holds the database.
constexpr auto BUSY_WAIT = std::chrono::seconds(60);

// The files that travel with host.db, and whether each is private.
struct Kept {
  std::string name;
  bool secret;
};
std::vector<Kept> kept_files() {
  std::vector<Kept> files{{transports::ssh::ED25519_KEY_FILE, true},
                          {transports::ssh::RSA_KEY_FILE, true},
                          {server::SETTINGS_FILE_NAME, false}};
  for (const DefaultFile* file = DEFAULT_FILES; file->name != nullptr; ++file) files.push_back({file->name, false});
  files.push_back({WINNERS_REPORT, false});
  return files;
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

Db open_db(const fs::path& file, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) throw Refusal(file.string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

// "ok", or the first problem SQLite's quick check finds; a refusal when
// the file is no database at all.
void check_db(sqlite3* db, const fs::path& file) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &raw, nullptr) != SQLITE_OK)
    throw Refusal(file.string() + ": " + sqlite3_errmsg(db));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) throw Refusal(file.string() + ": " + sqlite3_errmsg(db));
  const char* answer = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  if (answer == nullptr || std::string(answer) != "ok")
    throw Refusal(file.string() + ": the database is damaged (" + (answer ? answer : "?") + ")");
}

// A directory to fill: made (owner-only) when missing; refused when it
// holds anything already, so nothing there is overwritten.
void make_empty_dir(const fs::path& dir, const char* what) {
  std::error_code error;
  if (fs::exists(dir, error)) {
    if (!fs::is_directory(dir)) throw Refusal(dir.string() + " exists and is no directory");
    if (!fs::is_empty(dir)) throw Refusal(std::string(what) + " " + dir.string() + " is not empty");
  } else if (!fs::create_directories(dir, error)) {
    throw Refusal("cannot make " + dir.string() + ": " + error.message());
  }
  fs::permissions(dir, fs::perms::owner_all, error);
  if (error) throw Refusal("cannot make " + dir.string() + " private: " + error.message());
}

// The files of kept_files() that `from` has, copied into `to`; the secret
// ones owner-only. Their names.
std::vector<std::string> copy_kept(const fs::path& from, const fs::path& to) {
  std::vector<std::string> copied;
  for (const Kept& file : kept_files()) {
    if (!fs::exists(from / file.name)) continue;
    std::error_code error;
    fs::copy_file(from / file.name, to / file.name, fs::copy_options::none, error);
    if (error) throw Refusal("cannot copy " + (from / file.name).string() + ": " + error.message());
    if (file.secret) fs::permissions(to / file.name, fs::perms::owner_read | fs::perms::owner_write, error);
    if (error) throw Refusal("cannot make " + (to / file.name).string() + " private: " + error.message());
    copied.push_back(file.name);
  }
  return copied;
}

std::string list_text(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

int run_backup(const std::string& data_dir, const std::string& backup_dir) {
  return sysop::run([&] {
    sysop::require_data_dir(data_dir);
    const fs::path source = fs::path(data_dir) / HOST_DB;
    if (!fs::exists(source)) throw Refusal("no " + source.string() + ": nothing to back up");
    const fs::path target(backup_dir);
    make_empty_dir(target, "the backup directory");
    try {
      Db from = open_db(source, SQLITE_OPEN_READONLY);
      Db to = open_db(target / HOST_DB, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
      if (backup == nullptr) throw Refusal("backup of " + source.string() + ": " + sqlite3_errmsg(to.get()));
      // All pages in one step, so the copy is of one moment; a writer
      // holding the database makes the step wait and try again.
      const auto deadline = std::chrono::steady_clock::now() + BUSY_WAIT;
      int rc;
      while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) throw Refusal("backup of " + source.string() + ": " + sqlite3_errstr(rc));
      check_db(to.get(), target / HOST_DB);
    } catch (...) {
      std::error_code ignored;
      fs::remove_all(target, ignored);  // no half backup left to be trusted
      throw;
    }
    std::vector<std::string> copied = copy_kept(data_dir, target);
    std::printf("Backed up %s into %s: %s%s%s.\n", data_dir.c_str(), backup_dir.c_str(), HOST_DB,
                copied.empty() ? "" : ", ", list_text(copied).c_str());
    if (!fs::exists(target / transports::ssh::ED25519_KEY_FILE))
      std::printf("The data directory has no SSH host keys (SSH has not been on); none were copied.\n");
    return 0;
  });
}

int run_restore(const std::string& backup_dir, const std::string& data_dir) {
  return sysop::run([&] {
    const fs::path from(backup_dir);
    if (!fs::is_directory(from)) throw Refusal("no backup directory " + backup_dir);
    if (!fs::exists(from / HOST_DB)) throw Refusal(backup_dir + " holds no " + HOST_DB + ": it is no backup");
    {
      Db db = open_db(from / HOST_DB, SQLITE_OPEN_READONLY);
      check_db(db.get(), from / HOST_DB);
    }
    const fs::path to(data_dir);
    const bool existed = fs::exists(to);
    make_empty_dir(to, "the data directory");
    try {
      std::error_code error;
      fs::copy_file(from / HOST_DB, to / HOST_DB, fs::copy_options::none, error);
      if (error) throw Refusal("cannot copy " + (from / HOST_DB).string() + ": " + error.message());
      fs::permissions(to / HOST_DB, fs::perms::owner_read | fs::perms::owner_write, error);
      std::vector<std::string> copied = copy_kept(from, to);
      std::printf("Restored %s into %s: %s%s%s.\n", backup_dir.c_str(), data_dir.c_str(), HOST_DB,
                  copied.empty() ? "" : ", ", list_text(copied).c_str());
      std::printf("Start it with: tarnvale serve --data-dir %s\n", data_dir.c_str());
    } catch (...) {
      // Nothing half restored is left behind to be served.
      std::error_code ignored;
      if (existed) {
        for (const auto& entry : fs::directory_iterator(to, ignored)) fs::remove_all(entry.path(), ignored);
      } else {
        fs::remove_all(to, ignored);
      }
      throw;
    }
    return 0;
  });
}
