// password.cpp - a new password for an account, from the sysop's terminal
// (asked twice, echo off) or one line of standard input.
#include "callers/passwords.h"
#include "sysop/common.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>

namespace sysop {

namespace {

// Longest line read for a password; a longer one is refused whole, so a
// runaway input cannot grow memory without bound.
constexpr size_t PASSWORD_LINE_LIMIT = 1024;

// The terminal's settings while echo is off, restored by the guard below or,
// when a signal ends the process first, by the handler.
struct termios saved_terminal;
volatile sig_atomic_t terminal_fd = -1;

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (terminal_fd >= 0) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Turns terminal echo off for its lifetime; a signal that ends the process
// meanwhile (^C, hang-up) puts echo back first.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &saved_terminal) != 0) return;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    terminal_fd = fd;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      old_handlers_[index(s)] = std::signal(s, restore_terminal_and_reraise);
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) restore();
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static int index(int s) { return s == SIGINT ? 0 : s == SIGTERM ? 1 : s == SIGHUP ? 2 : 3; }
  void restore() {
    if (terminal_fd < 0) return;
    tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    terminal_fd = -1;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, old_handlers_[index(s)]);
  }
  void (*old_handlers_[4])(int) = {SIG_DFL, SIG_DFL, SIG_DFL, SIG_DFL};
};

// One line of `in` without its line end; nullopt at end of input before any
// character. Lines longer than the limit come back cut to limit + 1 bytes so
// that the caller sees them as too long.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() <= PASSWORD_LINE_LIMIT) line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::optional<std::string> read_new_password(const std::string& user_id, std::FILE* in, std::string& error,
                                             SecretRule rule) {
  int fd = fileno(in);
  std::optional<std::string> first;
  if (fd >= 0 && isatty(fd)) {
    std::optional<std::string> second;
    {
      EchoOff quiet(fd);
      std::fprintf(stderr, "Password for %s: ", user_id.c_str());
      std::fflush(stderr);
      first = read_line(in);
      if (first) {
        std::fprintf(stderr, "Password again: ");
        std::fflush(stderr);
        second = read_line(in);
      }
    }
    if (!first || !second) {
      error = "no password given";
      return std::nullopt;
    }
    Wipe wipe_second{*second};
    if (*first != *second) {
      Wipe wipe_first{*first};
      error = "the two passwords differ";
      return std::nullopt;
    }
  } else {
    first = read_line(in);
    if (!first) {
      error = "no password on standard input";
      return std::nullopt;
    }
  }
  if (std::optional<std::string> problem = (rule ? rule : callers::password_problem)(*first)) {
    Wipe wipe_first{*first};
    error = "the password " + *problem;
    return std::nullopt;
  }
  return first;
}

}  // namespace sysop
