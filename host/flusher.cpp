// flusher.cpp - the CommitFlusher's thread: one fdatasync of host.db's
// write-ahead log per batch of commits, checkpoints on its own connection.
#include "host/flusher.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace host {

namespace {

// Written frames are checkpointed once commits have paused for a moment, so
// that a checkpoint (two more flushes) does not run behind every batch; a
// log that keeps growing under steady load is checkpointed at most once a
// CHECKPOINT_EVERY all the same.
constexpr auto IDLE_BEFORE_CHECKPOINT = std::chrono::milliseconds(500);
constexpr auto CHECKPOINT_EVERY = std::chrono::seconds(1);
constexpr off_t LONG_LOG_BYTES = 8 << 20;

void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

CommitFlusher::CommitFlusher(const std::filesystem::path& database, int busy_timeout_ms)
    : database_(database), log_(database.string() + "-wal") {
  DatabaseOptions options;
  options.busy_timeout_ms = busy_timeout_ms;  // flushed commits (FULL): its checkpoints flush
  own_ = std::make_unique<Database>(database_, options);
  own_->exec("PRAGMA wal_autocheckpoint = 0");
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  // host.db and its log may be new: their names must survive a power loss too.
  sync_directory(database_.parent_path());
  thread_ = std::thread([this] { run(); });
}

CommitFlusher::~CommitFlusher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wanted_changed_.notify_all();
  thread_.join();
  flush_now();
  if (log_fd_ >= 0) ::close(log_fd_);
  own_.reset();
  ::close(wake_fd_);
}

void CommitFlusher::committed(uint64_t serial) {
  {
    std::lock_guard lock(mutex_);
    if (serial <= wanted_) return;
    wanted_ = serial;
  }
  wanted_changed_.notify_one();
}

std::vector<std::chrono::nanoseconds> CommitFlusher::take_flush_times() {
  std::lock_guard lock(times_mutex_);
  std::vector<std::chrono::nanoseconds> out(times_.begin(), times_.end());
  times_.clear();
  return out;
}

void CommitFlusher::take_wakeup() {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void CommitFlusher::flush_now() {
  uint64_t upto;
  {
    std::lock_guard lock(mutex_);
    upto = wanted_;
  }
  if (upto > durable()) flush(upto);
}

// Every commit numbered up to `upto` has written its frames to the log
// before it was reported, so one fdatasync afterwards covers them all.
bool CommitFlusher::flush(uint64_t upto) {
  std::lock_guard lock(flush_mutex_);
  if (upto <= durable()) return true;
  if (log_fd_ < 0) {
    // The log is made by the first write; it stays (the loop connection
    // holds it open) until the last connection closes.
    log_fd_ = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
    if (log_fd_ < 0) {
      std::cerr << "tarnvale: " << log_.string() << ": cannot be opened to flush it: " << std::strerror(errno) << '\n';
      return false;
    }
    sync_directory(log_.parent_path());
  }
  const auto started = std::chrono::steady_clock::now();
  if (::fdatasync(log_fd_) != 0) {
    // The data may not be on the disk: nobody is told it is.
    std::cerr << "tarnvale: " << log_.string() << ": flush failed: " << std::strerror(errno) << '\n';
    return false;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  {
    std::lock_guard times_lock(times_mutex_);
    times_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    if (times_.size() > MAX_TIMES) times_.pop_front();
  }
  ++flushes_;
  durable_.store(upto, std::memory_order_release);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  return true;
}

void CommitFlusher::checkpoint() {
  // PASSIVE: never waits for the loop's readers or writers.
  sqlite3_wal_checkpoint_v2(own_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void CommitFlusher::run() {
  using Clock = std::chrono::steady_clock;
  auto last_checkpoint = Clock::now(), last_flush = Clock::now();
  bool written_since_checkpoint = false;
  for (;;) {
    uint64_t upto;
    {
      std::unique_lock lock(mutex_);
      wanted_changed_.wait_for(lock, IDLE_BEFORE_CHECKPOINT / 2, [&] { return stop_ || wanted_ > durable(); });
      if (stop_) return;
      upto = wanted_;
    }
    if (upto > durable()) {
      if (!flush(upto)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // try again; callers wait meanwhile
        continue;
      }
      written_since_checkpoint = true;
      last_flush = Clock::now();
    }
    if (!written_since_checkpoint) continue;
    const auto now = Clock::now();
    struct stat log {};
    const bool long_log = log_fd_ >= 0 && ::fstat(log_fd_, &log) == 0 && log.st_size > LONG_LOG_BYTES;
    if (now - last_flush >= IDLE_BEFORE_CHECKPOINT || (long_log && now - last_checkpoint >= CHECKPOINT_EVERY)) {
      checkpoint();
      last_checkpoint = Clock::now();
      written_since_checkpoint = false;
    }
  }
}

}  // namespace host
