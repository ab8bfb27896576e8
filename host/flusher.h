// flusher.h - group commit: makes the commits of host.db's loop connection
// durable on a thread of its own, and runs the checkpoints there.
//
// The loop connection commits with its flushes deferred (synchronous OFF,
// no checkpoints of its own), so a commit costs the loop thread no wait for
// the disk. The CommitFlusher's thread then flushes the write-ahead log
// with one fdatasync for every commit made since the last one, and says
// how far the commits are durable; output held for a commit goes to its
// caller once that commit is durable. One slow flush thus delays each
// caller by about one flush, not by the sum of everyone's.
//
// Checkpoints run on the thread's own connection, which flushes (FULL):
// SQLite flushes the log before it copies any page into the database and
// the database before it lets the log be reused, so a checkpoint never
// leaves unflushed log frames as the only copy of a page.
#pragma once

#include "host/sqlite.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class CommitFlusher {
 public:
  // database: host.db, already open (and in WAL mode) on the loop
  // connection. Throws std::runtime_error when its own connection or the
  // wake-up descriptor cannot be had.
  CommitFlusher(const std::filesystem::path& database, int busy_timeout_ms);
  // Makes everything committed durable, then stops the thread.
  ~CommitFlusher();
  CommitFlusher(const CommitFlusher&) = delete;
  CommitFlusher& operator=(const CommitFlusher&) = delete;

  // The loop connection committed its commit number `serial` (counting up
  // from 1); the thread flushes it soon.
  void committed(uint64_t serial);
  // The highest commit number known durable.
  uint64_t durable() const { return durable_.load(std::memory_order_acquire); }
  // Readable when durable() went up; drain it with take_wakeup().
  int wake_fd() const { return wake_fd_; }
  void take_wakeup();
  // Flushes on the calling thread everything committed so far (shutdown).
  void flush_now();
  // Flushes counted (for tests and benches).
  uint64_t flushes() const { return flushes_.load(); }
  // How long each flush since the last call took (its fdatasync), oldest
  // first; the latest MAX_TIMES at most.
  static constexpr size_t MAX_TIMES = 4096;
  std::vector<std::chrono::nanoseconds> take_flush_times();

 private:
  void run();
  bool flush(uint64_t upto);  // false: the flush failed
  void checkpoint();

  std::filesystem::path database_;
  std::filesystem::path log_;
  std::unique_ptr<Database> own_;  // the thread's connection (flushing), for checkpoints
  int log_fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mutex_;  // guards wanted_, stop_ and the flushing itself
  std::condition_variable wanted_changed_;
  uint64_t wanted_ = 0;  // the last commit number reported
  bool stop_ = false;
  std::mutex flush_mutex_;
  std::atomic<uint64_t> durable_{0};
  std::atomic<uint64_t> flushes_{0};
  std::mutex times_mutex_;
  std::deque<std::chrono::nanoseconds> times_;  // guarded by times_mutex_
  std::thread thread_;
};

}  // namespace host
