// door_terminal.cpp - raw terminal mode, stop signals and the set-up lock of
// a door process.
#include "server/door_terminal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace server {

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  termios mode{};
  if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return;
  saved_ = mode;
  // As cfmakeraw: bytes arrive one by one as typed, nothing is echoed or
  // turned into a signal, and output goes out unchanged (the host's text
  // has its CR LF line ends already).
  mode.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  mode.c_cflag |= CS8;
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &mode) != 0) saved_.reset();
}

RawTerminal::~RawTerminal() {
  // The terminal may be gone (a hang-up); then there is nothing to restore.
  if (saved_) ::tcsetattr(fd_, TCSADRAIN, &*saved_);
}

namespace {

// The write end of the live StopSignals' pipe, for the handler.
volatile sig_atomic_t g_stop_write_fd = -1;

extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  if (g_stop_write_fd >= 0) {
    // Non-blocking: when the pipe is full a byte is there already.
    [[maybe_unused]] const ssize_t written = ::write(g_stop_write_fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

StopSignals::StopSignals() {
  if (g_stop_write_fd >= 0) throw std::logic_error("StopSignals: one instance at a time");
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  read_end_ = base::UniqueFd(ends[0]);
  write_end_ = base::UniqueFd(ends[1]);
  g_stop_write_fd = write_end_.get();

  for (size_t i = 0; i < std::size(SIGNALS); ++i) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    action.sa_handler = SIGNALS[i] == SIGPIPE ? SIG_IGN : on_stop_signal;
    ::sigaction(SIGNALS[i], &action, &saved_[i]);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &saved_[i], nullptr);
  g_stop_write_fd = -1;
}

SetupLock::SetupLock(const std::filesystem::path& dir, std::chrono::milliseconds timeout) {
  const std::filesystem::path file = dir / ".door-setup.lock";
  fd_ = base::UniqueFd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd_.get() < 0) throw std::system_error(errno, std::generic_category(), file.string());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) throw std::system_error(errno, std::generic_category(), file.string());
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error(file.string() + ": another door process holds the set-up lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace server
