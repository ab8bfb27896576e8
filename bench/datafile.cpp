// Benchmark of the keyed data file at the size of a large board: saves,
// the standings walk and the award run's delete walk over 1,000,000 player
// records, each against a baseline measured in the same run.
//
// Prints:
//   BENCH db_build_s          building the file (one transaction)
//   BENCH db_save_p50_us      a save: get equal on key 1, then update
//   BENCH db_save_ratio       that over the same done with bare SQLite statements
//   BENCH db_walk_ratio       the 11-record standings walk at 1,000,000 records over 1,000
//   BENCH db_delete_all_s     the award run's delete walk over every record, committed
//   BENCH db_save_commit_p50_us          a save with its commit, as the server's loop makes it:
//                                        the commit's flush is left to the flusher thread
//   BENCH db_save_commit_flushed_p50_us  a save with its commit flushed before it returns (doors)
#include "host/datafile.h"
#include "game/record.h"
#include "testkit/counts.h"
#include "testkit/temp_dir.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int LARGE = 1'000'000;
constexpr int SMALL = 1'000;
constexpr int SAVES = 20'000;
constexpr int WALKS = 3'000;
constexpr int WALK_RECORDS = 11;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_datafile: %s\n", what.c_str());
  std::exit(1);
}

void write_description(const std::filesystem::path& dir) {
#ifdef TARNVALE_MESSAGES_DIR
  std::filesystem::copy_file(std::filesystem::path(TARNVALE_MESSAGES_DIR) / "QUARNELL.MDF", dir / "QUARNELL.MDF");
#else
  std::ofstream(dir / "QUARNELL.MDF") << "datafile quarnell.dat record 499\n"
                                         "key 0 offset 0 length 20 binary duplicates\n"
                                         "key 1 offset 20 length 30 text\n";
#endif
}

std::string user_id(int n) {
  char id[30];
  std::snprintf(id, sizeof id, "PLAYER%07d", n);
  return id;
}

// One player in three has no games yet: at the start of a month most
// records share one key value, and walks must not slow down over such runs.
// The others have counts from a wide range, so that the leading entries
// of key 0 are distinct in a small file and a large one alike (a step
// between distinct values costs a second lookup).
PlayerRecord player(int n, std::mt19937& rng) {
  PlayerRecord r{};
  if (rng() % 3 == 0) tv::set_counts(r, 0, 0);
  else tv::set_counts(r, rng() % 1'000'000'000, rng() % 1'000);
  std::snprintf(r.user_id, sizeof r.user_id, "%s", user_id(n).c_str());
  for (auto& column : r.columns)
    for (auto& card : column) card = static_cast<uint8_t>(rng() % 53);
  r.auto_play = 1;
  return r;
}

// A data directory with quarnell.dat of `count` players and the jackpot
// record, built in one transaction.
struct Board {
  tv::TempDir temp{"tv_bench_db"};
  std::filesystem::path dir = temp.path();
  host::DataFiles files;
  HostDataFile* file = nullptr;

  explicit Board(int count) {
    write_description(dir);
    file = files.open("quarnell.dat", RECORD_LENGTH, dir);
    files.select(file);
    std::mt19937 rng(count);
    files.begin();
    PlayerRecord jackpot{};
    std::memset(jackpot.wins_digits, '*', 20);
    std::memset(jackpot.user_id, '*', 29);
    if (!files.insert(&jackpot)) fail("insert: " + files.last_error());
    for (int n = 0; n < count; ++n) {
      PlayerRecord r = player(n, rng);
      if (!files.insert(&r)) fail("insert: " + files.last_error());
    }
    files.commit();
  }
  ~Board() { files.close_all(); }
};

// The same save with bare prepared statements on the same file.
struct BareSave {
  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;

  explicit BareSave(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      fail("bare open");
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384", nullptr, nullptr, nullptr);
    // quarnell.dat is the first data file of host.db.
    prepare("SELECT position, data FROM records_1 WHERE k1 = ?1", &find);
    prepare("UPDATE records_1 SET data = ?1, k0 = ?2, k1 = ?3 WHERE position = ?4", &update);
    prepare("BEGIN IMMEDIATE", &begin);
    prepare("COMMIT", &commit);
  }
  ~BareSave() {
    for (auto* s : {find, update, begin, commit}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void prepare(const char* sql, sqlite3_stmt** s) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr) != SQLITE_OK)
      fail(std::string("bare prepare: ") + sqlite3_errmsg(db));
  }
  void run(sqlite3_stmt* s) {
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  bool save(const char* id, PlayerRecord& scratch, const PlayerRecord& working) {
    sqlite3_bind_blob(find, 1, id, static_cast<int>(strnlen(id, 30)), SQLITE_STATIC);
    if (sqlite3_step(find) != SQLITE_ROW) return sqlite3_reset(find), false;
    int64_t position = sqlite3_column_int64(find, 0);
    if (sqlite3_column_bytes(find, 1) == RECORD_LENGTH)
      std::memcpy(&scratch, sqlite3_column_blob(find, 1), RECORD_LENGTH);
    sqlite3_reset(find);
    sqlite3_bind_blob(update, 1, &working, RECORD_LENGTH, SQLITE_STATIC);
    sqlite3_bind_blob(update, 2, working.wins_digits, 20, SQLITE_STATIC);
    sqlite3_bind_blob(update, 3, working.user_id, static_cast<int>(strnlen(working.user_id, 30)), SQLITE_STATIC);
    sqlite3_bind_int64(update, 4, position);
    bool ok = sqlite3_step(update) == SQLITE_DONE;
    sqlite3_reset(update);
    return ok;
  }
};

// The standings walk: the top eleven entries of key 0, each read at its position.
double walk_micros(host::DataFiles& files) {
  PlayerRecord scan{};
  auto start = Clock::now();
  int met = 0;
  for (int found = files.query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY); found && met < WALK_RECORDS;
       found = files.step(DB_GET_PREVIOUS + DB_KEY_ONLY)) {
    if (!files.read_at(&scan, files.position(), 0)) fail("walk read: " + files.last_error());
    ++met;
  }
  double elapsed = micros(Clock::now() - start);
  if (met != WALK_RECORDS) fail("walk met " + std::to_string(met) + " records");
  return elapsed;
}

double median_walk(host::DataFiles& files) {
  for (int i = 0; i < 100; ++i) walk_micros(files);  // warm the caches alike
  std::vector<double> times;
  for (int i = 0; i < WALKS; ++i) times.push_back(walk_micros(files));
  return median(times);
}

}  // namespace

int main() {
  double small_walk;
  {
    Board small(SMALL);
    small_walk = median_walk(small.files);
  }

  auto build_start = Clock::now();
  Board large(LARGE);
  std::printf("BENCH db_build_s %.2f s\n", micros(Clock::now() - build_start) / 1e6);
  std::fflush(stdout);

  double large_walk = median_walk(large.files);
  std::printf("BENCH db_walk_us %.2f us\n", large_walk);
  std::printf("BENCH db_walk_ratio %.3f x\n", large_walk / small_walk);
  std::fflush(stdout);

  // Saves, each in its own transaction as the runtime runs a routine;
  // the host's and the bare form alternate on different players.
  BareSave bare(large.dir / "host.db");
  std::mt19937 rng(7);
  std::vector<double> ours, theirs;
  PlayerRecord scratch{};
  for (int i = 0; i < 2 * SAVES; ++i) {
    int n = static_cast<int>(rng() % LARGE);
    PlayerRecord working = player(n, rng);
    std::string id = user_id(n);
    char key[30] = {};
    std::memcpy(key, id.data(), id.size());
    if (i % 2 == 0) {
      large.files.begin();
      auto start = Clock::now();
      if (!large.files.get(&scratch, key, 1, DB_GET_EQUAL) || !large.files.update(&working))
        fail("save: " + large.files.last_error());
      ours.push_back(micros(Clock::now() - start));
      large.files.commit();
    } else {
      bare.run(bare.begin);
      auto start = Clock::now();
      if (!bare.save(key, scratch, working)) fail("bare save");
      theirs.push_back(micros(Clock::now() - start));
      bare.run(bare.commit);
    }
  }
  double save = median(ours);
  std::printf("BENCH db_save_p50_us %.2f us\n", save);
  std::printf("BENCH db_save_bare_p50_us %.2f us\n", median(theirs));
  std::printf("BENCH db_save_ratio %.3f x\n", save / median(theirs));
  std::fflush(stdout);

  // A save_player_record with its commit inside the timer: on the server's
  // loop connection (flush deferred), and flushed by the commit itself.
  {
    host::DatabaseOptions options;
    options.deferred_flush = true;
    host::Database loop_db(large.dir / "host.db", options);
    host::DataFiles loop_files(loop_db);
    loop_files.select(loop_files.open("quarnell.dat", RECORD_LENGTH, large.dir));
    auto save_commit = [&](host::DataFiles& files, int count) {
      std::vector<double> times;
      for (int i = 0; i < count; ++i) {
        int n = static_cast<int>(rng() % LARGE);
        PlayerRecord working = player(n, rng);
        std::string id = user_id(n);
        char key[30] = {};
        std::memcpy(key, id.data(), id.size());
        auto start = Clock::now();
        files.begin();
        if (!files.get(&scratch, key, 1, DB_GET_EQUAL) || !files.update(&working)) fail("save: " + files.last_error());
        files.commit();
        times.push_back(micros(Clock::now() - start));
      }
      return median(times);
    };
    std::printf("BENCH db_save_commit_p50_us %.2f us\n", save_commit(loop_files, SAVES));
    loop_db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("BENCH db_save_commit_flushed_p50_us %.2f us\n", save_commit(large.files, 500));
    std::fflush(stdout);
  }

  // The award run: every record deleted while walking down key 0, in the
  // run's one transaction, committed.
  auto start = Clock::now();
  large.files.begin();
  PlayerRecord scan{};
  int deleted = 0;
  for (int found = large.files.query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY); found;
       found = large.files.query(nullptr, 0, DB_GET_PREVIOUS + DB_KEY_ONLY)) {
    large.files.read_at(&scan, large.files.position(), 0);
    deleted += large.files.remove();
  }
  large.files.commit();
  double seconds = micros(Clock::now() - start) / 1e6;
  if (deleted != LARGE + 1) fail("deleted " + std::to_string(deleted) + " records");
  std::printf("BENCH db_delete_all_s %.2f s\n", seconds);
  return 0;
}
