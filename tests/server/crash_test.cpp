// Crash tests: the telnet host killed with SIGKILL at random moments while
// loopback callers pay, play, win and resign (a kept game is put one step
// from its win every few rounds) (and, with the disk shim, as a power
// loss would leave its files), door processes killed the same way, and the
// award run killed at every one of its writes and flushes. After every kill
// the data must hold: host.db passes SQLite's integrity check, every player
// record is a layout holding each card once, every save a caller saw
// confirmed is stored as it was then, every charge a caller saw is in the
// credits ledger, and the jackpot is its initial amount plus the charges,
// exactly. An award run killed and run again pays each award once, mails
// each winner once and leaves one winners block. Each test prints its
// figures ("CRASH name value").
#include "game/record.h"
#include "host/datafile.h"
#include "host/runtime.h"
#include "loadgen/loadgen.h"
#include "testkit/counts.h"
#include "testkit/layout.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills of the server, of door processes (DOOR_ROUNDS x CALLERS) and
// power losses. Each kill cycle is short, so that the whole stays small in
// the test run. The server's kills run in KILL_PARTS cases of their own
// data directory and random sequence, which the test run takes in
// parallel: ROUNDS rounds in all.
constexpr int ROUNDS = 100;
constexpr int KILL_PARTS = 4;
constexpr int DOOR_ROUNDS = 25;
constexpr int POWER_LOSSES = 20;

constexpr int CALLERS = 4;
constexpr uint32_t GAME_PRICE = 7;
constexpr uint32_t INITIAL_JACKPOT = 500;
const std::string JACKPOT_ID(29, '*');

std::string binary_dir() {
  const char* dir = std::getenv("TARNVALE_BINARY_DIR");
  return dir != nullptr ? dir : TARNVALE_BINARY_DIR;
}

// Sets the environment of the processes started meanwhile; puts it back
// when it goes. The shim's variables and LD_PRELOAD reach only the child
// processes (this process has loaded its libraries already).
class ChildEnvironment {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The disk shim preloaded, watching root; a sanitizer build lets it go
  // first in the library list.
  void shim(const fs::path& root) {
    set("LD_PRELOAD", TARNVALE_DISK_SHIM);
    set("TV_SHIM_ROOT", root.string());
    const char* asan = std::getenv("ASAN_OPTIONS");
    set("ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
  }
  ~ChildEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a power loss at this instant could leave: every write to a watched
// file since its last completed flush undone, newest first (the undo logs
// of the disk shim in dir).
void undo_unflushed_writes(const fs::path& dir) {
  if (!fs::exists(dir)) return;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("undo-", 0) != 0) continue;
    std::string path;
    for (size_t i = 5; i + 1 < name.size(); i += 2)
      path += static_cast<char>(std::stoi(name.substr(i, 2), nullptr, 16));
    std::ifstream in(entry.path(), std::ios::binary);
    struct Undo {
      int64_t start, size;
      std::string old;
    };
    std::vector<Undo> undos;
    int64_t header[3];
    while (in.read(reinterpret_cast<char*>(header), sizeof header)) {
      Undo u{header[0], header[1], std::string(static_cast<size_t>(header[2]), '\0')};
      in.read(u.old.data(), static_cast<std::streamsize>(u.old.size()));
      undos.push_back(std::move(u));
    }
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd >= 0) {
      for (auto it = undos.rbegin(); it != undos.rend(); ++it) {
        if (!it->old.empty()) {
          EXPECT_EQ(::pwrite(fd, it->old.data(), it->old.size(), it->start), static_cast<ssize_t>(it->old.size()));
        }
        EXPECT_EQ(::ftruncate(fd, it->size), 0);
      }
      ::close(fd);
    }
    fs::remove(entry.path());
  }
}

// An SQLite connection, closed with its owner.
class Database {
 public:
  Database(const fs::path& file, bool read_only) {
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << file << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs sql with a blob as ?1 and a text as ?2.
  void exec_blob(const char* sql, const void* blob, size_t size, const std::string& text) {
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql, -1, &q, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    sqlite3_bind_blob(q, 1, blob, static_cast<int>(size), SQLITE_STATIC);
    sqlite3_bind_text(q, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    EXPECT_EQ(sqlite3_step(q), SQLITE_DONE) << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_changes(db_), 1);
    sqlite3_finalize(q);
  }

  // Every row of a one-column query, as bytes.
  std::vector<std::string> column(const char* sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &q, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      const void* data = sqlite3_column_blob(q, 0);
      rows.emplace_back(static_cast<const char*>(data), static_cast<size_t>(sqlite3_column_bytes(q, 0)));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(q);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnvale-crash-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "var";
  }
  void TearDown() override {
    server_.kill_hard();
    if (!HasFailure()) fs::remove_all(root_);
  }

  // tarnvale account add with the password on standard input.
  void add_account(const std::string& user_id, const std::string& password) {
    std::string command = binary_dir() + "/server/tarnvale account --data-dir '" + data_.string() + "' add '" +
                          user_id + "' --credits 1000000 > /dev/null";
    FILE* in = popen(command.c_str(), "w");
    ASSERT_NE(in, nullptr);
    std::fprintf(in, "%s\n", password.c_str());
    ASSERT_EQ(pclose(in), 0) << "account add " << user_id;
  }

  // Games cost GAME_PRICE and the jackpot starts at INITIAL_JACKPOT.
  void set_prices() {
    fs::path mcv = data_ / "quarnell.mcv";
    std::ifstream in(mcv);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text = std::regex_replace(text, std::regex("\noption 6 game_price = [^\n]*"),
                              "\noption 6 game_price = " + std::to_string(GAME_PRICE));
    text = std::regex_replace(text, std::regex("\noption 7 initial_jackpot = [^\n]*"),
                              "\noption 7 initial_jackpot = " + std::to_string(INITIAL_JACKPOT));
    std::ofstream(mcv, std::ios::trunc) << text;
  }

  // With power_loss, the server runs under the disk shim keeping what each
  // unflushed write overwrote.
  bool start_server(bool power_loss, int slow_flush_ms = 0) {
    // Every caller comes from 127.0.0.1 (and so does the start-up probe).
    fs::create_directories(data_);
    std::ofstream(data_ / "tarnvale.toml") << "connections_per_address = 64\n";
    port_ = loadgen::free_loopback_port();
    std::vector<std::string> args{
        "serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir", data_.string(), "--lines", "8"};
    ChildEnvironment environment;
    if (power_loss) {
      fs::create_directories(root_ / "undo");
      environment.shim(data_);
      environment.set("TV_SHIM_UNDO", (root_ / "undo").string());
      if (slow_flush_ms > 0) environment.set("TV_SHIM_SLOW_FLUSH", std::to_string(slow_flush_ms));
    }
    return server_.start(binary_dir() + "/server/tarnvale", args, root_ / "serve.log", port_);
  }

  // The stored record of user_id as bytes (empty when there is none),
  // read beside the running server.
  // The wins stored for user_id (0 without a record).
  uint32_t wins_of(const std::string& user_id) {
    const std::string row = stored_record(user_id);
    PlayerRecord r{};
    if (row.size() != sizeof r) return 0;
    std::memcpy(&r, row.data(), sizeof r);
    return read_wins(r);
  }

  std::string stored_record(const std::string& user_id) {
    Database db(data_ / "host.db", true);
    for (const std::string& row : db.column("SELECT data FROM records_1")) {
      PlayerRecord r{};
      if (row.size() != sizeof r) continue;
      std::memcpy(&r, row.data(), sizeof r);
      if (tv::user_id_of(r) == user_id) return row;
    }
    return {};
  }

  // Everything that must hold after a kill, with the server down.
  void check_after_kill(int round, const std::vector<std::unique_ptr<loadgen::Player>>& players) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    {
      Database host_db(data_ / "host.db", false);
      ASSERT_EQ(host_db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      Database& dat = host_db;  // quarnell.dat is kept in host.db

      std::map<std::string, PlayerRecord> records;
      uint32_t jackpot = 0;
      int jackpots = 0;
      for (const std::string& row : dat.column("SELECT data FROM records_1")) {
        ASSERT_EQ(row.size(), sizeof(PlayerRecord));
        PlayerRecord r{};
        std::memcpy(&r, row.data(), sizeof r);
        if (tv::user_id_of(r) == JACKPOT_ID) {
          jackpot = r.jackpot_amount;
          ++jackpots;
          continue;
        }
        EXPECT_EQ(tv::layout_fault(r.columns, r.column_lengths, r.towers, r.foundations), "") << tv::user_id_of(r);
        EXPECT_EQ(tv::layout_fault(r.undo_columns, r.undo_column_lengths, r.undo_towers, r.undo_foundations), "")
            << tv::user_id_of(r) << " (undo copy)";
        records[tv::user_id_of(r)] = r;
      }
      ASSERT_EQ(jackpots, 1);

      // The jackpot holds what the ledger charged, no more and no less.
      std::vector<std::string> charges =
          host_db.column("SELECT amount FROM ledger WHERE kind IN ('charge', 'charge-real')");
      int64_t charged = 0;
      for (const std::string& amount : charges) charged -= std::stoll(amount);
      jackpot_difference_ += std::abs(static_cast<int64_t>(jackpot) - (INITIAL_JACKPOT + charged));
      EXPECT_EQ(static_cast<int64_t>(jackpot), INITIAL_JACKPOT + charged);
      EXPECT_EQ(charged, static_cast<int64_t>(charges.size()) * GAME_PRICE);
      int seen_paid = 0;
      for (const auto& p : players) seen_paid += p->paid_games();
      EXPECT_GE(static_cast<int>(charges.size()), seen_paid) << "a charge a caller saw is missing";

      for (const auto& p : players) {
        const std::string& id = p->options().user_id;
        auto snapshot = confirmed_.find(id);
        if (snapshot == confirmed_.end()) continue;
        auto stored = records.find(id);
        ASSERT_NE(stored, records.end()) << id << ": a confirmed save is gone";
        if (p->save_in_flight()) {
          // Either the old or the new record is right; whichever it is, it
          // is what the caller finds on the next call.
          confirmed_[id] = std::string(reinterpret_cast<const char*>(&stored->second), sizeof(PlayerRecord));
          continue;
        }
        ++saves_checked_;
        PlayerRecord saved{};
        std::memcpy(&saved, snapshot->second.data(), sizeof saved);
        if (std::memcmp(&saved, &stored->second, sizeof saved) == 0) continue;
        // The one save a caller cannot have seen: a move that won, its
        // notice lost with the connection. The record is then a fresh deal
        // with one more win.
        const PlayerRecord& now = stored->second;
        bool fresh_deal = now.foundations[0] == 0 && now.foundations[1] == 0 && now.foundations[2] == 0 &&
                          now.foundations[3] == 0 && now.game_started == 0;
        auto describe = [](const PlayerRecord& r) {
          return "wins " + std::to_string(read_wins(r)) + ", losses " + std::to_string(read_losses(r)) + ", started " +
                 std::to_string(r.game_started) + ", paid " + std::to_string(r.game_paid) + ", auto " +
                 std::to_string(r.auto_play) + ", undo " + std::to_string(r.undo_valid) + ", foundations " +
                 std::to_string(r.foundations[0]) + "/" + std::to_string(r.foundations[1]) + "/" +
                 std::to_string(r.foundations[2]) + "/" + std::to_string(r.foundations[3]);
        };
        EXPECT_TRUE(fresh_deal && read_wins(now) == read_wins(saved) + 1)
            << id << ": the record differs from the save the caller saw (phase " << static_cast<int>(p->phase())
            << "); seen: " << describe(saved) << "; stored: " << describe(now);
      }
    }
  }

  fs::path root_, data_;
  uint16_t port_ = 0;
  loadgen::ServerProcess server_;
  std::map<std::string, std::string> confirmed_;  // user-id: the record as of its last seen save
  int saves_checked_ = 0;
  int64_t jackpot_difference_ = 0;

  // Rounds of play and a kill; part numbers the random sequence of kills.
  void run_server_kills(int rounds, bool power_loss, int part = 0);

  // Puts user_id's kept game one step from a win (every foundation up to
  // its queen, the four kings alone in columns 1 to 4, automatic play on),
  // with the server down: the caller's next P wins it at once.
  void deal_near_win(const std::string& user_id) {
    Database db(data_ / "host.db", false);
    PlayerRecord r{};
    std::string row = stored_record(user_id);
    if (row.size() != sizeof r) return;
    std::memcpy(&r, row.data(), sizeof r);
    std::memset(r.columns, 0, sizeof r.columns);
    std::memset(r.column_lengths, 0, sizeof r.column_lengths);
    std::memset(r.towers, 0, sizeof r.towers);
    for (int suit = 0; suit < SUIT_COUNT; ++suit) {
      r.foundations[suit] = static_cast<uint8_t>(suit * 13 + 12);
      r.columns[suit][0] = static_cast<uint8_t>(suit * 13 + 13);
      r.column_lengths[suit] = 1;
    }
    std::memcpy(r.undo_columns, r.columns, sizeof r.columns);
    std::memcpy(r.undo_column_lengths, r.column_lengths, sizeof r.column_lengths);
    std::memcpy(r.undo_towers, r.towers, sizeof r.towers);
    std::memcpy(r.undo_foundations, r.foundations, sizeof r.foundations);
    r.undo_valid = 0;
    r.auto_play = 1;
    r.game_started = 1;
    r.game_paid = 1;
    r.last_move_to.kind = 'X';
    db.exec_blob("UPDATE records_1 SET data = ?1 WHERE k1 = CAST(?2 AS BLOB)", &r, sizeof r, user_id);
    confirmed_[user_id] = std::string(reinterpret_cast<const char*>(&r), sizeof r);
  }
};

void CrashTest::run_server_kills(int rounds, bool power_loss, int part) {
  std::vector<std::string> passwords;
  for (int i = 0; i < CALLERS; ++i) {
    passwords.push_back("crash password " + std::to_string(i));
    add_account("Crash" + std::to_string(i), passwords.back());
  }
  set_prices();

  std::vector<loadgen::Dialogue> dialogues;
  for (int i = 0; i < CALLERS; ++i) {
    dialogues.push_back(loadgen::tarnvale_dialogue(data_ / "quarnell.mcv", "Crash" + std::to_string(i), passwords[i]));
  }
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < CALLERS; ++i) {
    loadgen::Player::Options options;
    options.user_id = "Crash" + std::to_string(i);
    options.password = passwords[i];
    options.moves_per_visit = 3 + i;
    options.resign_percent = 30;
    options.think_min = 5ms;
    options.think_max = 40ms;
    options.answer_timeout = 10s;
    options.seed = 17 + static_cast<uint32_t>(i);
    players.push_back(std::make_unique<loadgen::Player>(dialogues[i], options));
  }

  std::mt19937 random(20240501 + static_cast<uint32_t>(part));
  std::uniform_int_distribution<int> kill_after_ms(200, 700);
  int saves = 0;
  for (auto& p : players) {
    p->on_saved = [this, &saves](loadgen::Player& player) {
      ++saves;
      confirmed_[player.options().user_id] = stored_record(player.options().user_id);
    };
  }

  for (int round = 1; round <= rounds; ++round) {
    // A round with a game one step from its win lets Crash0 win it before
    // the kill, however slow the machine: the kill's moment is drawn after
    // the win is stored.
    // Until Crash0 has a confirmed save there is no game to deal: such a
    // fourth round runs until its first save before the kill's moment is
    // drawn, so that the near wins come on a slow machine too.
    const bool every_fourth = round % 4 == 0;
    const bool near_win = every_fourth && confirmed_.count("Crash0");
    uint32_t wins_before = 0;
    if (near_win) {
      deal_near_win("Crash0");
      wins_before = wins_of("Crash0");
    }
    ASSERT_TRUE(start_server(power_loss))
        << "round " << round << ": the server did not start; see " << root_ / "serve.log";
    loadgen::Driver driver(port_);
    std::vector<std::string> errors;
    driver.on_error = [&](loadgen::Player& p, const std::string& error) {
      errors.push_back(p.options().user_id + ": " + error);
    };
    for (auto& p : players) driver.add(*p);
    driver.connect_all();
    if (near_win) {
      auto next_look = loadgen::Clock::now();
      driver.run(loadgen::Clock::now() + 60s, [&] {
        if (loadgen::Clock::now() < next_look) return false;
        next_look = loadgen::Clock::now() + 50ms;
        return wins_of("Crash0") > wins_before;
      });
    } else if (every_fourth) {
      driver.run(loadgen::Clock::now() + 60s, [&] { return confirmed_.count("Crash0") > 0; });
    }
    driver.run(loadgen::Clock::now() + std::chrono::milliseconds(kill_after_ms(random)));
    server_.kill_hard();
    driver.drop_all();
    if (power_loss) undo_unflushed_writes(root_ / "undo");
    EXPECT_EQ(errors, std::vector<std::string>{}) << "round " << round;
    int paid_so_far = 0;
    for (auto& p : players) paid_so_far += p->paid_games();
    if (round % 20 == 0) std::printf("round %d: %d saves seen, %d paid games seen so far\n", round, saves, paid_so_far);
    check_after_kill(round, players);
    if (HasFatalFailure()) return;
  }
  // The rounds did play: games were paid for and saves confirmed.
  int paid = 0;
  for (auto& p : players) paid += p->paid_games();
  EXPECT_GT(paid, 0);
  EXPECT_GT(saves, 0);
  uint32_t wins = 0;
  {
    Database db(data_ / "host.db", true);
    for (const std::string& row : db.column("SELECT data FROM records_1")) {
      PlayerRecord r{};
      if (row.size() != sizeof r) continue;
      std::memcpy(&r, row.data(), sizeof r);
      if (tv::user_id_of(r) != JACKPOT_ID) wins += read_wins(r);
    }
  }
  EXPECT_GT(wins, 0u) << "no game was won";
  std::printf("CRASH %s_wins_stored %u\n", power_loss ? "power_losses" : "server_kills", wins);
  const char* what = power_loss ? "power_losses" : "server_kills";
  std::printf(
      "CRASH %s %d\nCRASH %s_answered_saves_checked %d\nCRASH %s_paid_games_seen %d\n"
      "CRASH %s_jackpot_difference %lld\n",
      what, rounds, what, saves_checked_, what, paid, what, static_cast<long long>(jackpot_difference_));
}

class CrashKillTest : public CrashTest, public ::testing::WithParamInterface<int> {};

TEST_P(CrashKillTest, KilledServerLeavesConsistentData) { run_server_kills(ROUNDS / KILL_PARTS, false, GetParam()); }

INSTANTIATE_TEST_SUITE_P(Parts, CrashKillTest, ::testing::Range(0, KILL_PARTS));

// The server under the disk shim, each kill followed by undoing every write
// made since the last flush of its file: what a power loss at that instant
// could leave. Every save a caller was answered is still there.
TEST_F(CrashTest, PowerLossKeepsEveryAnsweredSave) { run_server_kills(POWER_LOSSES, true); }

// What the host's own dialogue tells a caller is done (an account made, a
// message sent) is on the disk by then. The server runs on a slow disk and
// loses power the moment the caller reads the confirmation.
TEST_F(CrashTest, WhatTheHostConfirmedSurvivesAPowerLoss) {
  add_account("Olga", "olga's password");
  struct Step {
    std::string expect, type;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string confirmation;
    const char* count_sql;  // 1 when what was confirmed is stored
  };
  const std::vector<Case> cases = {
      {"a new account",
       {{"User-id: ", "new"},
        {"New user-id: ", "Nell"},
        {"Choose a password", "nell's password"},
        {"The same password again: ", "nell's password"}},
       "Your choice: ",
       "SELECT CAST(count(*) AS TEXT) FROM accounts WHERE user_id = 'Nell' AND password_hash IS NOT NULL"},
      {"a message sent",
       {{"User-id: ", "Olga"},
        {"Password: ", "olga's password"},
        {"Your choice: ", "M"},
        {"Mail (", "S Nell"},
        {"Subject (", "Cards"},
        {"1: ", "Your turn."},
        {"2: ", "."}},
       "Your message went to Nell.",
       "SELECT CAST(count(*) AS TEXT) FROM mail WHERE recipient = 'Nell' AND topic = 'Cards'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(start_server(true, 300)) << "the server did not start; see " << root_ / "serve.log";
    {
      loadgen::ScriptedCaller caller(port_);
      for (const Step& step : c.steps) {
        ASSERT_TRUE(caller.wait_for(step.expect, 20s))
            << "no \"" << step.expect << "\"; last text: " << caller.last_text();
        caller.type(step.type);
      }
      ASSERT_TRUE(caller.wait_for(c.confirmation, 20s)) << "no confirmation; last text: " << caller.last_text();
      server_.kill_hard();
    }
    undo_unflushed_writes(root_ / "undo");
    Database db(data_ / "host.db", true);
    EXPECT_EQ(db.column(c.count_sql), std::vector<std::string>{"1"}) << c.what << " was lost";
  }
}

// ---- door processes ---------------------------------------------------------

// A `tarnvale door` process on pipes: the caller types into one and reads
// the other.
class DoorChild {
 public:
  DoorChild(const fs::path& drop_dir, const fs::path& data_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string program = binary_dir() + "/server/tarnvale";
    std::vector<std::string> args = {program,           "door",        drop_dir.string(), "--data-dir",
                                     data_dir.string(), "--raw-screen"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string log = (drop_dir / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    read_fd_ = out[0];
    write_fd_ = in[1];
    ::fcntl(read_fd_, F_SETFL, O_NONBLOCK);
  }
  ~DoorChild() {
    kill();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }
  DoorChild(const DoorChild&) = delete;
  DoorChild& operator=(const DoorChild&) = delete;

  void type(const std::string& text) { [[maybe_unused]] ssize_t n = ::write(write_fd_, text.data(), text.size()); }
  // Reads what has arrived.
  void pump() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_fd_, buffer, sizeof buffer)) > 0) received_.append(buffer, static_cast<size_t>(n));
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = loadgen::Clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
      if (loadgen::Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
      pump();
    }
    return true;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    pump();
  }
  const std::string& received() const { return received_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1, write_fd_ = -1;
  std::string received_;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// How many times the question was answered by the answer: each question
// followed by the answer before the next question. (P on a paid game left
// on the board by a kill shows the play prompt with no question: no
// payment.)
size_t answered(const std::string& text, const std::string& question, const std::string& answer) {
  size_t count = 0;
  for (size_t at = text.find(question); at != std::string::npos;) {
    const size_t next = text.find(question, at + question.size());
    const size_t reply = text.find(answer, at + question.size());
    if (reply != std::string::npos && reply < next) ++count;
    at = next;
  }
  return count;
}

// Door callers pay and resign over and over, typed ahead, and their door
// processes are killed at random moments. After every kill: the integrity
// check, the jackpot exactly its start plus the charges, every resignation
// a caller saw counted, every payment a caller saw charged and its game
// stored as paid.
TEST_F(CrashTest, KilledDoorsLeaveConsistentData) {
  add_account("Warden", "warden password");  // makes the data directory
  set_prices();
  const loadgen::Dialogue dialogue = loadgen::tarnvale_dialogue(data_ / "quarnell.mcv", "-", "-");
  std::string script;
  for (int game = 0; game < 12; ++game) script += "P\rY\rQ\rY\r";

  struct Seen {
    int pays = 0, resigns = 0;              // answers the caller saw, in all rounds
    int pays_typed = 0, resigns_typed = 0;  // at most this many can have happened
  };
  std::map<std::string, Seen> seen;
  std::mt19937 random(4711);
  std::uniform_int_distribution<int> kill_after_ms(60, 400);
  int kills = 0, answers_checked = 0;
  for (int round = 1; round <= DOOR_ROUNDS; ++round) {
    std::vector<std::unique_ptr<DoorChild>> doors;
    std::vector<std::string> ids;
    for (int i = 0; i < CALLERS; ++i) {
      ids.push_back("Door" + std::to_string(i));
      const fs::path node = root_ / ("node" + std::to_string(i));
      fs::create_directories(node);
      std::ofstream(node / "DOOR32.SYS", std::ios::binary | std::ios::trunc)
          << "0\r\n0\r\n38400\r\nTest BBS 1.0\r\n7\r\nJohn Smith\r\n"
          << ids.back() << "\r\n100\r\n60\r\n1\r\n1\r\n";
      doors.push_back(std::make_unique<DoorChild>(node, data_));
    }
    for (int i = 0; i < CALLERS; ++i) {
      ASSERT_TRUE(doors[i]->wait_for(dialogue.menu_prompt, 20s))
          << ids[i] << ": " << doors[i]->received()
          << std::ifstream(root_ / ("node" + std::to_string(i)) / "stderr.txt").rdbuf();
      doors[i]->type(script);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    for (int i = 0; i < CALLERS; ++i) {
      doors[i]->kill();
      ++kills;
      Seen& s = seen[ids[i]];
      const std::string& out = doors[i]->received();
      s.pays += static_cast<int>(answered(out, dialogue.pay_question, dialogue.play_prompt));
      s.resigns += static_cast<int>(occurrences(out, dialogue.resigned_text));
      s.pays_typed += 12;
      s.resigns_typed += 12;
    }
    doors.clear();

    SCOPED_TRACE("after door round " + std::to_string(round));
    Database db(data_ / "host.db", false);
    ASSERT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::map<std::string, PlayerRecord> records;
    uint32_t jackpot = 0;
    for (const std::string& row : db.column("SELECT data FROM records_1")) {
      ASSERT_EQ(row.size(), sizeof(PlayerRecord));
      PlayerRecord r{};
      std::memcpy(&r, row.data(), sizeof r);
      if (tv::user_id_of(r) == JACKPOT_ID) jackpot = r.jackpot_amount;
      else records[tv::user_id_of(r)] = r;
    }
    int64_t charged = 0;
    for (const std::string& amount : db.column("SELECT amount FROM ledger WHERE kind IN ('charge', 'charge-real')"))
      charged -= std::stoll(amount);
    jackpot_difference_ += std::abs(static_cast<int64_t>(jackpot) - (INITIAL_JACKPOT + charged));
    EXPECT_EQ(static_cast<int64_t>(jackpot), INITIAL_JACKPOT + charged);
    for (const std::string& id : ids) {
      const Seen& s = seen[id];
      auto record = records.find(id);
      if (s.pays == 0 && record == records.end()) continue;
      ASSERT_NE(record, records.end()) << id;
      const uint32_t losses = read_losses(record->second);
      const auto charges =
          db.column(("SELECT count(*) FROM ledger WHERE user_id = '" + id + "' AND kind = 'charge'").c_str());
      const int charge_count = std::stoi(charges.at(0));
      EXPECT_GE(static_cast<int>(losses), s.resigns) << id << ": a resignation the caller saw is lost";
      EXPECT_LE(static_cast<int>(losses), s.resigns_typed) << id;
      EXPECT_GE(charge_count, s.pays) << id << ": a payment the caller saw is not charged";
      EXPECT_LE(charge_count, s.pays_typed) << id;
      // A paid game is stored as paid: as many charges as games given up,
      // plus one for the game on the board.
      EXPECT_EQ(charge_count, static_cast<int>(losses) + record->second.game_paid) << id;
      answers_checked += 1;
    }
    if (HasFatalFailure()) return;
  }
  int pays = 0, resigns = 0;
  for (const auto& [id, s] : seen) {
    pays += s.pays;
    resigns += s.resigns;
  }
  std::printf(
      "CRASH door_kills %d\nCRASH door_records_checked %d\nCRASH door_payments_seen %d\n"
      "CRASH door_resignations_seen %d\nCRASH door_jackpot_difference %lld\n",
      kills, answers_checked, pays, resigns, static_cast<long long>(jackpot_difference_));
  EXPECT_GT(pays, 0);
  EXPECT_GT(resigns, 0);
  EXPECT_GE(kills, 100);
}

// ---- the award run ------------------------------------------------------------

namespace {

// What an award run leaves that must happen once: awards in the ledger,
// mails, the winners report.
struct AwardOutcome {
  std::vector<std::string> awards;  // "user amount", sorted
  size_t mails = 0;
  std::string report;
  bool operator==(const AwardOutcome&) const = default;
};

AwardOutcome award_outcome(const fs::path& data, const std::vector<std::string>& ids) {
  AwardOutcome outcome;
  host::RuntimeOptions options;
  options.data_dir = data;
  options.channels = 1;
  host::Runtime runtime(options);
  for (const auto& row : runtime.ledger())
    if (row.kind.rfind("award", 0) == 0) outcome.awards.push_back(row.user_id + " " + std::to_string(row.amount));
  std::sort(outcome.awards.begin(), outcome.awards.end());
  for (const auto& id : ids) outcome.mails += runtime.mail_for(id).size();
  std::ifstream in(data / "QUARNELL.TXT", std::ios::binary);
  outcome.report.assign(std::istreambuf_iterator<char>(in), {});
  return outcome;
}

int run_nightly(const fs::path& data, const std::string& date, long kill_at) {
  ChildEnvironment environment;
  if (kill_at > 0) {
    environment.shim(data);
    environment.set("TV_SHIM_KILL_AT", std::to_string(kill_at));
  }
  const std::string command =
      binary_dir() + "/server/tarnvale nightly --data-dir '" + data.string() + "' --date " + date + " > /dev/null 2>&1";
  return std::system(command.c_str());
}

}  // namespace

// The award run killed at each of its writes and flushes in turn (the disk
// shim counts them), then run again: every award is paid once, every mail
// sent once and the winners report holds one block, exactly as a run that
// was never killed leaves them; a third run the same day does nothing.
TEST_F(CrashTest, AwardRunKilledAtEveryStepPaysOnce) {
  std::vector<std::string> ids;
  for (int i = 0; i < CALLERS; ++i) {
    ids.push_back("Winner" + std::to_string(i));
    add_account(ids.back(), "winner password");
  }
  set_prices();
  ASSERT_EQ(run_nightly(data_, "2027-02-15", 0), 0);  // the module's start-up makes the jackpot record
  {
    host::DataFiles files;
    files.open("quarnell.dat", RECORD_LENGTH, data_);
    for (int i = 0; i < CALLERS; ++i) {
      PlayerRecord r{};
      tv::set_counts(r, static_cast<uint32_t>(10 + 3 * i), static_cast<uint32_t>(2 + i));
      std::strncpy(r.user_id, ids[i].c_str(), sizeof r.user_id - 1);
      ASSERT_EQ(files.insert(&r), 1) << files.last_error();
    }
  }
  const fs::path pristine = root_ / "pristine", work = root_ / "work";
  fs::copy(data_, pristine, fs::copy_options::recursive);
  auto fresh_copy = [&] {
    fs::remove_all(work);
    fs::copy(pristine, work, fs::copy_options::recursive);
  };

  fresh_copy();
  ASSERT_EQ(run_nightly(work, "2027-03-01", 0), 0);
  const AwardOutcome expected = award_outcome(work, ids);
  ASSERT_FALSE(expected.awards.empty());
  ASSERT_GT(expected.mails, 0u);
  ASSERT_EQ(occurrences(expected.report, "Winners for February"), 1u);

  int kill_points = 0, paid_once = 0;
  for (long step = 1; step < 1000; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    fresh_copy();
    const int status = run_nightly(work, "2027-03-01", step);
    // The shell reports a child killed by SIGKILL as 128 + 9.
    const bool killed = WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
    if (!killed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      break;  // the run got past its last step
    }
    ++kill_points;
    ASSERT_EQ(run_nightly(work, "2027-03-01", 0), 0);
    ASSERT_EQ(run_nightly(work, "2027-03-01", 0), 0);  // done already: nothing happens
    const AwardOutcome outcome = award_outcome(work, ids);
    EXPECT_EQ(outcome.awards, expected.awards);
    EXPECT_EQ(outcome.mails, expected.mails);
    EXPECT_EQ(outcome.report, expected.report);
    paid_once += outcome == expected ? 1 : 0;
  }
  std::printf("CRASH award_run_kill_points %d\nCRASH award_runs_paid_once %d\n", kill_points, paid_once);
  EXPECT_GT(kill_points, 5);
  EXPECT_EQ(paid_once, kill_points);
}

}  // namespace
