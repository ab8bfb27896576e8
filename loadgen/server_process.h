// server_process.h - `tarnvale serve` run as a child process by the load
// generator and the crash test.
#pragma once

#include "loadgen/loopback.h"
#include "testkit/program.h"

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

// `tarnvale serve` as a child process (tv::Process), its output in a log
// file. The destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts program with args; true once port accepts within timeout.
  // file_limit: the child's open-file limit (soft and hard), as a sysop
  // might set it; the system's when empty. file_soft_limit: only the soft
  // limit (as a login shell's default), the hard one left. A process
  // started before is ended first.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
             uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::optional<unsigned long> file_limit = std::nullopt,
             std::optional<unsigned long> file_soft_limit = std::nullopt) {
    stop();
    tv::ProcessOptions options;
    options.link = tv::ProcessOptions::Link::log;
    options.log_file = log;
    options.program = program;
    options.file_limit = file_limit;
    options.file_soft_limit = file_soft_limit;
    try {
      process_ = std::make_unique<tv::Process>(args, options);
    } catch (const std::exception&) {
      return false;
    }
    Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (port_open(port)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool running() { return process_ && process_->wait(std::chrono::milliseconds(0)) < 0; }

  // SIGKILL: the process gets no chance to save or close anything.
  void kill_hard() {
    if (process_) status_ = process_->stop(SIGKILL);
    process_.reset();
  }

  // SIGTERM, then SIGKILL after the grace time. Returns the exit status:
  // the exit code, or 128 + the signal that ended it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (process_) status_ = process_->stop(SIGTERM, grace);
    process_.reset();
    return status_;
  }

  pid_t pid() const { return running_pid(); }

  // CPU time the process's threads have run, from /proc (nanoseconds).
  uint64_t cpu_ns() const {
    if (running_pid() <= 0) return 0;
    uint64_t total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(running_pid()) + "/task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      uint64_t ns = 0;
      if (stat >> ns) total += ns;
    }
    return total;
  }

  // The process's resident set size in kB from /proc; 0 when unknown.
  long rss_kb() const {
    if (running_pid() <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(running_pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

 private:
  pid_t running_pid() const { return process_ ? process_->pid() : -1; }

  std::unique_ptr<tv::Process> process_;
  int status_ = 0;
};

}  // namespace loadgen
