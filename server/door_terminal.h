// door_terminal.h - what a door process changes around itself and puts back
// when the visit ends: a terminal in raw mode, the signals that end a
// visit, and the lock that serialises first-time set-up of a shared data
// directory.
#pragma once

#include "base/fd.h"

#include <signal.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <optional>

namespace server {
using base::UniqueFd;

// Puts the terminal on fd into raw mode (no echo, no line editing, no
// signal keys, bytes as typed) for the door's own line editor, and
// restores its earlier mode when destroyed. Does nothing for an fd that is
// not a terminal.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool active() const { return saved_.has_value(); }

 private:
  int fd_;
  std::optional<termios> saved_;
};

// While it lives, SIGHUP, SIGTERM, SIGINT and SIGQUIT do not kill the
// process: each makes fd() readable, so that the visit's loop ends the
// visit (through the module's hang-up routine) and every destructor runs.
// SIGPIPE is ignored, so a write to a closed connection fails with EPIPE.
// The earlier handlers come back on destruction. One instance at a time.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return read_end_.get(); }

 private:
  static constexpr int SIGNALS[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGPIPE};

  base::UniqueFd read_end_;
  base::UniqueFd write_end_;
  struct sigaction saved_[std::size(SIGNALS)] = {};  // the earlier dispositions
};

// An exclusive lock on a file in dir (flock), held while it lives, so that
// door processes starting at once on a new data directory set it up one
// after the other. Throws std::runtime_error when the lock is not had
// within the timeout.
class SetupLock {
 public:
  SetupLock(const std::filesystem::path& dir, std::chrono::milliseconds timeout);
  ~SetupLock() = default;  // closing the file releases the lock

 private:
  base::UniqueFd fd_;
};

}  // namespace server
