// abuse.cpp - callers who keep to the protocol but not to its purpose,
// against the telnet host in this process (a Server on a free loopback
// port, the module started, real sockets and password checks), driven from
// the same thread as the tests drive it.
//
//   guesses_per_hour_one_address  wrong passwords the host checked for one
//       address in one hour of the server's clock. The guesser keeps the
//       address's 4 calls busy, each trying user-ids in turn (one account,
//       another, unknown ones) and calling again whenever it is hung up,
//       as fast as the host answers. The server's clock runs SPEED times
//       faster than real time, so that RUN of real time is one hour of the
//       back-off; the count is what the host let through in that hour, not
//       a formula. The accounts' hashes have libsodium's minimum cost, so
//       that the checks' real time (80 ms each at the interactive cost,
//       which the fast clock would multiply) does not slow the guesser:
//       the figure is what the back-off alone allows, an upper bound.
//   held_lines_one_address  the most lines that silent sockets from one
//       address held at once: 12 sockets that never send a byte, each
//       connecting again as soon as it is let go, for HOLD_RUN of real time
//       with a login deadline of 2 s and 4 calls per address;
//   longest_silent_hold_s  the longest such a socket kept its line;
//   other_address_login_ms  meanwhile, a caller from 127.0.0.2 logging in.
//
// The run stops by itself in about 40 s.
#include "callers/passwords.h"
#include "host/runtime.h"
#include "loadgen/loopback.h"
#include "server/serve.h"
#include "testkit/runtime_fixture.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int SPEED = 120;
constexpr auto RUN = std::chrono::milliseconds(std::chrono::hours(1)) / SPEED;  // 30 s
constexpr auto HOLD_RUN = 8s;
constexpr const char* PASSWORD = "the right password";

// A loopback caller that answers the host's cursor position requests at
// once and otherwise says what it is told.
class Caller {
 public:
  Caller(uint16_t port, const char* from = nullptr) : started_(Clock::now()) {
    fd_ = loadgen::connect_loopback(port, from);
    if (fd_ < 0) closed_ = true;
  }
  ~Caller() { ::close(fd_); }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  void set_silent() { silent_ = true; }
  void type(const std::string& line) {
    std::string bytes = line + "\r\n";
    [[maybe_unused]] ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads what arrived; answers cursor requests unless silent.
  void poll() {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!admitted_ && static_cast<unsigned char>(buffer[0]) == 0xFF) {  // the host's telnet offers
          admitted_ = true;
          // Both cursor requests answered at once ends the host's wait for
          // telnet answers too.
          if (!silent_) {
            [[maybe_unused]] ssize_t sent = ::send(fd_, "\x1b[1;1R", 6, MSG_NOSIGNAL);
          }
        }
        received_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        if (!closed_) ended_ = Clock::now();
        closed_ = true;
      }
      break;
    }
    for (size_t at; !silent_ && (at = received_.find("\x1b[6n", scan_)) != std::string::npos;) {
      scan_ = at + 4;
      [[maybe_unused]] ssize_t n = ::send(fd_, "\x1b[1;1R", 6, MSG_NOSIGNAL);
    }
  }
  // Finds text in what arrived since the last find.
  bool find(std::string_view text) {
    size_t at = received_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }
  bool closed() const { return closed_; }
  bool admitted() const { return admitted_; }  // given a line (not turned away)
  Clock::duration held() const { return (closed_ ? ended_ : Clock::now()) - started_; }

 private:
  int fd_ = -1;
  Clock::time_point started_, ended_;
  bool closed_ = false, admitted_ = false, silent_ = false;
  std::string received_;
  size_t seen_ = 0, scan_ = 0;
};

// A runtime with the module and accounts, and a server on a free port.
struct Host {
  explicit Host(server::ServeConfig config) {
    host::RuntimeOptions options;
    options.channels = config.lines;
    fixture = std::make_unique<tv::RuntimeFixture>(options);
    fixture->start();
    char cheap[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 || crypto_pwhash_str(cheap, PASSWORD, std::strlen(PASSWORD), crypto_pwhash_OPSLIMIT_MIN,
                                               crypto_pwhash_MEMLIMIT_MIN) != 0)
      throw std::runtime_error("cannot hash the password");
    for (const char* id : {"Victim", "Other", "Bystander"}) {
      if (!fixture->runtime().create_account(id, 1000) || !fixture->runtime().set_password_hash(id, cheap))
        throw std::runtime_error(std::string("cannot make account ") + id);
    }
    config.listen = {"127.0.0.1", 0};
    server = std::make_unique<server::Server>(fixture->runtime(), config);
  }
  std::unique_ptr<tv::RuntimeFixture> fixture;
  std::unique_ptr<server::Server> server;
};

// The guesser: the address's calls kept busy with wrong passwords.
int guesses_per_hour() {
  const auto real_start = Clock::now();
  server::ServeConfig config;  // the default limits: 4 calls, 1 s doubling to 60 s
  config.lines = 16;
  config.clock = [real_start] { return real_start + (Clock::now() - real_start) * SPEED; };
  Host host(config);

  struct Line {
    std::unique_ptr<Caller> caller;
    enum { WaitUserId, WaitPassword, WaitAnswer } step = WaitUserId;
  };
  std::vector<Line> lines(static_cast<size_t>(config.gate.connections_per_address));
  const char* ids[] = {"Victim", "Other", "nobody"};
  int guesses = 0, turned_away = 0, tries = 0;
  const auto end = real_start + RUN;
  while (Clock::now() < end) {
    host.server->step(1ms);
    for (Line& line : lines) {
      if (!line.caller || line.caller->closed()) {
        if (line.caller && !line.caller->admitted()) ++turned_away;
        line.caller = std::make_unique<Caller>(host.server->port());
        line.step = Line::WaitUserId;
        continue;
      }
      Caller& c = *line.caller;
      c.poll();
      if (line.step == Line::WaitUserId && c.find("User-id: ")) {
        c.type(ids[tries++ % 3]);
        line.step = Line::WaitPassword;
      } else if (line.step == Line::WaitPassword && c.find("Password: ")) {
        c.type("guess " + std::to_string(tries));
        line.step = Line::WaitAnswer;
      } else if (line.step == Line::WaitAnswer && c.find("Wrong user-id or password.")) {
        ++guesses;
        line.step = Line::WaitUserId;
      }
    }
  }
  std::printf(
      "guesser: %d wrong passwords checked in %.0f s of real time = 1 h of the server's clock (x%d); "
      "%d calls turned away as busy\n",
      guesses, std::chrono::duration<double>(RUN).count(), SPEED, turned_away);
  return guesses;
}

struct Held {
  size_t most = 0;
  double longest_s = 0;
  double other_login_ms = -1;
};

// Silent sockets from one address, always as many as it takes to try for
// more lines than the cap.
Held held_lines() {
  server::ServeConfig config;
  config.lines = 8;
  config.login_deadline = 2s;
  Host host(config);
  std::vector<std::unique_ptr<Caller>> silent;
  Held held;
  std::unique_ptr<Caller> other;
  Clock::time_point other_start{};
  int other_step = 0;
  const auto start = Clock::now();
  auto account = [&](Caller& c) {
    if (c.admitted()) held.longest_s = std::max(held.longest_s, std::chrono::duration<double>(c.held()).count());
  };
  while (Clock::now() - start < HOLD_RUN) {
    host.server->step(5ms);
    std::erase_if(silent, [&](const std::unique_ptr<Caller>& c) {
      c->poll();
      if (c->closed()) account(*c);
      // One turned away calls again a little later.
      return c->closed() && (c->admitted() || c->held() >= 100ms);
    });
    while (silent.size() < 12) {
      silent.push_back(std::make_unique<Caller>(host.server->port()));
      silent.back()->set_silent();
    }
    size_t admitted = 0;  // sockets the host gave a line and has not let go
    for (auto& c : silent) admitted += c->admitted() && !c->closed();
    held.most = std::max(held.most, admitted);
    // A caller from another address, half-way through.
    if (!other && Clock::now() - start >= HOLD_RUN / 2) {
      other = std::make_unique<Caller>(host.server->port(), "127.0.0.2");
      other_start = Clock::now();
    }
    if (other) {
      other->poll();
      if (other_step == 0 && other->find("User-id: ")) {
        other->type("Bystander");
        other_step = 1;
      } else if (other_step == 1 && other->find("Password: ")) {
        other->type(PASSWORD);
        other_step = 2;
      } else if (other_step == 2 && other->find("Your choice: ")) {
        held.other_login_ms = std::chrono::duration<double, std::milli>(Clock::now() - other_start).count();
        other_step = 3;
      }
    }
  }
  for (auto& c : silent) account(*c);  // still on at the end
  std::printf("silent sockets: 12 from 127.0.0.1 for %.0f s, login deadline %.0f s, %d calls per address\n",
              std::chrono::duration<double>(HOLD_RUN).count(),
              std::chrono::duration<double>(config.login_deadline).count(), config.gate.connections_per_address);
  return held;
}

}  // namespace

int main() {
  // The host's log of every call goes to a file (kept when the bench
  // fails), not the bench's output.
  char log_name[] = "/tmp/tarnvale-bench-abuse-XXXXXX";
  int log = ::mkstemp(log_name);
  int saved_stderr = ::dup(2);
  if (log >= 0) ::dup2(log, 2);
  struct Restore {
    int fd;
    ~Restore() {
      if (fd >= 0) ::dup2(fd, 2);
    }
  } restore{saved_stderr};
  if (log >= 0) ::close(log);
  try {
    int guesses = guesses_per_hour();
    std::printf("BENCH guesses_per_hour_one_address %d guesses\n", guesses);
    std::fflush(stdout);
    Held held = held_lines();
    std::printf("BENCH held_lines_one_address %zu lines\n", held.most);
    std::printf("BENCH longest_silent_hold_s %.2f s\n", held.longest_s);
    std::printf("BENCH other_address_login_ms %.1f ms\n", held.other_login_ms);
  } catch (const std::exception& e) {
    if (saved_stderr >= 0) ::dup2(saved_stderr, 2);
    std::fprintf(stderr, "bench_abuse: %s (the host's log: %s)\n", e.what(), log_name);
    return 1;
  }
  ::unlink(log_name);
  return 0;
}
