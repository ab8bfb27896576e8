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
  const std::filesystem::path users = dir_ / "users";
  users_fd_ = ::open(users.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (users_fd_ < 0) throw std::runtime_error(users.string() + ": cannot be opened: " + std::strerror(errno));
}

DataDirLocks::~DataDirLocks() {
  if (users_fd_ >= 0) ::close(users_fd_);  // releases every user-id lock still held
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

uint64_t DataDirLocks::user_offset(const std::string& user_id) {
  // FNV-1a of the id in lower case, kept below 2^62 so that every offset
  // is a valid file position. Two ids meet at one offset with a chance
  // of about one in 10^11 for 10,000 ids; they would then only keep each
  // other out of the game while both are in it.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : user_id) {
    hash ^= static_cast<unsigned char>(std::tolower(c));
    hash *= 0x100000001b3ULL;
  }
  return hash & ((uint64_t{1} << 62) - 1);
}

std::optional<UserLock> DataDirLocks::lock_user(const std::string& user_id) {
  const uint64_t offset = user_offset(user_id);
  if (users_held_.count(offset)) return std::nullopt;  // on another line of this process
  // An open-file-description lock: owned by this descriptor, so it is
  // neither shared with another process nor dropped when some other
  // descriptor of the file closes.
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(users_fd_, F_OFD_SETLK, &range);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EAGAIN || errno == EACCES) return std::nullopt;
    throw std::runtime_error((dir_ / "users").string() + ": cannot be locked: " + std::strerror(errno));
  }
  users_held_.insert(offset);
  return UserLock(this, offset);
}

void DataDirLocks::unlock_user(uint64_t offset) {
  if (!users_held_.erase(offset)) return;
  struct flock range {};
  range.l_type = F_UNLCK;
  range.l_whence = SEEK_SET;
  range.l_start = static_cast<off_t>(offset);
  range.l_len = 1;
  while (::fcntl(users_fd_, F_OFD_SETLK, &range) != 0 && errno == EINTR) {
  }
}

UserLock::UserLock(UserLock&& other) noexcept : locks_(std::exchange(other.locks_, nullptr)), offset_(other.offset_) {}

UserLock& UserLock::operator=(UserLock&& other) noexcept {
  if (this != &other) {
    release();
    locks_ = std::exchange(other.locks_, nullptr);
    offset_ = other.offset_;
  }
  return *this;
}

UserLock::~UserLock() { release(); }

void UserLock::release() {
  if (locks_) std::exchange(locks_, nullptr)->unlock_user(offset_);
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
