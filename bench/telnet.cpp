// telnet.cpp - load on the telnet host: `tarnvale serve` on a free loopback
// port with a fresh data directory and 1024 lines, and 1000 callers on one
// epoll thread. Each caller answers the terminal detection as a code page
// 437 ANSI terminal, logs in, enters Tarnvale, pays for a game and types
// play commands (moves, undo, redraws, automatic play) with a think time of
// 0.5 to 1.5 s, leaving for the menu and coming back every 20 commands.
//
// Measured once every caller is playing, over a fixed window:
//   telnet_callers       callers connected and in the module at the end
//   telnet_cmd_p99_ms    typed line to the end of its answer (the play prompt)
//   telnet_cmd_p50_ms
//   telnet_cmds_per_s    play commands answered per second
//   telnet_errors        late answers, broken dialogues, lost connections,
//                        callers that never reached the game (whole run)
//   server_rss_mb        the server's VmRSS with every caller on
//   telnet_login_ms      one login whose password has the interactive cost
//   telnet_cmd_p99_ms_disk_load  the same run again (a fresh data directory)
//                        while three bounded writers load the same disk
//                        (1 MiB writes, a flush every 8 MiB, each in a file
//                        of its own that it rewrites from the start every
//                        128 MiB); the bench stops them when the window ends
//
// The callers' accounts are made before the server starts, all with one
// Argon2id hash at libsodium's minimum cost: at the interactive cost each
// login keeps one of the server's password threads busy for about 80 ms,
// and 1000 of them would be the whole run. telnet_login_ms shows what a
// real login costs. The run
// stops by itself within about 90 s.
#include "bench/loadgen.h"
#include "host/runtime.h"
#include "server/commands.h"
#include "server/passwords.h"

#include <sodium.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadgen::Clock;

constexpr int CALLERS = 1000;
constexpr int LINES = 1024;  // the most the host allows
constexpr auto RAMP_LIMIT = 40s;
constexpr auto WINDOW = 20s;

std::string binary_dir() {
  const char* dir = std::getenv("TARNVALE_BINARY_DIR");
  return dir != nullptr ? dir : TARNVALE_BINARY_DIR;
}

std::string caller_id(int i) { return "Caller " + std::to_string(i); }
const char* const PASSWORD = "bench password";
const char* const FULL_COST_ID = "Full Cost";

void raise_file_limit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
    std::fprintf(stderr, "bench_telnet: only %llu file descriptors\n", static_cast<unsigned long long>(limit.rlim_cur));
  }
}

// The accounts, made in one transaction of host.db.
void make_accounts(const fs::path& data_dir) {
  prepare_data_dir(data_dir.string());
  host::RuntimeOptions options;
  options.data_dir = data_dir;
  options.channels = 1;
  host::Runtime runtime(options);
  char cheap[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 || crypto_pwhash_str(cheap, PASSWORD, std::strlen(PASSWORD), crypto_pwhash_OPSLIMIT_MIN,
                                             crypto_pwhash_MEMLIMIT_MIN) != 0) {
    throw std::runtime_error("cannot hash the password");
  }
  runtime.run_routine(-1, [&] {
    for (int i = 0; i < CALLERS; ++i) {
      if (!runtime.create_account(caller_id(i), 1'000'000) || !runtime.set_password_hash(caller_id(i), cheap)) {
        throw std::runtime_error("cannot make account " + caller_id(i));
      }
    }
  });
  if (!runtime.create_account(FULL_COST_ID, 1000) || !server::set_password(runtime, FULL_COST_ID, PASSWORD)) {
    throw std::runtime_error("cannot make the full-cost account");
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

bool in_game(const loadgen::Player& p) {
  using Phase = loadgen::Player::Phase;
  return p.fd >= 0 && (p.phase() == Phase::Playing || p.phase() == Phase::Leaving || p.phase() == Phase::Starting ||
                       p.phase() == Phase::Paying);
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

// Writers that keep the disk of dir busy until stopped (or for at most
// a few minutes, whatever happens).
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
    fs::remove(file);
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Measured {
  int callers = 0, errors = 0, status = 0;
  double ramp_s = 0, window_s = 0, login_ms = 0;
  long rss_kb = 0;
  std::vector<double> latencies;
};

Measured measure(bool disk_load) {
  Measured m;
  std::string pattern = (fs::temp_directory_path() / "tarnvale-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  fs::path root = pattern;
  fs::path data = root / "var";
  make_accounts(data);

  uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  std::vector<std::string> args{"serve",          "--listen", "127.0.0.1:" + std::to_string(port),
                                "--data-dir",     data.string(), "--lines", std::to_string(LINES)};
  if (!server.start(binary_dir() + "/server/tarnvale", args, root / "serve.log", port)) {
    throw std::runtime_error("the server did not start; see " + (root / "serve.log").string());
  }
  std::unique_ptr<DiskLoad> load;
  if (disk_load) load = std::make_unique<DiskLoad>(root);

  const fs::path mcv = data / "quarnell.mcv";
  m.login_ms = full_cost_login_ms(port, loadgen::tarnvale_dialogue(mcv, FULL_COST_ID, PASSWORD));

  std::vector<loadgen::Dialogue> dialogues;
  dialogues.reserve(CALLERS);
  for (int i = 0; i < CALLERS; ++i) dialogues.push_back(loadgen::tarnvale_dialogue(mcv, caller_id(i), PASSWORD));
  std::vector<std::unique_ptr<loadgen::Player>> players;
  for (int i = 0; i < CALLERS; ++i) {
    loadgen::Player::Options options;
    options.user_id = caller_id(i);
    options.password = PASSWORD;
    options.moves_per_visit = 20;
    options.think_min = 500ms;
    options.think_max = 1500ms;
    options.answer_timeout = 10s;
    options.seed = 1000 + static_cast<uint32_t>(i);
    players.push_back(std::make_unique<loadgen::Player>(dialogues[i], options));
  }

  loadgen::Driver driver(port);
  driver.on_error = [&](loadgen::Player& p, const std::string& error) {
    if (++m.errors <= 5) std::fprintf(stderr, "bench_telnet: %s: %s\n", p.options().user_id.c_str(), error.c_str());
  };
  driver.latencies = &m.latencies;

  // Callers arrive 50 at a time, every 50 ms, and play while the rest come.
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < players.size(); ++i) {
    driver.add(*players[i]);
    if ((i + 1) % 50 == 0 || i + 1 == players.size()) {
      driver.connect_all();
      driver.run(Clock::now() + 50ms);
    }
  }
  auto playing = [&] {
    return static_cast<int>(std::count_if(players.begin(), players.end(), [](auto& p) { return in_game(*p); }));
  };
  driver.run(start + RAMP_LIMIT, [&] { return playing() == CALLERS; });
  m.ramp_s = std::chrono::duration<double>(Clock::now() - start).count();

  // The measured window.
  m.latencies.clear();
  Clock::time_point window_start = Clock::now();
  driver.run(window_start + WINDOW / 2);
  m.rss_kb = server.rss_kb();
  driver.run(window_start + WINDOW);
  m.window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
  m.rss_kb = std::max(m.rss_kb, server.rss_kb());
  if (load) load->stop();
  m.callers = playing();
  m.errors += CALLERS - m.callers;  // callers that never got to play, or lost on the way

  driver.drop_all();
  m.status = server.stop();
  std::printf("# %s: %d callers in %.1f s; %zu play commands in the %.1f s window; server exit status %d\n",
              disk_load ? "disk load" : "quiet disk", m.callers, m.ramp_s, m.latencies.size(), m.window_s, m.status);
  if (m.errors == 0)
    fs::remove_all(root);
  else
    std::fprintf(stderr, "bench_telnet: data and server log kept in %s\n", root.c_str());
  return m;
}

int run() {
  raise_file_limit(2 * LINES + 256);
  const Measured quiet = measure(false);
  std::printf("BENCH telnet_callers %d callers\n", quiet.callers);
  std::printf("BENCH telnet_cmd_p99_ms %.2f ms\n", percentile(quiet.latencies, 0.99));
  std::printf("BENCH telnet_cmd_p50_ms %.2f ms\n", percentile(quiet.latencies, 0.50));
  std::printf("BENCH telnet_cmds_per_s %.0f cmd/s\n", static_cast<double>(quiet.latencies.size()) / quiet.window_s);
  std::printf("BENCH telnet_errors %d errors\n", quiet.errors);
  std::printf("BENCH server_rss_mb %.1f MB\n", static_cast<double>(quiet.rss_kb) / 1024.0);
  std::printf("BENCH telnet_login_ms %.1f ms\n", quiet.login_ms);
  std::fflush(stdout);

  const Measured loaded = measure(true);
  std::printf("BENCH telnet_cmd_p99_ms_disk_load %.2f ms\n", percentile(loaded.latencies, 0.99));
  std::printf("BENCH telnet_cmd_max_ms_disk_load %.2f ms\n",
              loaded.latencies.empty() ? 0.0 : *std::max_element(loaded.latencies.begin(), loaded.latencies.end()));
  std::printf("BENCH telnet_errors_disk_load %d errors\n", loaded.errors);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_telnet: %s\n", e.what());
    return 1;
  }
}
