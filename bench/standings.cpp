// Benchmark of the standings on a board of 1,000,000 players: the standings
// display a caller gets on key T, and the whole first-of-month award run
// (scan, awards, report, mails, and the delete walk of every record).
//
// Prints:
//   BENCH standings_display_us   key T through the input routine, median
//   BENCH award_run_s            the nightly routine on the first of a month, mail on
#include "standings/standings.h"
#include "game/record.h"
#include "module/state.h"
#include "testkit/counts.h"
#include "testkit/runtime_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int PLAYERS = 1'000'000;
constexpr int DISPLAYS = 301;

void fail(const char* what) {
  std::fprintf(stderr, "bench_standings: %s\n", what);
  std::exit(1);
}

// All players in one routine, so in one transaction of the data file;
// each has an account, as the host hands the module no record without one.
void fill(tv::RuntimeFixture& host) {
  std::mt19937 rng(7);
  int inserted = 0;
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    PlayerRecord r{};
    r.auto_play = 1;
    r.last_move_to = {'X', '0'};
    for (int n = 0; n < PLAYERS; ++n) {
      tv::set_counts(r, rng() % 300, rng() % 500);
      std::snprintf(r.user_id, sizeof r.user_id, "PLAYER%07d", n);
      for (auto& column : r.columns)
        for (auto& card : column) card = static_cast<uint8_t>(rng() % 53);
      if (!host.runtime().create_account(r.user_id, 0)) fail("making the players' accounts failed");
      inserted += host_db_insert(&r);
    }
  });
  if (inserted != PLAYERS) fail("inserting the players failed");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  tv::RuntimeFixture host;
  host.start();
  const auto built = Clock::now();
  fill(host);
  std::fprintf(stderr, "bench_standings: %d players in %.1f s\n", PLAYERS,
               std::chrono::duration<double>(Clock::now() - built).count());

  host.login(0, "VIEWER");
  host.enter(0);
  std::vector<double> micros;
  for (int i = 0; i < DISPLAYS; ++i) {
    const auto start = Clock::now();
    const std::string shown = host.type(0, "T");
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (shown.find("Best Player") == std::string::npos) fail("no standings shown");
  }
  std::printf("BENCH standings_display_us %.1f us\n", median(micros));

  host.runtime().run_routine(-1, [] {
    host_db_select(data_file);
    scan_standings();
  });
  host.runtime().hangup(0);

  using namespace std::chrono;
  host.runtime().set_clock(sys_seconds{sys_days{2024y / March / 1}} + hours{3});
  const auto start = Clock::now();
  host.runtime().nightly();
  const double seconds = duration<double>(Clock::now() - start).count();
  size_t mails = 0;
  for (const StandingsRow& row : standings) mails += host.runtime().mail_for(row.user_id).size();
  if (mails == 0) fail("the award run mailed no one");
  int left = 1;
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    left = host_db_query(nullptr, 0, DB_GET_FIRST + DB_KEY_ONLY);
  });
  if (left) fail("records left after the award run");
  std::printf("BENCH award_run_s %.2f s\n", seconds);
  return 0;
}
