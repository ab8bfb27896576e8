// locks.h - the locks of a data directory that every process sharing it
// (the server, doors, the console, the command line) takes, in the
// directory's locks/ folder. They are flock locks: the system drops them
// when a process ends, however it ends, so a killed process never leaves
// one behind.
//
//   locks/server   held exclusive by a running server for its whole life;
//                  `tarnvale nightly` refuses while it is held.
//   locks/nightly  held exclusive by a nightly run from its start; a
//                  process sees it held and takes no caller into the
//                  module, and a caller in the module is taken out.
//   locks/module   held shared by every process with a caller in the
//                  module (a door from its start); the nightly run takes it
//                  exclusive, so it waits until no caller is in the module
//                  anywhere.
//   locks/users    one byte of it, at an offset made from the user-id, held
//                  exclusive while that user-id is in the module: one
//                  caller, one game, across lines and processes. Every
//                  user-id's lock is a range of this one file, all taken
//                  through the one descriptor each process keeps open on
//                  it, so no file is left behind per user-id and a caller
//                  in the game costs no descriptor of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace host {

// One flock on one file, released (and the file closed) with its owner.
class FileLock {
 public:
  enum class Mode { shared, exclusive };
  // The lock when it is had at once; nullopt when another holds it.
  // Throws std::runtime_error when the file cannot be opened.
  static std::optional<FileLock> try_take(const std::filesystem::path& file, Mode mode);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class DataDirLocks;

// The lock of one user-id in the module, released with its owner. The
// DataDirLocks that took it must outlive it.
class UserLock {
 public:
  UserLock(UserLock&& other) noexcept;
  UserLock& operator=(UserLock&& other) noexcept;
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;
  ~UserLock();

 private:
  friend class DataDirLocks;
  UserLock(DataDirLocks* locks, uint64_t offset) : locks_(locks), offset_(offset) {}
  void release();
  DataDirLocks* locks_ = nullptr;
  uint64_t offset_ = 0;
};

class DataDirLocks {
 public:
  // Creates dir/locks when missing; throws std::runtime_error when it cannot.
  // Opens locks/users (the one descriptor of the user-id locks).
  explicit DataDirLocks(const std::filesystem::path& dir);
  ~DataDirLocks();
  DataDirLocks(const DataDirLocks&) = delete;
  DataDirLocks& operator=(const DataDirLocks&) = delete;

  // The server's lock; false: another server holds this directory.
  bool hold_server();
  // Another process's server holds the directory.
  bool server_elsewhere() const;

  // A nightly run has begun (in any process).
  bool nightly_running() const;

  // Counts a caller in the module of this process; the first takes the
  // shared module lock. false (nothing counted): a nightly run is on.
  bool enter_module_area();
  void leave_module_area();

  // The lock of one user-id in the module; nullopt: it is in the module
  // elsewhere (another line or process).
  std::optional<UserLock> lock_user(const std::string& user_id);
  // Where in locks/users the lock of user_id lies (the same for every
  // spelling of it in upper and lower case).
  static uint64_t user_offset(const std::string& user_id);

  // The nightly run's locks: the gate at once (nullopt when another run
  // holds it), then the module lock once no caller is in the module
  // anywhere, waiting at most `wait` (nullopt when callers stay).
  struct NightlyLocks {
    FileLock gate;
    FileLock module;
  };
  enum class NightlyRefusal { none, another_run, callers_stay };
  std::optional<NightlyLocks> take_nightly(std::chrono::milliseconds wait, NightlyRefusal& refusal) const;

 private:
  friend class UserLock;
  void unlock_user(uint64_t offset);

  std::filesystem::path dir_;
  int users_fd_ = -1;              // locks/users
  std::set<uint64_t> users_held_;  // by this process: its own lines exclude each other
  std::optional<FileLock> server_;
  std::optional<FileLock> module_;
  int in_module_ = 0;
};

}  // namespace host
