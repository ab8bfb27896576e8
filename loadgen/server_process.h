// server_process.h - `tarnvale serve` run as a child process by the load
// generator and the crash test.
#pragma once

#include "loadgen/loopback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

// `tarnvale serve` as a child process, its output in a log file. The
// destructor ends it (SIGTERM, then SIGKILL) if it still runs.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts program with args; true once port accepts within timeout.
  // file_limit: the child's open-file limit (soft and hard), as a sysop
  // might set it; the system's when empty. file_soft_limit: only the soft
  // limit (as a login shell's default), the hard one left.
  bool start(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log,
             uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20),
             std::optional<unsigned long> file_limit = std::nullopt,
             std::optional<unsigned long> file_soft_limit = std::nullopt) {
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      if (file_limit) {
        rlimit limit{*file_limit, *file_limit};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      rlimit soft{};
      if (file_soft_limit && ::getrlimit(RLIMIT_NOFILE, &soft) == 0) {
        soft.rlim_cur = std::min<rlim_t>(*file_soft_limit, soft.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &soft);
      }
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      if (null >= 0) ::dup2(null, 0);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      std::string prog = program;
      argv.push_back(prog.data());
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      _exit(127);
    }
    Clock::time_point deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (port_open(port)) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // SIGKILL: the process gets no chance to save or close anything.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
  }

  // SIGTERM, then SIGKILL after the grace time. Returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
      if (!running()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_hard();
    return status_;
  }

  pid_t pid() const { return pid_; }

  // CPU time the process's threads have run, from /proc (nanoseconds).
  uint64_t cpu_ns() const {
    if (pid_ <= 0) return 0;
    uint64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      uint64_t ns = 0;
      if (stat >> ns) total += ns;
    }
    return total;
  }

  // The process's resident set size in kB from /proc; 0 when unknown.
  long rss_kb() const {
    if (pid_ <= 0) return 0;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace loadgen
