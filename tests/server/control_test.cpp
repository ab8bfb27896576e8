// control_test.cpp - the control socket of a running `tarnvale serve`: made
// owner-only, refused to another user (by the file's mode, and by the peer
// credentials when the mode is opened up), answering the sysop's commands
// (who, broadcast, disconnect), one server per data directory, and gone
// when the server stops.
#include "server/control.h"
#include "loadgen/loopback.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/wait.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string program() { return tv::tarnvale_program().string(); }
using tv::read_file;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs tarnvale with args and collects its output and status.
Outcome run_tarnvale(const std::vector<std::string>& args, const fs::path& scratch) {
  fs::path out_file = scratch / "out.txt", err_file = scratch / "err.txt";
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::string p = program();
    std::vector<std::string> copy = args;
    std::vector<char*> argv{p.data()};
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(p.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, read_file(out_file), read_file(err_file)};
}

class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tarnvale-control-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "var";
    server_pid_ = start_server(&server_out_);
    ASSERT_GT(server_pid_, 0);
    ASSERT_TRUE(wait_until([&] { return server_text_.find('\n') != std::string::npos; }, 20s)) << server_text_;
    size_t at = server_text_.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << server_text_;
    port_ = static_cast<uint16_t>(std::stoi(server_text_.substr(at + 10)));
  }
  void TearDown() override {
    if (server_pid_ > 0) {
      kill(server_pid_, SIGKILL);
      waitpid(server_pid_, nullptr, 0);
    }
    for (int fd : sockets_) close(fd);
    if (server_out_ >= 0) close(server_out_);
    fs::remove_all(root_);
  }

  // `tarnvale serve` on a free port; its standard output on *out.
  pid_t start_server(int* out_fd, int* err_fd = nullptr) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      // The log (its start line with the port among it) goes with the output
      // unless the test reads it apart.
      dup2(err_fd ? err[1] : out[1], STDERR_FILENO);
      close(out[0]);
      close(err[0]);
      std::string p = program();
      execl(p.c_str(), p.c_str(), "serve", "--listen", "127.0.0.1:0", "--data-dir", data_.c_str(), "--lines", "2",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    *out_fd = out[0];
    fcntl(*out_fd, F_SETFL, O_NONBLOCK);
    if (err_fd) {
      *err_fd = err[0];
    } else {
      close(err[0]);
    }
    return pid;
  }

  void pump(std::chrono::milliseconds wait) {
    std::vector<pollfd> fds{{server_out_, POLLIN, 0}};
    for (int fd : sockets_) fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    char buffer[4096];
    ssize_t n;
    while ((n = read(server_out_, buffer, sizeof buffer)) > 0) server_text_.append(buffer, static_cast<size_t>(n));
    for (size_t i = 0; i < sockets_.size(); ++i) {
      while ((n = recv(sockets_[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        received_[i].append(buffer, static_cast<size_t>(n));
        // Answer cursor position requests as an ANSI terminal would.
        for (size_t at; (at = received_[i].find("\x1b[6n", scanned_[i])) != std::string::npos;) {
          scanned_[i] = at + 4;
          send(sockets_[i], "\x1b[1;1R", 6, MSG_NOSIGNAL);
        }
      }
      if (n == 0) closed_[i] = true;
    }
  }
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return tv::wait_until(
        done, [&] { pump(20ms); }, limit);
  }

  // A telnet caller on a raw socket; its index.
  size_t call() {
    int fd = loadgen::dial_loopback(port_);
    EXPECT_GE(fd, 0);
    sockets_.push_back(fd);
    received_.emplace_back();
    scanned_.push_back(0);
    closed_.push_back(false);
    return sockets_.size() - 1;
  }
  void type(size_t caller, const std::string& line) {
    std::string bytes = line + "\r\n";
    send(sockets_[caller], bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  bool shows(size_t caller, std::string_view text) {
    return wait_until([&] { return received_[caller].find(text) != std::string::npos; });
  }
  // Signs up a new caller and waits for the host menu.
  void sign_up(size_t caller, const std::string& id) {
    ASSERT_TRUE(shows(caller, "User-id: "));
    type(caller, "new");
    ASSERT_TRUE(shows(caller, "New user-id: "));
    type(caller, id);
    ASSERT_TRUE(shows(caller, "Choose a password"));
    type(caller, "secret " + id);
    ASSERT_TRUE(shows(caller, "again: "));
    type(caller, "secret " + id);
    ASSERT_TRUE(shows(caller, "Your choice: ")) << received_[caller];
  }

  // A sysop command run while the test keeps reading the callers.
  Outcome sysop(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(data_.string());
    // The server is another process: it answers while the test waits.
    Outcome result = run_tarnvale(args, root_);
    pump(50ms);
    return result;
  }

  fs::path root_, data_;
  pid_t server_pid_ = -1;
  int server_out_ = -1;
  uint16_t port_ = 0;
  std::string server_text_;
  std::vector<int> sockets_;
  std::vector<std::string> received_;
  std::vector<size_t> scanned_;
  std::vector<bool> closed_;
};

TEST_F(ControlSocket, IsOwnerOnlyAndRefusedToAnotherUser) {
  fs::path socket_path = data_ / server::CONTROL_SOCKET_NAME;
  struct stat info {};
  ASSERT_EQ(stat(socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";

  // What a peer of another uid gets: 0 the server's refusal, 1 no entry to
  // the socket (EACCES), 2 anything else.
  auto as_other_user = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(errno == EACCES ? 1 : 2);
      // The server may refuse and close before the request arrives: the
      // request's failure is not the answer, which is still to be read.
      const char request[] = "who\n";
      (void)send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
      std::string answer;
      char buffer[256];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
      _exit(answer == "error not allowed\n" ? 0 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    mode_t dir_mode, socket_mode;
    int expected;
  } cases[] = {
      {0755, 0600, 1},  // the socket's own mode keeps others out
      {0755, 0666, 0},  // opened up by hand: the peer's uid is still refused
  };
  for (const Case& c : cases) {
    ASSERT_EQ(chmod(root_.c_str(), c.dir_mode), 0);
    ASSERT_EQ(chmod(data_.c_str(), c.dir_mode), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), c.socket_mode), 0);
    EXPECT_EQ(as_other_user(), c.expected) << std::oct << c.socket_mode;
  }
  // The owner is still answered.
  Outcome who = sysop({"who"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "Nobody is on line.\n");
}

TEST_F(ControlSocket, WhoBroadcastAndDisconnectReachTheCallers) {
  size_t alice = call();
  sign_up(alice, "Alice");
  size_t stranger = call();
  ASSERT_TRUE(shows(stranger, "User-id: "));

  Outcome who = sysop({"who"});
  EXPECT_EQ(who.status, 0) << who.err;
  // Lines from 1; each with the way in, the address, the time on and the
  // time since the caller last typed (H:MM:SS).
  std::vector<std::string> rows;
  for (size_t at = 0, end; (end = who.out.find('\n', at)) != std::string::npos; at = end + 1)
    rows.push_back(who.out.substr(at, end - at));
  ASSERT_EQ(rows.size(), 3u) << who.out;
  EXPECT_TRUE(std::regex_match(rows[0], std::regex("LINE  USER-ID +DOING +BY +ADDRESS +ON +IDLE"))) << rows[0];
  const std::string call = R"( +telnet +127\.0\.0\.1:\d+ +\d+:\d\d:\d\d +\d+:\d\d:\d\d)";
  EXPECT_TRUE(std::regex_match(rows[1], std::regex("   1  Alice +at the host menu" + call))) << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex("   2  - +logging in" + call))) << rows[2];

  // The sysop's UTF-8 goes by code page 437 (what it lacks becomes '?')
  // to the caller, whose terminal here is a UTF-8 one; no escape sequence
  // goes through, not even in part.
  Outcome broadcast = sysop({"broadcast", "Back up at noon \x1b[2J \u00e9t\u00e9 \u4e2d"});
  EXPECT_EQ(broadcast.status, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "The notice reached 1 callers.\n");
  ASSERT_TRUE(shows(alice, "Notice from the sysop: Back up at noon  \u00e9t\u00e9 ?")) << received_[alice];
  EXPECT_EQ(received_[stranger].find("Notice from"), std::string::npos);

  // Made an operator while on line: the tools are there at once.
  Outcome promoted = sysop({"account", "operator", "alice", "yes"});
  EXPECT_EQ(promoted.status, 0) << promoted.err;
  EXPECT_EQ(promoted.out, "\"Alice\" is an operator.\n");
  type(alice, "o");
  ASSERT_TRUE(shows(alice, "Operator tools")) << received_[alice];
  type(alice, "q");

  // A shutdown with a delay is told at once; the server goes on meanwhile.
  Outcome shutdown = sysop({"shutdown", "3"});
  EXPECT_EQ(shutdown.status, 0) << shutdown.err;
  EXPECT_EQ(shutdown.out, "The server stops in 3 minutes; the callers are told.\n");
  ASSERT_TRUE(shows(alice, "The system goes down in 3 minutes."));

  // A line the server does not have, and one nobody is on, are told apart.
  Outcome no_line = sysop({"disconnect", "99"});
  EXPECT_EQ(no_line.status, 1);
  EXPECT_EQ(no_line.err, "tarnvale: no line 99 (lines 1-2)\n");

  Outcome disconnect = sysop({"disconnect", "1"});
  EXPECT_EQ(disconnect.status, 0) << disconnect.err;
  EXPECT_EQ(disconnect.out, "The call on line 1 ended.\n");
  ASSERT_TRUE(shows(alice, "The sysop has ended your call."));
  EXPECT_TRUE(wait_until([&] { return closed_[alice]; }));

  Outcome free_line = sysop({"disconnect", "1"});
  EXPECT_EQ(free_line.status, 1);
  EXPECT_EQ(free_line.err, "tarnvale: nobody is on line 1\n");

  // The notice and the ended call are in the audit trail (as the sysop
  // view's are).
  Outcome audit = sysop({"audit"});
  EXPECT_EQ(audit.status, 0) << audit.err;
  EXPECT_NE(audit.out.find("Sysop: notice sent"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("(1 reached)"), std::string::npos) << audit.out;
  EXPECT_NE(audit.out.find("Sysop: call ended"), std::string::npos) << audit.out;
}

TEST_F(ControlSocket, OneServerPerDataDirectoryAndTheSocketGoesWithIt) {
  int out = -1, err = -1;
  pid_t second = start_server(&out, &err);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string message;
  char buffer[512];
  ssize_t n;
  while ((n = read(err, buffer, sizeof buffer)) > 0) message.append(buffer, static_cast<size_t>(n));
  close(out);
  close(err);
  EXPECT_NE(message.find("another server is running on"), std::string::npos) << message;
  EXPECT_TRUE(fs::exists(data_ / server::CONTROL_SOCKET_NAME)) << "the second server took the first one's socket";

  kill(server_pid_, SIGTERM);
  ASSERT_EQ(waitpid(server_pid_, &status, 0), server_pid_);
  server_pid_ = -1;
  EXPECT_FALSE(fs::exists(data_ / server::CONTROL_SOCKET_NAME));
  Outcome who = sysop({"who"});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "No server runs on " + data_.string() + ": nobody is on line.\n");
}

}  // namespace
