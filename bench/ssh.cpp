// ssh.cpp - load on the SSH host: `tarnvale serve` with SSH on a free
// loopback port, a fresh data directory and 1024 lines, and 1000 SSH
// callers (libssh's client API, in this process), four from each of 250
// loopback addresses (the host's default calls per address). Callers
// arrive 50 every
// 50 ms; eight threads make their connections (key exchange, password
// login, pty, shell), then one epoll thread drives every session: each
// caller enters Tarnvale from the host's menu, pays for a game and types
// play commands with a think time of 0.5 to 1.5 s, leaving for the menu
// and coming back every 20 commands. The terminal is an xterm: UTF-8 with
// ANSI.
//
// Measured once every caller is playing, over a fixed window:
//   ssh_callers        callers connected and in the module at the end
//   ssh_cmd_p99_ms     typed line to the end of its answer (the play prompt)
//   ssh_cmd_p50_ms
//   ssh_errors         failed connections or logins, late answers, broken
//                      dialogues, lost sessions, callers that never reached
//                      the game (whole run)
//   ssh_server_rss_mb  the server's VmRSS with every caller on
//   ssh_handshake_ms   on the idle server, one caller from connecting
//                      through key exchange and a password login at the
//                      interactive Argon2id cost to the host's menu
//
// As in the telnet bench, the callers' accounts share one Argon2id hash at
// libsodium's minimum cost, made before the server starts; the handshake
// figure shows what a real login costs. The run stops by itself within
// about two minutes.
#include "loadgen/loadgen.h"
#include "server/commands.h"
#include "sysop/commands.h"
#include "testkit/program.h"
#include "testkit/ssh_client.h"
#include "testkit/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadgen::Clock;

constexpr int CALLERS = 1000;
constexpr int LINES = 1024;
constexpr int CONNECTOR_THREADS = 8;
constexpr auto RAMP_LIMIT = 60s;
constexpr auto WINDOW = 20s;

using loadgen::caller_id;
// Callers come from many loopback addresses, four from each, as callers of
// a real host do: the host takes only connections_per_address (4 by
// default) from one address.
std::string caller_address(int i) { return loadgen::spread_address(static_cast<size_t>(i / 4)); }
const char* const PASSWORD = "bench password";
const char* const FULL_COST_ID = "Full Cost";

// The module's prompts; SSH logs the caller in, so the dialogue starts at
// the host's menu.
loadgen::Dialogue ssh_dialogue(const fs::path& mcv) {
  loadgen::Dialogue d = loadgen::tarnvale_dialogue(mcv, "-", "-");
  d.login = {{"Your choice: ", "P"}};
  return d;
}

// Connect to the host's menu, with a password at the interactive cost.
double handshake_ms(uint16_t port) {
  auto start = Clock::now();
  tv::SshClient client(port, tv::SshLogin(FULL_COST_ID, PASSWORD));
  if (!client.wait_for("Your choice: ", 10s)) throw std::runtime_error("no host menu after the SSH login");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Caller {
  std::unique_ptr<loadgen::Player> player;
  std::unique_ptr<tv::SshClient> client;
  bool failed = false;
};

bool in_game(const Caller& c) { return c.client && !c.failed && c.player->in_game(); }

int run() {
  loadgen::raise_file_limit(2 * LINES + 512, "bench_ssh");
  tv::TempDir root_dir("tarnvale-bench-ssh");
  const fs::path root = root_dir.path();
  fs::path data = root / "var";
  loadgen::make_accounts(data, CALLERS, PASSWORD, FULL_COST_ID);

  uint16_t telnet_port = loadgen::free_loopback_port();
  uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  std::vector<std::string> args{"serve",
                                "--listen",
                                "127.0.0.1:" + std::to_string(telnet_port),
                                "--ssh",
                                "127.0.0.1:" + std::to_string(port),
                                "--data-dir",
                                data.string(),
                                "--lines",
                                std::to_string(LINES)};
  // The first start makes the host keys.
  if (!server.start(tv::tarnvale_program().string(), args, root / "serve.log", port, 60s)) {
    std::fprintf(stderr, "bench_ssh: the server did not start; see %s\n", (root / "serve.log").c_str());
    root_dir.keep();
    return 1;
  }
  double login_ms = handshake_ms(port);

  const loadgen::Dialogue dialogue = ssh_dialogue(data / "quarnell.mcv");
  std::vector<Caller> callers(CALLERS);
  for (int i = 0; i < CALLERS; ++i) {
    loadgen::Player::Options options;
    options.user_id = caller_id(i);
    options.password = PASSWORD;
    options.moves_per_visit = 20;
    options.think_min = 500ms;
    options.think_max = 1500ms;
    options.answer_timeout = 10s;
    options.utf8 = true;
    options.seed = 1000 + static_cast<uint32_t>(i);
    callers[static_cast<size_t>(i)].player = std::make_unique<loadgen::Player>(dialogue, options);
  }

  int errors = 0;
  std::vector<double> latencies;
  auto fail = [&](Caller& c, const std::string& why) {
    if (c.failed) return;
    c.failed = true;
    if (++errors <= 5) std::fprintf(stderr, "bench_ssh: %s: %s\n", c.player->options().user_id.c_str(), why.c_str());
  };

  // Connector threads: callers are let in 50 every 50 ms.
  std::atomic<int> allowed{0}, next{0};
  std::atomic<bool> stop{false};
  std::mutex ready_mutex;
  std::deque<std::pair<int, std::unique_ptr<tv::SshClient>>> ready;
  std::vector<std::pair<int, std::string>> connect_errors;
  std::vector<std::thread> connectors;
  for (int t = 0; t < CONNECTOR_THREADS; ++t) {
    connectors.emplace_back([&] {
      for (;;) {
        int i = next.fetch_add(1);
        if (i >= CALLERS) return;
        while (i >= allowed.load() && !stop) std::this_thread::sleep_for(2ms);
        if (stop) return;
        try {
          tv::SshLogin login(caller_id(i), PASSWORD);
          login.bind_address = caller_address(i);
          auto client = std::make_unique<tv::SshClient>(port, login);
          client->set_nonblocking();
          std::lock_guard lock(ready_mutex);
          ready.emplace_back(i, std::move(client));
        } catch (const std::exception& e) {
          std::lock_guard lock(ready_mutex);
          connect_errors.emplace_back(i, e.what());
        }
      }
    });
  }

  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  // What the session holds goes to the player: libssh may have read it from
  // the socket already (the host's menu can come with the shell's answer),
  // and then epoll has nothing to report.
  auto take_received = [&](Caller& c, Clock::time_point now) {
    bool open = c.client->read_available();
    std::string text = c.client->received();
    c.client->clear_received();
    if (!text.empty()) {
      std::string error = c.player->received(text.data(), text.size(), now, &latencies);
      if (!error.empty()) fail(c, error);
    }
    if (!open) fail(c, "the server ended the session");
  };
  auto drive = [&](Clock::time_point until, const std::function<bool()>& done) {
    epoll_event events[256];
    Clock::time_point next_scan = Clock::now();
    while (Clock::now() < until) {
      {
        std::lock_guard lock(ready_mutex);
        for (auto& [i, client] : ready) {
          Caller& c = callers[static_cast<size_t>(i)];
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.u64 = static_cast<uint64_t>(i);
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, client->fd(), &ev);
          c.client = std::move(client);
          c.player->fd = c.client->fd();
          c.player->connected(Clock::now());
          take_received(c, Clock::now());
        }
        ready.clear();
        for (auto& [i, why] : connect_errors) fail(callers[static_cast<size_t>(i)], "connect: " + why);
        connect_errors.clear();
      }
      int n = ::epoll_wait(epoll, events, 256, 1);
      Clock::time_point now = Clock::now();
      for (int k = 0; k < n; ++k) {
        Caller& c = callers[events[k].data.u64];
        if (c.failed || !c.client) continue;
        take_received(c, now);
      }
      if (now >= next_scan) {
        for (Caller& c : callers) {
          if (c.failed || !c.client) continue;
          std::string error = c.player->tick(now);
          if (!error.empty()) {
            fail(c, error);
            continue;
          }
          if (!c.player->out.empty()) {
            try {
              c.client->send(c.player->out);
            } catch (const std::exception& e) {
              fail(c, e.what());
            }
            c.player->out.clear();
            // Sending may have read the socket too.
            if (!c.failed) take_received(c, now);
          }
        }
        next_scan = now + 1ms;
        if (done && done()) return;
      }
    }
  };
  auto playing = [&] {
    return static_cast<int>(std::count_if(callers.begin(), callers.end(), [](const Caller& c) { return in_game(c); }));
  };

  Clock::time_point start = Clock::now();
  for (int released = 50; released <= CALLERS; released += 50) {
    allowed = released;
    drive(Clock::now() + 50ms, {});
  }
  drive(start + RAMP_LIMIT, [&] { return playing() + errors >= CALLERS; });
  double ramp_s = std::chrono::duration<double>(Clock::now() - start).count();

  latencies.clear();
  Clock::time_point window_start = Clock::now();
  drive(window_start + WINDOW / 2, {});
  long rss_kb = server.rss_kb();
  drive(window_start + WINDOW, {});
  rss_kb = std::max(rss_kb, server.rss_kb());
  double window_s = std::chrono::duration<double>(Clock::now() - window_start).count();
  int in_module = playing();
  int never_played = 0;
  for (const Caller& c : callers) never_played += (!c.failed && !in_game(c)) ? 1 : 0;
  errors += never_played;

  stop = true;
  for (auto& t : connectors) t.join();
  for (Caller& c : callers) c.client.reset();
  ::close(epoll);
  int status = server.stop();

  std::printf("# %d SSH callers in %.1f s; %zu play commands in the %.1f s window; server exit status %d\n", in_module,
              ramp_s, latencies.size(), window_s, status);
  std::printf("BENCH ssh_callers %d callers\n", in_module);
  std::printf("BENCH ssh_cmd_p99_ms %.2f ms\n", loadgen::percentile(latencies, 0.99));
  std::printf("BENCH ssh_cmd_p50_ms %.2f ms\n", loadgen::percentile(latencies, 0.50));
  std::printf("BENCH ssh_errors %d errors\n", errors);
  std::printf("BENCH ssh_server_rss_mb %.1f MB\n", static_cast<double>(rss_kb) / 1024.0);
  std::printf("BENCH ssh_handshake_ms %.1f ms\n", login_ms);
  std::fflush(stdout);

  if (errors != 0) {
    root_dir.keep();
    std::fprintf(stderr, "bench_ssh: data and server log kept in %s\n", root.c_str());
  }
  return 0;
}

}  // namespace

int main() { return loadgen::run_bench("bench_ssh", run); }
