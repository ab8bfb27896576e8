// serve.h - the multi-line telnet host: one listening socket, up to 10,000
// lines, one event loop thread.
//
// The Server owns the lines (a Caller each, callers/caller.h, on a telnet
// transport, transports/telnet.h) and runs every one of them, and with them
// every module routine, on the thread that calls run or step. Its loop
// (server/event_loop.h) waits on epoll: a pass costs what is ready, not
// how many callers there are. Output waiting for a caller is bounded
// (max_pending_output; past it the caller is hung up), and a caller with
// much output waiting is not read from until it drains. The one slow piece
// of work, hashing or checking a password at sign-up and login, goes to
// the server's PasswordWorker; its answer comes back through the loop, and
// meanwhile only that caller waits.
//
// When every line is taken, or the open-file limit leaves no room for one
// more caller (a few descriptors always stay free), a new caller reads "All
// lines are busy" and is let go at once; should the process run out of
// descriptors all the same, one kept in reserve makes room to tell them.
//
// Once a day at the nightly time (local time of the Runtime's clock) every
// caller is told, hung up, the module's nightly routine runs and the module
// is started again; then callers are taken again.
#pragma once

#include "callers/caller.h"
#include "callers/passwords.h"
#include "server/event_loop.h"
#include "server/settings.h"
#include "transports/fd.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Runtime;
}

namespace server {

using transports::UniqueFd;

inline constexpr int MAX_LINES = 10000;

struct ServeConfig {
  ListenAddress listen{"127.0.0.1", 2323};  // port 0: any free port (see Server::port)
  int lines = 64;
  int64_t starting_credits = 1000;
  std::chrono::minutes idle_timeout{10};
  int nightly_hour = 5;
  int nightly_minute = 0;

  std::chrono::milliseconds negotiation_wait{500};
  std::chrono::milliseconds detect_wait{1500};  // for the answers to the terminal probe
  std::chrono::milliseconds close_wait{2000};   // a farewell's time to reach the caller
  size_t max_pending_output = 256 * 1024;
  // Threads hashing and checking passwords; each job holds 64 MiB while it
  // runs.
  int password_threads = 2;
  // The clock of time-outs; the real steady clock when empty (tests set it).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Settings with the ServeOptions flags applied; throws SettingsError for a
// bad --listen or --lines.
ServeConfig make_serve_config(const Settings& settings, const std::string* listen_flag, const int* lines_flag);

class Server : public callers::Switchboard {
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
  void watch_stop_fd(int fd);
  // Stops the server from any thread.
  void request_stop();

  // Serves until stopped, then hangs up every caller and waits (at most
  // close_wait) for their farewells to go out.
  void run();
  // One pass of the loop: waits at most max_wait for what is ready and
  // handles it, the timers and the nightly clean-up. false once stopping.
  bool step(std::chrono::milliseconds max_wait);

  // Tells every caller the notice and hangs each up (the module's hang-up
  // routine saves a game on the board).
  void hang_up_all(std::string_view notice);
  // The nightly clean-up, now: callers told and hung up, the module's
  // nightly routine, the module started again.
  void run_nightly();

  // A call that came in by another way (an SSH or web transport, on this
  // loop): put on a free line and started. With no line free the caller
  // reads the busy notice and the transport is closed; false then.
  bool take_call(std::unique_ptr<transports::Transport> transport);

  const ServeConfig& config() const { return config_; }
  size_t lines_in_use() const { return lines_.size() - free_lines_.size(); }

  // --- callers::Switchboard ----------------------------------------------
  host::Runtime& runtime() override { return runtime_; }
  EventLoop& loop() override { return loop_; }
  std::vector<callers::OnlineCaller> online() const override;  // logged-in callers, by line
  callers::Caller* caller_on(int line) override;
  int line_of(std::string_view user_id) const override;
  callers::PasswordWorker* passwords() override { return &passwords_; }
  void call_ended(callers::Caller& caller) override;

 private:
  void accept_callers();
  void turn_away(UniqueFd fd, const std::string& peer);
  void reap_turned_away(transports::Transport* transport);
  void schedule_nightly();
  void check_nightly();
  void hand_out_password_results();

  host::Runtime& runtime_;
  ServeConfig config_;
  EventLoop loop_;  // before the lines: they unwatch and cancel as they go
  UniqueFd listener_;
  UniqueFd reserve_fd_;  // given up for a moment to tell a caller the lines are busy
  long descriptor_room_ = MAX_LINES;  // callers the open-file limit leaves room for
  uint16_t port_ = 0;
  int stop_fd_ = -1;
  bool stopping_ = false;
  std::vector<std::unique_ptr<callers::Caller>> lines_;
  std::set<int> free_lines_;  // lowest first
  std::chrono::sys_seconds next_nightly_{};
  EventLoop::TimerId accept_pause_ = 0;
  std::vector<std::unique_ptr<transports::Transport>> turned_away_;
  callers::PasswordWorker passwords_;
};

}  // namespace server
