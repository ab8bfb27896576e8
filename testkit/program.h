// program.h - running the built tarnvale command (or any program) from a
// test: to the end with its output collected, or started and kept running
// behind pipes or a pseudo-terminal until the test stops it.
//
//   tv::ProgramRun run = tv::run_program({"account", "--data-dir", dir, "list"});
//   EXPECT_EQ(run.status, 0) << run.err;
//
//   tv::Process server({"serve", "--listen", "127.0.0.1:0", "--data-dir", dir});
//   std::string line = server.read_until("\n", std::chrono::seconds(10));
//   server.stop();                            // SIGTERM, then the exit status
//
// Every wait is bounded: a program that outlives its time is killed. This
// part of the test support uses no test framework: the load generator
// (loadgen/) starts its server with it too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The build directory: $TARNVALE_BINARY_DIR, or the one the tests were
// configured in.
std::filesystem::path binary_dir();
// The built tarnvale command in it: server/tarnvale.
std::filesystem::path tarnvale_program();
// The built module library (quarnell.so) beside it.
std::filesystem::path module_library();

// How a run ended: the exit code, or 128 + the signal that ended it
// (a run killed for taking too long ends with 128 + SIGKILL).
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program with args (program defaults to tarnvale_program()), input
// on its standard input through a pipe (so not a terminal), and collects
// its standard output and error until it ends, at most `limit`.
ProgramRun run_program(const std::vector<std::string>& args, std::string_view input = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       const std::filesystem::path& program = {});

// How a started program is connected to the test.
struct ProcessOptions {
  // pipes: its standard input and output are one pipe pair (its standard
  // error goes with the output). terminal: all three are one
  // pseudo-terminal of 80x24. socket: it inherits one end of a connected
  // stream socket pair as descriptor socket_handle, its standard input and
  // output are /dev/null (as a BBS hands a door its caller's socket).
  // log: its standard input is /dev/null, its output and error are
  // appended to log_file (a server the test talks to over the network).
  enum class Link { pipes, terminal, socket, log } link = Link::pipes;
  int socket_handle = 10;
  // When set, its standard error goes to this file (made anew) instead.
  std::filesystem::path error_file;
  std::filesystem::path program;  // tarnvale_program() when empty
  std::filesystem::path log_file;
  // pipes: this file (made when missing) is open read-write as descriptor
  // socket_handle in the program (a drop file's handle that is no socket).
  std::filesystem::path handle_file;
  // Its open-file limit, as a sysop might set it: both limits, or only the
  // soft one (as a login shell's default); the test's own when unset.
  std::optional<unsigned long> file_limit;
  std::optional<unsigned long> file_soft_limit;
};

// A program started and left running, connected as ProcessOptions say.
// The destructor kills what still runs.
class Process {
 public:
  explicit Process(const std::vector<std::string>& args, bool terminal = false,
                   const std::filesystem::path& program = {});
  Process(const std::vector<std::string>& args, const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Writes to the program's input; false when it no longer reads.
  bool write(std::string_view bytes);
  // Closes the program's input (it reads end of file; on a socket, the
  // sending side is shut down).
  void close_input();
  // The test's ends of the connection, for a test that reads and writes
  // them itself (a terminal's master or the socket serves as both).
  int input_fd() const { return input_; }
  int output_fd() const { return output_; }
  // Reads what the program writes until `text` has appeared in what this
  // call read, or the time is up; returns what it read (check for `text`
  // to tell the two apart).
  std::string read_until(std::string_view text, std::chrono::milliseconds limit);
  // Sends signal, then waits at most `limit` for the exit (killing it when
  // it does not end); the status as ProgramRun has it. Once it ended, the
  // status it ended with.
  int stop(int signal_number = 15, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits at most `limit` for the program to end by itself; -1 when it
  // still runs.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int input_ = -1;   // the pipe to the program, or the terminal's master
  int output_ = -1;  // the pipe from the program, or the terminal's master
  int status_ = -1;
  bool socket_ = false;
};

}  // namespace tv
