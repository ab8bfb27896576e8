// Door mode: the terminal and signal guards, the visit loop's ends, and the
// built `tarnvale door` on a pseudo-terminal, on an inherited telnet socket
// and as eight nodes at once on one data directory.
#include "server/door.h"
#include "server/door_terminal.h"

#include "game/record.h"
#include "host/datafile.h"
#include "host/locks.h"
#include "module/messages.h"
#include "testkit/capture_transport.h"
#include "testkit/layout.h"
#include "testkit/program.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"
#include "tests/support/markers.h"
#include "tests/support/records.h"
#include "text/cp437.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The messages the tests wait for become their markers (markers.h), each
// on a line of its own, so that the caller's typing starts a line.
void mark_messages(tv::RuntimeFixture& host) {
  tv::mark_messages(host,
                    {MSG_MENU_PROMPT, MSG_PLAY_HELP, MSG_PAY_QUESTION, MSG_PLAY_PROMPT, MSG_MOVE_NOT_READ,
                     MSG_RESIGN_QUESTION, MSG_RESIGNED, MSG_LEAVING_GAME, MSG_LEAVING_MODULE},
                    "\n");
}
const std::string MENU = tv::marker_text(MSG_MENU_PROMPT);
const std::string HELP = tv::marker_text(MSG_PLAY_HELP);
const std::string PAY = "<" + std::to_string(MSG_PAY_QUESTION) + ":";  // at any price
const std::string PAY_10 = PAY + "10>";                                // at the price set_prices sets
const std::string PLAY = tv::marker_text(MSG_PLAY_PROMPT);
const std::string WHAT = tv::marker_text(MSG_MOVE_NOT_READ);
const std::string LEFT_PLAY = tv::marker_text(MSG_LEAVING_GAME);
const std::string BYE = tv::marker_text(MSG_LEAVING_MODULE);

// Paid games with a choice of playing unpaid, a jackpot of 1000 to start.
void set_prices(tv::RuntimeFixture& host) {
  host.set_option(6, "10");
  host.set_option(7, "1000");
  host.set_option(8, "yes");
}

std::string door32_sys(const std::string& comm, int handle, const std::string& alias, int minutes = 60) {
  return comm + "\r\n" + std::to_string(handle) + "\r\n38400\r\nTest BBS 1.0\r\n7\r\nJohn Smith\r\n" + alias +
         "\r\n100\r\n" + std::to_string(minutes) + "\r\n1\r\n1\r\n";
}

std::string door_sys_52(const std::string& name) {
  std::vector<std::string> lines(52, "0");
  lines[0] = "COM0:";
  lines[3] = "1";
  lines[9] = name;
  lines[17] = "3600";
  lines[18] = "60";
  lines[19] = "GR";
  lines[35] = name;
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

fs::path write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// The caller's side of a connection: what it types and what it received.
class Caller {
 public:
  Caller() = default;
  Caller(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}

  void type(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(write_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      const ssize_t written = (n < 0 && errno == ENOTSOCK) ? ::write(write_fd_, bytes.data(), bytes.size()) : n;
      if (written < 0 && errno == EINTR) continue;
      ASSERT_GT(written, 0) << "the door stopped reading";
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }

  // Reads what arrives within timeout; false at the end of the output.
  bool pump(std::chrono::milliseconds timeout) {
    if (eof_) return false;
    pollfd watched{read_fd_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return true;
      eof_ = true;  // EOF, or EIO from a pseudo-terminal whose other side is gone
      return false;
    }
    received_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // Waits for the next `text` after what earlier waits found.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t at = received_.find(text, seen_);
      if (at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
      if (Clock::now() >= deadline ||
          !pump(std::min<std::chrono::milliseconds>(
              50ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))))
        return received_.find(text, seen_) != std::string::npos;
    }
  }

  void drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && pump(20ms)) {
    }
  }

  const std::string& received() const { return received_; }
  int read_fd() const { return read_fd_; }
  bool eof() const { return eof_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::string received_;
  size_t seen_ = 0;
  bool eof_ = false;
};

// A `tarnvale door` process and the caller's end of its connection.
class DoorProcess {
 public:
  enum class Link { terminal, pipes, socket };
  static constexpr int SOCKET_FD = 10;  // the handle the drop file names

  // handle_file: opened at SOCKET_FD in the door's process (pipes only).
  // extra: more arguments, as a BBS's launcher adds them.
  DoorProcess(Link link, const fs::path& drop_file, const fs::path& data_dir, bool utf8 = false,
              const fs::path& stderr_file = {}, const fs::path& handle_file = {},
              const std::vector<std::string>& extra = {})
      : process_(arguments(drop_file, data_dir, utf8, extra), options(link, data_dir, stderr_file, handle_file)),
        caller_(process_.output_fd(), process_.input_fd()) {}

  Caller& caller() { return caller_; }
  pid_t pid() const { return process_.pid(); }
  // Ends the caller's typing (standard input or the socket's sending side).
  void close_input() { process_.close_input(); }

  // The exit status (as tv::ProgramRun has it) once the process ended
  // within timeout, reading its output meanwhile so that it is never held
  // up writing.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (const int status = process_.wait(0ms); status >= 0) return status;
      if (Clock::now() >= deadline) return std::nullopt;
      if (!caller_.pump(20ms)) std::this_thread::sleep_for(10ms);
    }
  }

 private:
  static std::vector<std::string> arguments(const fs::path& drop_file, const fs::path& data_dir, bool utf8,
                                            const std::vector<std::string>& extra) {
    std::signal(SIGPIPE, SIG_IGN);
    // The tests read the module's texts and the echo in the bytes sent;
    // the screen optimiser would leave out what the next screen covers.
    std::vector<std::string> args = {"door", drop_file.string(), "--data-dir", data_dir.string(), "--raw-screen"};
    if (utf8) args.push_back("--utf8");
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static tv::ProcessOptions options(Link link, const fs::path& data_dir, const fs::path& stderr_file,
                                    const fs::path& handle_file) {
    tv::ProcessOptions options;
    options.link = link == Link::terminal ? tv::ProcessOptions::Link::terminal
                   : link == Link::socket ? tv::ProcessOptions::Link::socket
                                          : tv::ProcessOptions::Link::pipes;
    options.socket_handle = SOCKET_FD;
    options.handle_file = handle_file;
    // Kept apart from what the caller reads.
    options.error_file = stderr_file.empty() ? data_dir / "door-stderr.txt" : stderr_file;
    return options;
  }

  tv::Process process_;
  Caller caller_;
};

bool exited_with(std::optional<int> status, int code) { return status && *status == code; }

// The length of the part of utf8 that ends with a whole character.
size_t whole_characters(std::string_view utf8) {
  for (size_t back = 1; back <= 4 && back <= utf8.size(); ++back) {
    const auto byte = static_cast<unsigned char>(utf8[utf8.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    return length <= back ? utf8.size() : utf8.size() - back;
  }
  return utf8.size();
}

}  // namespace

// ---- the guards ------------------------------------------------------------

TEST(DoorTerminal, RawModeLastsAsLongAsTheGuard) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::UniqueFd own_master(master), own_slave(slave);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  {
    server::RawTerminal raw(slave);
    EXPECT_TRUE(raw.active());
    termios during{};
    ASSERT_EQ(::tcgetattr(slave, &during), 0);
    EXPECT_FALSE(during.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_FALSE(during.c_iflag & ICRNL) << "CR must reach the door as typed";
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  base::UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  EXPECT_FALSE(server::RawTerminal(read_end.get()).active()) << "a pipe is no terminal";
}

TEST(DoorTerminal, StopSignalsWakeTheLoopAndGoAway) {
  struct sigaction before {};
  ::sigaction(SIGTERM, nullptr, &before);
  {
    server::StopSignals signals;
    EXPECT_THROW(server::StopSignals(), std::logic_error);
    for (int signal_number : {SIGHUP, SIGTERM}) {
      ASSERT_EQ(::raise(signal_number), 0);  // the process lives on
      pollfd watched{signals.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&watched, 1, 5000), 1) << "signal " << signal_number;
      unsigned char byte = 0;
      ASSERT_EQ(::read(signals.fd(), &byte, 1), 1);
      EXPECT_EQ(byte, signal_number);
    }
  }
  struct sigaction after {};
  ::sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// ---- the visit loop, in this process ---------------------------------------

TEST(DoorVisit, EveryEndHangsUpAndTheGameOnTheBoardIsKept) {
  enum class Trigger { none, keep_alive, close_input, stop };
  const struct {
    const char* name;
    server::DoorLimits limits;
    Trigger trigger;
    server::DoorEnd expected;
    const char* notice;  // what the caller reads at the end, if anything
  } cases[] = {
      {"idle, with telnet keep-alives",
       {1s, std::nullopt, 5s},
       Trigger::keep_alive,
       server::DoorEnd::idle,
       server::DOOR_IDLE_NOTICE},
      {"time up", {60s, 3s, 5s}, Trigger::none, server::DoorEnd::time_up, server::DOOR_TIME_UP_NOTICE},
      {"end of input", {60s, std::nullopt, 5s}, Trigger::close_input, server::DoorEnd::input_closed, nullptr},
      {"stop signal", {60s, std::nullopt, 5s}, Trigger::stop, server::DoorEnd::stopped, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tv::RuntimeFixture host;
    set_prices(host);
    mark_messages(host);
    host.start();
    host.runtime().ensure_account("Johnny");

    auto visit = [&](const server::DoorLimits& limits, auto drive) {
      int pair[2], stop[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      EXPECT_EQ(::pipe2(stop, O_CLOEXEC), 0);
      base::UniqueFd door_end(pair[0]), caller_end(pair[1]), stop_read(stop[0]), stop_write(stop[1]);
      server::DoorConnection connection{door_end.get(), door_end.get(), /*telnet=*/true, false};
      auto ended = std::async(std::launch::async, [&] {
        return server::run_door_visit(host.runtime(), "Johnny", true, connection, limits, stop_read.get());
      });
      Caller caller(caller_end.get(), caller_end.get());
      drive(caller, caller_end.get(), stop_write.get());
      if (ended.wait_for(20s) != std::future_status::ready) {
        [[maybe_unused]] auto n = ::write(stop_write.get(), "x", 1);  // let the visit go before failing
        ended.wait();
        ADD_FAILURE() << "the visit did not end";
        return std::make_pair(server::DoorEnd::stopped, caller.received());
      }
      caller.drain(200ms);
      return std::make_pair(ended.get(), caller.received());
    };

    const auto [end, received] = visit(c.limits, [&](Caller& caller, int caller_fd, int stop_fd) {
      ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
      caller.type("P\r");
      ASSERT_TRUE(caller.wait_for(PAY_10)) << caller.received();
      caller.type("Y\r");
      ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
      if (c.trigger == Trigger::close_input) ::shutdown(caller_fd, SHUT_WR);
      // Telnet NOPs are no typing: the idle time-out comes while they go on.
      for (int n = 0; c.trigger == Trigger::keep_alive && n < 50 && !caller.wait_for("Nothing typed", 100ms); ++n)
        caller.type("\xff\xf1");
      if (c.trigger == Trigger::stop) {
        ASSERT_EQ(::write(stop_fd, "x", 1), 1);
      }
    });
    EXPECT_EQ(end, c.expected);
    if (c.notice) {
      const std::string notice(c.notice + 1, std::strlen(c.notice) - 2);  // without the line ends
      EXPECT_NE(received.find(notice), std::string::npos) << received;
    }
    EXPECT_FALSE(host.runtime().connected(0)) << "the channel is free again";

    // The paid game was saved by the hang-up: P resumes it without asking.
    const auto [again, resumed] = visit({60s, std::nullopt, 5s}, [&](Caller& caller, int caller_fd, int) {
      ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
      caller.type("P\r");
      ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
      ::shutdown(caller_fd, SHUT_WR);
    });
    EXPECT_EQ(again, server::DoorEnd::input_closed);
    EXPECT_EQ(resumed.find(PAY), std::string::npos) << resumed;
    EXPECT_EQ(host.runtime().find_account("Johnny")->credits, 990) << "charged once";
  }
}

// ---- the program ------------------------------------------------------------

TEST(DoorProgram, PlaysAShortVisitOnATerminal) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("0", 0, "Johnny"));

  // The drop file's name in another case, and UTF-8 for the terminal.
  DoorProcess door(DoorProcess::Link::terminal, host.dir() / "door32.sys", host.dir(), /*utf8=*/true,
                   host.dir() / "stderr.txt");
  Caller& caller = door.caller();
  tv::Screen screen;
  size_t fed = 0;
  auto screen_shows = [&](const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const size_t end = whole_characters(caller.received());
      if (end > fed) {
        const auto cp437 = tv::utf8_to_cp437(std::string_view(caller.received()).substr(fed, end - fed));
        if (!cp437) {
          ADD_FAILURE() << "output is not UTF-8 of code page 437 characters";
          return false;
        }
        screen.feed(*cp437);
        fed = end;
      }
      if (screen.dump().find(text) != std::string::npos) return true;
      if (Clock::now() >= deadline || !caller.pump(50ms)) return screen.dump().find(text) != std::string::npos;
    }
  };

  ASSERT_TRUE(screen_shows(MENU)) << screen.dump() << std::ifstream(host.dir() / "stderr.txt").rdbuf();
  termios during{};
  ASSERT_EQ(::tcgetattr(caller.read_fd(), &during), 0);
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON), 0u) << "the door edits and echoes the line itself";
  caller.type("C\r");  // suit glyphs: the menu shows them, transcoded
  ASSERT_TRUE(screen_shows("\u2660\u2665\u2663\u2666")) << screen.dump();
  caller.type("P\r");
  ASSERT_TRUE(screen_shows(PAY_10)) << screen.dump();
  caller.type("Y\r");
  ASSERT_TRUE(screen_shows(PLAY)) << screen.dump();

  // The door echoes, and takes typed characters back itself.
  caller.type("wzq\x7f\x7f");
  ASSERT_TRUE(caller.wait_for("\b \b\b \b")) << screen.dump();
  screen_shows("", 100ms);
  EXPECT_EQ(screen.cell(screen.cursor_row(), screen.cursor_column() - 1), U'w') << screen.dump();
  EXPECT_EQ(screen.cell(screen.cursor_row(), screen.cursor_column()), U' ') << screen.dump();
  caller.type("\r");
  ASSERT_TRUE(screen_shows(WHAT)) << screen.dump();

  caller.type("1 2\r");  // a move, allowed or not: the prompt comes back
  ASSERT_TRUE(caller.wait_for(PLAY)) << screen.dump();
  caller.type("X\r");
  ASSERT_TRUE(caller.wait_for(LEFT_PLAY)) << screen.dump();  // the menu is drawn over it
  ASSERT_TRUE(screen_shows(MENU)) << screen.dump();
  caller.type("X\r");
  ASSERT_TRUE(screen_shows(BYE)) << screen.dump();
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));

  termios after{};
  ASSERT_EQ(::tcgetattr(caller.read_fd(), &after), 0);
  EXPECT_TRUE((after.c_lflag & (ECHO | ICANON)) == (ECHO | ICANON)) << "the terminal mode is back";
}

TEST(DoorProgram, SpeaksTelnetOnAnInheritedSocket) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("2", DoorProcess::SOCKET_FD, "Tel Net"));

  DoorProcess door(DoorProcess::Link::socket, drop, host.dir(), false, host.dir() / "stderr.txt");
  Caller& caller = door.caller();
  ASSERT_TRUE(caller.wait_for(MENU)) << caller.received() << std::ifstream(host.dir() / "stderr.txt").rdbuf();
  // A terminal type offer and a NOP split across the typing, CR NUL.
  caller.type("P\xff\xfb");
  caller.type("\x18\xff\xf1\r\0"s);
  ASSERT_TRUE(caller.wait_for(PAY_10)) << caller.received();
  caller.type("N\r\n");  // an unpaid game
  ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
  // "help" must match as a whole word: only with the IAC command taken out.
  caller.type("he\xff\xf1lp\r");
  ASSERT_TRUE(caller.wait_for(HELP)) << caller.received();
  caller.type("\r");
  ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
  // IAC IAC is a typed 0xFF: its echo goes out doubled again.
  caller.type("\xff\xff");
  ASSERT_TRUE(caller.wait_for("\xff\xff")) << caller.received();
  caller.type(
      "\x7f"
      "X\r");
  ASSERT_TRUE(caller.wait_for(LEFT_PLAY)) << caller.received();
  caller.type("X\r");
  ASSERT_TRUE(caller.wait_for(BYE)) << caller.received();
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));
  EXPECT_EQ(host.runtime().find_account("Tel Net")->credits, 1000) << "the unpaid game cost nothing";
}

TEST(DoorProgram, AHandleThatIsNotOursMeansStandardIO) {
  tv::RuntimeFixture host;
  mark_messages(host);
  // The host wrote its own socket number, which this process does not have.
  const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("2", 99, "Anna"));
  DoorProcess door(DoorProcess::Link::pipes, drop, host.dir(), false, host.dir() / "stderr.txt");
  ASSERT_TRUE(door.caller().wait_for(MENU)) << std::ifstream(host.dir() / "stderr.txt").rdbuf();
  door.caller().type("X\r");
  ASSERT_TRUE(door.caller().wait_for(BYE));
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));
  std::stringstream error;
  error << std::ifstream(host.dir() / "stderr.txt").rdbuf();
  EXPECT_NE(error.str().find("comm handle 99"), std::string::npos) << error.str();
}

// A handle that is open but not the connection the drop file names (a
// regular file, standard output) is not written to or read from either.
TEST(DoorProgram, AHandleThatIsNotASocketOrTerminalMeansStandardIO) {
  tv::RuntimeFixture host;
  mark_messages(host);
  struct Case {
    const char* comm;
    int handle;
    const char* note;
  } cases[] = {
      {"2", DoorProcess::SOCKET_FD, "is not a socket"},
      {"1", DoorProcess::SOCKET_FD, "is not a terminal"},
      {"1", 1, "comm handle 1 of the drop file is not a terminal"},  // standard output, a pipe here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("comm ") + c.comm + " handle " + std::to_string(c.handle));
    const fs::path file = host.dir() / "handle.txt";
    fs::remove(file);
    const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys(c.comm, c.handle, "Anna"));
    DoorProcess door(DoorProcess::Link::pipes, drop, host.dir(), false, host.dir() / "stderr.txt", file);
    ASSERT_TRUE(door.caller().wait_for(MENU, 10s)) << std::ifstream(host.dir() / "stderr.txt").rdbuf();
    door.caller().type("X\r");
    ASSERT_TRUE(door.caller().wait_for(BYE));
    EXPECT_TRUE(exited_with(door.wait_exit(), 0));
    EXPECT_EQ(fs::file_size(file), 0u) << "the game went into the file";
    std::stringstream error;
    error << std::ifstream(host.dir() / "stderr.txt").rdbuf();
    EXPECT_NE(error.str().find(c.note), std::string::npos) << error.str();
  }
}

TEST(DoorProgram, HangupSignalSavesTheGameOfADoorSysCaller) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  const fs::path drop = write_file(host.dir() / "DOOR.SYS", door_sys_52("Mary Jones"));
  {
    DoorProcess door(DoorProcess::Link::pipes, host.dir(), host.dir());  // the directory: DOOR.SYS in it
    Caller& caller = door.caller();
    ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
    caller.type("P\rY\r");
    ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
    ASSERT_EQ(::kill(door.pid(), SIGHUP), 0);
    EXPECT_TRUE(exited_with(door.wait_exit(), 0)) << "a clean end, not death by the signal";
  }
  DoorProcess door(DoorProcess::Link::pipes, drop, host.dir());
  Caller& caller = door.caller();
  ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
  caller.type("P\r");
  ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
  EXPECT_EQ(caller.received().find(PAY), std::string::npos) << "resumed without a new payment";
  door.close_input();
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));
  EXPECT_EQ(host.runtime().find_account("Mary Jones")->credits, 990);
}

TEST(DoorProgram, RefusesWhatItCannotUse) {
  tv::RuntimeFixture host;
  mark_messages(host);
  // A telnet host's account (it has a password) cannot be taken over by a
  // BBS caller of the same name.
  ASSERT_TRUE(host.runtime().create_account("Johnny", 500));
  ASSERT_TRUE(host.runtime().set_password_hash("Johnny", "not-a-real-hash"));

  const struct {
    const char* name;
    std::string drop_text;
    const char* error;  // on standard error
  } cases[] = {
      {"garbled time",
       door32_sys("0", 0, "Anna").replace(door32_sys("0", 0, "Anna").find("\r\n60\r\n"), 6, "\r\nsoon\r\n"), "line 9"},
      {"short file", "0\r\n0\r\n", "too short"},
      {"no name", door32_sys("0", 0, "!!!").replace(door32_sys("0", 0, "!!!").find("John Smith"), 10, "???"),
       "no usable user name"},
      {"comm type out of range", door32_sys("3", 0, "Anna"), "line 1 (comm type)"},
      {"an account of the telnet host", door32_sys("0", 0, "Johnny"), "account of the telnet host"},
      {"a reserved user-id", door32_sys("0", 0, "SysOp"), "SysOp is a reserved user-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path drop = write_file(host.dir() / "DOOR32.SYS", c.drop_text);
    DoorProcess door(DoorProcess::Link::pipes, drop, host.dir(), false, host.dir() / "stderr.txt");
    door.close_input();
    EXPECT_TRUE(exited_with(door.wait_exit(), 1));
    std::stringstream error;
    error << std::ifstream(host.dir() / "stderr.txt").rdbuf();
    EXPECT_NE(error.str().find(c.error), std::string::npos) << error.str();
    EXPECT_EQ(door.caller().received().find(MENU), std::string::npos);
  }
  EXPECT_EQ(host.runtime().find_account("Johnny")->credits, 500);
}

TEST(DoorProgram, EightNodesAtOnceLoseNoJackpotCredit) {
  constexpr int NODES = 8;
  constexpr int ROUNDS = 12;  // paid games per caller: all but the last resigned
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);

  std::string script;
  for (int round = 0; round < ROUNDS; ++round) script += round + 1 < ROUNDS ? "P\rY\rQ\rY\r" : "P\rY\rX\r";
  script += "X\r";

  std::vector<std::unique_ptr<DoorProcess>> doors;
  for (int node = 1; node <= NODES; ++node) {
    const fs::path drop_dir = host.dir() / ("node" + std::to_string(node));
    fs::create_directories(drop_dir);
    write_file(drop_dir / "DOOR32.SYS", door32_sys("0", 0, "Node " + std::to_string(node)));
    doors.push_back(
        std::make_unique<DoorProcess>(DoorProcess::Link::pipes, drop_dir, host.dir(), false, drop_dir / "stderr.txt"));
  }
  // Typed ahead once every node shows its menu, so that all play at once.
  for (int i = 0; i < NODES; ++i)
    ASSERT_TRUE(doors[i]->caller().wait_for(MENU))
        << std::ifstream(host.dir() / ("node" + std::to_string(i + 1)) / "stderr.txt").rdbuf();
  for (auto& door : doors) door->caller().type(script);

  const auto deadline = Clock::now() + 120s;
  std::vector<std::optional<int>> status(NODES);
  for (bool running = true; running && Clock::now() < deadline;) {
    running = false;
    for (int i = 0; i < NODES; ++i) {
      if (!status[i]) status[i] = doors[i]->wait_exit(10ms);
      running = running || !status[i];
    }
  }
  for (int i = 0; i < NODES; ++i) {
    SCOPED_TRACE("node " + std::to_string(i + 1));
    doors[i]->caller().drain(100ms);
    const std::string& out = doors[i]->caller().received();
    EXPECT_TRUE(exited_with(status[i], 0))
        << std::ifstream(host.dir() / ("node" + std::to_string(i + 1)) / "stderr.txt").rdbuf();
    EXPECT_EQ(count_of(out, PAY_10), static_cast<size_t>(ROUNDS));
    EXPECT_EQ(count_of(out, BYE), 1u);
  }

  // Every charge is in the ledger, and in the jackpot.
  size_t charges = 0;
  int64_t charged = 0;
  for (const auto& row : host.runtime().ledger()) {
    if (row.kind.rfind("charge", 0) != 0) continue;
    ++charges;
    charged -= row.amount;
  }
  EXPECT_EQ(charges, static_cast<size_t>(NODES * ROUNDS));
  EXPECT_EQ(charged, NODES * ROUNDS * 10);

  const std::optional<PlayerRecord> stored_jackpot = tv::record_at_rest(host.dir(), tv::JACKPOT_USER_ID);
  ASSERT_TRUE(stored_jackpot);
  const uint32_t jackpot = stored_jackpot->jackpot_amount;
  EXPECT_EQ(int64_t{jackpot}, 1000 + charged);

  // Every record intact: one per caller, its counts and its deck.
  std::map<std::string, PlayerRecord> players;
  for (const PlayerRecord& record : tv::records_at_rest(host.dir()))
    if (record.wins_digits[0] != '*') players[tv::user_id_of(record)] = record;
  ASSERT_EQ(players.size(), static_cast<size_t>(NODES));
  for (int node = 1; node <= NODES; ++node) {
    const std::string id = "Node " + std::to_string(node);
    SCOPED_TRACE(id);
    ASSERT_TRUE(players.count(id));
    const PlayerRecord& p = players[id];
    EXPECT_EQ(read_wins(p), 0u);
    EXPECT_EQ(read_losses(p), static_cast<uint32_t>(ROUNDS - 1));
    EXPECT_EQ(p.game_paid, 1);
    EXPECT_EQ(p.game_started, 1);
    EXPECT_EQ(tv::layout_fault(p.columns, p.column_lengths, p.towers, p.foundations), "");
    EXPECT_EQ(host.runtime().find_account(id)->credits, 1000 - ROUNDS * 10);
  }
}

// ---- the nightly run and one game per caller, across processes ----------

namespace {

// The record of user_id in the data file, if it has one.
std::optional<PlayerRecord> stored_player(const fs::path& dir, const std::string& user_id) {
  host::DataFiles files;
  files.open("quarnell.dat", RECORD_LENGTH, dir);
  PlayerRecord record{};
  char key[30] = {};
  std::strncpy(key, user_id.c_str(), sizeof key - 1);
  if (!files.get(&record, key, 1, DB_GET_EQUAL)) return std::nullopt;
  return record;
}

}  // namespace

TEST(DoorNightly, ADoorStartedDuringTheRunTellsTheCallerAndSavesNothing) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  host::DataDirLocks locks(host.dir());
  host::DataDirLocks::NightlyRefusal refusal;
  auto run = locks.take_nightly(0ms, refusal);  // as a run holds them
  ASSERT_TRUE(run);
  const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("0", 0, "Late Larry"));
  {
    DoorProcess door(DoorProcess::Link::pipes, drop, host.dir());
    EXPECT_TRUE(door.caller().wait_for("Please come back in a minute.")) << door.caller().received();
    door.close_input();
    EXPECT_TRUE(exited_with(door.wait_exit(), 0));
    EXPECT_EQ(door.caller().received().find(MENU), std::string::npos);
  }
  run.reset();
  EXPECT_FALSE(stored_player(host.dir(), "Late Larry"));
  EXPECT_FALSE(host.runtime().find_account("Late Larry"));

  DoorProcess door(DoorProcess::Link::pipes, drop, host.dir());
  EXPECT_TRUE(door.caller().wait_for(MENU)) << door.caller().received();
}

// tarnvale nightly waits for a door caller in the game; the door takes the
// caller out at the next line (the game saved first), the run then empties
// the data file, and nothing of the old month is written back.
TEST(DoorNightly, ACallerInTheGameLeavesFirstAndNoOldRecordComesBack) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("0", 0, "Olga"));
  DoorProcess door(DoorProcess::Link::pipes, drop, host.dir());
  Caller& caller = door.caller();
  ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
  caller.type("P\rY\r");
  ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
  ASSERT_TRUE(stored_player(host.dir(), "Olga"));

  const std::string command = tv::tarnvale_program().string() + " nightly --data-dir '" + host.dir().string() +
                              "' --date 2027-03-01 > '" + (host.dir() / "nightly.txt").string() + "' 2>&1";
  auto nightly = std::async(std::launch::async, [&] { return std::system(command.c_str()); });
  EXPECT_EQ(nightly.wait_for(500ms), std::future_status::timeout) << "the run did not wait for the caller";
  caller.type("1 2\r");
  EXPECT_TRUE(caller.wait_for("Please come back in a minute.")) << caller.received();
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));
  ASSERT_EQ(nightly.wait_for(30s), std::future_status::ready);
  const int status = nightly.get();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::ifstream(host.dir() / "nightly.txt").rdbuf();
  EXPECT_FALSE(stored_player(host.dir(), "Olga")) << "a record of the old month is back";
  EXPECT_FALSE(stored_player(host.dir(), std::string(29, '*'))) << "the run deletes the jackpot record too";
}

// One BBS caller on two nodes at once: the second door is told that the
// game is open elsewhere and changes nothing.
TEST(DoorProgram, OneUserIdIsInTheGameInOneProcessAtATime) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  fs::create_directories(host.dir() / "node1");
  fs::create_directories(host.dir() / "node2");
  write_file(host.dir() / "node1" / "DOOR32.SYS", door32_sys("0", 0, "Bob"));
  write_file(host.dir() / "node2" / "DOOR32.SYS", door32_sys("0", 0, "Bob"));
  DoorProcess first(DoorProcess::Link::pipes, host.dir() / "node1", host.dir());
  ASSERT_TRUE(first.caller().wait_for(MENU)) << first.caller().received();
  {
    DoorProcess second(DoorProcess::Link::pipes, host.dir() / "node2", host.dir());
    EXPECT_TRUE(second.caller().wait_for("Your game is open on another line.")) << second.caller().received();
    EXPECT_TRUE(exited_with(second.wait_exit(), 0));
    EXPECT_EQ(second.caller().received().find(MENU), std::string::npos);
  }
  first.caller().type("X\r");
  EXPECT_TRUE(exited_with(first.wait_exit(), 0));
  DoorProcess again(DoorProcess::Link::pipes, host.dir() / "node2", host.dir());
  EXPECT_TRUE(again.caller().wait_for(MENU)) << again.caller().received();
}

// ---- one player per name, drop files and launchers of every BBS -----------

// Two BBS callers whose names make one user-id: the first keeps it, the
// second is told and the sysop reads why; nothing of the first's changes.
TEST(DoorProgram, TwoNamesThatMakeOneUserIdAreNotOnePlayer) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  fs::create_directories(host.dir() / "node1");
  fs::create_directories(host.dir() / "node2");
  write_file(host.dir() / "node1" / "DOOR32.SYS", door32_sys("0", 0, "J.Smith"));
  write_file(host.dir() / "node2" / "DOOR32.SYS", door32_sys("0", 0, "JSmith"));
  {
    DoorProcess first(DoorProcess::Link::pipes, host.dir() / "node1", host.dir());
    ASSERT_TRUE(first.caller().wait_for(MENU)) << first.caller().received();
    first.caller().type("P\rY\r");
    ASSERT_TRUE(first.caller().wait_for(PLAY)) << first.caller().received();
    first.caller().type("X\r");
    ASSERT_TRUE(first.caller().wait_for(MENU)) << first.caller().received();
    first.caller().type("X\r");
    EXPECT_TRUE(exited_with(first.wait_exit(), 0));
  }
  const fs::path error_file = host.dir() / "node2" / "stderr.txt";
  DoorProcess second(DoorProcess::Link::pipes, host.dir() / "node2", host.dir(), false, error_file);
  EXPECT_TRUE(exited_with(second.wait_exit(), 1));
  EXPECT_TRUE(second.caller().wait_for("cannot be told apart from another caller's")) << second.caller().received();
  second.caller().drain(200ms);
  EXPECT_EQ(second.caller().received().find(MENU), std::string::npos);
  std::stringstream error;
  error << std::ifstream(error_file).rdbuf();
  EXPECT_NE(error.str().find("\"JSmith\" makes the user-id JSmith, which belongs to the caller \"J.Smith\""),
            std::string::npos)
      << error.str();
  EXPECT_EQ(tv::audit_details(host.runtime(), "Door: caller refused").size(), 1u);
  EXPECT_EQ(host.runtime().find_account("JSmith")->credits, 990) << "the first caller's balance, untouched";
  EXPECT_EQ(host.runtime().accounts().size(), 1u);
}

namespace {

// A DORINFOn.DEF for MARY JONES with ANSI and an hour left.
std::string dorinfo_def(const std::string& end) {
  std::string text;
  for (const char* line :
       {"Test BBS", "Sam", "Sysop", "COM1", "38400 BAUD,N,8,1", "0", "MARY", "JONES", "Townby", "1", "50", "60", "-1"})
    text += std::string(line) + end;
  return text;
}

}  // namespace

TEST(DoorProgram, ReadsDorinfoAndTakesTheLaunchersNodeAndHandle) {
  tv::RuntimeFixture host;
  mark_messages(host);
  const struct {
    const char* name;
    const char* file;
    std::string end;
    std::vector<std::string> extra;  // the launcher's arguments
    bool give_directory;
  } cases[] = {
      {"DORINFO1.DEF, CR LF", "DORINFO1.DEF", "\r\n", {}, false},
      {"dorinfo2.def, LF, the node's directory and -N", "dorinfo2.def", "\n", {"-N", "2"}, true},
      {"DORINFO3.DEF with a byte-order mark", "DORINFO3.DEF", "\r\n", {"-N3"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path node_dir = host.dir() / c.file;
    fs::create_directories(node_dir.string() + ".d");
    const std::string mark = std::string(c.file) == "DORINFO3.DEF" ? "\xEF\xBB\xBF" : "";
    const fs::path drop = write_file(node_dir.string() + ".d/" + c.file, mark + dorinfo_def(c.end));
    const fs::path error_file = host.dir() / "stderr.txt";
    DoorProcess door(DoorProcess::Link::pipes, c.give_directory ? drop.parent_path() : drop, host.dir(), false,
                     error_file, {}, c.extra);
    ASSERT_TRUE(door.caller().wait_for(MENU)) << door.caller().received() << std::ifstream(error_file).rdbuf();
    EXPECT_NE(door.caller().received().find("\x1b["), std::string::npos) << "graphics 1 is ANSI";
    door.caller().type("X\r");
    ASSERT_TRUE(door.caller().wait_for(BYE));
    EXPECT_TRUE(exited_with(door.wait_exit(), 0));
  }
  EXPECT_TRUE(host.runtime().find_account("MARY JONES"));

  // -H: the caller's telnet socket, which the drop file does not name.
  const fs::path drop = write_file(host.dir() / "DORINFO4.DEF", dorinfo_def("\r\n"));
  DoorProcess door(DoorProcess::Link::socket, drop, host.dir(), false, host.dir() / "stderr.txt", {},
                   {"-N", "4", "-H", std::to_string(DoorProcess::SOCKET_FD)});
  Caller& caller = door.caller();
  ASSERT_TRUE(caller.wait_for(MENU)) << caller.received() << std::ifstream(host.dir() / "stderr.txt").rdbuf();
  caller.type("\xff\xf1X\r\n");  // a telnet NOP before the X: the door speaks telnet on the socket
  ASSERT_TRUE(caller.wait_for(BYE)) << caller.received();
  EXPECT_TRUE(exited_with(door.wait_exit(), 0));

  // Arguments that cannot be used: status 2, as every bad command line.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"-N", "two"}, {"-H", "-1"}, {"-N", "-3"}, {"-H", "socket"}}) {
    std::vector<std::string> args = {"door", drop.string(), "--data-dir", host.dir().string()};
    args.insert(args.end(), bad.begin(), bad.end());
    const tv::ProgramRun run = tv::run_program(args);
    EXPECT_EQ(run.status, 2) << bad[0] << " " << bad[1] << ": " << run.err;
  }
}

namespace {

// A `tarnvale door` on the descriptors a BBS hands over: standard input
// and output, and (handle >= 0) the caller's socket as SOCKET_FD; standard
// error to error_file. Returns its pid.
pid_t spawn_door(const std::vector<std::string>& args, int input, int output, int handle, const fs::path& error_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  if (handle >= 0) posix_spawn_file_actions_adddup2(&actions, handle, DoorProcess::SOCKET_FD);
  posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string program = tv::tarnvale_program().string();
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(error, 0);
  return pid;
}

// The exit status of pid once it ended (within a generous deadline),
// reading what it writes to `caller` meanwhile.
std::optional<int> wait_door(pid_t pid, Caller* caller) {
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (!caller || !caller->pump(20ms)) std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// What can be read from fd now, without waiting.
std::string left_unread(int fd) {
  std::string text;
  char buffer[256];
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0 || !(watched.revents & POLLIN)) return text;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// What the caller typed after the X that ended the door is still there for
// the BBS, which holds the same connection: on standard input and on an
// inherited socket.
TEST(DoorProgram, TypeAheadAfterTheLastXIsLeftForTheBbs) {
  tv::RuntimeFixture host;
  mark_messages(host);
  const fs::path error_file = host.dir() / "stderr.txt";
  {
    SCOPED_TRACE("standard input");
    const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("0", 0, "Anna"));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::UniqueFd bbs_in(in[0]), typing(in[1]), door_out(out[1]), shown(out[0]);
    const pid_t pid = spawn_door({"door", drop.string(), "--data-dir", host.dir().string(), "--raw-screen"},
                                 bbs_in.get(), door_out.get(), -1, error_file);
    door_out.reset();
    Caller caller(shown.get(), typing.get());
    ASSERT_TRUE(caller.wait_for(MENU)) << caller.received() << std::ifstream(error_file).rdbuf();
    caller.type("C\rX\rG\r1 2\r");  // C shows the card glyphs; the BBS gets the rest
    EXPECT_EQ(wait_door(pid, &caller), std::optional<int>(0)) << std::ifstream(error_file).rdbuf();
    EXPECT_TRUE(caller.wait_for(BYE)) << caller.received();  // what the door wrote before it ended
    EXPECT_EQ(left_unread(bbs_in.get()), "G\r1 2\r");
  }
  {
    SCOPED_TRACE("inherited socket");
    const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("2", DoorProcess::SOCKET_FD, "Anna"));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueFd bbs_end(pair[0]), caller_end(pair[1]);
    base::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t pid = spawn_door({"door", drop.string(), "--data-dir", host.dir().string(), "--raw-screen"}, null.get(),
                                 null.get(), bbs_end.get(), error_file);
    Caller caller(caller_end.get(), caller_end.get());
    ASSERT_TRUE(caller.wait_for(MENU)) << caller.received() << std::ifstream(error_file).rdbuf();
    caller.type("X\r\nG\r\nBye\r\n");  // CR LF: the line end is the door's whole
    EXPECT_EQ(wait_door(pid, &caller), std::optional<int>(0)) << std::ifstream(error_file).rdbuf();
    EXPECT_TRUE(caller.wait_for(BYE)) << caller.received();
    EXPECT_EQ(left_unread(bbs_end.get()), "G\r\nBye\r\n");
  }
}

// Standard input and output that epoll cannot watch (/dev/null, a file),
// and a relative data directory, from a directory of its own.
TEST(DoorProgram, RunsOnDevNullAndFilesWithARelativeDataDirectory) {
  tv::RuntimeFixture host;
  set_prices(host);
  mark_messages(host);
  const fs::path bbs = host.dir() / "bbs";
  fs::create_directories(bbs / "node1");
  write_file(bbs / "node1" / "DOOR32.SYS", door32_sys("0", 0, "Nully"));
  fs::create_symlink(host.dir(), bbs / "tarnvale-data");
  const fs::path error_file = host.dir() / "stderr.txt";
  auto run = [&](const std::string& redirects) {
    const std::string command = "cd '" + bbs.string() + "' && '" + tv::tarnvale_program().string() +
                                "' door node1 --data-dir tarnvale-data " + redirects + " 2> '" + error_file.string() +
                                "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run("< /dev/null > /dev/null"), 0) << std::ifstream(error_file).rdbuf();
  EXPECT_TRUE(host.runtime().find_account("Nully"));

  // A paid game started from a file of typing, the screen to /dev/null.
  write_file(bbs / "typing.txt", "P\rY\rX\rX\r");
  EXPECT_EQ(run("< typing.txt > /dev/null"), 0) << std::ifstream(error_file).rdbuf();
  EXPECT_EQ(host.runtime().find_account("Nully")->credits, 990);
  // And the screen to a file, which shows the game kept.
  write_file(bbs / "typing.txt", "P\rX\rX\r");
  EXPECT_EQ(run("< typing.txt > screen.txt"), 0) << std::ifstream(error_file).rdbuf();
  std::stringstream screen;
  screen << std::ifstream(bbs / "screen.txt").rdbuf();
  EXPECT_NE(screen.str().find(PLAY), std::string::npos) << screen.str();
  EXPECT_EQ(screen.str().find(PAY), std::string::npos) << "resumed, not paid again";
  EXPECT_EQ(host.runtime().find_account("Nully")->credits, 990);
  EXPECT_FALSE(fs::exists(bbs / "tarnvale-data" / "tarnvale-data")) << "the relative path was taken twice";
}

// ---- a deletion that sticks -------------------------------------------------

namespace {

// Whether the month's award run (tarnvale nightly on the first of a month)
// named or paid user_id: an award in the ledger, the winners report, or the
// audit trail other than the deletion.
bool award_run_names(tv::RuntimeFixture& host, const std::string& user_id) {
  const tv::ProgramRun nightly =
      tv::run_program({"nightly", "--data-dir", host.dir().string(), "--date", "2027-03-01"});
  EXPECT_EQ(nightly.status, 0) << nightly.err;
  std::stringstream report;
  report << std::ifstream(host.dir() / "QUARNELL.TXT").rdbuf();
  bool named = report.str().find(user_id) != std::string::npos;
  for (const auto& row : host.runtime().ledger())
    if (row.kind.rfind("award", 0) == 0 && row.user_id == user_id) named = true;
  for (const auto& entry : host.runtime().audit())
    if (entry.summary.find("account deleted") == std::string::npos && entry.detail.find(user_id) != std::string::npos) {
      ADD_FAILURE() << entry.summary << ": " << entry.detail;
      named = true;
    }
  return named;
}

}  // namespace

// `tarnvale account delete` while the caller is in the game in a door: the
// door writes nothing back for the account, the caller is told at the next
// line and the visit ends; when the connection ends instead, the hang-up's
// save is not kept either. The account's name comes back only as a new
// player.
TEST(DoorProgram, AnAccountDeletedDuringTheVisitKeepsNothing) {
  for (const bool next_line : {true, false}) {
    SCOPED_TRACE(next_line ? "the next line typed" : "the connection ends");
    tv::RuntimeFixture host;
    set_prices(host);
    mark_messages(host);
    const fs::path drop = write_file(host.dir() / "DOOR32.SYS", door32_sys("0", 0, "Doomed"));
    const fs::path error_file = host.dir() / "stderr.txt";
    {
      DoorProcess door(DoorProcess::Link::pipes, drop, host.dir(), false, error_file);
      Caller& caller = door.caller();
      ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
      caller.type("P\rY\r");
      ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
      caller.type("1 2\r");
      ASSERT_TRUE(caller.wait_for(PLAY)) << caller.received();
      ASSERT_TRUE(stored_player(host.dir(), "Doomed")) << "the paid game is stored";

      const tv::ProgramRun deleted =
          tv::run_program({"account", "--data-dir", host.dir().string(), "delete", "Doomed"});
      ASSERT_EQ(deleted.status, 0) << deleted.err;
      EXPECT_FALSE(stored_player(host.dir(), "Doomed"));

      if (next_line) {
        caller.type("X\r");  // leaving the game saves it, for an account that is there
        EXPECT_TRUE(caller.wait_for("Your account has been closed by the sysop.")) << caller.received();
      } else {
        door.close_input();  // the hang-up saves the game on the board, likewise
      }
      EXPECT_TRUE(exited_with(door.wait_exit(), 0)) << std::ifstream(error_file).rdbuf();
      EXPECT_EQ(caller.received().find(LEFT_PLAY), std::string::npos) << "the game went on after the deletion";
    }
    EXPECT_FALSE(stored_player(host.dir(), "Doomed")) << "the record came back";
    EXPECT_FALSE(host.runtime().find_account("Doomed"));
    EXPECT_FALSE(award_run_names(host, "Doomed"));

    // The same caller later: a new player, who pays for a new game.
    DoorProcess door(DoorProcess::Link::pipes, drop, host.dir());
    Caller& caller = door.caller();
    ASSERT_TRUE(caller.wait_for(MENU)) << caller.received();
    caller.type("P\r");
    EXPECT_TRUE(caller.wait_for(PAY_10)) << caller.received();
    door.close_input();
    EXPECT_TRUE(exited_with(door.wait_exit(), 0));
    EXPECT_EQ(host.runtime().find_account("Doomed")->credits, 1000);
  }
}
