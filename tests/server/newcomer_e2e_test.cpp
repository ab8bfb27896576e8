// newcomer_e2e_test.cpp - a new caller's first steps through the real
// telnet client on a pseudo-terminal of 80x24 or 80x25, whose screen is a
// libvterm terminal: what they are asked stays readable whole. Every wait
// is bounded.
#include "loadgen/loadgen.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty_program.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Newcomer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/telnet")) << "the telnet client is missing: run scripts/install-deps";
    port_ = loadgen::free_loopback_port();
    ssh_port_ = loadgen::free_loopback_port();
    fs::path askpass = dir_ / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TARNVALE_TEST_PASSWORD\"\n";
    fs::permissions(askpass, fs::perms::owner_all);
    ASSERT_TRUE(
        server_.start(tv::tarnvale_program().string(),
                      {"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--ssh",
                       "127.0.0.1:" + std::to_string(ssh_port_), "--data-dir", (dir_ / "var").string(), "--lines", "4"},
                      dir_ / "serve.log", ssh_port_, 60s))
        << tv::read_file(dir_ / "serve.log");
  }
  void TearDown() override { server_.kill_hard(); }

  // The telnet client on a terminal of the size; the terminal type does not
  // give UTF-8 away, the probe finds it.
  std::unique_ptr<tv::PtyProgram> telnet(int columns, int rows) {
    return std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{"/usr/bin/telnet", "127.0.0.1", std::to_string(port_)},
        std::vector<std::pair<std::string, std::string>>{{"TERM", "ansi"}}, columns, rows);
  }

  // The OpenSSH client on a terminal of 80x24, its password (when asked)
  // from SSH_ASKPASS.
  std::unique_ptr<tv::PtyProgram> ssh(const std::string& user, const std::string& password) {
    return std::make_unique<tv::PtyProgram>(
        std::vector<std::string>{"ssh", "-F", "/dev/null", "-tt", "-p", std::to_string(ssh_port_), "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                 "LogLevel=ERROR", "-o", "ConnectTimeout=10", "-o", "PubkeyAuthentication=no",
                                 user + "@127.0.0.1"},
        std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"},
                                                         {"SSH_ASKPASS", (dir_ / "askpass").string()},
                                                         {"SSH_ASKPASS_REQUIRE", "force"},
                                                         {"DISPLAY", ":0"},
                                                         {"TARNVALE_TEST_PASSWORD", password}});
  }

  static void sign_up(tv::PtyProgram& t, const std::string& id) {
    ASSERT_TRUE(t.wait_for("User-id: ")) << t.screen();
    t.type("new\r");
    ASSERT_TRUE(t.wait_for("New user-id: ")) << t.screen();
    t.type(id + "\r");
    ASSERT_TRUE(t.wait_for("Choose a password")) << t.screen();
    t.type("a secret\r");
    ASSERT_TRUE(t.wait_for("The same password again: ")) << t.screen();
    t.type("a secret\r");
    ASSERT_TRUE(t.wait_for("Your choice: ")) << t.screen();
  }

  // The screen's rows, without trailing blanks.
  static std::vector<std::string> rows_of(const tv::PtyProgram& t) {
    std::vector<std::string> rows;
    std::istringstream in(t.screen());
    for (std::string row; std::getline(in, row);) {
      row.erase(row.find_last_not_of(' ') + 1);
      rows.push_back(row);
    }
    return rows;
  }

  tv::TempDir temp_{"tarnvale-newcomer"};
  const fs::path dir_ = temp_.path();
  uint16_t port_ = 0, ssh_port_ = 0;
  loadgen::ServerProcess server_;
};

// The natural first path: P at the host menu, I (the instructions), then
// P: the payment question and the balance both readable, neither over the
// other, at 24 and at 25 rows.
TEST_F(Newcomer, ThePaymentQuestionAfterTheInstructionsIsReadableWholeAt24And25Rows) {
  for (int rows : {24, 25}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    auto t = telnet(80, rows);
    ASSERT_NO_FATAL_FAILURE(sign_up(*t, "Pat" + std::to_string(rows)));
    t->type("p\r");
    ASSERT_TRUE(t->wait_for("(? for the menu)")) << t->screen();
    t->type("i\r");
    ASSERT_TRUE(t->wait_for("(? for the menu)")) << t->screen();
    t->type("p\r");
    ASSERT_TRUE(t->wait_for("Your balance: 1000 credits.")) << t->screen();
    ASSERT_TRUE(t->wait_for("Your answer (Y, N or X): ")) << t->screen();
    t->pump(300ms);  // anything still on its way
    const std::string screen = t->screen();
    for (const char* part :
         {"A new game costs 10 credits", "Y: pay and play", "X: back to the menu.", "Your answer (Y, N or X):"})
      EXPECT_NE(screen.find(part), std::string::npos) << part << " is not readable:\n" << screen;
    // The balance has a row of its own; the question's last row ends with
    // the prompt, where the cursor waits.
    std::vector<std::string> lines = rows_of(*t);
    ASSERT_EQ(lines.size(), static_cast<size_t>(rows));
    int balance_rows = 0;
    for (const std::string& row : lines) {
      if (row.find("Your balance: 1000 credits.") == std::string::npos) continue;
      ++balance_rows;
      EXPECT_EQ(row.find(':', row.find("credits.")), std::string::npos) << "the balance shares its row: " << row;
      EXPECT_EQ(row.find("Y, N or X"), std::string::npos) << row;
    }
    EXPECT_GE(balance_rows, 1) << screen;
    size_t last = lines.size();
    while (last > 0 && lines[last - 1].empty()) --last;
    ASSERT_GT(last, 0u);
    EXPECT_NE(lines[last - 1].find("Your answer (Y, N or X):"), std::string::npos)
        << "the prompt is not the last thing shown:\n"
        << screen;
    t->type("y\r");
    ASSERT_TRUE(t->wait_for("Your choice (? for help)")) << t->screen();
  }
}

// Starts a paid game on the telnet client's board.
static void start_game(tv::PtyProgram& t) {
  t.type("p\r");
  ASSERT_TRUE(t.wait_for("(? for the menu)")) << t.screen();
  t.type("p\r");
  ASSERT_TRUE(t.wait_for("Your answer (Y, N or X)")) << t.screen();
  t.type("y\r");
  ASSERT_TRUE(t.wait_for("Your choice (? for help)")) << t.screen();
}

// Automatic play (the play command A) that finds no card to move says so on
// the message line under the prompt, and the next command wipes it. With
// automatic play on, as for a new player, the start of play has carried up
// all that fits.
TEST_F(Newcomer, AutomaticPlayWithNothingToMoveSaysSo) {
  auto t = telnet(80, 24);
  ASSERT_NO_FATAL_FAILURE(sign_up(*t, "Abel"));
  ASSERT_NO_FATAL_FAILURE(start_game(*t));
  const std::string told = "Automatic play: no card can go up to its foundation now.";
  EXPECT_FALSE(t->shows(told)) << t->screen();
  t->type("a\r");
  ASSERT_TRUE(t->wait_for(told)) << t->screen();
  std::vector<std::string> rows = rows_of(*t);
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_EQ(rows[23], told) << t->screen();
  EXPECT_EQ(rows[22], "Your choice (? for help):") << t->screen();
  t->type("r\r");
  for (int i = 0; i < 300 && t->shows(told); ++i) t->pump(50ms);
  EXPECT_FALSE(t->shows(told)) << t->screen();
  EXPECT_TRUE(t->wait_for("Your choice (? for help)")) << t->screen();
}

// A notice erases what stood on its rows: the server's going-down notice
// over the module's error text.
TEST_F(Newcomer, ANoticeOverAnErrorTextErasesIt) {
  auto t = telnet(80, 24);
  ASSERT_NO_FATAL_FAILURE(sign_up(*t, "Nora"));
  ASSERT_NO_FATAL_FAILURE(start_game(*t));
  // Something the board does not take: the module says why, in its
  // message area, and asks again.
  t->type("9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9 9\r");
  t->pump(500ms);
  const std::string before = t->screen();
  server_.stop();
  ASSERT_TRUE(t->wait_for("The system is going down now. Please call again later.")) << t->screen();
  for (const std::string& row : rows_of(*t)) {
    if (row.find("going down") == std::string::npos) continue;
    EXPECT_EQ(row.substr(row.find_first_not_of(' ')), "The system is going down now. Please call again later.")
        << "before:\n"
        << before << "after:\n"
        << t->screen();
  }
}

// A window change during a game: a larger window gets the board drawn
// again, one under 80x24 a line telling the size needed, and the board comes
// back whole when the window grows back.
TEST_F(Newcomer, AWindowChangeDuringPlayRepaintsTheBoardOrTellsTheSizeNeeded) {
  ASSERT_EQ(system("command -v ssh >/dev/null"), 0) << "ssh is missing: run scripts/install-deps";
  auto t = ssh("new", "");
  ASSERT_TRUE(t->wait_for("New user-id: ")) << t->screen();
  t->type("Wendy\r");
  ASSERT_TRUE(t->wait_for("Choose a password")) << t->screen();
  t->type("wendy's secret\r");
  ASSERT_TRUE(t->wait_for("The same password again: ")) << t->screen();
  t->type("wendy's secret\r");
  ASSERT_TRUE(t->wait_for("Your choice: ")) << t->screen();
  t->type("p\r");
  ASSERT_TRUE(t->wait_for("(? for the menu)")) << t->screen();
  t->type("p\r");
  ASSERT_TRUE(t->wait_for("Your answer (Y, N or X)")) << t->screen();
  t->type("y\r");
  ASSERT_TRUE(t->wait_for("Your choice (? for help)")) << t->screen();
  t->pump(300ms);
  const std::string board = t->rows(1, 17, 1, 80);

  auto board_back = [&] {
    return tv::wait_until([&] { return t->rows(1, 17, 1, 80) == board; }, [&] { t->pump(20ms); }, 15s);
  };
  t->resize(100, 30);
  ASSERT_TRUE(board_back()) << t->screen();
  t->resize(60, 20);
  ASSERT_TRUE(t->wait_for("Tarnvale needs a window of 80x24; this one is 60x20.")) << t->screen();
  t->resize(80, 24);
  EXPECT_TRUE(board_back()) << "the board was not drawn again:\n" << t->screen();
  EXPECT_FALSE(t->shows("Tarnvale needs a window")) << t->screen();
  // The game goes on from the board as it was.
  t->type("x\r");
  EXPECT_TRUE(t->wait_for("(? for the menu)")) << t->screen();
}

}  // namespace
