// e2e_ssh_test.cpp - whole visits through the real OpenSSH client: `tarnvale
// serve` with SSH on free loopback ports, ssh on a pseudo-terminal whose
// screen is a libvterm UTF-8 terminal. A caller signs up as `new`, logs in
// with the password or a registered key, plays a move on the UTF-8 board;
// a wrong password three times ends the call. Every wait is bounded.
#include "loadgen/loadgen.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty_program.h"
#include "testkit/ssh_client.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tv::read_file;

class SshEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("command -v ssh >/dev/null"), 0) << "ssh is missing: run scripts/install-deps";
    telnet_port_ = loadgen::free_loopback_port();
    ssh_port_ = loadgen::free_loopback_port();
    fs::path askpass = dir_ / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TARNVALE_TEST_PASSWORD\"\n";
    fs::permissions(askpass, fs::perms::owner_all);
    ASSERT_TRUE(
        server_.start(tv::tarnvale_program().string(),
                      {"serve", "--listen", "127.0.0.1:" + std::to_string(telnet_port_), "--ssh",
                       "127.0.0.1:" + std::to_string(ssh_port_), "--data-dir", (dir_ / "var").string(), "--lines", "4"},
                      dir_ / "serve.log", ssh_port_, 60s))
        << read_file(dir_ / "serve.log");
  }
  // On a failure the server's log and each client's -v output are shown,
  // so that the cause is seen, not only the exit status.
  void TearDown() override {
    server_.kill_hard();
    if (!HasFailure()) return;
    std::printf("---- serve.log ----\n%s", read_file(dir_ / "serve.log").c_str());
    for (int i = 1; i <= clients_; ++i) {
      fs::path log = dir_ / ("ssh-" + std::to_string(i) + ".log");
      std::printf("---- %s ----\n%s", log.filename().c_str(), read_file(log).c_str());
    }
  }

  // ssh USER@127.0.0.1 on a pty; the password (when asked) from SSH_ASKPASS;
  // with an identity file that key alone is tried first. The client's -v
  // output goes to ssh-N.log, not to the screen.
  std::unique_ptr<tv::PtyProgram> ssh(const std::string& user, const std::string& password,
                                      const std::string& identity = {}) {
    std::vector<std::string> args{"ssh",
                                  "-F",
                                  "/dev/null",
                                  "-tt",
                                  "-p",
                                  std::to_string(ssh_port_),
                                  "-o",
                                  "StrictHostKeyChecking=no",
                                  "-o",
                                  "UserKnownHostsFile=/dev/null",
                                  "-v",
                                  "-E",
                                  (dir_ / ("ssh-" + std::to_string(++clients_) + ".log")).string(),
                                  "-o",
                                  "ConnectTimeout=10",
                                  "-o",
                                  "IdentitiesOnly=yes",
                                  "-o"};
    args.push_back(identity.empty() ? "PubkeyAuthentication=no" : "PubkeyAuthentication=yes");
    if (!identity.empty()) args.insert(args.end(), {"-i", identity});
    args.push_back(user + "@127.0.0.1");
    return std::make_unique<tv::PtyProgram>(
        std::move(args), std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"},
                                                                          {"SSH_ASKPASS", (dir_ / "askpass").string()},
                                                                          {"SSH_ASKPASS_REQUIRE", "force"},
                                                                          {"DISPLAY", ":0"},
                                                                          {"TARNVALE_TEST_PASSWORD", password}});
  }

  tv::TempDir temp_{"tarnvale-ssh-e2e"};
  const fs::path dir_ = temp_.path();
  uint16_t telnet_port_ = 0, ssh_port_ = 0;
  int clients_ = 0;  // ssh runs so far, each with its log
  loadgen::ServerProcess server_;
};

TEST_F(SshEndToEnd, SignUpLogInAndPlayOnTheUtf8Board) {
  // The start logged the host keys' fingerprints.
  std::string log = read_file(dir_ / "serve.log");
  EXPECT_NE(log.find("SSH host key ssh-ed25519 SHA256:"), std::string::npos) << log;
  struct stat info {};
  ASSERT_EQ(stat((dir_ / "var" / "ssh_host_ed25519_key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  {
    auto t = ssh("new", "");
    ASSERT_TRUE(t->wait_for("New user-id: ")) << t->screen();
    t->type("Alice\r");
    ASSERT_TRUE(t->wait_for("Choose a password")) << t->screen();
    t->type("alice's secret\r");
    ASSERT_TRUE(t->wait_for("The same password again: ")) << t->screen();
    t->type("alice's secret\r");
    ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
    EXPECT_FALSE(t->shows("alice's secret")) << "the password was echoed";
    EXPECT_TRUE(t->shows("Alice on line 1, 1000 credits.")) << t->screen();
    t->type("g\r");
    ASSERT_TRUE(t->wait_for("(Y/N)? ")) << t->screen();
    t->type("y\r");
    int status = -1;
    ASSERT_TRUE(t->wait_exit(&status, 10s)) << t->screen();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  auto t = ssh("alice", "alice's secret");  // any case of the user-id
  ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
  EXPECT_TRUE(t->shows("Alice on line")) << t->screen();
  t->type("p\r");
  ASSERT_TRUE(t->wait_for("Automatic play: ON")) << t->screen();
  t->type("a\r");
  ASSERT_TRUE(t->wait_for("Automatic play: OFF")) << t->screen();
  // Card symbols for the suits, which reach the terminal as themselves.
  ASSERT_TRUE(t->shows("Suits: SHCD")) << t->screen();
  t->type("c\r");
  ASSERT_TRUE(t->wait_for("Suits: \u2660\u2665\u2663\u2666")) << t->screen();
  t->type("p\r");
  ASSERT_TRUE(t->wait_for("A new game costs 10 credits")) << t->screen();
  t->type("y\r");
  ASSERT_TRUE(t->wait_for("Your choice (? for help)")) << t->screen();
  // UTF-8: box lines and the suit signs, with no transcoding by the terminal.
  std::string screen = t->screen();
  EXPECT_NE(screen.find("\u2500"), std::string::npos) << screen;  // ─
  EXPECT_NE(screen.find("\u2502"), std::string::npos) << screen;  // │
  int suits = 0;
  for (const char* suit : {"\u2660", "\u2665", "\u2666", "\u2663"}) suits += screen.find(suit) != std::string::npos;
  EXPECT_EQ(suits, 4) << screen;

  // Column 1's top card (rows 10 to 13) goes to the first free tower, T1
  // (rows 1 to 4, columns 26 to 31).
  std::string card = t->rows(10, 13, 5, 10);
  ASSERT_NE(card, t->rows(1, 4, 26, 31));
  t->type("1 t\r");
  tv::wait_until([&] { return t->rows(1, 4, 26, 31) == card; }, [&] { t->pump(20ms); }, 10s);
  EXPECT_EQ(t->rows(1, 4, 26, 31), card) << t->screen();
  EXPECT_NE(t->rows(10, 13, 5, 10), card);
  t->type("x\r");
  ASSERT_TRUE(t->wait_for("Your choice (? for the menu)")) << t->screen();
  t->type("x\r");
  ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();

  // The server stops on SIGTERM and hangs up the caller still on.
  EXPECT_EQ(server_.stop(), 0);
  ASSERT_TRUE(t->wait_for("going down", 30s)) << t->screen();
  int status = -1;
  EXPECT_TRUE(t->wait_exit(&status, 10s));
}

// OpenSSH logs in by a key the sysop registered (asking first whether the
// key would do, then signing); with another key it is refused and goes on
// to the password.
TEST_F(SshEndToEnd, ARegisteredKeyLogsInWithoutThePassword) {
  const std::string data = (dir_ / "var").string();
  const tv::ProgramRun account = tv::run_program({"account", "--data-dir", data, "add", "Bob"}, "bob's secret\n");
  ASSERT_EQ(account.status, 0) << account.out << account.err;
  std::string fingerprints[2];
  const std::string keys[2] = {(dir_ / "registered").string(), (dir_ / "other").string()};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(system(("ssh-keygen -q -t ed25519 -N '' -f " + keys[i]).c_str()), 0);
    ASSERT_EQ(system(("ssh-keygen -l -E sha256 -f " + keys[i] + ".pub > " + keys[i] + ".fp").c_str()), 0);
    std::string shown = read_file(keys[i] + ".fp");
    fingerprints[i] = shown.substr(shown.find(' ') + 1);
    fingerprints[i].resize(fingerprints[i].find(' '));
  }
  tv::ProgramRun added =
      tv::run_program({"account", "--data-dir", data, "ssh-key", "add", "Bob", "-"}, read_file(keys[0] + ".pub"));
  ASSERT_EQ(added.status, 0) << added.err;

  {
    auto t = ssh("bob", "", keys[0]);
    ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
    EXPECT_TRUE(t->shows("Bob on line 1")) << t->screen();
    t->type("g\r");
    ASSERT_TRUE(t->wait_for("(Y/N)? ")) << t->screen();
    t->type("y\r");
    int status = -1;
    ASSERT_TRUE(t->wait_exit(&status, 10s)) << t->screen();
  }
  auto t = ssh("Bob", "bob's secret", keys[1]);
  ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
  EXPECT_TRUE(t->shows("Bob on line 1")) << t->screen();
  std::string log = read_file(dir_ / "serve.log");
  EXPECT_NE(log.find("SSH login: Bob logged in by key " + fingerprints[0]), std::string::npos) << log;
  EXPECT_NE(log.find("SSH login: key " + fingerprints[1] + " refused for Bob"), std::string::npos) << log;
  EXPECT_EQ(log.find("logged in by key " + fingerprints[1]), std::string::npos) << log;
}

TEST_F(SshEndToEnd, AWrongPasswordThreeTimesEndsTheCall) {
  {
    auto t = ssh("new", "");
    ASSERT_TRUE(t->wait_for("New user-id: ")) << t->screen();
    t->type("Bob\r");
    ASSERT_TRUE(t->wait_for("Choose a password")) << t->screen();
    t->type("bob's secret\r");
    ASSERT_TRUE(t->wait_for("again: ")) << t->screen();
    t->type("bob's secret\r");
    ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
  }
  auto t = ssh("Bob", "not bob's secret");
  int status = -1;
  ASSERT_TRUE(t->wait_exit(&status, 30s)) << t->screen();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
  EXPECT_FALSE(t->shows("Your choice")) << t->screen();
  std::string log = read_file(dir_ / "serve.log");
  size_t wrong = 0;
  for (size_t at = 0; (at = log.find("wrong password", at)) != std::string::npos; ++at) ++wrong;
  EXPECT_EQ(wrong, 3u) << log;
}

// A TCP connection to 127.0.0.1:port from a loopback address of its own.
int connect_from(const char* from, uint16_t port) { return loadgen::dial_loopback(port, from); }

// Milliseconds until the socket has bytes to read; -1 after the limit.
double ms_until_readable(int fd, std::chrono::milliseconds limit) {
  auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SshEndToEnd, BadClientsOnTheSshPortHoldUpNoOne) {
  // A caller signs up by SSH and waits at the host's menu.
  tv::SshClient good(ssh_port_, tv::SshLogin("new"));
  ASSERT_TRUE(good.wait_for("New user-id: ", 10s)) << good.received();
  good.send("Carol\r");
  ASSERT_TRUE(good.wait_for("Choose a password", 10s));
  good.send("carol's secret\r");
  ASSERT_TRUE(good.wait_for("again: ", 10s));
  good.send("carol's secret\r");
  ASSERT_TRUE(good.wait_for("Your choice: ", 10s)) << good.received();
  // A typed key's echo, there and back, in milliseconds (printed, not
  // judged: the outcome does not hang on the machine's speed); NEVER when it
  // did not come back within a wait far longer than any machine needs and
  // far shorter than the login time a server held up by the bad clients
  // would wait for.
  constexpr double NEVER = 1e9;
  auto echo_ms = [&] {
    size_t from = good.received().size();
    auto start = std::chrono::steady_clock::now();
    good.send("w");
    bool back = good.wait_for("w", 30s, from);
    good.send("\x7f");  // taken back
    good.wait_for("\b \b", 30s, from);
    return back ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() : NEVER;
  };

  std::vector<int> bad;
  // Half-open connections: 100 from one address, 10 from each of ten more.
  for (int i = 0; i < 100; ++i) bad.push_back(connect_from("127.0.0.2", ssh_port_));
  for (int a = 3; a < 13; ++a) {
    std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 10; ++i) bad.push_back(connect_from(from.c_str(), ssh_port_));
  }
  // Garbage for a version line, and a client that stops in its key exchange.
  const std::string garbage[] = {"GET / HTTP/1.0\r\n\r\n", std::string(4096, '\x01'),
                                 "SSH-2.0-stuck\r\n" + std::string("\x00\x00\x01\x00\x05\x14", 6)};
  for (const std::string& bytes : garbage) {
    int fd = connect_from("127.0.0.20", ssh_port_);
    if (fd >= 0) ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    bad.push_back(fd);
  }
  size_t opened = static_cast<size_t>(std::count_if(bad.begin(), bad.end(), [](int fd) { return fd >= 0; }));

  std::vector<double> echoes;
  for (int i = 0; i < 20; ++i) echoes.push_back(echo_ms());
  std::sort(echoes.begin(), echoes.end());
  // The stalled connections fill the handshakes the host takes at once;
  // once they have stalled for two seconds a new SSH caller takes the place
  // of one. A telnet caller is taken at once.
  std::this_thread::sleep_for(2100ms);
  auto start = std::chrono::steady_clock::now();
  tv::SshClient late(ssh_port_, tv::SshLogin("new"));
  bool late_served = late.wait_for("New user-id: ", 60s);
  double late_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int telnet = connect_from("127.0.0.1", telnet_port_);
  double telnet_ms = ms_until_readable(telnet, 30s);
  std::printf(
      "bad clients: %zu connections made to the SSH port; the caller's echo: median %.2f ms, worst %.2f ms; "
      "a new SSH caller reached sign-up in %.1f ms; a telnet caller was answered in %.2f ms\n",
      opened, echoes[echoes.size() / 2], echoes.back(), late_ms, telnet_ms);
  EXPECT_LT(echoes.back(), NEVER) << "the caller's echo was held up by the bad clients";
  EXPECT_TRUE(late_served) << late.received();
  EXPECT_GE(telnet_ms, 0.0);
  for (int fd : bad)
    if (fd >= 0) ::close(fd);
  ::close(telnet);
}

}  // namespace
