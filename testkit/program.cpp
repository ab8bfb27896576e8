// program.cpp - running programs from tests: fork and exec with pipes or a
// pseudo-terminal, every wait bounded.
#include "testkit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tv {
namespace {

using Clock = std::chrono::steady_clock;

std::string program_path(const std::filesystem::path& program) {
  return (program.empty() ? tarnvale_program() : program).string();
}

// The argument vector of execv; the strings outlive the call.
std::vector<char*> argv_of(std::string& path, std::vector<std::string>& args) {
  // The entries point into path and args without copying, so neither may change or go away before
  // execv. The closing null is how execv finds the end of the list.
  std::vector<char*> argv{path.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// In the child: the open-file limits the options ask for.
void apply_limits(const ProcessOptions& options) {
  // The order matters: file_limit sets the hard limit first, then the soft limit is capped to it,
  // as setrlimit refuses a soft limit above the hard one. With file_limit 100 and file_soft_limit
  // 500, both end at 100.
  if (options.file_limit) {
    rlimit limit{*options.file_limit, *options.file_limit};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  rlimit soft{};
  if (options.file_soft_limit && getrlimit(RLIMIT_NOFILE, &soft) == 0) {
    soft.rlim_cur = std::min<rlim_t>(*options.file_soft_limit, soft.rlim_max);
    setrlimit(RLIMIT_NOFILE, &soft);
  }
}

// Starts the program with the child's standard input, output and error on
// the three descriptors (closed here afterwards; out and err may be one).
pid_t spawn(const std::string& path, std::vector<char*>& argv, int in, int out, int err,
            const ProcessOptions& options = {}) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    apply_limits(options);
    // The copies dup2 makes stay open across execv, while the originals opened with close-on-exec
    // vanish there. The program thus holds no stray pipe end that would keep end of file from
    // arriving.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.handle_file.empty()) {
      // Opened without close-on-exec, so it also survives execv when open happens to return
      // socket_handle itself.
      const int handle = open(options.handle_file.c_str(), O_RDWR | O_CREAT, 0600);
      if (handle >= 0 && handle != options.socket_handle) dup2(handle, options.socket_handle);
    }
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process; the caller sees status 127.
    _exit(127);
  }
  // The parent must drop the child's ends, or reading the output would never reach end of file.
  // When out and err are one descriptor it is closed once.
  close(in);
  close(out);
  if (err != out) close(err);
  return pid;
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // A program ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped to 0 because poll takes a negative timeout as waiting forever.
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for pid until the deadline; kills it then. The status as ProgramRun has it.
int reap(pid_t pid, Clock::time_point deadline) {
  int wait_status = 0;
  for (;;) {
    // WNOHANG lets the loop check the deadline between tries, every 2 ms.
    pid_t done = waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) return status_of(wait_status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      // The status is what the program really ended with: if it exited just before the kill, its
      // own exit code.
      return status_of(wait_status);
    }
    usleep(2000);
  }
}

}  // namespace

std::filesystem::path binary_dir() {
  const char* dir = std::getenv("TARNVALE_BINARY_DIR");
  return dir != nullptr ? dir : TARNVALE_BINARY_DIR;
}

std::filesystem::path tarnvale_program() { return binary_dir() / "server" / "tarnvale"; }

std::filesystem::path module_library() { return tarnvale_program().parent_path() / "quarnell.so"; }

ProgramRun run_program(const std::vector<std::string>& args, std::string_view input, std::chrono::milliseconds limit,
                       const std::filesystem::path& program) {
  // One deadline covers both the exchange of data and the final wait in reap.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string path = program_path(program);
  std::vector<std::string> arguments = args;
  std::vector<char*> argv = argv_of(path, arguments);
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const pid_t pid = spawn(path, argv, in[0], out[1], err[1]);
  // POLLOUT promises only some room. A blocking write of a long input could stall while the
  // program itself waits for its full output pipe to be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  // With nothing to send, the program gets end of file at once.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }

  // Input, output and error together, so that neither side waits on a full pipe.
  ProgramRun run;
  size_t written = 0;
  int open_outputs = 2;
  while (open_outputs > 0 && Clock::now() < deadline) {
    // poll skips negative descriptors, so an output already closed keeps its place in the array as
    // -1.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (poll(fds, in[1] >= 0 ? 3 : 2, remaining_ms(deadline)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not only POLLIN: a hang-up without data must reach the read
      // that returns 0 and closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A full pipe or an interrupted call is tried again on the next round; other errors end the
      // input, as does having sent it all.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  for (int fd : {in[1], out[0], err[0]})
    if (fd >= 0) close(fd);
  // A program may close its outputs and run on; it is given the rest of the time, then killed.
  run.status = reap(pid, deadline);
  return run;
}

namespace {

ProcessOptions pipes_or_terminal(bool terminal, const std::filesystem::path& program) {
  ProcessOptions options;
  options.link = terminal ? ProcessOptions::Link::terminal : ProcessOptions::Link::pipes;
  options.program = program;
  return options;
}

}  // namespace

Process::Process(const std::vector<std::string>& args, bool terminal, const std::filesystem::path& program)
    : Process(args, pipes_or_terminal(terminal, program)) {}

// Each kind of link starts the child its own way and leaves the test's ends in input_ and output_.
// The pipes and log branches go through spawn, which closes the descriptors it is given, and
// return early; the other two share the closing lines at the end.
Process::Process(const std::vector<std::string>& args, const ProcessOptions& options) {
  using Link = ProcessOptions::Link;
  std::string path = program_path(options.program);
  std::vector<std::string> arguments = args;
  std::vector<char*> argv = argv_of(path, arguments);
  const int error = options.error_file.empty()
                        ? -1
                        : open(options.error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!options.error_file.empty() && error < 0) throw std::runtime_error("cannot open " + options.error_file.string());
  if (options.link == Link::terminal) {
    winsize size{24, 80, 0, 0};
    int master = -1;
    pid_ = forkpty(&master, nullptr, nullptr, &size);
    if (pid_ < 0) throw std::runtime_error("forkpty");
    if (pid_ == 0) {
      apply_limits(options);
      if (error >= 0) dup2(error, 2);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    // Keeps programs started later from inheriting the master.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    input_ = master;
  } else if (options.link == Link::socket) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      apply_limits(options);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (error >= 0) dup2(error, 2);
      // dup2 onto the same number does nothing and would leave close-on-exec set, so in that case
      // the flag is cleared by hand.
      if (pair[1] == options.socket_handle) fcntl(pair[1], F_SETFD, 0);
      else dup2(pair[1], options.socket_handle);  // without close-on-exec
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    // With this copy closed, the test reads end of file once the program's end is gone.
    close(pair[1]);
    input_ = pair[0];
    socket_ = true;
  } else if (options.link == Link::log) {
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int log = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null < 0 || log < 0) throw std::runtime_error("cannot open " + options.log_file.string());
    // input_ and output_ stay -1 for a log link, so read_until returns an empty string at once.
    pid_ = spawn(path, argv, null, log, error >= 0 ? error : log, options);
    return;  // spawn closed the error file
  } else {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = spawn(path, argv, in[0], out[1], error >= 0 ? error : out[1], options);
    input_ = in[1];
    output_ = out[0];
    return;  // spawn closed the error file
  }
  if (error >= 0) close(error);
  // One descriptor serves both directions here. The duplicate lets close_input close its own while
  // reading goes on, and each is closed exactly once.
  output_ = fcntl(input_, F_DUPFD_CLOEXEC, 0);
}

Process::~Process() {
  // A negative status_ means the exit has not been collected. After that the pid may belong to
  // another process, so it must not be signalled.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    reap(pid_, Clock::now() + std::chrono::seconds(10));
  }
  close_input();
  if (output_ >= 0) close(output_);
}

bool Process::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::close_input() {
  // Closing input_ alone would not send end of file; shutdown acts on the socket itself, whichever
  // descriptors remain.
  if (input_ >= 0 && socket_) shutdown(input_, SHUT_WR);  // the other descriptor keeps it open
  if (input_ >= 0) close(input_);
  input_ = -1;
}

// Bytes that arrive in the same read after the text are returned too and not kept for the next
// call, so a caller that needs them must take them from this result.
std::string Process::read_until(std::string_view text, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string got;
  // An empty text is never found: read until the time is up.
  while ((text.empty() || got.find(text) == std::string::npos) && output_ >= 0) {
    pollfd fd{output_, POLLIN, 0};
    int ready = poll(&fd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = read(output_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program closed its side (a terminal says EIO)
    // The search runs over all that was gathered, so a text split between two reads is still
    // found.
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Unlike stop, this leaves a program running when the time is up. The first collected status is
// kept in status_, as a child can be waited for only once.
int Process::wait(std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  const Clock::time_point deadline = Clock::now() + limit;
  int wait_status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &wait_status, WNOHANG);
    if (done == pid_) return status_ = status_of(wait_status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    usleep(2000);
  }
}

int Process::stop(int signal_number, std::chrono::milliseconds limit) {
  if (status_ >= 0) return status_;
  kill(pid_, signal_number);
  status_ = reap(pid_, Clock::now() + limit);
  return status_;
}

}  // namespace tv
