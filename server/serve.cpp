// serve.cpp - the telnet host: its listener and lines on the event loop,
// the nightly clean-up and the `tarnvale serve` command.
#include "server/serve.h"

#include "base/log.h"
#include "base/numbers.h"
#include "host/runtime.h"
#include "pages/public_pages.h"
#include "server/commands.h"
#include "server/data_dir.h"
#include "server/public_site.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "transports/ssh/host_keys.h"
#include "transports/telnet.h"
#include "transports/web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace server {

namespace {

constexpr std::string_view BUSY_NOTICE = "All lines are busy. Please call again later.\r\n";
constexpr const char* TURNED_AWAY_HELP =
    "Callers turned away with the busy notice (every line taken, or their address's calls on), by way in.";
// The most of the winners report /winners reads (its newest end).
constexpr std::streamoff MAX_REPORT_READ = 4 << 20;
// Upper bounds of the command-duration histogram's buckets, in seconds.
const std::vector<double> COMMAND_BUCKETS = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
// And of the flush-duration histogram's (an fdatasync: a disk's time).
const std::vector<double> FLUSH_BUCKETS = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                           0.025,  0.05,    0.1,    0.25,  0.5,    1};
constexpr const char* FLUSH_HELP = "How long a flush of host.db's log by the group commit took.";
// Connections at once to metrics_listen (a monitoring system or two).
constexpr size_t METRICS_CONNECTIONS = 16;
constexpr int MAX_ACCEPTS_PER_PASS = 64;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(200);
// Door callers get this long to leave the game before the nightly run
// (each is taken out at the next line typed; doors hang up idle callers).
constexpr auto NIGHTLY_WAIT = std::chrono::minutes(10);
constexpr auto NIGHTLY_CHECK = std::chrono::seconds(1);
// Descriptors kept free beyond the callers' sockets: the databases'
// journals, the module's files, the nightly report, a turned-away caller.
constexpr long SPARE_DESCRIPTORS = 32;
// Web connections beyond the lines' for page requests (a quarter of the
// lines when that is more).
constexpr size_t WEB_PAGE_CONNECTIONS = 64;

// How many callers the open-file limit leaves room for, given what is
// open now.
long descriptor_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MAX_LINES;
  long open = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    ++open;
  return std::max(0L, static_cast<long>(limit.rlim_cur) - open - SPARE_DESCRIPTORS);
}

// The I/O threads beside the loop thread. As set, or for 0: one a usable
// core beyond the loop thread's, no more than the lines, and one for each
// IO_THREAD_DESCRIPTORS of the open-file limit, as each takes descriptors
// (its epoll and its wake-up) that callers could have had.
constexpr long IO_THREAD_DESCRIPTORS = 256;
int io_threads(const ServeConfig& config) {
  if (config.threads > 0) return config.threads - 1;
  long io = std::min<long>(transports::usable_cores() - 1, config.lines);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    io = std::min<long>(io, static_cast<long>(limit.rlim_cur) / IO_THREAD_DESCRIPTORS);
  return static_cast<int>(std::max(0L, io));
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

base::PeerAddress peer_of(const sockaddr_storage& address, socklen_t length) {
  return base::PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&address), length);
}

// The address to listen on: the flag's when given, else the setting's;
// none for an empty one where `optional`.
std::optional<ListenAddress> listen_address(const std::string* flag, const char* flag_name, const std::string& setting,
                                            const char* setting_name, bool optional) {
  const std::string& text = flag ? *flag : setting;
  if (optional && text.empty()) return std::nullopt;
  ListenAddress address;
  if (parse_listen(text, address)) return address;
  if (flag) throw FlagError(std::string(flag_name) + " must be ADDR:PORT with a port from 0 to 65535");
  throw SettingsError(std::string(setting_name) + ": must be ADDR:PORT with a port from 0 to 65535");
}

// A data directory whose accounts are there but whose SSH host keys are
// not was most likely restored without them: every caller's SSH client
// will refuse the new keys as a changed host. Said loudly, once at start.
void warn_of_lost_host_keys(host::Runtime& runtime, const ServeConfig& config) {
  namespace fs = std::filesystem;
  const fs::path key = config.ssh_key_dir / transports::ssh::ED25519_KEY_FILE;
  if (fs::exists(key) || runtime.accounts().empty()) return;
  base::log("WARNING: host.db holds accounts but " + key.string() +
            " is missing: the SSH host keys of this board are lost. " +
            (config.ssh_listen ? "New keys are made now, and callers' SSH clients will warn that the host's "
                                 "identity changed. If this directory was restored, stop the server and restore "
                                 "the keys with tarnvale restore."
                               : "SSH is off; new keys will be made when it is turned on. Restore the keys first "
                                 "(tarnvale restore) if callers have called by SSH before."));
}

}  // namespace

// A non-blocking listening socket on the address, and the port it got.
UniqueFd listen_on(const ListenAddress& where, uint16_t& port_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(where.port);
  int error = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found);
  if (error != 0) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on " + where.host + ": " + gai_strerror(error));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int last_errno = 0;
  UniqueFd listener;
  for (addrinfo* a = found; a != nullptr && !listener; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 1024) != 0) {
      last_errno = errno;
      continue;
    }
    listener = std::move(fd);
  }
  if (!listener) {
    errno = last_errno;
    throw_errno("cannot listen on " + where.host + ":" + port);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_out = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

ServeConfig make_serve_config(const Settings& settings, const std::string* listen_flag, const int* lines_flag,
                              const std::string* ssh_flag, const std::string* web_flag,
                              const std::string* rlogin_flag) {
  ServeConfig config;
  config.rlogin_listen = listen_address(rlogin_flag, "--rlogin", settings.rlogin_listen, "rlogin_listen", true);
  config.ssh_listen = listen_address(ssh_flag, "--ssh", settings.ssh_listen, "ssh_listen", true);
  config.listen = *listen_address(listen_flag, "--listen", settings.listen, "listen", false);
  config.lines = lines_flag ? *lines_flag : settings.lines;
  if (config.lines < 1 || config.lines > MAX_LINES) throw FlagError(base::whole_number_rule("--lines", 1, MAX_LINES));
  config.starting_credits = settings.starting_credits;
  config.idle_timeout = std::chrono::minutes(settings.idle_timeout_minutes);
  config.screen_optimiser = settings.screen_optimiser;
  config.idle_warning = std::chrono::seconds(settings.idle_warning_seconds);
  config.page_limits.per_minute = settings.page_rate_per_minute;
  config.page_limits.burst = settings.page_burst;
  config.nightly_hour = settings.nightly_hour;
  config.nightly_minute = settings.nightly_minute;
  config.login_deadline = std::chrono::seconds(settings.login_deadline_seconds);
  config.gate.connections_per_address = settings.connections_per_address;
  config.gate.signups_per_hour = settings.signups_per_address_per_hour;
  config.web_listen = listen_address(web_flag, "--web", settings.web_listen, "web_listen", true);
  config.web_origins = settings.web_origins;
  config.web_trust_forwarded = settings.web_trust_forwarded;
  config.metrics_listen = listen_address(nullptr, "", settings.metrics_listen, "metrics_listen", true);
  // With an address of their own the metrics are not on the web port.
  config.metrics = settings.metrics && !config.metrics_listen;
  config.web_public = settings.web_public;
  config.web_sysop = settings.web_sysop;
  config.threads = settings.threads;
  return config;
}

callers::CallerConfig caller_config_of(const ServeConfig& config) {
  callers::CallerConfig caller;
  caller.starting_credits = config.starting_credits;
  caller.idle_timeout = config.idle_timeout;
  caller.idle_warning = config.idle_warning;
  caller.page_limits = config.page_limits;
  caller.detect_wait = config.detect_wait;
  caller.close_wait = config.close_wait;
  caller.max_pending_output = config.max_pending_output;
  caller.login_deadline = config.login_deadline;
  caller.screen_optimiser = config.screen_optimiser;
  return caller;
}

// ---- the server ----------------------------------------------------------

namespace {

// The account's own login wait stays a small part of the login deadline, so
// that its owner gets in before the deadline however many guess it.
host::GatekeeperLimits gate_limits(const ServeConfig& config) {
  host::GatekeeperLimits limits = config.gate;
  limits.account_max_delay = std::min(limits.account_max_delay,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(config.login_deadline / 4));
  return limits;
}

}  // namespace

Server::Server(host::Runtime& runtime, ServeConfig config)
    : runtime_(runtime),
      config_(std::move(config)),
      loop_(config_.clock),
      gatekeeper_(gate_limits(config_)),
      passwords_(config_.password_threads) {
  if (config_.lines < 1) throw std::invalid_argument("a server needs a line");
  lines_.resize(static_cast<size_t>(config_.lines));
  calls_.resize(static_cast<size_t>(config_.lines));
  ways_.resize(static_cast<size_t>(config_.lines));
  line_users_.resize(static_cast<size_t>(config_.lines));
  register_metrics();
  for (int l = 0; l < config_.lines; ++l) free_lines_.insert(free_lines_.end(), l);

  line_peers_.resize(static_cast<size_t>(config_.lines));
  if (const int io = io_threads(config_); io > 0)
    telnet_threads_ = std::make_unique<transports::TelnetThreads>(loop_, io);
  listener_ = listen_on(config_.listen, port_);
  reserve_fd_ = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  loop_.watch(listener_.get(), base::EventLoop::READABLE, [this](uint32_t) { accept_callers(); });
  loop_.watch(passwords_.ready_fd(), base::EventLoop::READABLE, [this](uint32_t) { hand_out_password_results(); });
  if (config_.ssh_listen) start_ssh();
  peers_ = std::make_unique<host::PeerStore>(runtime_);
  if (config_.rlogin_listen) start_rlogin();
  if (!config_.control_dir.empty())
    control_ = std::make_unique<ControlServer>(config_.control_dir, static_cast<ControlCommands&>(*this), loop_);
  // Answers held until their commit is durable go out when the flusher
  // says it is.
  if (runtime_.durable_fd() >= 0)
    loop_.watch(runtime_.durable_fd(), base::EventLoop::READABLE, [this](uint32_t) {
      runtime_.release_durable_output();
      observe_flush_times();
    });
  schedule_nightly();
  loop_.after(NIGHTLY_CHECK, [this] { check_nightly(); });

  if (config_.web_listen) {
    web::WebConfig web_config;
    web_config.host = config_.web_listen->host;
    web_config.port = config_.web_listen->port;
    web_config.allowed_origins = config_.web_origins;
    web_config.trust_forwarded = config_.web_trust_forwarded;
    // Room for every line's caller and for the page requests of those
    // calling; one address takes no more connections than it may calls.
    web_config.max_connections =
        static_cast<size_t>(config_.lines) + std::max<size_t>(WEB_PAGE_CONNECTIONS, config_.lines / 4);
    web_config.max_per_address = static_cast<size_t>(config_.gate.connections_per_address);
    if (config_.metrics || config_.web_public || config_.web_sysop)
      web_config.host_pages = [this](web::HostRequest request, web::HostAnswer answer) {
        web_request(std::move(request), std::move(answer));
      };
    web_ = std::make_unique<web::WebServer>(
        loop_, std::move(web_config), [this](std::unique_ptr<transports::Transport> t) { take_call(std::move(t)); });
  }
  if (config_.metrics_listen) {
    // The metrics alone: no terminal page, no callers.
    web::WebConfig metrics_config;
    metrics_config.host = config_.metrics_listen->host;
    metrics_config.port = config_.metrics_listen->port;
    metrics_config.terminal = false;
    metrics_config.max_connections = METRICS_CONNECTIONS;
    metrics_config.host_pages = [this](web::HostRequest request, web::HostAnswer answer) {
      if (request.path != "/metrics" || request.method == "POST") return answer(std::nullopt);
      answer(web::HostPage{200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(), {}});
    };
    metrics_web_ = std::make_unique<web::WebServer>(loop_, std::move(metrics_config),
                                                    [](std::unique_ptr<transports::Transport>) {});
  }
  // Callers beyond what the descriptors allow (the web port's own counted)
  // are told the lines are busy before the process runs out of them.
  descriptor_room_ = descriptor_room();
}

Server::~Server() {
  control_.reset();
  // Each Caller hangs up its Runtime channel as it goes.
  lines_.clear();
  turned_away_.clear();
  if (ssh_) {
    loop_.unwatch(ssh_->ready_fd());
    ssh_.reset();
  }
  web_.reset();  // after its callers' transports
  metrics_web_.reset();
  rlogin_pending_.clear();
  if (rlogin_listener_) loop_.unwatch(rlogin_listener_.get());
  loop_.unwatch(listener_.get());
  loop_.unwatch(passwords_.ready_fd());
  if (runtime_.durable_fd() >= 0) loop_.unwatch(runtime_.durable_fd());
  if (stop_fd_ >= 0) loop_.unwatch(stop_fd_);
}

std::string Server::address() const {
  bool v6 = config_.listen.host.find(':') != std::string::npos;
  return (v6 ? "[" + config_.listen.host + "]" : config_.listen.host) + ":" + std::to_string(port_);
}

std::string Server::web_address() const { return web_ ? web_->page_address() : std::string(); }

std::string Server::metrics_address() const { return metrics_web_ ? metrics_web_->address() : std::string(); }

void Server::watch_stop_fd(int fd) {
  stop_fd_ = fd;
  loop_.watch(fd, base::EventLoop::READABLE, [this](uint32_t) {
    signalfd_siginfo info;
    [[maybe_unused]] ssize_t n = ::read(stop_fd_, &info, sizeof info);
    stopping_ = true;
  });
}

void Server::request_stop() {
  loop_.post([this] { stopping_ = true; });
}

void Server::run() {
  while (step(std::chrono::milliseconds(250))) {
  }
  runtime_.flush_and_release();  // the last answers reach their callers before the farewell
  if (web_) web_->going_away();  // the page calls again later by itself
  hang_up_all("The system is going down now. Please call again later.\n");
  // The farewells get close_wait to go out; the transports close by then.
  auto deadline = loop_.read_clock() + config_.close_wait + std::chrono::milliseconds(100);
  while (lines_in_use() > 0 && loop_.read_clock() < deadline) loop_.run_once(std::chrono::milliseconds(50));
  lines_.clear();
  lines_.resize(static_cast<size_t>(config_.lines));
  for (auto& call : calls_) call.reset();
  free_lines_.clear();
  for (int l = 0; l < config_.lines; ++l) free_lines_.insert(free_lines_.end(), l);
}

bool Server::step(std::chrono::milliseconds max_wait) {
  if (stopping_) return false;
  loop_.run_once(max_wait);
  return !stopping_;
}

void Server::accept_callers() {
  for (int i = 0; i < MAX_ACCEPTS_PER_PASS; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    base::UniqueFd fd(
        ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      if ((errno == EMFILE || errno == ENFILE) && reserve_fd_) {
        // Out of descriptors: the reserve makes room to tell this caller.
        reserve_fd_.reset();
        length = sizeof address;
        base::UniqueFd turned(
            ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC));
        const int retry_errno = errno;
        const bool told = turned.valid();
        if (told) turn_away(std::move(turned), peer_of(address, length), BUSY_NOTICE, "busy");
        reserve_fd_ = base::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (told) continue;
        if (retry_errno == EAGAIN || retry_errno == EWOULDBLOCK) return;
      }
      // Out of memory, or no reserve: stop accepting for a moment rather
      // than spin on a listener that stays readable.
      base::log(std::string("accept: ") + std::strerror(errno));
      loop_.unwatch(listener_.get());
      accept_pause_ = loop_.after(ACCEPT_PAUSE, [this] {
        accept_pause_ = 0;
        loop_.watch(listener_.get(), base::EventLoop::READABLE, [this](uint32_t) { accept_callers(); });
      });
      return;
    }
    base::PeerAddress peer = peer_of(address, length);
    if (stopping_ || free_lines_.empty() || static_cast<long>(lines_in_use()) >= descriptor_room_) {
      // Told at once, without a transport of its own.
      turn_away(std::move(fd), peer, BUSY_NOTICE, "busy");
      continue;
    }
    if (const int most = config_.gate.connections_per_address; gatekeeper_.calls_from(peer.network()) >= most) {
      // Lines are free: the caller is told what holds this call back.
      const std::string calls = std::to_string(most) + (most == 1 ? " call" : " calls");
      turn_away(
          std::move(fd), peer,
          "Your address has " + calls + " on already, the most it may have at once. Please end one and call again.\r\n",
          "too many calls from the address (" + calls + " on)");
      continue;
    }
    // Echo and answers go out in small writes; waiting to merge them (Nagle)
    // would hold each behind the caller's delayed acknowledgement.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (config_.send_buffer > 0)
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &config_.send_buffer, sizeof config_.send_buffer);
    transports::StreamTransport::Options options;
    options.input_fd = options.output_fd = fd.get();
    options.owned = std::move(fd);
    options.peer = peer;
    options.traits.kind = "telnet";
    const transports::TelnetTransport::Telnet telnet{true, config_.negotiation_wait};
    if (telnet_threads_) {
      take_call(telnet_threads_->transport(std::move(options), telnet));
    } else {
      take_call(std::make_unique<transports::TelnetTransport>(loop_, std::move(options), telnet));
    }
  }
}

bool Server::refuse_call(std::unique_ptr<transports::Transport> transport, std::string_view why) {
  metrics_.counter("tarnvale_calls_turned_away_total", TURNED_AWAY_HELP, {{"way", transport->traits().kind}}).add();
  transport->send(BUSY_NOTICE);
  transport->close(loop_.now() + config_.close_wait);
  base::log(transport->peer().text() + ": call ended: " + std::string(why));
  // Kept until its notice is out (or close_wait has passed).
  transports::Transport* t = transport.get();
  turned_away_.push_back(std::move(transport));
  reap_turned_away(t);
  return false;
}

bool Server::take_call(std::unique_ptr<transports::Transport> transport) {
  if (stopping_ || free_lines_.empty()) return refuse_call(std::move(transport), "busy");
  std::optional<host::Gatekeeper::Call> call = gatekeeper_.admit(transport->peer().network(), loop_.now());
  if (!call) return refuse_call(std::move(transport), "busy: the address has its calls on");
  return seat_call(std::move(transport), std::move(call), nullptr, {});
}

bool Server::seat_call(std::unique_ptr<transports::Transport> transport, std::optional<host::Gatekeeper::Call> call,
                       const callers::CallerConfig* module_only, const std::string& peer_tag) {
  const int line = *free_lines_.begin();
  free_lines_.erase(free_lines_.begin());
  calls_[static_cast<size_t>(line)].reset();
  if (call) calls_[static_cast<size_t>(line)].emplace(std::move(*call));
  line_peers_[static_cast<size_t>(line)] = peer_tag;
  if (!peer_tag.empty()) ++peer_calls_[peer_tag];
  ways_[static_cast<size_t>(line)] = transport->traits().kind;
  line_users_[static_cast<size_t>(line)].clear();
  metrics_.counter("tarnvale_calls_total", "Calls taken on a line, by way in.", {{"way", transport->traits().kind}})
      .add();
  base::log_line(line, transport->peer().text(), "call by " + transport->traits().kind);
  callers::CallerConfig caller_config = caller_config_of(config_);
  if (module_only) {
    // A door call: straight into the module with the door's terminal.
    caller_config.module_only = true;
    caller_config.terminal = module_only->terminal;
  }
  auto& slot = lines_[static_cast<size_t>(line)];
  slot = std::make_unique<callers::Caller>(*this, line, std::move(transport), std::move(caller_config));
  slot->start();
  return true;
}

// A turned-away transport goes once it has closed.
void Server::reap_turned_away(transports::Transport* transport) {
  loop_.after(std::chrono::milliseconds(50), [this, transport] {
    for (auto it = turned_away_.begin(); it != turned_away_.end(); ++it) {
      if (it->get() != transport) continue;
      if ((*it)->closed()) {
        turned_away_.erase(it);
      } else {
        reap_turned_away(transport);
      }
      return;
    }
  });
}

void Server::turn_away(base::UniqueFd fd, const base::PeerAddress& peer, std::string_view notice,
                       std::string_view why) {
  [[maybe_unused]] ssize_t n = ::send(fd.get(), notice.data(), notice.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  metrics_.counter("tarnvale_calls_turned_away_total", TURNED_AWAY_HELP, {{"way", "telnet"}}).add();
  base::log(peer.text() + ": call ended: " + std::string(why));
}

void Server::call_ended(callers::Caller& caller) {
  const int line = caller.line();
  // Not from inside the caller's own call: at the end of the pass.
  loop_.defer([this, line] {
    auto& slot = lines_[static_cast<size_t>(line)];
    if (slot && slot->finished()) {
      ended_calls_bytes_ += slot->screen().sent_bytes();
      note_call_ended(*slot);
      slot.reset();
      calls_[static_cast<size_t>(line)].reset();
      if (std::string tag = std::exchange(line_peers_[static_cast<size_t>(line)], {}); !tag.empty()) {
        if (--peer_calls_[tag] <= 0) peer_calls_.erase(tag);
      }
      free_lines_.insert(line);
    }
  });
}

void Server::hand_out_password_results() {
  for (callers::PasswordWorker::Result& result : passwords_.take_results()) {
    auto ssh = std::find_if(ssh_logins_.begin(), ssh_logins_.end(),
                            [&](const auto& login) { return login.second.ticket == result.ticket; });
    if (ssh != ssh_logins_.end()) {
      ssh_login_checked(ssh->first, result.ok);
      continue;
    }
    if (rlogin_checked_ticket(result.ticket, result.ok)) continue;
    if (sysop_login_checked(result.ticket, result.ok)) continue;
    for (auto& c : lines_) {
      if (c && c->awaits(result.ticket)) {
        c->password_done(std::move(result));
        break;
      }
    }
  }
}

// ---- SSH ----------------------------------------------------------------------

void Server::start_ssh() {
  std::vector<transports::ssh::HostKey> keys = transports::ssh::load_or_create_host_keys(config_.ssh_key_dir);
  for (const auto& key : keys)
    base::log("SSH host key " + key.type + " " + key.fingerprint + " (" + key.file.string() + ")");
  transports::ssh::SshConfig ssh;
  ssh.host = config_.ssh_listen->host;
  ssh.port = config_.ssh_listen->port;
  ssh.max_connections = static_cast<size_t>(config_.lines) + ssh.max_handshakes;
  ssh.close_wait = config_.close_wait;
  ssh.max_output = config_.max_pending_output;
  ssh.max_password_tries = callers::MAX_FAILED_TRIES;
  // The host's own limits; the handshakes in progress keep the SSH side's.
  ssh.max_per_address = static_cast<size_t>(config_.gate.connections_per_address);
  ssh.login_time = config_.login_deadline;
  transports::ssh::SshAcceptor::Hooks hooks;
  hooks.check_password = [this](transports::ssh::ConnectionId id, const std::string& user, const std::string& password,
                                const base::PeerAddress& peer, std::function<void(std::optional<std::string>)> answer) {
    check_ssh_password(id, user, password, peer, std::move(answer));
  };
  // One indexed look-up in host.db, answered at once.
  hooks.check_public_key = [this](transports::ssh::ConnectionId, const transports::ssh::SshEvent& offer,
                                  std::function<void(std::optional<std::string>)> answer) {
    answer(check_ssh_key(offer));
  };
  // Its check, or its wait for one, counts for nothing.
  hooks.login_dropped = [this](transports::ssh::ConnectionId id) { ssh_logins_.erase(id); };
  hooks.on_caller = [this](std::unique_ptr<transports::ssh::SshTransport> transport) {
    take_call(std::move(transport));
  };
  ssh_ = std::make_unique<transports::ssh::SshAcceptor>(std::move(ssh), std::move(keys), std::move(hooks));
  loop_.watch(ssh_->ready_fd(), base::EventLoop::READABLE, [this](uint32_t) { ssh_->dispatch(); });
}

// The telnet login's check: held back by the Gatekeeper after failed
// logins (the SSH request waits unanswered meanwhile), then the hash read
// and compared by the worker.
void Server::check_ssh_password(transports::ssh::ConnectionId id, const std::string& user, const std::string& password,
                                const base::PeerAddress& peer, std::function<void(std::optional<std::string>)> answer) {
  SshLogin& login = ssh_logins_[id];
  login = SshLogin{};
  login.peer = peer.text();
  login.answer = std::move(answer);
  login.check = std::make_unique<callers::LoginCheck>(
      *this, peer.network(), user,
      [text = login.peer](std::string_view line) { base::log(text + ": SSH login: " + std::string(line)); });
  callers::LoginCheck::Hooks hooks;
  hooks.checking = [this, id](callers::PasswordWorker::Ticket ticket) {
    if (auto it = ssh_logins_.find(id); it != ssh_logins_.end()) it->second.ticket = ticket;
  };
  hooks.failed = [this, id](const std::exception& e) {
    auto it = ssh_logins_.find(id);
    if (it == ssh_logins_.end()) return;
    base::log(it->second.peer + ": SSH login: account look-up failed: " + e.what());
    auto reply = std::move(it->second.answer);
    ssh_logins_.erase(it);
    reply(std::nullopt);
  };
  login.check->begin(password, std::move(hooks));
}

void Server::ssh_login_checked(transports::ssh::ConnectionId id, bool good) {
  auto it = ssh_logins_.find(id);
  if (it == ssh_logins_.end()) return;
  SshLogin login = std::move(it->second);
  ssh_logins_.erase(it);
  login.check->finish(good);
  std::optional<host::Account> account;
  try {
    if (good) account = runtime_.find_account(login.check->user_id());
  } catch (const std::exception& e) {
    base::log(login.peer + ": SSH login: account look-up failed: " + e.what());
  }
  if (!account)
    base::log(login.peer + ": SSH login: wrong password for " +
              text::text_for_other_caller(login.check->user_id(), text::Charset::cp437));
  login.answer(account ? std::optional<std::string>(account->user_id) : std::nullopt);
}

// A key is the account's when host.db lists it for the account. The log
// names the key by its fingerprint only.
std::optional<std::string> Server::check_ssh_key(const transports::ssh::SshEvent& offer) {
  const std::string who = text::text_for_other_caller(offer.user, text::Charset::cp437);
  std::optional<host::Account> account;
  try {
    account = runtime_.find_account(offer.user);
    if (account && !runtime_.has_ssh_key(account->user_id, offer.key_type, offer.key_base64)) account.reset();
    // A peer's player comes only by the peer's RLogin calls.
    if (account && peers_->remote_player(account->user_id)) account.reset();
  } catch (const std::exception& e) {
    base::log(offer.peer.text() + ": SSH login: key look-up failed: " + e.what());
    return std::nullopt;
  }
  if (!account) {
    base::log(offer.peer.text() + ": SSH login: key " + offer.key_fingerprint + " refused for " + who);
    return std::nullopt;
  }
  if (offer.key_signed) {
    base::log(offer.peer.text() + ": SSH login: " + account->user_id + " logged in by key " + offer.key_fingerprint);
    count_login(true);
  }
  return account->user_id;
}

void Server::hang_up_all(std::string_view notice) {
  note_line_users();
  for (auto& c : lines_) {
    if (c) c->hang_up(callers::CallEnd::Shutdown, notice);
  }
}

// The next nightly time after the Runtime's local clock now.
void Server::schedule_nightly() {
  using namespace std::chrono;
  sys_seconds local = runtime_.now();
  sys_days today = floor<days>(local);
  sys_seconds at = today + hours(config_.nightly_hour) + minutes(config_.nightly_minute);
  if (at <= local) at += days(1);
  next_nightly_ = at;
  nightly_countdown_.set(at, local);
}

// Once a second (the Runtime's clock may be set or go back: it is read, not
// waited for).
void Server::check_nightly() {
  using namespace std::chrono;
  loop_.after(NIGHTLY_CHECK, [this] { check_nightly(); });
  check_shutdown();
  games_today();  // the day's count starts when the day does
  note_line_users();
  sys_seconds local = runtime_.now();
  if (local < next_nightly_ - days(1)) {
    schedule_nightly();  // the clock went back
    return;
  }
  if (std::optional<minutes> left = nightly_countdown_.due(local)) {
    broadcast("The system closes for its nightly clean-up in " + std::to_string(left->count()) +
              (left->count() == 1 ? " minute." : " minutes."));
  }
  if (local < next_nightly_) return;
  run_nightly();
  schedule_nightly();
}

void Server::shutdown_in(std::chrono::minutes delay) {
  using namespace std::chrono;
  base::log("shutdown in " + std::to_string(delay.count()) + (delay.count() == 1 ? " minute" : " minutes") +
            " asked for");
  if (delay <= minutes(0)) {
    shutdown_countdown_.clear();
    stopping_ = true;
    return;
  }
  const sys_seconds now = runtime_.now();
  shutdown_countdown_.set(now + delay, now);
  std::optional<minutes> left = shutdown_countdown_.due(now);
  const long long n = left ? left->count() : delay.count();
  broadcast("The system goes down in " + std::to_string(n) + (n == 1 ? " minute." : " minutes."));
}

void Server::check_shutdown() {
  using namespace std::chrono;
  std::optional<sys_seconds> at = shutdown_countdown_.at();
  if (!at) return;
  const sys_seconds now = runtime_.now();
  if (now >= *at) {
    shutdown_countdown_.clear();
    stopping_ = true;
    return;
  }
  if (std::optional<minutes> left = shutdown_countdown_.due(now)) {
    broadcast("The system goes down in " + std::to_string(left->count()) +
              (left->count() == 1 ? " minute." : " minutes."));
  }
}

void Server::run_nightly() {
  base::log("nightly clean-up");
  runtime_.flush_and_release();  // held answers go out before the notice
  hang_up_all("The system closes now for its nightly clean-up.\nPlease call again in a few minutes.\n");
  try {
    switch (runtime_.nightly_once(NIGHTLY_WAIT)) {
      case host::Runtime::NightlyOutcome::ran: break;
      case host::Runtime::NightlyOutcome::done_today: base::log("the nightly routine has run today already"); break;
      case host::Runtime::NightlyOutcome::server_runs_it:
      case host::Runtime::NightlyOutcome::another_run:
        base::log("another process is running the nightly routine");
        break;
      case host::Runtime::NightlyOutcome::callers_stay:
        base::log("door callers stayed in the game; the nightly routine did not run");
        break;
    }
  } catch (const std::exception& e) {
    base::log(std::string("the nightly routine failed: ") + e.what());
  }
  try {
    runtime_.restart_module();
  } catch (const std::exception& e) {
    // The host goes on without the game; callers are told it is closed.
    base::log(std::string("the module did not start again: ") + e.what());
  }
}

std::vector<callers::OnlineCaller> Server::online() const {
  std::vector<callers::OnlineCaller> out;
  for (const auto& c : lines_) {
    if (c && c->logged_in()) out.push_back({c->line(), c->user_id(), c->in_module()});
  }
  return out;
}

void Server::count_login(bool good) {
  metrics_.counter("tarnvale_logins_total", "Logins: password checks that let a caller in, and SSH keys.")
      .add(good ? 1 : 0);
  metrics_.counter("tarnvale_login_failures_total", "Password checks that failed.").add(good ? 0 : 1);
}

void Server::count_command(std::chrono::steady_clock::duration took) {
  metrics_.counter("tarnvale_commands_total", "Lines the module took from callers.").add();
  metrics_
      .histogram("tarnvale_command_duration_seconds", "How long the module took over a caller's line.", COMMAND_BUCKETS)
      .observe(std::chrono::duration<double>(took).count());
}

// The figures kept elsewhere are read now; the rest are counted as they
// happen.
std::string Server::metrics_text() {
  std::map<std::string, int> on;
  for (const char* way : {"telnet", "ssh", "web"}) on[way] = 0;
  uint64_t bytes = ended_calls_bytes_;
  for (size_t l = 0; l < lines_.size(); ++l) {
    if (!lines_[l]) continue;
    ++on[ways_[l]];
    bytes += lines_[l]->screen().sent_bytes();
  }
  for (const auto& [way, count] : on)
    metrics_.gauge("tarnvale_callers", "Callers on a line now, by way in.", {{"way", way}}).set(count);
  metrics_.gauge("tarnvale_lines", "Lines the host has.").set(config_.lines);
  metrics_.counter("tarnvale_sent_bytes_total", "Bytes sent to callers through their screens.").set(bytes);
  metrics_.counter("tarnvale_flushes_total", "Flushes of host.db's log by the group commit.").set(runtime_.flushes());
  observe_flush_times();
  const host::ModuleCounts module = runtime_.module_counts();
  metrics_.counter("tarnvale_games_started_total", "Games begun, paid or free.").set(module.games_started);
  metrics_.counter("tarnvale_games_won_total", "Games won.").set(module.games_won);
  metrics_.counter("tarnvale_games_resigned_total", "Games given up.").set(module.games_resigned);
  metrics_.counter("tarnvale_award_runs_total", "Monthly award runs: the jackpot paid out.").set(module.award_runs);
  if (module.jackpot)
    metrics_.gauge("tarnvale_jackpot_credits", "The jackpot now, in credits.")
        .set(static_cast<double>(*module.jackpot));
  return metrics_.text();
}

void Server::observe_flush_times() {
  metrics::Histogram& flushes = metrics_.histogram("tarnvale_flush_duration_seconds", FLUSH_HELP, FLUSH_BUCKETS);
  for (std::chrono::nanoseconds took : runtime_.take_flush_times()) {
    const double seconds = std::chrono::duration<double>(took).count();
    flushes.observe(seconds);
    ++flush_times_seen_;
    flush_seconds_sum_ += seconds;
    last_flush_seconds_ = seconds;
  }
}

std::optional<web::HostPage> Server::host_page(const std::string& path) {
  if (path == "/metrics" && config_.metrics)
    return web::HostPage{200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(), {}};
  if (path == "/winners" && config_.web_public) {
    // The report the monthly run appends to, as the L screen shows it;
    // its newest end when it has grown large.
    std::string report;
    std::ifstream file(runtime_.options().data_dir / "QUARNELL.TXT", std::ios::binary);
    if (file) {
      file.seekg(0, std::ios::end);
      const std::streamoff size = file.tellg();
      const std::streamoff from = std::max<std::streamoff>(0, size - MAX_REPORT_READ);
      file.seekg(from);
      report.resize(static_cast<size_t>(size - from));
      file.read(report.data(), static_cast<std::streamsize>(report.size()));
      report.resize(static_cast<size_t>(std::max<std::streamsize>(0, file.gcount())));
    }
    return web::HostPage{200, "text/html; charset=utf-8", web::winners_page(web::read_winners_report(report)), {}};
  }
  if (path == "/standings" && config_.web_public) return standings_host_page(runtime_);
  if (path.starts_with("/players/") && config_.web_public) return player_host_page(runtime_, path.substr(9));
  return std::nullopt;
}

// Families counted as things happen are made at once, so that a scrape
// shows them at 0 before the first.
void Server::register_metrics() {
  metrics_.counter("tarnvale_logins_total", "Logins: password checks that let a caller in, and SSH keys.");
  metrics_.counter("tarnvale_login_failures_total", "Password checks that failed.");
  metrics_.counter("tarnvale_commands_total", "Lines the module took from callers.");
  metrics_.histogram("tarnvale_command_duration_seconds", "How long the module took over a caller's line.",
                     COMMAND_BUCKETS);
  metrics_.histogram("tarnvale_flush_duration_seconds", FLUSH_HELP, FLUSH_BUCKETS);
}

callers::Caller* Server::caller_on(int line) {
  if (line < 0 || line >= static_cast<int>(lines_.size())) return nullptr;
  return lines_[static_cast<size_t>(line)].get();
}

int Server::line_of(std::string_view user_id) const {
  for (const auto& c : lines_) {
    if (c && c->logged_in() && text::equal_ignoring_case(c->user_id(), user_id)) return c->line();
  }
  return -1;
}

}  // namespace server

// ---- tarnvale serve ---------------------------------------------------------

int run_serve(const ServeOptions& options) {
  using namespace server;
  base::set_log_name("tarnvale serve");
  // SIGTERM and SIGINT (and SIGHUP, the sysop's terminal going away) arrive
  // through a signalfd, so the loop handles them like any other event and
  // every caller is hung up properly; SIGPIPE is not wanted (send uses
  // MSG_NOSIGNAL, but a library might not).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  if (sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::perror("tarnvale serve: sigprocmask");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  base::UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd) {
    std::perror("tarnvale serve: signalfd");
    return 1;
  }
  // Every line is a descriptor: take as many as the system allows.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  const std::string* listen_flag = options.listen ? &*options.listen : nullptr;
  const int* lines_flag = options.lines ? &*options.lines : nullptr;
  const std::string* ssh_flag = options.ssh ? &*options.ssh : nullptr;
  const std::string* web_flag = options.web ? &*options.web : nullptr;
  const std::string* rlogin_flag = options.rlogin ? &*options.rlogin : nullptr;
  try {
    // The flags first: a bad one is refused before the data directory is made.
    make_serve_config(Settings(), listen_flag, lines_flag, ssh_flag, web_flag, rlogin_flag);
    prepare_data_dir(options.data_dir);
    Settings settings = load_settings(options.data_dir);
    if (options.raw_screen) settings.screen_optimiser = false;
    ServeConfig config = make_serve_config(settings, listen_flag, lines_flag, ssh_flag, web_flag, rlogin_flag);
    // Before the Runtime, which makes the data directory the current one.
    config.ssh_key_dir = std::filesystem::absolute(options.data_dir);
    config.control_dir = std::filesystem::absolute(options.data_dir);
    host::RuntimeOptions runtime_options;
    runtime_options.data_dir = options.data_dir;
    runtime_options.channels = config.lines;
    runtime_options.starting_credits = static_cast<uint32_t>(config.starting_credits);
    runtime_options.group_commit = true;
    host::Runtime runtime(runtime_options);
    if (!runtime.hold_server_lock()) {
      std::fprintf(stderr, "tarnvale serve: another server is running on %s\n", options.data_dir.c_str());
      return 1;
    }
    runtime.load_module(module_library_path());
    warn_of_lost_host_keys(runtime, config);

    Server server(runtime, config);
    server.watch_stop_fd(signal_fd.get());
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(config.lines) + 64)
      base::log("the open-file limit (" + std::to_string(limit.rlim_cur) + ") is below the lines (" +
                std::to_string(config.lines) + "); callers beyond it are told the lines are busy");
    // The start and the stop go to the log like every other event.
    base::log(std::to_string(config.lines) + " lines listening on " + server.address() + "; connect with: telnet " +
              config.listen.host + " " + std::to_string(server.port()));
    if (server.ssh_port() != 0)
      base::log("SSH listening on " + server.ssh_address() + "; connect with: ssh -p " +
                std::to_string(server.ssh_port()) + " new@" + config.ssh_listen->host);
    if (!server.web_address().empty()) base::log("web terminal at " + server.web_address() + " (open it in a browser)");
    if (!server.metrics_address().empty()) base::log("metrics at http://" + server.metrics_address() + "/metrics");
    if (server.rlogin_port() != 0)
      base::log("RLogin game server listening on " + server.rlogin_address() + " for peer BBSes");
    server.run();
    base::log("stopped");
  } catch (const FlagError& e) {
    // A bad argument, as for every command: status 2.
    std::fprintf(stderr, "tarnvale: %s (see tarnvale serve --help)\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnvale serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
