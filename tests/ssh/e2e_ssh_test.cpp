// e2e_ssh_test.cpp - whole visits through the real OpenSSH client: `tarnvale
// serve` with SSH on free loopback ports, ssh on a pseudo-terminal whose
// screen is a libvterm UTF-8 terminal. A caller signs up as `new`, logs in
// with the password, plays a move on the UTF-8 board; a wrong password
// three times ends the call. Every wait is bounded.
#include "bench/loadgen.h"
#include "tests/support/pty_program.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string binary_dir() {
  const char* env = std::getenv("TARNVALE_BINARY_DIR");
  return env ? env : TARNVALE_BINARY_DIR;
}

fs::path make_temp_dir(const char* name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SshEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("command -v ssh >/dev/null"), 0) << "ssh is missing: run scripts/install-deps";
    dir_ = make_temp_dir("tarnvale-ssh-e2e");
    telnet_port_ = loadgen::free_loopback_port();
    ssh_port_ = loadgen::free_loopback_port();
    fs::path askpass = dir_ / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TARNVALE_TEST_PASSWORD\"\n";
    fs::permissions(askpass, fs::perms::owner_all);
    ASSERT_TRUE(server_.start(binary_dir() + "/server/tarnvale",
                              {"serve", "--listen", "127.0.0.1:" + std::to_string(telnet_port_), "--ssh",
                               "127.0.0.1:" + std::to_string(ssh_port_), "--data-dir", (dir_ / "var").string(),
                               "--lines", "4"},
                              dir_ / "serve.log", ssh_port_, 60s))
        << read_file(dir_ / "serve.log");
  }
  void TearDown() override {
    server_.kill_hard();
    fs::remove_all(dir_);
  }

  // ssh USER@127.0.0.1 on a pty; the password (when asked) from SSH_ASKPASS.
  std::unique_ptr<tv::PtyProgram> ssh(const std::string& user, const std::string& password) {
    return std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{"ssh", "-F", "/dev/null", "-tt", "-p", std::to_string(ssh_port_), "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                 "LogLevel=ERROR", "-o", "PubkeyAuthentication=no", "-o", "ConnectTimeout=10",
                                 user + "@127.0.0.1"},
        std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"},
                                                         {"SSH_ASKPASS", (dir_ / "askpass").string()},
                                                         {"SSH_ASKPASS_REQUIRE", "force"},
                                                         {"DISPLAY", ":0"},
                                                         {"TARNVALE_TEST_PASSWORD", password}});
  }

  fs::path dir_;
  uint16_t telnet_port_ = 0, ssh_port_ = 0;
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
    EXPECT_TRUE(t->shows("Alice on line 0, 1000 credits.")) << t->screen();
    t->type("g\r");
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
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (t->rows(1, 4, 26, 31) != card && std::chrono::steady_clock::now() < deadline) t->pump(20ms);
  EXPECT_EQ(t->rows(1, 4, 26, 31), card) << t->screen();
  EXPECT_NE(t->rows(10, 13, 5, 10), card);
  t->type("x\r");
  ASSERT_TRUE(t->wait_for("Your choice (? for the menu)")) << t->screen();
  t->type("x\r");
  ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();

  // The server stops on SIGTERM and hangs up the caller still on.
  EXPECT_EQ(server_.stop(), 0);
  ASSERT_TRUE(t->wait_for("going down", 5s)) << t->screen();
  int status = -1;
  EXPECT_TRUE(t->wait_exit(&status, 10s));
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

}  // namespace
