// telnet.cpp - load on the telnet host: `tarnvale serve` on a free loopback
// port with a fresh data directory, started with a soft open-file limit of
// 1024 as a login shell gives it (the server raises its own limit), and
// 5000 callers on one epoll thread. Each caller answers the terminal
// detection as a code page 437 ANSI terminal, logs in, enters Tarnvale,
// pays for a game and types play commands (moves, undo, redraws, automatic
// play) with a think time of 0.5 to 1.5 s, leaving for the menu (X) and
// starting again (P) every 20 commands. Callers arrive spread over the
// ramp, so their visits are staggered. Callers come from many loopback
// addresses (127.0.X.Y), four from each, so the gatekeeper's rules for one
// address stay as they are by default.
//
// Measured once every caller is playing, over a fixed window:
//   telnet_callers       callers connected and in the module at the end
//   telnet_cmd_p99_ms    typed line to the end of its answer (play commands, P, X)
//   telnet_cmd_p50_ms
//   telnet_cmds_per_s    timed commands answered per second
//   telnet_errors        late answers, broken dialogues, lost connections,
//                        callers that never reached the game (whole run)
//   server_rss_mb        the server's VmRSS with every caller on
//   rss_kb_per_caller_playing  that less the server's VmRSS before the
//                        callers came, per caller
//   telnet_login_ms      one login whose password has the interactive cost
// And first, on a server of its own:
//   telnet_idle_cost_us  server CPU per command of one caller typing
//                        commands back to back among 1000 idle callers
//   telnet_idle_cost_ratio  that over the same caller alone (same run)
//   rss_kb_per_caller_idle  the server's VmRSS growth per caller with
//                        IDLE_RSS_CALLERS callers at the user-id prompt
// And last, on a server of its own:
//   telnet_cmd_p99_ms_disk_load  1000 of the callers, staggered the same
//                        way, while three bounded writers load the same
//                        disk (1 MiB writes, a flush every 8 MiB, each in a
//                        file of its own rewritten from its start every
//                        128 MiB); the bench stops them when the window ends
//   telnet_cmd_max_ms_disk_load, telnet_errors_disk_load
// And on servers of their own, the same dialogue against the real server
// and against a bare epoll loop (bench/bare) that answers it with the bytes
// the real server sent one caller, recorded first:
//   telnet_cpu_per_cmd_ratio_bare  the server's CPU per command over the
//                        bare loop's, BARE_CALLERS callers each
// And at the end, on a server of its own, the same load with MAX_CALLERS
// callers arriving over MAX_ARRIVALS, or as many as the open-file limits
// of this process and the server's most lines (10,000) allow:
//   telnet_callers_max   callers connected and in the module at the end
//   telnet_cmd_p99_ms_20k, telnet_cmd_p50_ms_20k, telnet_errors_20k
//
// TARNVALE_BENCH_THREADS=N runs every server of the bench with the
// threads setting N (1: the loop thread alone).
//
// The callers' accounts are made before the server starts, all with one
// Argon2id hash at libsodium's minimum cost: at the interactive cost each
// login keeps one of the server's password threads busy for about 80 ms,
// and 5000 of them would be the whole run. telnet_login_ms shows what a
// real login costs. The run stops by itself within about three minutes.
#include "loadgen/loadgen.h"
#include "server/commands.h"
#include "sysop/commands.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadgen::Clock;

constexpr int CALLERS = 5000;
constexpr int IDLE_CALLERS = 1000;
constexpr int IDLE_COST_COMMANDS = 3000;
constexpr auto ARRIVALS = 25s;  // callers come in over this time
constexpr auto RAMP_LIMIT = 60s;
constexpr auto WINDOW = 20s;
constexpr int DISK_LOAD_CALLERS = 1000;
constexpr int IDLE_RSS_CALLERS = 5000;
constexpr int MAX_CALLERS = 20000;
// The most lines `tarnvale serve --lines` takes, and the lines a load run
// keeps beyond its callers.
constexpr int SERVER_MAX_LINES = 10000;
constexpr int LINES_SPARE = 100;
constexpr int BARE_CALLERS = 1000;
constexpr auto BARE_ARRIVALS = 10s;
constexpr auto BARE_WINDOW = 15s;
constexpr int BARE_RECORDED_COMMANDS = 150;
constexpr auto MAX_ARRIVALS = 60s;
constexpr auto MAX_RAMP_LIMIT = 150s;

using loadgen::caller_id;
const char* const PASSWORD = "bench password";
const char* const FULL_COST_ID = "Full Cost";

// Connected and somewhere in a game.
bool in_game(const loadgen::Player& p) { return p.fd >= 0 && p.in_game(); }

int in_game_count(const std::vector<std::unique_ptr<loadgen::Player>>& players) {
  return static_cast<int>(std::count_if(players.begin(), players.end(), [](auto& p) { return in_game(*p); }));
}

// Callers arrive a few at a time over ARRIVALS, and play while the rest
// come: their visits are staggered. Returns once all are in the game, or
// RAMP_LIMIT after the first arrived.
void arrive_staggered(loadgen::Driver& driver, std::vector<std::unique_ptr<loadgen::Player>>& players,
                      std::chrono::seconds arrivals = ARRIVALS, std::chrono::seconds ramp_limit = RAMP_LIMIT) {
  const Clock::time_point start = Clock::now();
  const size_t batches = static_cast<size_t>(arrivals / 100ms);
  const size_t per_batch = (players.size() + batches - 1) / batches;
  for (size_t i = 0; i < players.size(); ++i) {
    driver.add(*players[i]);
    if ((i + 1) % per_batch == 0 || i + 1 == players.size()) {
      driver.connect_all();
      driver.run(Clock::now() + 100ms);
    }
  }
  const int wanted = static_cast<int>(players.size());
  driver.run(start + ramp_limit, [&] { return in_game_count(players) == wanted; });
}

// One login of the full-cost account on its own: password sent to the
// host's menu shown.
double full_cost_login_ms(uint16_t port, const loadgen::Dialogue& dialogue) {
  loadgen::Player::Options options;
  options.user_id = FULL_COST_ID;
  options.password = PASSWORD;
  options.think_min = options.think_max = 0ms;
  loadgen::Player player(dialogue, options);
  // Step 1 is the password prompt (the password is typed at once), step 2
  // the host's menu after it.
  Clock::time_point asked{}, answered{};
  player.on_login_step = [&](loadgen::Player&, size_t step) {
    if (step == 1) asked = Clock::now();
    if (step == 2) answered = Clock::now();
  };
  loadgen::Driver driver(port);
  std::string error;
  driver.on_error = [&](loadgen::Player&, const std::string& e) { error = e; };
  driver.add(player);
  driver.connect_all();
  driver.run(Clock::now() + 10s, [&] { return answered != Clock::time_point{} || !error.empty(); });
  if (!error.empty() || answered == Clock::time_point{}) {
    std::fprintf(stderr, "bench_telnet: full-cost login failed: %s\n", error.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::milli>(answered - asked).count();
}

// `tarnvale serve` on a fresh port, as a login shell would start it: a
// soft open-file limit of 1024 (the server raises its own).
bool start_server(loadgen::ServerProcess& server, const fs::path& root, const fs::path& data, uint16_t port,
                  int lines) {
  std::vector<std::string> args{
      "serve",   "--listen",           "127.0.0.1:" + std::to_string(port), "--data-dir", data.string(),
      "--lines", std::to_string(lines)};
  // TARNVALE_BENCH_THREADS=N: the server runs with the threads setting N
  // (by default, the setting's default).
  if (const char* threads = std::getenv("TARNVALE_BENCH_THREADS");
      threads != nullptr && !fs::exists(data / "tarnvale.toml"))
    std::ofstream(data / "tarnvale.toml") << "threads = " << threads << "\n";
  if (!server.start(tv::tarnvale_program().string(), args, root / "serve.log", port, 20s, std::nullopt, 1024)) {
    std::fprintf(stderr, "bench_telnet: the server did not start; see %s\n", (root / "serve.log").c_str());
    return false;
  }
  return true;
}

loadgen::Player::Options caller_options(int i) {
  loadgen::Player::Options options;
  options.user_id = caller_id(i);
  options.password = PASSWORD;
  options.moves_per_visit = 20;
  options.think_min = 500ms;
  options.think_max = 1500ms;
  options.answer_timeout = 10s;
  options.seed = 1000 + static_cast<uint32_t>(i);
  options.source_address = loadgen::spread_address(static_cast<size_t>(i / 4));
  return options;
}

struct IdleCost {
  double alone_us = 0, among_idle_us = 0;
};

// Server CPU per command of one caller typing back to back: alone, then
// with IDLE_CALLERS callers logged in and waiting at Tarnvale's menu.
IdleCost idle_cost(const fs::path& root, const fs::path& data, const fs::path& mcv, int& errors) {
  IdleCost cost;
  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  if (!start_server(server, root, data, port, IDLE_CALLERS + 16)) {
    ++errors;
    return cost;
  }
  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(IDLE_CALLERS + 1);
  for (int i = 0; i <= IDLE_CALLERS; ++i) dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
  loadgen::Player::Options active_options = caller_options(0);
  active_options.think_min = active_options.think_max = 0ms;
  loadgen::Player active(dialogues[0], active_options);
  std::vector<std::unique_ptr<loadgen::Player>> idle;
  for (int i = 1; i <= IDLE_CALLERS; ++i) {
    loadgen::Player::Options options = caller_options(i);
    options.stay_idle = true;
    idle.push_back(std::make_unique<loadgen::Player>(dialogues[static_cast<size_t>(i)], options));
  }
  loadgen::Driver driver(port);
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++errors <= 5) std::fprintf(stderr, "bench_telnet: %s: %s\n", p.options().user_id.c_str(), error.c_str());
  };
  std::vector<double> latencies;
  driver.latencies = &latencies;
  driver.add(active);
  driver.connect_all();
  driver.run(Clock::now() + 20s, [&] { return in_game(active); });

  // The commands in the timer, and the server's CPU over them.
  auto per_command_us = [&] {
    latencies.clear();
    const uint64_t before = server.cpu_ns();
    driver.run(Clock::now() + 60s, [&] { return latencies.size() >= IDLE_COST_COMMANDS; });
    const uint64_t after = server.cpu_ns();
    return latencies.empty() ? 0.0
                             : static_cast<double>(after - before) / 1000.0 / static_cast<double>(latencies.size());
  };
  cost.alone_us = per_command_us();

  for (size_t i = 0; i < idle.size(); ++i) {
    driver.add(*idle[i]);
    if ((i + 1) % 100 == 0 || i + 1 == idle.size()) {
      driver.connect_all();
      driver.run(Clock::now() + 50ms);
    }
  }
  auto all_idle = [&] {
    return std::all_of(idle.begin(), idle.end(),
                       [](auto& p) { return p->fd >= 0 && p->phase() == loadgen::Player::Phase::Idle; });
  };
  driver.run(Clock::now() + 30s, all_idle);
  if (!all_idle()) {
    std::fprintf(stderr, "bench_telnet: not every idle caller got in\n");
    ++errors;
  }
  cost.among_idle_us = per_command_us();
  driver.drop_all();
  server.stop();
  return cost;
}

// The server's VmRSS growth per caller with IDLE_RSS_CALLERS callers at the
// user-id prompt (connected, the terminal detected, the welcome shown).
double idle_rss_kb_per_caller(const fs::path& root, const fs::path& data, const fs::path& mcv, int& errors) {
  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  if (!start_server(server, root, data, port, IDLE_RSS_CALLERS + 16)) {
    ++errors;
    return 0;
  }
  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(IDLE_RSS_CALLERS);
  for (int i = 0; i < IDLE_RSS_CALLERS; ++i)
    dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < IDLE_RSS_CALLERS; ++i) {
    loadgen::Player::Options options = caller_options(i);
    options.stay_at_user_id = true;
    players.push_back(std::make_unique<loadgen::Player>(dialogues[static_cast<size_t>(i)], options));
  }
  loadgen::Driver driver(port);
  driver.scan_interval = 5ms;
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++errors <= 5)
      std::fprintf(stderr, "bench_telnet (idle): %s: %s\n", p.options().user_id.c_str(), error.c_str());
  };
  const long before_kb = server.rss_kb();
  for (size_t i = 0; i < players.size(); ++i) {
    driver.add(*players[i]);
    if ((i + 1) % 200 == 0 || i + 1 == players.size()) {
      driver.connect_all();
      driver.run(Clock::now() + 50ms);
    }
  }
  auto all_waiting = [&] {
    return std::all_of(players.begin(), players.end(),
                       [](auto& p) { return p->fd >= 0 && p->phase() == loadgen::Player::Phase::Idle; });
  };
  driver.run(Clock::now() + 60s, all_waiting);
  if (!all_waiting()) {
    std::fprintf(stderr, "bench_telnet: not every caller reached the user-id prompt\n");
    ++errors;
  }
  driver.run(Clock::now() + 1s);
  const long after_kb = server.rss_kb();
  driver.drop_all();
  server.stop();
  return static_cast<double>(after_kb - before_kb) / IDLE_RSS_CALLERS;
}

// Writers that keep the disk of dir busy until stopped (or for at most a
// few minutes, whatever happens).
class DiskLoad {
 public:
  static constexpr int WRITERS = 3;
  explicit DiskLoad(const fs::path& dir) {
    for (int i = 0; i < WRITERS; ++i)
      threads_.emplace_back([this, file = dir / ("load" + std::to_string(i))] { write_until_stopped(file); });
  }
  ~DiskLoad() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void write_until_stopped(const fs::path& file) {
    constexpr size_t BLOCK = 1 << 20;
    constexpr size_t BLOCKS_PER_FLUSH = 8, BLOCKS_PER_FILE = 128;
    const std::string block(BLOCK, 'x');
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const auto give_up = Clock::now() + 5min;
    for (size_t n = 0; !stop_ && Clock::now() < give_up; ++n) {
      if (n % BLOCKS_PER_FILE == 0) ::lseek(fd, 0, SEEK_SET);
      if (::write(fd, block.data(), block.size()) < 0) break;
      if (n % BLOCKS_PER_FLUSH == BLOCKS_PER_FLUSH - 1) ::fdatasync(fd);
    }
    ::close(fd);
    std::error_code ignored;
    fs::remove(file, ignored);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct DiskLoadRun {
  double p99_ms = 0, max_ms = 0;
  int errors = 0;
};

// DISK_LOAD_CALLERS callers arriving over ARRIVALS and playing through the
// window while the writers load the disk of the data directory.
DiskLoadRun disk_load_run(const fs::path& root, const fs::path& data, const fs::path& mcv) {
  DiskLoadRun result;
  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  if (!start_server(server, root, data, port, DISK_LOAD_CALLERS + 16)) {
    result.errors = DISK_LOAD_CALLERS;
    return result;
  }
  DiskLoad load(root);
  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(DISK_LOAD_CALLERS);
  for (int i = 0; i < DISK_LOAD_CALLERS; ++i)
    dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < DISK_LOAD_CALLERS; ++i)
    players.push_back(std::make_unique<loadgen::Player>(dialogues[static_cast<size_t>(i)], caller_options(i)));
  loadgen::Driver driver(port);
  driver.scan_interval = 5ms;
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++result.errors <= 5)
      std::fprintf(stderr, "bench_telnet (disk load): %s: %s\n", p.options().user_id.c_str(), error.c_str());
  };
  std::vector<double> latencies;
  driver.latencies = &latencies;
  arrive_staggered(driver, players);
  auto playing = [&] { return in_game_count(players); };
  latencies.clear();
  driver.run(Clock::now() + WINDOW);
  load.stop();
  result.errors += DISK_LOAD_CALLERS - playing();
  driver.drop_all();
  server.stop();
  result.p99_ms = loadgen::percentile(latencies, 0.99);
  result.max_ms = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("# disk load: %zu timed commands in the window\n", latencies.size());
  return result;
}

// The callers of the bare comparison: one recorded dialogue, typed the
// same by every caller (the same seed), a command every 0.1 to 0.2 s.
loadgen::Player::Options bare_options(int i) {
  loadgen::Player::Options options = caller_options(i);
  options.seed = 4242;
  options.think_min = 100ms;
  options.think_max = 200ms;
  return options;
}

// Server CPU per timed command of `players` arriving over BARE_ARRIVALS,
// over a BARE_WINDOW window once all are in the game.
double cpu_per_command_us(loadgen::ServerProcess& server, uint16_t port,
                          std::vector<std::unique_ptr<loadgen::Player>>& players, int& errors, const char* what) {
  loadgen::Driver driver(port);
  driver.scan_interval = 5ms;
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++errors <= 5)
      std::fprintf(stderr, "bench_telnet (%s): %s: %s\n", what, p.options().user_id.c_str(), error.c_str());
  };
  std::vector<double> latencies;
  driver.latencies = &latencies;
  arrive_staggered(driver, players, BARE_ARRIVALS, RAMP_LIMIT);
  latencies.clear();
  const uint64_t before = server.cpu_ns();
  driver.run(Clock::now() + BARE_WINDOW);
  const uint64_t after = server.cpu_ns();
  const int playing = in_game_count(players);
  errors += static_cast<int>(players.size()) - playing;
  std::printf("# %s: %d callers, %zu timed commands in the window\n", what, playing, latencies.size());
  driver.drop_all();
  return latencies.empty() ? 0.0 : static_cast<double>(after - before) / 1000.0 / static_cast<double>(latencies.size());
}

struct BareRatio {
  double server_us = 0, bare_us = 0;
};

// Records one caller's dialogue with the real server, measures the real
// server with BARE_CALLERS callers typing it, then the bare loop answering
// it with the recorded bytes.
BareRatio bare_ratio(const fs::path& root, const fs::path& data, const fs::path& mcv, int& errors) {
  BareRatio result;
  const loadgen::Dialogue recorded_dialogue = loadgen::tarnvale_dialogue(mcv, caller_id(0), PASSWORD);
  std::vector<std::pair<uint64_t, std::string>> steps;  // after this many bytes typed, these sent
  {
    const uint16_t port = loadgen::free_loopback_port();
    loadgen::ServerProcess server;
    if (!start_server(server, root, data, port, BARE_CALLERS + 16)) {
      ++errors;
      return result;
    }
    loadgen::Player player(recorded_dialogue, bare_options(0));
    loadgen::Driver driver(port);
    uint64_t typed = 0;
    driver.on_sent = [&](loadgen::Player&, std::string_view bytes) { typed += bytes.size(); };
    driver.on_received = [&](loadgen::Player&, std::string_view bytes) {
      if (steps.empty() || steps.back().first != typed) steps.emplace_back(typed, std::string());
      steps.back().second += bytes;
    };
    std::vector<double> latencies;
    driver.latencies = &latencies;
    driver.on_error = [&](loadgen::Player&, const std::string& error) {
      ++errors;
      std::fprintf(stderr, "bench_telnet (recording): %s\n", error.c_str());
    };
    driver.add(player);
    driver.connect_all();
    driver.run(Clock::now() + 90s, [&] { return latencies.size() >= BARE_RECORDED_COMMANDS; });
    driver.drop_all();
    std::vector<std::unique_ptr<loadgen::Player>> players;
    std::vector<loadgen::Dialogue> dialogues;
    dialogues.reserve(BARE_CALLERS);
    for (int i = 0; i < BARE_CALLERS; ++i) dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
    for (int i = 0; i < BARE_CALLERS; ++i)
      players.push_back(std::make_unique<loadgen::Player>(dialogues[static_cast<size_t>(i)], bare_options(i)));
    result.server_us = cpu_per_command_us(server, port, players, errors, "server");
    server.stop();
  }
  const fs::path transcript = root / "bare.transcript";
  {
    std::ofstream out(transcript, std::ios::binary);
    for (const auto& [after, bytes] : steps) {
      const uint32_t length = static_cast<uint32_t>(bytes.size());
      out.write(reinterpret_cast<const char*>(&after), sizeof after);
      out.write(reinterpret_cast<const char*>(&length), sizeof length);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess bare;
  const fs::path program = tv::binary_dir() / "bench" / "tv_bare_loop";
  if (!bare.start(program.string(), {std::to_string(port), transcript.string()}, root / "bare.log", port, 20s,
                  std::nullopt, 1024)) {
    std::fprintf(stderr, "bench_telnet: the bare loop did not start\n");
    ++errors;
    return result;
  }
  // Every caller types the recorded caller's dialogue, byte for byte.
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < BARE_CALLERS; ++i)
    players.push_back(std::make_unique<loadgen::Player>(recorded_dialogue, bare_options(i)));
  result.bare_us = cpu_per_command_us(bare, port, players, errors, "bare loop");
  bare.stop();
  return result;
}

struct LoadRun {
  int callers = 0;
  double p99_ms = 0, p50_ms = 0, cmds_per_s = 0, ramp_s = 0, window_s = 0, login_ms = 0;
  long rss_kb = 0, rss_before_kb = 0;
  size_t commands = 0;
  int errors = 0, status = 0;
};

// `callers` callers arriving over `arrivals` on a server of their own, and
// the measured window once all play.
LoadRun load_run(const fs::path& root, const fs::path& data, const fs::path& mcv, int callers,
                 std::chrono::seconds arrivals, std::chrono::seconds ramp_limit, bool full_cost_login) {
  LoadRun result;
  uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  if (!start_server(server, root, data, port, callers + LINES_SPARE)) {
    result.errors = callers;
    return result;
  }
  if (full_cost_login)
    result.login_ms = full_cost_login_ms(port, loadgen::tarnvale_dialogue(mcv, FULL_COST_ID, PASSWORD));
  result.rss_before_kb = server.rss_kb();

  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(static_cast<size_t>(callers));
  for (int i = 0; i < callers; ++i) dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < callers; ++i)
    players.push_back(std::make_unique<loadgen::Player>(dialogues[static_cast<size_t>(i)], caller_options(i)));

  loadgen::Driver driver(port);
  driver.scan_interval = callers > 10000 ? 20ms : 5ms;
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++result.errors <= 5)
      std::fprintf(stderr, "bench_telnet (%d): %s: %s\n", callers, p.options().user_id.c_str(), error.c_str());
  };
  std::vector<double> latencies;
  driver.latencies = &latencies;

  const Clock::time_point start = Clock::now();
  arrive_staggered(driver, players, arrivals, ramp_limit);
  auto playing = [&] { return in_game_count(players); };
  result.ramp_s = std::chrono::duration<double>(Clock::now() - start).count();

  // The measured window.
  latencies.clear();
  Clock::time_point window_start = Clock::now();
  driver.run(window_start + WINDOW / 2);
  result.rss_kb = server.rss_kb();
  driver.run(window_start + WINDOW);
  result.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
  result.rss_kb = std::max(result.rss_kb, server.rss_kb());
  result.callers = playing();
  result.errors += callers - result.callers;  // callers that never got to play, or lost on the way

  driver.drop_all();
  result.status = server.stop();
  result.commands = latencies.size();
  result.p99_ms = loadgen::percentile(latencies, 0.99);
  result.p50_ms = loadgen::percentile(latencies, 0.50);
  result.cmds_per_s = static_cast<double>(latencies.size()) / result.window_s;
  return result;
}

int run() {
  tv::TempDir root_dir("tarnvale-bench");
  const fs::path root = root_dir.path();
  fs::path data = root / "var";
  loadgen::make_accounts(data, MAX_CALLERS, PASSWORD, FULL_COST_ID);
  // The bench's own sockets: one per caller. The server is not given this;
  // it raises its own limit (to the hard limit this process leaves it).
  loadgen::raise_file_limit(MAX_CALLERS + 512, "bench_telnet");
  const fs::path mcv = data / "quarnell.mcv";
  int errors = 0;

  const IdleCost idle = idle_cost(root, data, mcv, errors);
  const double idle_rss = idle_rss_kb_per_caller(root, data, mcv, errors);

  const LoadRun main_run = load_run(root, data, mcv, CALLERS, ARRIVALS, RAMP_LIMIT, true);
  errors += main_run.errors;

  std::printf("# %d callers in %.1f s; %zu timed commands in the %.1f s window; server exit status %d\n",
              main_run.callers, main_run.ramp_s, main_run.commands, main_run.window_s, main_run.status);
  std::printf("# one caller's commands: %.1f us of server CPU alone, %.1f us among %d idle callers\n", idle.alone_us,
              idle.among_idle_us, IDLE_CALLERS);
  std::printf("BENCH telnet_callers %d callers\n", main_run.callers);
  std::printf("BENCH telnet_cmd_p99_ms %.2f ms\n", main_run.p99_ms);
  std::printf("BENCH telnet_cmd_p50_ms %.2f ms\n", main_run.p50_ms);
  std::printf("BENCH telnet_cmds_per_s %.0f cmd/s\n", main_run.cmds_per_s);
  std::printf("BENCH telnet_errors %d errors\n", errors);
  std::printf("BENCH server_rss_mb %.1f MB\n", static_cast<double>(main_run.rss_kb) / 1024.0);
  std::printf(
      "BENCH rss_kb_per_caller_playing %.1f KB\n",
      main_run.callers > 0 ? static_cast<double>(main_run.rss_kb - main_run.rss_before_kb) / main_run.callers : 0.0);
  std::printf("BENCH rss_kb_per_caller_idle %.1f KB\n", idle_rss);
  std::printf("BENCH telnet_login_ms %.1f ms\n", main_run.login_ms);
  std::printf("BENCH telnet_idle_cost_us %.1f us\n", idle.among_idle_us);
  std::printf("BENCH telnet_idle_cost_ratio %.2f ratio\n",
              idle.alone_us > 0 ? idle.among_idle_us / idle.alone_us : 0.0);
  std::fflush(stdout);

  const BareRatio bare = bare_ratio(root, data, mcv, errors);
  std::printf("# the same dialogue: %.1f us of server CPU a command, %.1f us for the bare loop\n", bare.server_us,
              bare.bare_us);
  std::printf("BENCH telnet_cpu_per_cmd_ratio_bare %.2f ratio\n",
              bare.bare_us > 0 ? bare.server_us / bare.bare_us : 0.0);
  std::fflush(stdout);

  const DiskLoadRun loaded = disk_load_run(root, data, mcv);
  errors += loaded.errors;
  std::printf("BENCH telnet_cmd_p99_ms_disk_load %.2f ms\n", loaded.p99_ms);
  std::printf("BENCH telnet_cmd_max_ms_disk_load %.2f ms\n", loaded.max_ms);
  std::printf("BENCH telnet_errors_disk_load %d errors\n", loaded.errors);
  std::fflush(stdout);

  // The largest load: as many callers as both processes' open-file limits
  // and the server's most lines allow, up to MAX_CALLERS.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const int max_callers = static_cast<int>(
      std::min<rlim_t>({MAX_CALLERS, limit.rlim_cur > 512 ? limit.rlim_cur - 512 : 0, SERVER_MAX_LINES - LINES_SPARE}));
  const LoadRun largest = load_run(root, data, mcv, max_callers, MAX_ARRIVALS, MAX_RAMP_LIMIT, false);
  errors += largest.errors;
  std::printf("# %d of %d callers in %.1f s; %zu timed commands in the %.1f s window; %.0f cmd/s; server RSS %.1f MB\n",
              largest.callers, max_callers, largest.ramp_s, largest.commands, largest.window_s, largest.cmds_per_s,
              static_cast<double>(largest.rss_kb) / 1024.0);
  std::printf("BENCH telnet_callers_max %d callers\n", largest.callers);
  std::printf("BENCH telnet_cmd_p99_ms_20k %.2f ms\n", largest.p99_ms);
  std::printf("BENCH telnet_cmd_p50_ms_20k %.2f ms\n", largest.p50_ms);
  std::printf("BENCH telnet_errors_20k %d errors\n", largest.errors);
  std::fflush(stdout);

  if (errors != 0) {
    root_dir.keep();
    std::fprintf(stderr, "bench_telnet: data and server log kept in %s\n", root.c_str());
  }
  return 0;
}

}  // namespace

int main() { return loadgen::run_bench("bench_telnet", run); }
