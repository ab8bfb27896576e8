// Crash test of the telnet host: a few loopback callers play paid games
// while `tarnvale serve` is killed with SIGKILL at random moments (fixed
// seed, a bounded number of rounds) and started again. After every kill the
// data must hold: both databases pass SQLite's integrity check, every
// player record is a layout holding each card once, every save a caller saw
// confirmed is stored as it was then, every charge a caller saw is in the
// credits ledger, and the jackpot is its initial amount plus the charges.
#include "loadgen/loadgen.h"
#include "game/record.h"
#include "tests/support/layout.h"
#include "tests/support/program.h"
#include "tests/support/records.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstring>
#include <map>
#include <random>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr int ROUNDS = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int ROUNDS = 3;
#else
constexpr int ROUNDS = 5;
#endif
#else
constexpr int ROUNDS = 5;
#endif

constexpr int CALLERS = 4;
constexpr uint32_t GAME_PRICE = 7;
constexpr uint32_t INITIAL_JACKPOT = 500;
const std::string JACKPOT_ID(29, '*');

// An SQLite connection, closed with its owner (for the integrity checks
// and the host's ledger).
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
  void SetUp() override { data_ = root_.path() / "var"; }
  void TearDown() override {
    server_.kill_hard();
    if (HasFailure()) root_.keep();
  }

  // tarnvale account add with the password on standard input.
  void add_account(const std::string& user_id, const std::string& password) {
    tv::ProgramRun run =
        tv::run_program({"account", "--data-dir", data_.string(), "add", user_id, "--credits", "1000000"}, password + "\n");
    ASSERT_EQ(run.status, 0) << "account add " << user_id << ": " << run.err;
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

  bool start_server() {
    // Every caller comes from 127.0.0.1 (and so does the start-up probe).
    fs::create_directories(data_);
    std::ofstream(data_ / "tarnvale.toml") << "connections_per_address = 64\n";
    port_ = loadgen::free_loopback_port();
    // The load generator reads the prompts in the bytes: no screen optimiser.
    std::vector<std::string> args{"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--data-dir",
                                  data_.string(), "--lines", "8", "--raw-screen"};
    return server_.start(tv::tarnvale_program().string(), args, root_.path() / "serve.log", port_);
  }

  // The stored record of user_id as bytes (empty when there is none),
  // read beside the running server.
  std::string stored_record(const std::string& user_id) {
    std::optional<PlayerRecord> r = tv::record_at_rest(data_, user_id);
    if (!r) return {};
    return std::string(reinterpret_cast<const char*>(&*r), sizeof *r);
  }

  // Everything that must hold after a kill, with the server down.
  void check_after_kill(int round, const std::vector<std::unique_ptr<loadgen::Player>>& players) {
    SCOPED_TRACE("after kill " + std::to_string(round));
    {
      Database host_db(data_ / "host.db", false);
      EXPECT_EQ(host_db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
      Database dat(data_ / "quarnell.dat", false);
      ASSERT_EQ(dat.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});

      std::map<std::string, PlayerRecord> records;
      uint32_t jackpot = 0;
      int jackpots = 0;
      for (const PlayerRecord& r : tv::records_at_rest(data_)) {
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
        if (p->save_in_flight()) continue;  // either the old or the new record is right
        PlayerRecord saved{};
        std::memcpy(&saved, snapshot->second.data(), sizeof saved);
        if (std::memcmp(&saved, &stored->second, sizeof saved) == 0) continue;
        // The one save a caller cannot have seen: a move that won, its
        // notice lost with the connection. The record is then a fresh deal
        // with one more win.
        const PlayerRecord& now = stored->second;
        bool fresh_deal = now.foundations[0] == 0 && now.foundations[1] == 0 && now.foundations[2] == 0 &&
                          now.foundations[3] == 0 && now.game_started == 0;
        EXPECT_TRUE(fresh_deal && read_wins(now) == read_wins(saved) + 1)
            << id << ": the record differs from the save the caller saw";
      }
    }
  }

  tv::TempDir root_{"tarnvale-crash"};
  fs::path data_;
  uint16_t port_ = 0;
  loadgen::ServerProcess server_;
  std::map<std::string, std::string> confirmed_;  // user-id: the record as of its last seen save
};

TEST_F(CrashTest, KilledServerLeavesConsistentData) {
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

  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> kill_after_ms(1000, 3000);
  int saves = 0;
  for (auto& p : players) {
    p->on_saved = [this, &saves](loadgen::Player& player) {
      ++saves;
      confirmed_[player.options().user_id] = stored_record(player.options().user_id);
    };
  }

  for (int round = 1; round <= ROUNDS; ++round) {
    ASSERT_TRUE(start_server()) << "round " << round << ": the server did not start; see " << root_.path() / "serve.log";
    loadgen::Driver driver(port_);
    std::vector<std::string> errors;
    driver.on_error = [&](loadgen::Player& p, const std::string& error) {
      errors.push_back(p.options().user_id + ": " + error);
    };
    for (auto& p : players) driver.add(*p);
    driver.connect_all();
    driver.run(loadgen::Clock::now() + std::chrono::milliseconds(kill_after_ms(random)));
    server_.kill_hard();
    driver.drop_all();
    EXPECT_EQ(errors, std::vector<std::string>{}) << "round " << round;
    int paid_so_far = 0;
    for (auto& p : players) paid_so_far += p->paid_games();
    std::printf("round %d: %d saves seen, %d paid games seen so far\n", round, saves, paid_so_far);
    check_after_kill(round, players);
    if (HasFatalFailure()) return;
  }
  // The rounds did play: games were paid for and saves confirmed.
  int paid = 0;
  for (auto& p : players) paid += p->paid_games();
  EXPECT_GT(paid, 0);
  EXPECT_GT(saves, 0);
}

}  // namespace
