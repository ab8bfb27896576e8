// pty_program.cpp - a program on a pseudo-terminal, its screen in libvterm.
#include "testkit/pty_program.h"

#include "text/cp437.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tv {

// Starts a program on a pseudo-terminal and keeps what it writes twice: raw in output_ and drawn
// on a libvterm screen. Output is read in pump alone, so the screen stands still between calls;
// wait_for, wait_exit and a stalled type call it in turn. Drawing may make libvterm answer a
// query, and the callback writes that answer back through master_. pid_ is positive while the
// program still has to be reaped and -1 afterwards.
PtyProgram::PtyProgram(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, int columns, int rows)
    : rows_(rows), columns_(columns), vt_(vterm_new(rows, columns)) {
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
  vterm_output_set_callback(
      vt_,
      [](const char* bytes, size_t size, void* self) {
        // The terminal's answers (cursor position reports) go to the program.
        auto* p = static_cast<PtyProgram*>(self);
        [[maybe_unused]] ssize_t n = ::write(p->master_, bytes, size);
      },
      this);
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // _exit keeps the forked child from running the test's exit handlers; wait_exit then sees exit
    // code 127.
    _exit(127);
  }
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
}

PtyProgram::~PtyProgram() {
  // wait_exit sets pid_ to -1 once it has reaped the program; kill with -1 would signal every
  // process the test may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  vterm_free(vt_);
}

void PtyProgram::pump(std::chrono::milliseconds wait) {
  pollfd p{master_, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  char buffer[8192];
  ssize_t n;
  // The master is non-blocking, so this drains what is there and stops at EAGAIN, or at the error
  // or end that follows the program's exit.
  while ((n = ::read(master_, buffer, sizeof buffer)) > 0) {
    output_.append(buffer, static_cast<size_t>(n));
    vterm_input_write(vt_, buffer, static_cast<size_t>(n));
  }
}

bool PtyProgram::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!shows(text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::string PtyProgram::rows(int first, int last, int from_column, int to_column) const {
  if (to_column <= 0 || to_column > columns_) to_column = columns_;
  std::string out;
  // Counts from 0 here, from 1 outside: first 2 and last 3 visit rows 1 and 2.
  for (int row = first - 1; row < last && row < rows_; ++row) {
    for (int col = from_column - 1; col < to_column; ++col) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{row, col}, &cell);
      char32_t c = cell.chars[0] ? cell.chars[0] : U' ';
      if (c == 0xFFFFFFFF) continue;  // second half of a wide character
      text::append_utf8(out, c);
    }
    out += '\n';
  }
  return out;
}

void PtyProgram::type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    // The program is not reading yet. It may itself be stuck writing, so its output is drained
    // before the next try.
    if (n < 0 && errno == EAGAIN) {
      pump(std::chrono::milliseconds(5));
      continue;
    }
    if (n <= 0) return;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyProgram::resize(int columns, int rows) {
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  ::ioctl(master_, TIOCSWINSZ, &size);
  rows_ = rows;
  columns_ = columns;
  vterm_set_size(vt_, rows, columns);
}

bool PtyProgram::wait_exit(int* status, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pid_ < 0) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      pid_ = -1;
      if (status) *status = s;
      // Output written just before the exit can still wait in the pty.
      pump(std::chrono::milliseconds(0));
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Pumping, not sleeping: a program blocked on a full pty would never reach its exit.
    pump(std::chrono::milliseconds(20));
  }
}

}  // namespace tv
