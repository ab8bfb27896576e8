// rlogin.cpp - load on the RLogin game server: `tarnvale serve --rlogin`
// on free loopback ports with a fresh data directory and one peer, DSK,
// whose 1000 callers all come from one address (127.0.0.1), as a BBS's
// callers do. Each caller sends the start as a BBS's door entry does
// (secret first, "xtrn=tarnvale"), lands in Tarnvale as its player
// "Caller N@DSK" (made on its first call), pays for a game, and then goes
// between the game and Tarnvale's menu (X, P) with a think time of 0.5 to
// 1.5 s. Callers arrive over ten seconds. Each caller's screen is a
// terminal emulator, so an answer counts once it shows on the screen.
//
//   rlogin_callers       callers in Tarnvale at the end of the window
//   rlogin_cmd_p99_ms    typed line to its answer shown (X, P), over the window
//   rlogin_cmd_p50_ms
//   rlogin_errors        late answers (10 s), lost connections, refusals,
//                        callers that never reached the game (whole run)
//   rlogin_start_ms      connect to Tarnvale's menu shown, one caller alone
//                        (the median of 20; the peer's secret known by then)
//   rlogin_first_start_ms  the same for the peer's first call: its secret's
//                        one Argon2id check at the interactive cost
#include "loadgen/bench_setup.h"
#include "loadgen/loopback.h"
#include "loadgen/server_process.h"
#include "testkit/program.h"
#include "testkit/screen.h"
#include "testkit/temp_dir.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int CALLERS = 1000;
constexpr int LINES = 1100;
constexpr auto ARRIVALS = 10s;
constexpr auto RAMP_LIMIT = 60s;
constexpr auto WINDOW = 20s;
constexpr auto ANSWER_TIMEOUT = 10s;
const std::string SECRET = "the bench BBS's secret";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One BBS caller's RLogin connection and screen.
struct Caller {
  // Game: the game is to show (after Y or P), then X is typed; Menu:
  // Tarnvale's menu is to show (after X), then P is typed.
  enum class Phase { Off, Starting, Paying, Game, Menu, Gone };

  int id = 0;
  int fd = -1;
  Phase phase = Phase::Off;
  bool answered_start = false;  // the protocol's NUL came
  std::unique_ptr<tv::Screen> screen = std::make_unique<tv::Screen>();
  Clock::time_point sent{}, next{};

  ~Caller() {
    if (fd >= 0) ::close(fd);
  }
  bool in_game() const { return phase == Phase::Game || phase == Phase::Menu; }
  bool at_menu() const { return screen->shows("Exit Tarnvale"); }
  bool at_game() const { return screen->shows("Your choice (? for help)") && !at_menu(); }
  void type(std::string_view keys) {
    [[maybe_unused]] ssize_t n = ::send(fd, keys.data(), keys.size(), MSG_NOSIGNAL);
    sent = Clock::now();
  }
};

class Load {
 public:
  explicit Load(uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Load() { ::close(epoll_); }

  void call(Caller& c) {
    c.fd = loadgen::connect_loopback(port_);
    if (c.fd < 0) {
      error(c, "no connection");
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &c;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
    const std::string start =
        std::string(1, '\0') + SECRET + '\0' + "Caller " + std::to_string(c.id) + '\0' + "xtrn=tarnvale/38400" + '\0';
    c.phase = Caller::Phase::Starting;
    c.type(start);  // a fresh socket takes it whole (connect_loopback's socket queues it)
  }

  // Runs until `until` or done().
  template <class Done>
  void run(Clock::time_point until, std::vector<std::unique_ptr<Caller>>& callers, Done done) {
    std::mt19937 random(7);
    epoll_event events[256];
    while (Clock::now() < until && !done()) {
      const int n = ::epoll_wait(epoll_, events, 256, 5);
      for (int i = 0; i < n; ++i) read(*static_cast<Caller*>(events[i].data.ptr), random);
      const Clock::time_point now = Clock::now();
      for (auto& c : callers) {
        if (c->phase == Caller::Phase::Gone || c->phase == Caller::Phase::Off) continue;
        if (c->next != Clock::time_point{} && now >= c->next) {
          c->next = {};
          const bool game = c->phase == Caller::Phase::Game;
          c->type(game ? "x\r" : "p\r");
          c->phase = game ? Caller::Phase::Menu : Caller::Phase::Game;
        } else if (c->next == Clock::time_point{} && now - c->sent > ANSWER_TIMEOUT) {
          error(*c, "no answer in time");
        }
      }
    }
  }

  std::vector<double> latencies;
  bool timing = false;
  int errors = 0;

 private:
  void error(Caller& c, const char* what) {
    if (++errors <= 5) std::fprintf(stderr, "bench_rlogin: Caller %d: %s\n", c.id, what);
    if (c.fd >= 0) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    c.phase = Caller::Phase::Gone;
  }

  void read(Caller& c, std::mt19937& random) {
    char buffer[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        error(c, "connection lost");
        return;
      }
      if (n < 0) break;
      std::string_view bytes(buffer, static_cast<size_t>(n));
      if (!c.answered_start) {
        c.answered_start = true;
        if (bytes.front() != '\0') {
          error(c, "not answered with the protocol's NUL");
          return;
        }
        bytes.remove_prefix(1);
      }
      c.screen->feed(bytes);
    }
    const auto think = std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 1500)(random));
    switch (c.phase) {
      case Caller::Phase::Starting:
        if (!c.at_menu()) return;
        c.phase = Caller::Phase::Paying;
        c.type("p\r");
        return;
      case Caller::Phase::Paying:
        if (c.screen->shows("A new game costs")) {
          c.type("y\r");
          c.phase = Caller::Phase::Game;
        }
        return;
      case Caller::Phase::Game:
        if (c.next != Clock::time_point{} || !c.at_game()) return;
        break;
      case Caller::Phase::Menu:
        if (c.next != Clock::time_point{} || !c.at_menu()) return;
        break;
      default: return;
    }
    // Answered: the next line after a think.
    if (timing) latencies.push_back(ms(Clock::now() - c.sent));
    c.next = Clock::now() + think;
  }

  uint16_t port_;
  int epoll_;
};

// Connect to Tarnvale's menu, one caller alone.
double one_start_ms(uint16_t port, int id) {
  std::vector<std::unique_ptr<Caller>> one;
  one.push_back(std::make_unique<Caller>());
  one[0]->id = id;
  Load load(port);
  const Clock::time_point began = Clock::now();
  load.call(*one[0]);
  load.run(Clock::now() + 20s, one, [&] { return one[0]->phase != Caller::Phase::Starting; });
  if (one[0]->phase != Caller::Phase::Paying) return -1;
  return ms(Clock::now() - began);
}

int run() {
  tv::TempDir temp("tarnvale-bench-rlogin");
  const fs::path data = temp.path() / "var";
  loadgen::raise_file_limit(CALLERS + 256, "bench_rlogin");
  tv::ProgramRun added = tv::run_program(
      {"peer", "add", "DSK", "--name", "Bench BBS", "--address", "127.0.0.1", "--data-dir", data.string()},
      SECRET + "\n");
  if (added.status != 0) {
    std::fprintf(stderr, "bench_rlogin: peer add failed: %s\n", added.err.c_str());
    return 1;
  }
  const uint16_t telnet_port = loadgen::free_loopback_port(), rlogin_port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  if (!server.start(
          tv::tarnvale_program().string(),
          {"serve", "--listen", "127.0.0.1:" + std::to_string(telnet_port), "--rlogin",
           "127.0.0.1:" + std::to_string(rlogin_port), "--data-dir", data.string(), "--lines", std::to_string(LINES)},
          temp.path() / "serve.log", rlogin_port, 20s, std::nullopt, 1024)) {
    std::fprintf(stderr, "bench_rlogin: the server did not start\n");
    return 1;
  }

  // Calls one at a time: the first checks the secret the slow way.
  const double first_ms = one_start_ms(rlogin_port, CALLERS);
  std::vector<double> starts;
  for (int i = 1; i <= 20; ++i) starts.push_back(one_start_ms(rlogin_port, CALLERS + i));
  const double start_ms = loadgen::percentile(starts, 0.5);

  std::vector<std::unique_ptr<Caller>> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->id = i;
  }
  Load load(rlogin_port);
  auto playing = [&] {
    return static_cast<int>(std::count_if(callers.begin(), callers.end(), [](auto& c) { return c->in_game(); }));
  };
  const Clock::time_point ramp = Clock::now();
  const size_t batches = static_cast<size_t>(ARRIVALS / 100ms);
  const size_t per_batch = (callers.size() + batches - 1) / batches;
  for (size_t i = 0; i < callers.size(); ++i) {
    load.call(*callers[i]);
    if ((i + 1) % per_batch == 0) load.run(Clock::now() + 100ms, callers, [] { return false; });
  }
  load.run(ramp + RAMP_LIMIT, callers, [&] { return playing() == CALLERS; });
  const int reached = playing();
  load.errors += CALLERS - reached - static_cast<int>(std::count_if(callers.begin(), callers.end(), [](auto& c) {
                   return c->phase == Caller::Phase::Gone;
                 }));
  load.timing = true;
  load.run(Clock::now() + WINDOW, callers, [] { return false; });

  std::printf("BENCH rlogin_callers %d callers\n", playing());
  std::printf("BENCH rlogin_cmd_p99_ms %.2f ms\n", loadgen::percentile(load.latencies, 0.99));
  std::printf("BENCH rlogin_cmd_p50_ms %.2f ms\n", loadgen::percentile(load.latencies, 0.50));
  std::printf("BENCH rlogin_errors %d errors\n", load.errors);
  std::printf("BENCH rlogin_start_ms %.2f ms\n", start_ms);
  std::printf("BENCH rlogin_first_start_ms %.2f ms\n", first_ms);
  return 0;
}

}  // namespace

int main() { return loadgen::run_bench("bench_rlogin", run); }
