// e2e_rlogin_test.cpp - whole RLogin calls to `tarnvale serve --rlogin`:
// Debian's rlogin client (rsh-redone-client) on a pseudo-terminal, as a
// BBS's RLogin door entry would call, and `tarnvale connect` run as a door
// from a drop file with its caller on a pseudo-terminal. The client runs as
// root (its source port is a privileged one) and sends the local user name
// in the first field, which the peer is given as its secret. Every wait is
// bounded.
#include "loadgen/loadgen.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty_program.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "tests/support/records.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using tv::read_file;

constexpr const char* CLIENT = "rsh-redone-rlogin";

// DOOR.SYS for a caller on standard I/O with the seconds left.
std::string door_sys(const std::string& name, int seconds) {
  std::vector<std::string> lines(52, "0");
  lines[0] = "COM0:";
  lines[3] = "1";
  lines[9] = name;
  lines[17] = std::to_string(seconds);
  lines[18] = std::to_string(std::max(1, seconds / 60));
  lines[19] = "GR";
  lines[35] = name;
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

class RloginEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("command -v rsh-redone-rlogin >/dev/null"), 0)
        << "rsh-redone-rlogin is missing: run scripts/install-deps";
    if (geteuid() != 0) GTEST_SKIP() << "the RLogin client takes a privileged source port: run as root";
    local_user_ = getpwuid(geteuid())->pw_name;
    telnet_port_ = loadgen::free_loopback_port();
    rlogin_port_ = loadgen::free_loopback_port();
    // DSK calls with the client: its secret is the local user name.
    ASSERT_EQ(
        sysop({"peer", "add", "DSK", "--name", "Dark Side BBS", "--address", "127.0.0.1"}, local_user_ + "\n").status,
        0);
    // ABC calls through `tarnvale connect`.
    ASSERT_EQ(
        sysop({"peer", "add", "ABC", "--name", "Another BBS", "--address", "127.0.0.0/8"}, "abc's secret\n").status, 0);
    std::ofstream(dir_ / "abc.secret") << "abc's secret\n";
    fs::permissions(dir_ / "abc.secret", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(server_.start(
        tv::tarnvale_program().string(),
        {"serve", "--listen", "127.0.0.1:" + std::to_string(telnet_port_), "--rlogin",
         "127.0.0.1:" + std::to_string(rlogin_port_), "--data-dir", (dir_ / "var").string(), "--lines", "4"},
        dir_ / "serve.log", rlogin_port_, 60s))
        << read_file(dir_ / "serve.log");
  }
  void TearDown() override { server_.kill_hard(); }

  tv::ProgramRun sysop(std::vector<std::string> args, std::string_view input = {}) {
    args.push_back("--data-dir");
    args.push_back((dir_ / "var").string());
    return tv::run_program(args, input);
  }
  std::unique_ptr<tv::PtyProgram> rlogin(const std::string& user, const std::string& terminal) {
    return std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{CLIENT, "-p", std::to_string(rlogin_port_), "-l", user, "127.0.0.1"},
        std::vector<std::pair<std::string, std::string>>{{"TERM", terminal}});
  }
  std::unique_ptr<tv::PtyProgram> connect(const fs::path& drop) {
    return std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{tv::tarnvale_program().string(), "connect",
                                 "127.0.0.1:" + std::to_string(rlogin_port_), "--tag", "ABC", "--secret-file",
                                 (dir_ / "abc.secret").string(), drop.string()},
        std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm"}});
  }
  // A paid game started, then Tarnvale left: the call ends.
  void play_paid_game_and_leave(tv::PtyProgram& t) {
    ASSERT_TRUE(t.wait_for("Your choice (? for the menu)")) << t.screen();
    t.type("p\r");
    ASSERT_TRUE(t.wait_for("A new game costs 10 credits")) << t.screen();
    t.type("y\r");
    ASSERT_TRUE(t.wait_for("Your choice (? for help)")) << t.screen();
    t.type("x\r");  // the game is kept; back at Tarnvale's menu
    ASSERT_TRUE(t.wait_for("Your choice (? for the menu)")) << t.screen();
    t.type("x\r");
    int status = -1;
    ASSERT_TRUE(t.wait_exit(&status, 20s)) << "the call did not end: " << t.screen();
  }
  std::vector<std::string> player_records() {
    std::vector<std::string> ids;
    for (const PlayerRecord& r : tv::records_at_rest(dir_ / "var")) {
      std::string id = tv::user_id_of(r);
      if (id != std::string(29, '*')) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  tv::TempDir temp_{"tarnvale-rlogin-e2e"};
  const fs::path dir_ = temp_.path();
  std::string local_user_;
  uint16_t telnet_port_ = 0, rlogin_port_ = 0;
  loadgen::ServerProcess server_;
};

TEST_F(RloginEndToEnd, APeersCallersOfTwoBbsesNamedAlicePlayAsTwoPlayers) {
  // The real client, as a BBS's door entry: straight into Tarnvale as
  // DSK's Alice, a paid game, and leaving it ends the call.
  auto t = rlogin("Alice", "xtrn=tarnvale");
  play_paid_game_and_leave(*t);
  std::string log = read_file(dir_ / "serve.log");
  EXPECT_NE(log.find("rlogin: DSK caller Alice is Alice@DSK (door tarnvale)"), std::string::npos) << log;
  EXPECT_NE(log.find("Alice@DSK logged off"), std::string::npos) << log;

  // ABC's Alice through `tarnvale connect`, from a drop file.
  const fs::path drop = dir_ / "DOOR.SYS";
  std::ofstream(drop, std::ios::binary) << door_sys("Alice", 3600);
  auto c = connect(drop);
  play_paid_game_and_leave(*c);

  // Two players with two records, each charged for their game.
  EXPECT_EQ(player_records(), (std::vector<std::string>{"Alice@ABC", "Alice@DSK"}));
  tv::ProgramRun list = sysop({"account", "list"});
  EXPECT_NE(list.out.find("Alice@ABC                              990"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Alice@DSK                              990"), std::string::npos) << list.out;
  tv::ProgramRun peers = sysop({"peer", "list"});
  EXPECT_NE(peers.out.find("DSK      Dark Side BBS"), std::string::npos) << peers.out;
  // A peer's player has no password to log in by elsewhere.
  tv::ProgramRun password = sysop({"account", "password", "Alice@DSK"}, "a password\n");
  EXPECT_EQ(password.status, 1);
  EXPECT_NE(password.err.find("player of the peer DSK"), std::string::npos) << password.err;
  // The audit trail has the peers, not their secrets.
  tv::ProgramRun audit = sysop({"audit"});
  EXPECT_NE(audit.out.find("Sysop: peer added: DSK (Dark Side BBS)"), std::string::npos) << audit.out;
  EXPECT_EQ(audit.out.find("abc's secret"), std::string::npos) << audit.out;

  // ABC goes with its players (by the running server); DSK's Alice stays.
  tv::ProgramRun removed = sysop({"peer", "remove", "ABC", "--with-players"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(player_records(), std::vector<std::string>{"Alice@DSK"});
  list = sysop({"account", "list"});
  EXPECT_EQ(list.out.find("Alice@ABC"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("Alice@DSK"), std::string::npos) << list.out;
  EXPECT_EQ(sysop({"peer", "list"}).out.find("ABC "), std::string::npos);
}

TEST_F(RloginEndToEnd, AWrongSecretAndAnUnknownAddressAreRefused) {
  ASSERT_EQ(sysop({"peer", "secret", "DSK"}, "not the user name\n").status, 0);
  {
    auto t = rlogin("Alice", "xtrn=tarnvale");
    ASSERT_TRUE(t->wait_for("does not know this BBS's password")) << t->screen();
    int status = -1;
    ASSERT_TRUE(t->wait_exit(&status, 20s)) << t->screen();
  }
  ASSERT_EQ(sysop({"peer", "remove", "DSK"}).status, 0);
  ASSERT_EQ(sysop({"peer", "remove", "ABC"}).status, 0);
  ASSERT_EQ(
      sysop({"peer", "add", "DSK", "--name", "Dark Side BBS", "--address", "192.0.2.0/24"}, local_user_ + "\n").status,
      0);
  {
    auto t = rlogin("Alice", "ansi");
    ASSERT_TRUE(t->wait_for("not a registered peer")) << t->screen();
    int status = -1;
    ASSERT_TRUE(t->wait_exit(&status, 20s)) << t->screen();
  }
  std::string log = read_file(dir_ / "serve.log");
  EXPECT_NE(log.find("rlogin: refused: wrong secret"), std::string::npos) << log;
  EXPECT_NE(log.find("rlogin: refused: not a peer's address"), std::string::npos) << log;
  EXPECT_EQ(player_records(), std::vector<std::string>{});
}

TEST_F(RloginEndToEnd, TheConnectorEndsTheCallWhenTheDropFilesTimeIsUp) {
  const fs::path drop = dir_ / "DOOR.SYS";
  std::ofstream(drop, std::ios::binary) << door_sys("Bob", 3);
  auto c = connect(drop);
  ASSERT_TRUE(c->wait_for("Your choice (? for the menu)")) << c->screen();
  ASSERT_TRUE(c->wait_for("Your time for this call is used up")) << c->screen();
  int status = -1;
  ASSERT_TRUE(c->wait_exit(&status, 20s)) << c->screen();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The game server saw the call end.
  tv::wait_until([&] { return read_file(dir_ / "serve.log").find("Bob@ABC logged off") != std::string::npos; },
                 [] { usleep(20'000); }, 20s);
  EXPECT_NE(read_file(dir_ / "serve.log").find("Bob@ABC logged off"), std::string::npos);
}

}  // namespace
