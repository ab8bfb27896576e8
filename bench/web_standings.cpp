// web_standings.cpp - the public standings page of a board of 100,000
// players: `tarnvale serve --web` on a data directory whose data file
// holds 100,000 players (each with an account) and whose ledger holds a
// month of paid games (3,000 a day up to today), the page fetched over
// HTTP as a browser fetches it, each time on a new connection: the
// module's standings, the page and its chart of the month from the
// ledger, made while the bench waits.
//
// Prints:
//   BENCH web_standings_ms      GET /standings to the last byte of the page, median
//   BENCH web_standings_p99_ms  the same, 99th percentile
//   BENCH web_standings_first_ms  the first fetch after the server's start,
//                               which reads the whole ledger once (later
//                               fetches read only what was written since)
#include "game/record.h"
#include "host/runtime.h"
#include "loadgen/bench_setup.h"
#include "loadgen/loopback.h"
#include "loadgen/server_process.h"
#include "module/jackpot.h"
#include "module/state.h"
#include "testkit/counts.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "testkit/web_client.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr int PLAYERS = 100'000;
constexpr int GAMES_A_DAY = 3'000;
constexpr int PRICE = 10;
constexpr int FETCHES = 201;
const char* const PASSWORD = "bench password";

// The players' records, and the month's paid games in the ledger up to
// today (the host's clock moved to each day for its charges), with the
// jackpot they raised. One routine: one transaction.
void fill(const fs::path& data) {
  host::RuntimeOptions options;
  options.data_dir = data;
  options.channels = 1;
  host::Runtime runtime(options);
  runtime.start_module(_INIT__QUARNELL);
  std::mt19937 rng(11);
  const auto now = runtime.now();
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{today};
  const int days = static_cast<int>(static_cast<unsigned>(date.day()));
  int inserted = 0;
  runtime.run_routine(-1, [&] {
    host_db_select(data_file);
    PlayerRecord r{};
    r.auto_play = 1;
    r.last_move_to = {'X', '0'};
    for (int n = 0; n < PLAYERS; ++n) {
      tv::set_counts(r, rng() % 300, rng() % 500);
      const std::string id = loadgen::caller_id(n);
      id.copy(r.user_id, sizeof r.user_id - 1);
      r.user_id[id.size()] = '\0';
      inserted += host_db_insert(&r);
    }
    uint32_t charged = 0;
    for (int day = 1; day <= days; ++day) {
      runtime.set_clock(std::chrono::sys_seconds(std::chrono::sys_days(date.year() / date.month() / day)) +
                        std::chrono::hours(12));
      for (int g = 0; g < GAMES_A_DAY; ++g) {
        if (!runtime.add_credits(loadgen::caller_id(static_cast<int>(rng() % PLAYERS)), -PRICE, "charge"))
          throw std::runtime_error("a charge failed");
        charged += PRICE;
      }
    }
    runtime.set_clock(std::nullopt);
    if (!find_jackpot_record()) throw std::runtime_error("no jackpot record");
    raise_jackpot(charged);
    if (!host_db_update(jackpot_record)) throw std::runtime_error("the jackpot record was not updated");
  });
  if (inserted != PLAYERS) throw std::runtime_error("inserting the players failed");
}

int run() {
  tv::TempDir root_dir("tarnvale-bench-web-standings");
  const fs::path root = root_dir.path();
  const fs::path data = root / "var";
  const auto built = Clock::now();
  loadgen::make_accounts(data, PLAYERS, PASSWORD);
  fill(data);
  std::fprintf(stderr, "bench_web_standings: %d players in %.1f s\n", PLAYERS,
               std::chrono::duration<double>(Clock::now() - built).count());

  const uint16_t telnet_port = loadgen::free_loopback_port();
  const uint16_t web_port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  const std::vector<std::string> args{"serve",
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(telnet_port),
                                      "--web",
                                      "127.0.0.1:" + std::to_string(web_port),
                                      "--data-dir",
                                      data.string(),
                                      "--lines",
                                      "4"};
  if (!server.start(tv::tarnvale_program().string(), args, root / "serve.log", web_port)) {
    std::fprintf(stderr, "bench_web_standings: the server did not start; see %s\n", (root / "serve.log").c_str());
    root_dir.keep();
    return 1;
  }

  std::vector<double> millis;
  for (int i = 0; i < FETCHES; ++i) {
    const auto start = Clock::now();
    const auto response = webtest::http_request(web_port, http::verb::get, "/standings");
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!response || response->result() != http::status::ok) throw std::runtime_error("GET /standings failed");
    const std::string& page = response->body();
    if (page.find("<svg") == std::string::npos || page.find("Caller ") == std::string::npos)
      throw std::runtime_error("the standings page shows no players or no chart");
  }
  const int status = server.stop();
  std::printf("# %d fetches of /standings; server exit status %d\n", FETCHES, status);
  std::printf("BENCH web_standings_ms %.2f ms\n", loadgen::percentile(millis, 0.5));
  std::printf("BENCH web_standings_p99_ms %.2f ms\n", loadgen::percentile(millis, 0.99));
  std::printf("BENCH web_standings_first_ms %.2f ms\n", millis.front());
  return 0;
}

}  // namespace

int main() { return loadgen::run_bench("bench_web_standings", run); }
