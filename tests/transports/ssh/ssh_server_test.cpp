// ssh_server_test.cpp - the SSH layer alone: host keys, and an echo host
// behind the SshServer reached by the real OpenSSH client on a pty and by
// in-process libssh callers, good and bad. Everything talks to loopback
// only, and every wait is bounded.
#include "transports/ssh/ssh_server.h"
#include "transports/ssh/host_keys.h"

#include "loadgen/loopback.h"
#include "testkit/pty_program.h"
#include "testkit/ssh_client.h"
#include "testkit/wait.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using transports::ssh::SshConfig;
using transports::ssh::SshEvent;
using transports::ssh::SshServer;

fs::path make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// One key directory for the whole program: making an RSA key takes a while.
const fs::path& shared_key_dir() {
  static const fs::path dir = [] {
    fs::path d = make_temp_dir("tarnvale-ssh-keys");
    transports::ssh::load_or_create_host_keys(d);
    return d;
  }();
  return dir;
}

// ---- host keys ----------------------------------------------------------------

TEST(HostKeys, AreMadePrivateOnFirstStartAndReusedAfter) {
  fs::path dir = make_temp_dir("tarnvale-ssh-newkeys");
  auto first = transports::ssh::load_or_create_host_keys(dir);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].type, "ssh-ed25519");
  EXPECT_EQ(first[1].type, "ssh-rsa");
  for (const auto& key : first) {
    struct stat info {};
    ASSERT_EQ(stat(key.file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key.file;
    EXPECT_EQ(key.fingerprint.rfind("SHA256:", 0), 0u) << key.fingerprint;
  }
  auto again = transports::ssh::load_or_create_host_keys(dir);
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i].fingerprint, first[i].fingerprint);
  EXPECT_NE(first[0].fingerprint, first[1].fingerprint);
  fs::remove_all(dir);
}

TEST(HostKeys, AKeyOthersMayReadOrADamagedOneStopsTheStart) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"readable by others", [](const fs::path& f) { chmod(f.c_str(), 0644); }, "chmod 600"},
      {"writable by the group", [](const fs::path& f) { chmod(f.c_str(), 0620); }, "chmod 600"},
      {"cut short",
       [](const fs::path& f) {
         std::string text;
         {
           std::ifstream in(f);
           text.assign(std::istreambuf_iterator<char>(in), {});
         }
         std::ofstream(f, std::ios::trunc) << text.substr(0, text.size() / 2);
       },
       "damaged"},
      {"empty", [](const fs::path& f) { std::ofstream(f, std::ios::trunc).flush(); }, "damaged"},
      {"another type of key",
       [](const fs::path& f) {
         fs::copy_file(f.parent_path() / transports::ssh::RSA_KEY_FILE, f, fs::copy_options::overwrite_existing);
       },
       "damaged"},
  };
  for (const Case& c : cases) {
    fs::path dir = make_temp_dir("tarnvale-ssh-badkey");
    for (const char* name : {transports::ssh::ED25519_KEY_FILE, transports::ssh::RSA_KEY_FILE})
      fs::copy_file(shared_key_dir() / name, dir / name);
    fs::path file = dir / transports::ssh::ED25519_KEY_FILE;
    c.spoil(file);
    if (std::string(c.message) == "damaged") chmod(file.c_str(), 0600);
    try {
      transports::ssh::load_or_create_host_keys(dir);
      ADD_FAILURE() << c.what << ": the start went on";
    } catch (const transports::ssh::HostKeyError& e) {
      std::string text = e.what();
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
      EXPECT_NE(text.find(file.string()), std::string::npos) << c.what << ": " << text;
    }
    fs::remove_all(dir);
  }
}

// ---- an echo host behind the SSH server -----------------------------------------

// The host's side of the SshServer on a thread of its own: alice's password
// is "right-password"; a caller is greeted with what the server told of
// them, gets every typed byte back in brackets, a window size as "size
// CxR", a flood of 1 MiB after typing f, 8 MiB with its own reading paused
// after typing F (then "end"), and is hung up after typing q.
class EchoHost {
 public:
  explicit EchoHost(SshConfig config = {}) {
    config.port = 0;
    server_ = std::make_unique<SshServer>(config, transports::ssh::load_or_create_host_keys(shared_key_dir()));
    thread_ = std::thread([this] { run(); });
  }
  ~EchoHost() {
    stop_ = true;
    thread_.join();
  }
  SshServer& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  int passwords_checked() const { return passwords_; }
  int closed() const { return closed_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{server_->ready_fd(), POLLIN, 0};
      ::poll(&p, 1, 20);
      for (SshEvent& e : server_->take_events()) {
        switch (e.kind) {
          case SshEvent::Kind::Password:
            ++passwords_;
            server_->answer_password(e.id, e.user == "alice" && e.secret == "right-password"
                                               ? std::optional<std::string>("Alice")
                                               : std::nullopt);
            break;
          case SshEvent::Kind::PublicKey: server_->answer_public_key(e.id, std::nullopt); break;
          case SshEvent::Kind::Opened:
            server_->send(e.id, "welcome " + (e.user.empty() ? std::string("(sign-up)") : e.user) + " " + e.terminal +
                                    " " + std::to_string(e.columns) + "x" + std::to_string(e.rows) + "\r\n");
            break;
          case SshEvent::Kind::Input:
            server_->send(e.id, "[" + e.bytes + "]");
            if (e.bytes == "f") {
              for (int i = 0; i < 256; ++i) server_->send(e.id, std::string(4096, 'F'));
            }
            if (e.bytes == "F") {
              server_->pause_input(e.id, true);
              for (int i = 0; i < 2048; ++i) server_->send(e.id, std::string(4096, 'F'));
              server_->send(e.id, "end");
            }
            if (e.bytes.find('q') != std::string::npos) {
              server_->send(e.id, "\r\nbye\r\n");
              server_->hang_up(e.id);
            }
            break;
          case SshEvent::Kind::WindowSize:
            server_->send(e.id, "size " + std::to_string(e.columns) + "x" + std::to_string(e.rows) + "\r\n");
            break;
          case SshEvent::Kind::Closed: ++closed_; break;
        }
      }
    }
  }

  std::unique_ptr<SshServer> server_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passwords_{0}, closed_{0};
  std::thread thread_;
};

// The OpenSSH client, password from SSH_ASKPASS, on a pty.
class OpenSsh {
 public:
  OpenSsh(uint16_t port, const std::string& user, const std::string& password,
          const std::string& term = "xterm-256color")
      : dir_(make_temp_dir("tarnvale-askpass")) {
    fs::path askpass = dir_ / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TARNVALE_TEST_PASSWORD\"\n";
    fs::permissions(askpass, fs::perms::owner_all);
    program_ = std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{"ssh", "-F", "/dev/null", "-tt", "-p", std::to_string(port), "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                 "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-o", "ConnectTimeout=10",
                                 user + "@127.0.0.1"},
        std::vector<std::pair<std::string, std::string>>{{"TERM", term},
                                                         {"SSH_ASKPASS", askpass.string()},
                                                         {"SSH_ASKPASS_REQUIRE", "force"},
                                                         {"DISPLAY", ":0"},
                                                         {"TARNVALE_TEST_PASSWORD", password}});
  }
  ~OpenSsh() {
    program_.reset();
    fs::remove_all(dir_);
  }
  tv::PtyProgram& operator*() { return *program_; }
  tv::PtyProgram* operator->() { return program_.get(); }

 private:
  fs::path dir_;
  std::unique_ptr<tv::PtyProgram> program_;
};

TEST(SshServer, TheOpenSshClientLogsInTypesAndIsHungUp) {
  ASSERT_EQ(system("command -v ssh >/dev/null"), 0) << "ssh is missing: run scripts/install-deps";
  EchoHost host;
  OpenSsh ssh(host.port(), "alice", "right-password");
  ASSERT_TRUE(ssh->wait_for("welcome Alice xterm-256color 80x24")) << ssh->screen();
  ssh->type("hi");
  ASSERT_TRUE(ssh->wait_for("i]")) << ssh->screen();
  // A window change reaches the host.
  ssh->resize(100, 30);
  ASSERT_TRUE(ssh->wait_for("size 100x30")) << ssh->screen();
  ssh->type("q");
  ASSERT_TRUE(ssh->wait_for("bye")) << ssh->screen();
  int status = -1;
  ASSERT_TRUE(ssh->wait_exit(&status, 10s)) << "the client stayed connected";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << ssh->output();
  EXPECT_EQ(host.passwords_checked(), 1);
}

TEST(SshServer, TheSignUpNameNeedsNoPassword) {
  EchoHost host;
  OpenSsh ssh(host.port(), "NEW", "not asked for");
  ASSERT_TRUE(ssh->wait_for("welcome (sign-up) xterm-256color")) << ssh->screen();
  EXPECT_EQ(host.passwords_checked(), 0);
}

TEST(SshServer, AWrongPasswordThreeTimesEndsTheCall) {
  EchoHost host;
  OpenSsh ssh(host.port(), "alice", "wrong-password");
  int status = -1;
  ASSERT_TRUE(ssh->wait_exit(&status, 60s)) << ssh->screen();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_FALSE(ssh->shows("welcome")) << ssh->screen();
  EXPECT_EQ(host.passwords_checked(), 3);
  // The same from a client that would go on trying.
  tv::SshLogin login("alice", "wrong-password");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(tv::SshClient(host.port(), login), std::runtime_error);
  }
}

TEST(SshServer, TypedBytesComeBackInOrder) {
  EchoHost host;
  tv::SshClient caller(host.port(), tv::SshLogin("alice", "right-password"));
  ASSERT_TRUE(caller.wait_for("welcome Alice xterm 80x24", 10s));
  std::string sent;
  for (int i = 0; i < 200; ++i) sent += std::to_string(i) + ",";
  caller.send(sent);
  // The echo host answers each chunk in brackets: their contents in order.
  ASSERT_TRUE(caller.wait_for("199,]", 10s)) << caller.received();
  std::string back;
  bool inside = false;
  for (char c : caller.received().substr(caller.received().find("\r\n") + 2)) {
    if (c == '[') inside = true;
    else if (c == ']') inside = false;
    else if (inside) back += c;
  }
  EXPECT_EQ(back, sent);
}

TEST(SshServer, OutputFlowsWhileTheCallersInputIsPaused) {
  // More than any client's first window: the window's adjustments must be
  // read while the caller's typing is not.
  SshConfig config;
  config.max_output = 16 * 1024 * 1024;
  EchoHost host(config);
  tv::SshClient caller(host.port(), tv::SshLogin("alice", "right-password"));
  ASSERT_TRUE(caller.wait_for("welcome", 10s));
  caller.send("F");
  EXPECT_TRUE(caller.wait_for("end", 20s)) << caller.received().size() << " bytes came";
  EXPECT_EQ(host.closed(), 0);
}

TEST(SshServer, ACallerWhoDoesNotReadIsHungUpOnceTheOutputLimitIsReached) {
  SshConfig config;
  config.max_output = 64 * 1024;
  EchoHost host(config);
  tv::SshClient caller(host.port(), tv::SshLogin("alice", "right-password"));
  ASSERT_TRUE(caller.wait_for("welcome", 10s));
  caller.send("f");  // 1 MiB comes, and the caller reads none of it
  tv::wait_until([&] { return host.closed() != 0; }, [] { std::this_thread::sleep_for(10ms); }, 10s);
  EXPECT_EQ(host.closed(), 1);
  EXPECT_EQ(host.server().counts().connections, 0u);
}

// ---- bad input -------------------------------------------------------------------

int raw_connect(uint16_t port, const char* from = nullptr) { return loadgen::dial_loopback(port, from); }

// Whether the server closed the socket within the limit (what it sent is
// read and dropped).
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
  }
  return false;
}

// A caller logged in from 127.0.0.1, whose round trips are timed while the
// bad clients do their worst.
struct TimedCaller {
  explicit TimedCaller(uint16_t port) : client(port, tv::SshLogin("alice", "right-password")) {
    if (!client.wait_for("welcome", 10s)) throw std::runtime_error("no welcome");
  }
  // Milliseconds for one typed byte to come back (printed, not judged: a
  // test's outcome does not hang on the machine's speed); NEVER when it did
  // not within a wait far longer than any machine needs, but far shorter
  // than the login time that a server held up by the bad clients would
  // wait for.
  static constexpr double NEVER = 1e9;
  double round_trip() {
    size_t from = client.received().size();
    auto start = std::chrono::steady_clock::now();
    client.send("x");
    bool back = client.wait_for("[x]", 30s, from);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return back ? ms : NEVER;
  }
  tv::SshClient client;
};

TEST(SshServerBadInput, GarbageForAVersionLineIsClosedAtOnce) {
  EchoHost host;
  TimedCaller good(host.port());
  const std::string garbage[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string(300, 'A') + "\r\n",
      std::string("\x00\xff\x01\x02\r\n\r\n", 8),
      "SSH-1.5-ancient\r\n",
  };
  for (const std::string& bytes : garbage) {
    int fd = raw_connect(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closed_by_server(fd, 30s)) << "still open after: " << bytes.substr(0, 20);
    ::close(fd);
  }
  double ms = good.round_trip();
  std::printf("garbage clients: %zu closed; the logged-in caller's round trip %.1f ms\n", std::size(garbage), ms);
  EXPECT_LT(ms, TimedCaller::NEVER);
  EXPECT_GE(host.server().counts().failed, std::size(garbage));
}

TEST(SshServerBadInput, AClientThatStopsMidHandshakeIsDroppedAtTheLoginTime) {
  // Long enough for the good caller's own login on the slowest machine;
  // the stuck ones are dropped at it.
  SshConfig config;
  config.login_time = 20s;
  EchoHost host(config);
  // One sends its version line and the start of a key exchange, one only
  // its version line, one nothing at all.
  const std::string openings[] = {"SSH-2.0-stuck\r\n" + std::string("\x00\x00\x01\x00\x05\x14", 6), "SSH-2.0-stuck\r\n",
                                  ""};
  std::vector<int> stuck;
  for (const std::string& bytes : openings) {
    int fd = raw_connect(host.port());
    ASSERT_GE(fd, 0);
    if (!bytes.empty()) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    stuck.push_back(fd);
  }
  // Meanwhile a caller logs in and is served.
  auto start = std::chrono::steady_clock::now();
  TimedCaller good(host.port());
  double login_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  double ms = good.round_trip();
  EXPECT_EQ(host.server().counts().timed_out, 0u) << "served while the stuck ones were still on";
  for (int fd : stuck) {
    EXPECT_TRUE(closed_by_server(fd, 60s));
    ::close(fd);
  }
  std::printf("stuck handshakes: %zu dropped (timed out: %llu); meanwhile a login took %.1f ms, a round trip %.1f ms\n",
              stuck.size(), static_cast<unsigned long long>(host.server().counts().timed_out), login_ms, ms);
  EXPECT_EQ(host.server().counts().timed_out, stuck.size());
  EXPECT_LT(ms, TimedCaller::NEVER);
}

TEST(SshServerBadInput, ManyHalfOpenConnectionsAreCappedAndOthersServed) {
  SshConfig config;
  config.max_per_address = 8;
  config.max_handshakes = 40;
  config.login_time = 10min;  // none is dropped for its time while the test runs, however slowly
  EchoHost host(config);
  TimedCaller good(host.port());
  // 100 half-open connections from 127.0.0.2 (loopback too): beyond 8 they
  // are turned away at once.
  std::vector<int> half_open;
  for (int i = 0; i < 100; ++i) {
    int fd = raw_connect(host.port(), "127.0.0.2");
    if (fd >= 0) half_open.push_back(fd);
  }
  // Taken, or turned away, once the server has seen them all.
  tv::wait_until([&] { return host.server().counts().refused >= 92; }, [] { std::this_thread::sleep_for(10ms); }, 60s);
  std::vector<double> trips;
  for (int i = 0; i < 20; ++i) trips.push_back(good.round_trip());
  // More from several addresses fill the handshakes in progress: the cap
  // holds, and the logged-in caller is still served.
  for (int a = 3; a < 10; ++a) {
    std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 10; ++i) {
      int fd = raw_connect(host.port(), from.c_str());
      if (fd >= 0) half_open.push_back(fd);
    }
  }
  tv::wait_until([&] { return host.server().counts().most_handshakes >= config.max_handshakes; },
                 [] { std::this_thread::sleep_for(10ms); }, 60s);
  auto counts = host.server().counts();
  for (int i = 0; i < 20; ++i) trips.push_back(good.round_trip());
  std::sort(trips.begin(), trips.end());
  std::printf(
      "half-open: %zu opened, %llu refused at once, %zu handshakes at most in progress; "
      "the logged-in caller's round trips: median %.1f ms, worst %.1f ms\n",
      half_open.size(), static_cast<unsigned long long>(counts.refused), counts.most_handshakes,
      trips[trips.size() / 2], trips.back());
  EXPECT_LE(counts.most_handshakes, config.max_handshakes);
  EXPECT_EQ(counts.most_handshakes, config.max_handshakes);
  EXPECT_GE(counts.refused, 92u);
  EXPECT_LT(trips.back(), TimedCaller::NEVER);
  // Once they have stalled for the key exchange time, new callers take
  // their places.
  std::this_thread::sleep_for(config.key_exchange_time + 100ms);
  EXPECT_NO_THROW(TimedCaller displacing(host.port()));
  EXPECT_GE(host.server().counts().displaced, 1u);
  for (int fd : half_open) ::close(fd);
  // Once they are gone, a new caller gets in again.
  std::this_thread::sleep_for(300ms);
  EXPECT_NO_THROW(TimedCaller again(host.port()));
}

}  // namespace

#include "transports/ssh/terminal_type.h"

namespace {

TEST(SshTerminal, TheTerminalTypeTellsWhatTheCallerShows) {
  struct Case {
    const char* type;
    bool ansi, utf8;
  };
  const Case cases[] = {
      {"xterm-256color", true, true},
      {"xterm", true, true},
      {"screen", true, true},
      {"linux", true, true},
      {"putty", true, true},
      {"vt100", true, true},
      {"ANSI", true, false},
      {"ansi-bbs", true, false},
      {"pcansi", true, false},
      {"scoansi", true, false},
      {"syncterm", true, false},
      {"dumb", false, true},
      {"", false, true},  // no pty
  };
  for (const Case& c : cases) {
    host::TerminalSettings t = transports::ssh::terminal_for_type(c.type);
    EXPECT_EQ(t.ansi, c.ansi) << c.type;
    EXPECT_EQ(t.graphics, c.ansi) << c.type;
    EXPECT_EQ(t.utf8, c.utf8) << c.type;
  }
}

}  // namespace
