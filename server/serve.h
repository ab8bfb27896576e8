// serve.h - the multi-line telnet host: one listening socket, up to 10,000
// lines, one event loop thread.
//
// The Server owns the lines (a Caller each, callers/caller.h, on a telnet
// transport, transports/telnet.h) and runs every one of them, and with them
// every module routine, on the thread that calls run or step. With the
// threads setting above 1 the telnet callers' sockets, their telnet codec
// and negotiation run on I/O threads beside it
// (transports/telnet_threads.h); everything above the transport stays on
// the loop thread. Its loop
// (base/event_loop.h) waits on epoll: a pass costs what is ready, not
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
// Abuse: calls from one address are capped (a call beyond its
// connections_per_address is told so, and let go); a caller who has not
// logged in or signed up login_deadline after connecting is hung up; failed
// logins and sign-ups are held back per address and account by the
// server's Gatekeeper (host/gatekeeper.h), whose waits are the loop's
// timers, so only that caller waits. An SSH login's password is held back
// and counted the same (callers/login_check.h), and the SSH way in takes
// its calls per address and its login time from the same settings.
// With a web port (ServeConfig::web_listen) the server also serves the web
// terminal (transports/web/web_server.h): its callers take lines like
// telnet callers and go through the same dialogue.
//
// Once a day at the nightly time (local time of the Runtime's clock) every
// caller is told, hung up, the module's nightly routine runs and the module
// is started again; then callers are taken again.
#pragma once

#include "base/event_loop.h"
#include "base/fd.h"
#include "callers/caller.h"
#include "callers/login_check.h"
#include "callers/passwords.h"
#include "host/gatekeeper.h"
#include "host/peers.h"
#include "metrics/metrics.h"
#include "pages/sysop_view.h"
#include "server/control.h"
#include "server/countdown.h"
#include "server/settings.h"
#include "transports/rlogin/rlogin_transport.h"
#include "transports/ssh/ssh_transport.h"
#include "transports/telnet_threads.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sockaddr_storage;
namespace host {
class Runtime;
}
namespace web {
class WebServer;
struct HostPage;
struct HostRequest;
}  // namespace web

namespace server {

using base::UniqueFd;

// What the server runs with. The defaults that are settings are the
// settings table's (server/settings.h); make_serve_config fills the rest
// from a Settings.
struct ServeConfig {
  ListenAddress listen{"127.0.0.1", 2323};  // port 0: any free port (see Server::port)
  std::optional<ListenAddress> ssh_listen;  // SSH off when empty
  // Where the SSH host keys are, or are made on first start (the data
  // directory).
  std::filesystem::path ssh_key_dir = ".";
  int lines = static_cast<int>(setting_default("lines"));
  int64_t starting_credits = setting_default("starting_credits");
  std::chrono::minutes idle_timeout{setting_default("idle_timeout_minutes")};
  // From connect to login or sign-up.
  std::chrono::milliseconds login_deadline{std::chrono::seconds(setting_default("login_deadline_seconds"))};
  // Calls per address, login back-off, sign-ups per hour.
  host::GatekeeperLimits gate{.connections_per_address = static_cast<int>(setting_default("connections_per_address")),
                              .signups_per_hour = static_cast<int>(setting_default("signups_per_address_per_hour"))};
  std::chrono::seconds idle_warning{setting_default("idle_warning_seconds")};  // before the idle time-out; 0: none
  callers::PageLimits page_limits{.per_minute = static_cast<int>(setting_default("page_rate_per_minute")),
                                  .burst = static_cast<int>(setting_default("page_burst"))};
  int nightly_hour = Settings().nightly_hour;
  int nightly_minute = Settings().nightly_minute;

  std::chrono::milliseconds negotiation_wait{500};
  std::chrono::milliseconds detect_wait{1500};  // for the answers to the terminal probe
  std::chrono::milliseconds close_wait{2000};   // a farewell's time to reach the caller
  size_t max_pending_output = 256 * 1024;
  int send_buffer = 0;  // SO_SNDBUF of each telnet call; 0 leaves the system's (tests shrink it)
  bool screen_optimiser = setting_default("screen_optimiser") != 0;  // ANSI callers get only what changes
  // Threads hashing and checking passwords; each job holds 64 MiB while it
  // runs.
  int password_threads = 2;
  // Threads in all: the loop thread and threads-1 I/O threads for the
  // telnet callers (transports/telnet_threads.h); 0: one a usable core.
  int threads = static_cast<int>(setting_default("threads"));
  // The clock of time-outs; the real steady clock when empty (tests set it).
  std::function<std::chrono::steady_clock::time_point()> clock;

  // The web terminal's port (port 0: any free port); none when empty.
  std::optional<ListenAddress> web_listen;
  std::vector<std::string> web_origins;  // pages besides the host's own
  bool web_trust_forwarded = false;
  // The host's metrics at /metrics on the web port, or on an address of
  // their own (metrics_listen; then not on the web port).
  bool metrics = false;
  std::optional<ListenAddress> metrics_listen;
  // The sysop's live view at /sysop on the web port (server/serve_sysop.cpp).
  bool web_sysop = false;
  // The public pages (the winners report) on the web port.
  bool web_public = true;
  // The data directory whose control socket the server listens on; none
  // when empty.
  std::filesystem::path control_dir;

  // The RLogin game server's port (port 0: any free port); none when
  // empty. Only registered peers' calls are taken there
  // (server/serve_rlogin.cpp).
  std::optional<ListenAddress> rlogin_listen;
  std::chrono::milliseconds rlogin_start_timeout{10'000};  // from connect to a whole start
};

// A flag of `tarnvale serve` that cannot be used (a bad argument, where a
// SettingsError of the file is a refusal).
class FlagError : public SettingsError {
 public:
  using SettingsError::SettingsError;
};

// Settings with the ServeOptions flags applied; throws FlagError for a bad
// --listen, --lines, --ssh or --web and SettingsError for a bad setting.
ServeConfig make_serve_config(const Settings& settings, const std::string* listen_flag, const int* lines_flag,
                              const std::string* ssh_flag = nullptr, const std::string* web_flag = nullptr,
                              const std::string* rlogin_flag = nullptr);

// A non-blocking listening socket on the address; port: the port it got
// (throws std::system_error when it cannot listen).
UniqueFd listen_on(const ListenAddress& where, uint16_t& port);

// What each caller's dialogue takes from the server's configuration.
callers::CallerConfig caller_config_of(const ServeConfig& config);

class Server : public callers::Switchboard, private ControlCommands {
 public:
  // Binds and listens; throws std::system_error when it cannot. The runtime
  // must have as many channels as config.lines and must outlive the server.
  Server(host::Runtime& runtime, ServeConfig config);
  ~Server() override;  // hangs up every caller still on
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "ADDR:PORT" as bound
  // The SSH host's port and "ADDR:PORT"; 0 and empty when SSH is off.
  uint16_t ssh_port() const { return ssh_ ? ssh_->server().port() : 0; }
  std::string ssh_address() const { return ssh_ ? ssh_->server().address() : std::string(); }
  // The web terminal's page, "http://ADDR:PORT/"; empty without a web port.
  std::string web_address() const;
  // The RLogin port and "ADDR:PORT"; 0 and empty without one.
  uint16_t rlogin_port() const { return rlogin_port_; }
  std::string rlogin_address() const;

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
  base::EventLoop& loop() override { return loop_; }
  std::vector<callers::OnlineCaller> online() const override;  // logged-in callers, by line
  callers::Caller* caller_on(int line) override;
  int line_of(std::string_view user_id) const override;
  callers::PasswordWorker* passwords() override { return &passwords_; }
  void call_ended(callers::Caller& caller) override;
  host::Gatekeeper* gatekeeper() override { return &gatekeeper_; }
  void count_login(bool good) override;
  void count_command(std::chrono::steady_clock::duration took) override;

  // The host's metrics in the Prometheus text format, as of now.
  std::string metrics_text();
  // A page the host makes for its web port (metrics, the public pages);
  // nullopt where it has none at the path.
  std::optional<web::HostPage> host_page(const std::string& path);
  // A request of the web port for the host's pages: the sysop view's
  // (serve_sysop.cpp), or a page of host_page; answered on the loop.
  void web_request(web::HostRequest request, std::function<void(std::optional<web::HostPage>)> answer);
  // The metrics' own address, "ADDR:PORT"; empty without one.
  std::string metrics_address() const;

  // --- the sysop's tools (control socket and operators' menu) -----------
  // A notice for the caller on the line through the path of a page. false:
  // nobody is logged in there.
  bool deliver_notice(int line, const std::string& text, int from_line = -1);
  // The notice to every logged-in caller; how many it reached.
  size_t broadcast(const std::string& text, int from_line = -1) override;
  // The account's call (if on) ended with a notice, then the account
  // deleted with the module's account-deletion routine.
  enum class DeleteResult { Deleted, NoAccount, Failed };
  DeleteResult delete_account(const std::string& user_id, int* ended_line = nullptr);
  // Ends the call on the line with the sysop's notice; false: the line is free.
  bool disconnect(int line) override;
  // Stops the server after the delay; callers are told at once and five
  // and one minute before. A delay of 0 stops it now.
  void shutdown_in(std::chrono::minutes delay);

 private:
  ControlReply control(std::string_view verb, std::string_view argument) override;

  void accept_callers();
  // Puts a call on a free line (the Gatekeeper's call of its address, or a
  // peer's call counted against the peer's cap) and starts it.
  bool seat_call(std::unique_ptr<transports::Transport> transport, std::optional<host::Gatekeeper::Call> call,
                 const callers::CallerConfig* module_only, const std::string& peer_tag);

  // ---- RLogin (serve_rlogin.cpp) ----
  // An RLogin call whose start is being read or answered: the transport,
  // the listener it reports to meanwhile, and the check of its secret.
  struct RloginPending : transports::TransportListener {
    Server* server = nullptr;
    uint64_t id = 0;
    std::unique_ptr<transports::rlogin::RloginTransport> transport;
    std::string address;                 // the peer's address, as peers' addresses name it
    std::string network;                 // the peer's network, as the gatekeeper counts it
    std::vector<host::Peer> candidates;  // the peers its address may be, still to check
    std::optional<host::Gatekeeper::Check> check;
    callers::PasswordWorker::Ticket ticket = 0;  // the worker's check of candidates.front()
    base::EventLoop::TimerId retry = 0;
    std::string secret;  // of the candidate being checked; wiped when done
    ~RloginPending() override;
    void transport_input(std::string_view) override {}
    void transport_ready() override {}
    void transport_terminal(const transports::TerminalInfo&) override {}
    void transport_closed() override;
  };
  void start_rlogin();
  void accept_rlogin();
  void rlogin_started(uint64_t id);
  void rlogin_try(uint64_t id);
  // A worker's answer for a peer's secret; false: the ticket is not one.
  bool rlogin_checked_ticket(callers::PasswordWorker::Ticket ticket, bool good);
  void rlogin_accept(uint64_t id, const host::Peer& peer);
  void rlogin_refuse(uint64_t id, std::string_view text, const std::string& why, bool count_failure);
  void rlogin_gone(uint64_t id);
  bool secret_verified(const host::Peer& peer, const std::string& secret) const;
  void remember_secret(const host::Peer& peer, const std::string& secret);
  void register_metrics();
  // The flushes' times the flusher took since the last call, into their histogram.
  void observe_flush_times();

  // ---- the sysop's view on the web port (serve_sysop.cpp) ----
  using WebAnswer = std::function<void(std::optional<web::HostPage>)>;
  void sysop_request(web::HostRequest request, WebAnswer answer);
  void sysop_login(const web::HostRequest& request, std::string user, std::string password, WebAnswer answer);
  // A worker's answer for a view's login; false: the ticket is not one.
  bool sysop_login_checked(callers::PasswordWorker::Ticket ticket, bool good);
  web::SysopFigures sysop_figures(const web::SysopSession& session);
  bool is_operator(const std::string& user_id) const;
  void note_call_ended(const callers::Caller& caller);
  uint64_t games_today();
  // The notice sent to a call refused at once, and the reason logged.
  void turn_away(base::UniqueFd fd, const base::PeerAddress& peer, std::string_view notice, std::string_view why);
  bool refuse_call(std::unique_ptr<transports::Transport> transport, std::string_view why);
  void reap_turned_away(transports::Transport* transport);
  void schedule_nightly();
  void check_nightly();
  void check_shutdown();
  void hand_out_password_results();
  void start_ssh();
  void check_ssh_password(transports::ssh::ConnectionId id, const std::string& user, const std::string& password,
                          const base::PeerAddress& peer, std::function<void(std::optional<std::string>)> answer);
  void ssh_login_checked(transports::ssh::ConnectionId id, bool good);
  std::optional<std::string> check_ssh_key(const transports::ssh::SshEvent& offer);

  host::Runtime& runtime_;
  ServeConfig config_;
  base::EventLoop loop_;  // before the lines: they unwatch and cancel as they go
  // The telnet callers' I/O threads (none with threads = 1); before the
  // lines, whose transports they run.
  std::unique_ptr<transports::TelnetThreads> telnet_threads_;
  base::UniqueFd listener_;
  base::UniqueFd reserve_fd_;         // given up for a moment to tell a caller the lines are busy
  long descriptor_room_ = MAX_LINES;  // callers the open-file limit leaves room for
  uint16_t port_ = 0;
  int stop_fd_ = -1;
  bool stopping_ = false;
  host::Gatekeeper gatekeeper_;                               // before the lines: they hold its calls
  std::vector<std::optional<host::Gatekeeper::Call>> calls_;  // by line
  std::vector<std::unique_ptr<callers::Caller>> lines_;
  std::set<int> free_lines_;  // lowest first
  std::unique_ptr<ControlServer> control_;
  Countdown nightly_countdown_, shutdown_countdown_;
  std::chrono::sys_seconds next_nightly_{};
  base::EventLoop::TimerId accept_pause_ = 0;
  std::vector<std::unique_ptr<transports::Transport>> turned_away_;
  callers::PasswordWorker passwords_;
  // The SSH way in (null when off); it outlives every SSH transport: the
  // destructor lets the lines go first.
  std::unique_ptr<transports::ssh::SshAcceptor> ssh_;
  // SSH logins waiting for the Gatekeeper or the worker, by connection (at
  // most one each; bounded by the SSH handshakes in progress).
  struct SshLogin {
    std::unique_ptr<callers::LoginCheck> check;
    std::string peer;                            // its text, for the log
    callers::PasswordWorker::Ticket ticket = 0;  // once the worker has it
    std::function<void(std::optional<std::string>)> answer;
  };
  std::unordered_map<transports::ssh::ConnectionId, SshLogin> ssh_logins_;
  std::unique_ptr<web::WebServer> web_;          // its callers' transports are on the lines
  std::unique_ptr<web::WebServer> metrics_web_;  // metrics_listen's (no callers)
  // The sysop view's sessions and its logins waiting for the Gatekeeper or
  // the worker (bounded: MAX_SYSOP_LOGINS).
  web::SysopSessions sysop_sessions_;
  struct SysopLogin {
    std::unique_ptr<callers::LoginCheck> check;
    std::string peer;  // its text, for the log and the audit trail
    bool secure = false;
    callers::PasswordWorker::Ticket ticket = 0;
    WebAnswer answer;
  };
  std::unordered_map<uint64_t, SysopLogin> sysop_logins_;
  uint64_t next_sysop_login_ = 1;
  std::deque<web::LastCall> last_calls_;  // newest first, at most LAST_CALLS
  // Who each line's caller logged in as, as last seen (a caller's user-id
  // goes with the hang-up), for the last calls.
  std::vector<std::string> line_users_;
  void note_line_users();
  // The flushes' times seen (for the view's commit time).
  uint64_t flush_times_seen_ = 0;
  double flush_seconds_sum_ = 0;
  std::optional<double> last_flush_seconds_;
  // Games started before today, by the module's count (for games today).
  std::string games_day_;
  uint64_t games_before_today_ = 0;
  metrics::Registry metrics_;
  std::vector<std::string> ways_;   // by line: the way its caller came in
  uint64_t ended_calls_bytes_ = 0;  // sent to callers whose calls have ended

  // The RLogin way in: its listener, the peers of host.db, the starts not
  // yet answered (bounded: see accept_rlogin), the calls of each peer (by
  // tag in lower case) and the peer of each line's call.
  UniqueFd rlogin_listener_;
  uint16_t rlogin_port_ = 0;
  std::unique_ptr<host::PeerStore> peers_;
  std::unordered_map<uint64_t, std::unique_ptr<RloginPending>> rlogin_pending_;
  uint64_t next_rlogin_ = 1;
  std::unordered_map<std::string, int> peer_calls_;
  std::vector<std::string> line_peers_;
  // A peer's secret once its hash matched: a keyed digest (the key is this
  // process's own, random, never stored) with the hash it matched, so the
  // next start of the peer costs a digest instead of an Argon2id check.
  struct VerifiedSecret {
    std::string hash;
    std::array<unsigned char, 32> digest{};
  };
  std::unordered_map<std::string, VerifiedSecret> verified_secrets_;
  std::array<unsigned char, 32> secret_key_{};
};

}  // namespace server
