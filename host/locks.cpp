// locks.cpp - flock locks of a data directory.
#include "host/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace host {

std::optional<FileLock> FileLock::try_take(const std::filesystem::path& file, Mode mode) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(file.string() + ": cannot be opened: " + std::strerror(errno));
  int rc;
  do {
    rc = ::flock(fd, (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw std::runtime_error(file.string() + ": cannot be locked: " + std::strerror(error));
  }
  return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

DataDirLocks::DataDirLocks(const std::filesystem::path& dir) : dir_(dir / "locks") {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw std::runtime_error(dir_.string() + ": cannot be created: " + ec.message());
}

bool DataDirLocks::hold_server() {
  if (server_) return true;
  server_ = FileLock::try_take(dir_ / "server", FileLock::Mode::exclusive);
  return server_.has_value();
}

bool DataDirLocks::server_elsewhere() const {
  if (server_) return false;
  return !FileLock::try_take(dir_ / "server", FileLock::Mode::shared).has_value();
}

bool DataDirLocks::nightly_running() const {
  return !FileLock::try_take(dir_ / "nightly", FileLock::Mode::shared).has_value();
}

bool DataDirLocks::enter_module_area() {
  if (in_module_ > 0) {
    ++in_module_;
    return true;
  }
  // The gate first: a run that has begun waits for the module lock, and
  // nobody may slip in meanwhile.
  auto gate = FileLock::try_take(dir_ / "nightly", FileLock::Mode::shared);
  if (!gate) return false;
  module_ = FileLock::try_take(dir_ / "module", FileLock::Mode::shared);
  if (!module_) return false;  // a run holds it, its gate just released
  ++in_module_;
  return true;
}

void DataDirLocks::leave_module_area() {
  if (in_module_ == 0) return;
  if (--in_module_ == 0) module_.reset();
}

std::optional<FileLock> DataDirLocks::lock_user(const std::string& user_id) const {
  // Named by the user-id's bytes in hexadecimal, in lower case, so that
  // every spelling of one id takes one lock and no id can name a path.
  static const char DIGITS[] = "0123456789abcdef";
  std::string name = "user-";
  for (unsigned char c : user_id) {
    c = static_cast<unsigned char>(std::tolower(c));
    name += DIGITS[c >> 4];
    name += DIGITS[c & 15];
  }
  return FileLock::try_take(dir_ / name, FileLock::Mode::exclusive);
}

std::optional<DataDirLocks::NightlyLocks> DataDirLocks::take_nightly(std::chrono::milliseconds wait,
                                                                     NightlyRefusal& refusal) const {
  refusal = NightlyRefusal::none;
  // A process looking whether a run is on holds the gate shared for a
  // moment; a run holds it for good.
  const auto gate_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::optional<FileLock> gate;
  while (!(gate = FileLock::try_take(dir_ / "nightly", FileLock::Mode::exclusive))) {
    if (std::chrono::steady_clock::now() >= gate_deadline) {
      refusal = NightlyRefusal::another_run;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto module = FileLock::try_take(dir_ / "module", FileLock::Mode::exclusive))
      return NightlyLocks{std::move(*gate), std::move(*module)};
    if (std::chrono::steady_clock::now() >= deadline) {
      refusal = NightlyRefusal::callers_stay;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace host
