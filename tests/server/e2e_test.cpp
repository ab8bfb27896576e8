// e2e_test.cpp - a whole visit through the real telnet client: `tarnvale
// serve` on a free loopback port, /usr/bin/telnet on a pseudo-terminal
// whose screen is the tests' libvterm terminal (it answers the host's cursor
// position requests itself), and a second caller on a raw socket who pages
// the first during a game. Every wait is bounded.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "game/record.h"
#include "loadgen/loopback.h"
#include "testkit/program.h"
#include "testkit/screen.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "tests/support/records.h"
#include "text/cp437.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { start_server(); }

  // The programs still running are killed as their Process objects go.
  void TearDown() override {
    if (socket_ >= 0) close(socket_);
  }

  // `tarnvale serve` on port 0; the port is read from its first line.
  void start_server() {
    server_ = std::make_unique<tv::Process>(
        std::vector<std::string>{"serve", "--listen", "127.0.0.1:0", "--data-dir", dir_.string(), "--lines", "4"});
    server_out_ = server_->output_fd();
    fcntl(server_out_, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(wait_until([&] { return server_text_.find('\n') != std::string::npos; }, 20s))
        << "the server did not start: " << server_text_;
    size_t at = server_text_.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << server_text_;
    port_ = static_cast<uint16_t>(std::stoi(server_text_.substr(at + 10)));
    ASSERT_GT(port_, 0);
  }

  void start_telnet() {
    // The terminal type does not give UTF-8 away: the probe must.
    tv::ProcessOptions options;
    options.link = tv::ProcessOptions::Link::terminal;
    options.program = "/usr/bin/env";
    telnet_ = std::make_unique<tv::Process>(
        std::vector<std::string>{"TERM=ansi", "/usr/bin/telnet", "127.0.0.1", std::to_string(port_)}, options);
    pty_ = telnet_->input_fd();  // the terminal's master: read and written
    fcntl(pty_, F_SETFL, O_NONBLOCK);
  }

  void connect_socket() {
    socket_ = loadgen::dial_loopback(port_);
    ASSERT_GE(socket_, 0);
    fcntl(socket_, F_SETFL, O_NONBLOCK);
  }

  // Moves bytes: pty -> terminal, terminal's replies -> pty, socket ->
  // socket_text_ (cursor requests answered), server stdout -> server_text_.
  void pump(std::chrono::milliseconds wait) {
    pollfd fds[3] = {{pty_, POLLIN, 0}, {socket_, POLLIN, 0}, {server_out_, POLLIN, 0}};
    poll(fds, 3, static_cast<int>(wait.count()));
    char buffer[8192];
    ssize_t n;
    while (pty_ >= 0 && (n = read(pty_, buffer, sizeof buffer)) > 0) terminal_.feed_utf8(std::string_view(buffer, n));
    if (pty_ >= 0 && n <= 0 && errno != EAGAIN) telnet_gone_ = true;
    std::string replies = terminal_.take_replies();
    if (!replies.empty()) write_all(pty_, replies);
    while (socket_ >= 0 && (n = recv(socket_, buffer, sizeof buffer, 0)) > 0) socket_text_.append(buffer, n);
    for (size_t at; (at = socket_text_.find("\x1b[6n", socket_scan_)) != std::string::npos;) {
      socket_scan_ = at + 4;
      write_all(socket_, "\x1b[1;1R");
    }
    while (server_out_ >= 0 && (n = read(server_out_, buffer, sizeof buffer)) > 0) server_text_.append(buffer, n);
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return tv::wait_until(
        done, [&] { pump(20ms); }, limit);
  }
  bool screen_shows(std::string_view what) {
    return wait_until([&] { return terminal_.shows(what); });
  }
  bool socket_shows(std::string_view what) {
    return wait_until([&] {
      size_t at = socket_text_.find(what, socket_seen_);
      if (at == std::string::npos) return false;
      socket_seen_ = at + what.size();
      return true;
    });
  }
  void type(std::string_view keys) { write_all(pty_, std::string(keys) + "\r"); }
  void socket_type(std::string_view line) { write_all(socket_, std::string(line) + "\r\n"); }

  // Signs up as user_id on the telnet client's terminal, up to the host's menu.
  void sign_up_on_terminal(const std::string& user_id, const std::string& password) {
    ASSERT_TRUE(screen_shows("User-id: ")) << terminal_.rows(1, 24);
    type("new");
    ASSERT_TRUE(screen_shows("New user-id: ")) << terminal_.rows(1, 24);
    type(user_id);
    ASSERT_TRUE(screen_shows("Choose a password"));
    type(password);
    ASSERT_TRUE(screen_shows("The same password again: "));
    type(password);
    ASSERT_TRUE(screen_shows("Your choice: ")) << terminal_.rows(1, 24);
  }
  // The same on the second caller's socket.
  void sign_up_on_socket(const std::string& user_id, const std::string& password) {
    ASSERT_TRUE(socket_shows("User-id: ")) << socket_text_;
    socket_type("new");
    ASSERT_TRUE(socket_shows("New user-id: "));
    socket_type(user_id);
    ASSERT_TRUE(socket_shows("Choose a password"));
    socket_type(password);
    ASSERT_TRUE(socket_shows("again: "));
    socket_type(password);
    ASSERT_TRUE(socket_shows("Your choice: "));
  }

  static void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd, bytes.data(), bytes.size());
      if (n <= 0) {
        if (errno == EAGAIN) continue;
        return;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Whether a program ended within the limit; *status: its exit status,
  // as tv::ProgramRun has it.
  bool ended(tv::Process& program, int* status, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if ((*status = program.wait(0ms)) >= 0) return true;
      pump(20ms);
    }
    return false;
  }

  tv::TempDir temp_{"tarnvale-e2e"};
  const fs::path dir_ = temp_.path();
  uint16_t port_ = 0;
  std::unique_ptr<tv::Process> server_, telnet_;
  int server_out_ = -1, pty_ = -1, socket_ = -1;
  std::string server_text_, socket_text_;
  size_t socket_scan_ = 0, socket_seen_ = 0;
  bool telnet_gone_ = false;
  tv::Screen terminal_;
};

TEST_F(EndToEnd, AWholeVisitThroughTheTelnetClient) {
  ASSERT_TRUE(fs::exists("/usr/bin/telnet")) << "the telnet client is missing: run scripts/install-deps";
  start_telnet();
  // The terminal detection runs on the terminal's own answers.
  ASSERT_NO_FATAL_FAILURE(sign_up_on_terminal("Alice", "alice's secret"));
  EXPECT_FALSE(terminal_.shows("alice's secret")) << "the password was echoed";
  EXPECT_TRUE(terminal_.shows("Alice on line 1, 1000 credits.")) << terminal_.rows(1, 24);

  // Tarnvale: automatic play off, so that the board changes by our move only.
  type("p");
  ASSERT_TRUE(screen_shows("Automatic play: ON")) << terminal_.rows(1, 24);
  type("a");
  ASSERT_TRUE(screen_shows("Automatic play: OFF")) << terminal_.rows(1, 24);
  type("p");
  ASSERT_TRUE(screen_shows("A new game costs 10 credits")) << terminal_.rows(1, 24);
  type("y");
  ASSERT_TRUE(screen_shows("Your choice (? for help)")) << terminal_.rows(1, 24);
  // Code page 437 graphics reached the UTF-8 terminal as box lines: the
  // host found it to be an ANSI terminal speaking UTF-8.
  EXPECT_NE(terminal_.rows(1, 24).find("\u2500"), std::string::npos) << terminal_.rows(1, 24);

  // Column 1's top card (slot 4 of a new deal, rows 10 to 13) goes to the
  // first free tower, T1 (rows 1 to 4, columns 26 to 31).
  std::string card = terminal_.rows(10, 13, 5, 10);
  std::string empty_tower = terminal_.rows(1, 4, 26, 31);
  ASSERT_NE(card, empty_tower);
  type("1 t");
  ASSERT_TRUE(wait_until([&] { return terminal_.rows(1, 4, 26, 31) == card; }))
      << "T1:\n"
      << terminal_.rows(1, 4, 26, 31) << "expected:\n"
      << card << terminal_.rows(1, 24);
  EXPECT_NE(terminal_.rows(10, 13, 5, 10), card);
  ASSERT_TRUE(wait_until([&] { return terminal_.shows("Your choice (? for help)"); }));
  std::string board = terminal_.rows(1, 17);

  // A second caller pages Alice during her game.
  connect_socket();
  ASSERT_NO_FATAL_FAILURE(sign_up_on_socket("Bob", "bob's secret"));
  socket_type("s");
  ASSERT_TRUE(socket_shows("Page whom"));
  socket_type("alice");
  ASSERT_TRUE(socket_shows("Your page to Alice: "));
  socket_type("hello from Bob \x1b[2J");
  ASSERT_TRUE(socket_shows("Your page went to Alice."));

  ASSERT_TRUE(wait_until([&] { return terminal_.row_text(18).find("Page from Bob: hello from Bob") == 0; }))
      << terminal_.rows(1, 24);
  EXPECT_EQ(terminal_.rows(1, 17), board) << "the page disturbed the board";
  std::string blank_row = std::string(80, ' ') + "\n";
  EXPECT_EQ(terminal_.rows(19, 21), blank_row + blank_row + blank_row) << "the message area was not cleared";

  // Leave the game, the module, and the host.
  // What each step says stays readable under the screen that follows it.
  type("x");
  ASSERT_TRUE(screen_shows("Your choice (? for the menu)")) << terminal_.rows(1, 24);
  EXPECT_EQ(terminal_.row_text(24).find("Your game is kept"), 0u) << terminal_.rows(1, 24);
  type("x");
  ASSERT_TRUE(screen_shows("Tarnvale host")) << terminal_.rows(1, 24);
  EXPECT_TRUE(screen_shows("Thanks for playing Tarnvale. Good luck next time!")) << terminal_.rows(1, 24);
  type("g");
  ASSERT_TRUE(screen_shows("Log off now (Y/N)? ")) << terminal_.rows(1, 24);
  type("y");
  int status = 0;
  EXPECT_TRUE(ended(*telnet_, &status, 10s)) << "telnet did not end: " << terminal_.rows(1, 24);

  // The server stops on SIGTERM, hanging up the caller still on.
  kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(ended(*server_, &status, 10s));
  EXPECT_EQ(status, 0) << "the exit status, or 128 + the signal that ended it";
  EXPECT_TRUE(wait_until([&] { return socket_text_.find("going down") != std::string::npos; }, 30s));
}

// The sysop's board: short idle times (a warning after 10 s idle, the
// time-out after 60 s) so that the warning is seen within the test.
class SysopEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "tarnvale.toml") << "idle_timeout_minutes = 1\nidle_warning_seconds = 50\n";
    start_server();
  }

  // The user-ids of the players' records at rest (the jackpot's left out).
  std::vector<std::string> player_records() {
    std::vector<std::string> ids;
    for (const PlayerRecord& r : tv::records_at_rest(dir_)) {
      std::string id = tv::user_id_of(r);
      if (id != std::string(29, '*')) ids.push_back(id);
    }
    return ids;
  }

  // A sysop command while the callers' bytes keep moving.
  struct Outcome {
    int status = -1;
    std::string out;
  };
  Outcome sysop(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(dir_.string());
    tv::ProcessOptions options;
    options.error_file = dir_ / "sysop-stderr.txt";  // kept apart from what is checked
    tv::Process program(args, options);
    program.close_input();
    Outcome result;
    int status = -1;
    if (ended(program, &status, 20s)) result.status = status;
    char buffer[1024];
    ssize_t n;
    while ((n = read(program.output_fd(), buffer, sizeof buffer)) > 0)
      result.out.append(buffer, static_cast<size_t>(n));
    return result;
  }
};

TEST_F(SysopEndToEnd, MailIdleWarningAndDeletionOfACallerOnLine) {
  ASSERT_TRUE(fs::exists("/usr/bin/telnet")) << "the telnet client is missing: run scripts/install-deps";
  start_telnet();
  ASSERT_NO_FATAL_FAILURE(sign_up_on_terminal("Alice", "alice's secret"));

  connect_socket();
  ASSERT_NO_FATAL_FAILURE(sign_up_on_socket("Bob", "bob's secret"));

  // Bob writes to Alice; she is told at once, reads it and replies.
  socket_type("m");
  ASSERT_TRUE(socket_shows("Your mail box is empty."));
  socket_type("s alice");
  ASSERT_TRUE(socket_shows("Subject (up to 40 characters): "));
  socket_type("Cards tonight?");
  ASSERT_TRUE(socket_shows("A line with only . or /s sends it"));
  socket_type("Shall we play at eight?");
  socket_type("Bring your luck.");
  socket_type(".");
  ASSERT_TRUE(socket_shows("Your message went to Alice."));
  ASSERT_TRUE(screen_shows("New mail from Bob: M at the host menu reads it.")) << terminal_.rows(1, 24);
  type("m");
  ASSERT_TRUE(screen_shows("Your mail: 1 message, 1 new")) << terminal_.rows(1, 24);
  EXPECT_TRUE(terminal_.shows("1   *   Bob                  Cards tonight?")) << terminal_.rows(1, 24);
  type("1");
  ASSERT_TRUE(screen_shows("Shall we play at eight?")) << terminal_.rows(1, 24);
  EXPECT_TRUE(terminal_.shows("Bring your luck."));
  EXPECT_TRUE(terminal_.shows("From:    Bob"));
  type("r");
  ASSERT_TRUE(screen_shows("To Bob, subject: Re: Cards tonight?")) << terminal_.rows(1, 24);
  type("Yes, at eight.");
  type("/s");
  ASSERT_TRUE(screen_shows("Your message went to Bob.")) << terminal_.rows(1, 24);
  ASSERT_TRUE(socket_shows("New mail from Alice"));
  socket_type("l");
  ASSERT_TRUE(socket_shows("Re: Cards tonight?"));
  socket_type("1");
  ASSERT_TRUE(socket_shows("Yes, at eight."));
  socket_type("q");
  ASSERT_TRUE(socket_shows("Your choice: "));
  type("q");
  ASSERT_TRUE(screen_shows("Mail (1, 0 new)")) << terminal_.rows(1, 24);

  // Alice idles: warned, she types, and the call goes on; the next idle
  // spell is warned again.
  const std::string warning = "You have been idle: the call ends in 50 seconds unless you type something.";
  ASSERT_TRUE(wait_until([&] { return terminal_.shows(warning); }, 20s)) << terminal_.rows(1, 24);
  type("w");  // a new screen: the warning is gone from it
  ASSERT_TRUE(screen_shows("Callers online")) << terminal_.rows(1, 24);
  type("");
  ASSERT_TRUE(screen_shows("Tarnvale host")) << terminal_.rows(1, 24);
  ASSERT_FALSE(terminal_.shows(warning));
  socket_type("");  // Bob, too, is still here
  ASSERT_TRUE(wait_until([&] { return terminal_.shows(warning); }, 20s)) << terminal_.rows(1, 24);
  EXPECT_FALSE(telnet_gone_);
  int status = 0;
  EXPECT_FALSE(ended(*telnet_, &status, 100ms)) << "the warned caller was hung up";

  // Alice starts a paid game; the payment question shows her balance.
  type("p");
  ASSERT_TRUE(screen_shows("Your choice (? for the menu)")) << terminal_.rows(1, 24);
  type("p");
  ASSERT_TRUE(screen_shows("A new game costs 10 credits")) << terminal_.rows(1, 24);
  ASSERT_TRUE(wait_until([&] {
    return terminal_.row_text(24).find("Your balance: 1000 credits.") != std::string::npos;
  })) << terminal_.rows(1, 24);
  type("y");
  ASSERT_TRUE(screen_shows("Your choice (? for help)")) << terminal_.rows(1, 24);

  ASSERT_EQ(player_records(), std::vector<std::string>{"Alice"});
  // The sysop deletes her account while she plays: the call ends first,
  // with a notice, and her game goes with the account.
  Outcome deleted = sysop({"account", "delete", "alice"});
  EXPECT_EQ(deleted.status, 0);
  EXPECT_EQ(deleted.out, "The call on line 1 ended.\nAccount \"Alice\" deleted.\n");  // lines from 1
  EXPECT_TRUE(wait_until([&] { return terminal_.shows("Your account has been closed by the sysop. Goodbye."); }))
      << terminal_.rows(1, 24);
  EXPECT_TRUE(ended(*telnet_, &status, 10s)) << "telnet did not end";
  EXPECT_EQ(player_records(), std::vector<std::string>{}) << "the deleted player's game is still in quarnell.dat";

  Outcome who = sysop({"who"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out.find("Alice"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("   2  Bob"), std::string::npos) << who.out;
  Outcome list = sysop({"account", "list"});
  EXPECT_EQ(list.out.find("Alice"), std::string::npos) << list.out;

  kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(ended(*server_, &status, 10s));
  EXPECT_EQ(status, 0);
}

}  // namespace
