// serve.h - the multi-line telnet host: one listening socket, a fixed number
// of lines, one loop thread.
//
// The Server owns the lines (a Caller each) and runs every one of them, and
// with them every module routine, on the thread that calls run or step. All
// sockets are non-blocking and polled, so a slow or stalled caller holds up
// no one: output waiting for a caller is bounded (max_pending_output; past
// it the caller is hung up), and a caller with much output waiting is not
// read from until it drains. The one slow piece of work, hashing or
// checking a password at sign-up and login, goes to the server's
// PasswordWorker; its answer comes back through the loop, and meanwhile
// only that caller waits.
//
// A client connecting first goes through terminal detection: the host
// offers WILL ECHO, WILL SGA, DO TTYPE, DO NAWS, waits for the answers (at
// most negotiation_wait), then sends ESC [ 6 n. A client that answers with a
// cursor position report ESC [ row ; col R is ANSI and is then sent U+FEFF
// (UTF-8) and a second ESC [ 6 n: a cursor that did not move means UTF-8.
// A client that does not answer within detect_wait is a plain terminal.
// Test and load clients may answer both requests at once with
// "\x1b[1;1R", or any typed byte ends the wait for the telnet answers.
//
// Once a day at the nightly time (local time of the Runtime's clock) every
// caller is told, hung up, the module's nightly routine runs and the module
// is started again; then callers are taken again.
#pragma once

#include "server/control.h"
#include "server/passwords.h"
#include "server/serve_fd.h"
#include "server/settings.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Runtime;
}

namespace server {

class Caller;

struct ServeConfig {
  ListenAddress listen{"127.0.0.1", 2323};  // port 0: any free port (see Server::port)
  int lines = 64;
  int64_t starting_credits = 1000;
  std::chrono::minutes idle_timeout{10};
  int nightly_hour = 5;
  int nightly_minute = 0;

  std::chrono::milliseconds negotiation_wait{1000};
  std::chrono::milliseconds detect_wait{3000};  // for each cursor position report
  std::chrono::milliseconds close_wait{2000};   // a farewell's time to reach the caller
  size_t max_pending_output = 256 * 1024;
  // Threads hashing and checking passwords; each job holds 64 MiB while it
  // runs.
  int password_threads = 2;
  // The clock of time-outs; the real steady clock when empty (tests set it).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // The data directory whose control socket the server listens on; none
  // when empty.
  std::filesystem::path control_dir;
};

// Settings with the ServeOptions flags applied; throws SettingsError for a
// bad --listen or --lines.
ServeConfig make_serve_config(const Settings& settings, const std::string* listen_flag, const int* lines_flag);

class Server : public ControlCommands {
 public:
  // Binds and listens; throws std::system_error when it cannot. The runtime
  // must have as many channels as config.lines and must outlive the server.
  Server(host::Runtime& runtime, ServeConfig config);
  ~Server() override;  // hangs up every caller still on
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "ADDR:PORT" as bound

  // A descriptor whose becoming readable stops the server (a signalfd for
  // SIGTERM, SIGINT and SIGHUP); the server reads it and does not own it.
  void watch_stop_fd(int fd) { stop_fd_ = fd; }
  // Stops the server from any thread or a signal handler.
  void request_stop();

  // Serves until stopped, then hangs up every caller and waits (at most
  // close_wait) for their farewells to go out.
  void run();
  // One round: waits at most max_wait for the sockets, handles what is
  // ready, the time-outs and the nightly clean-up. false once stopping.
  bool step(std::chrono::milliseconds max_wait);

  // Tells every caller the notice and hangs each up (the module's hang-up
  // routine saves a game on the board).
  void hang_up_all(std::string_view notice);
  // The nightly clean-up, now: callers told and hung up, the module's
  // nightly routine, the module started again.
  void run_nightly();

  // --- for the lines --------------------------------------------------
  host::Runtime& runtime() { return runtime_; }
  const ServeConfig& config() const { return config_; }
  std::chrono::steady_clock::time_point now() const;
  struct OnlineCaller {
    int line = 0;
    std::string user_id;
    bool in_module = false;
  };
  std::vector<OnlineCaller> online() const;  // logged-in callers, by line
  Caller* caller_on(int line);
  // Hashes and checks passwords off the loop thread; a result goes to the
  // caller whose job it is, if still on (Caller::awaits).
  PasswordWorker& passwords() { return passwords_; }
  int line_of(std::string_view user_id) const;  // any case; -1 when not on
  size_t lines_in_use() const;

  // --- the sysop's tools (control socket and operators' menu) -----------
  // A text for the caller on the line through the path of a page: into the
  // module's message area during a game, else a line of its own with the
  // prompt shown again. false: nobody is logged in on the line.
  bool deliver_notice(int line, const std::string& text, int from_line = -1);
  // The notice to every logged-in caller; how many it reached.
  size_t broadcast(const std::string& text, int from_line = -1);
  // The account's call (if on) ended with a notice, then the account
  // deleted with the module's account-deletion routine.
  enum class DeleteResult { Deleted, NoAccount, Failed };
  DeleteResult delete_account(const std::string& user_id, int* ended_line = nullptr);
  ControlReply control(std::string_view verb, std::string_view argument) override;

 private:
  void accept_callers();
  void schedule_nightly();
  void check_nightly();
  void reap_finished();
  void hand_out_password_results();

  host::Runtime& runtime_;
  ServeConfig config_;
  UniqueFd listener_;
  uint16_t port_ = 0;
  UniqueFd wake_read_, wake_write_;  // request_stop's self-pipe
  int stop_fd_ = -1;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Caller>> lines_;
  std::unique_ptr<ControlServer> control_;
  std::chrono::sys_seconds next_nightly_{};
  std::chrono::steady_clock::time_point accept_paused_until_{};
  PasswordWorker passwords_;
};

}  // namespace server
