// serve.cpp - the telnet host's event loop, its lines, the nightly clean-up
// and the `tarnvale serve` command.
#include "server/serve.h"

#include "server/commands.h"
#include "server/serve_caller.h"
#include "server/serve_screen.h"

#include "host/runtime.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace server {

namespace {

constexpr const char* BUSY_NOTICE = "All lines are busy. Please call again later.\r\n";
constexpr int MAX_ACCEPTS_PER_ROUND = 32;
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(200);
// Door callers get this long to leave the game before the nightly run
// (each is taken out at the next line typed; doors hang up idle callers).
constexpr auto NIGHTLY_WAIT = std::chrono::minutes(10);

[[noreturn]] void throw_errno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string peer_text(const sockaddr_storage& address) {
  char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return std::string(host) + ":" + port;
}

}  // namespace

ServeConfig make_serve_config(const Settings& settings, const std::string* listen_flag, const int* lines_flag) {
  ServeConfig config;
  std::string listen = listen_flag ? *listen_flag : settings.listen;
  if (!parse_listen(listen, config.listen)) {
    throw SettingsError((listen_flag ? std::string("--listen") : std::string("listen")) +
                        ": must be ADDR:PORT with a port from 0 to 65535");
  }
  config.lines = lines_flag ? *lines_flag : settings.lines;
  if (config.lines < 1 || config.lines > 1024) throw SettingsError("--lines: must be from 1 to 1024");
  config.starting_credits = settings.starting_credits;
  config.idle_timeout = std::chrono::minutes(settings.idle_timeout_minutes);
  config.nightly_hour = settings.nightly_hour;
  config.nightly_minute = settings.nightly_minute;
  return config;
}

// ---- the server ----------------------------------------------------------

Server::Server(host::Runtime& runtime, ServeConfig config)
    : runtime_(runtime), config_(std::move(config)), passwords_(config_.password_threads) {
  if (config_.lines < 1) throw std::invalid_argument("a server needs a line");
  lines_.resize(static_cast<size_t>(config_.lines));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(config_.listen.port);
  int error = getaddrinfo(config_.listen.host.c_str(), port.c_str(), &hints, &found);
  if (error != 0) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on " + config_.listen.host + ": " + gai_strerror(error));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int last_errno = 0;
  for (addrinfo* a = found; a != nullptr && !listener_; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 64) != 0) {
      last_errno = errno;
      continue;
    }
    listener_ = std::move(fd);
  }
  if (!listener_) {
    errno = last_errno;
    throw_errno("cannot listen on " + config_.listen.host + ":" + port);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) throw_errno("pipe");
  wake_read_ = UniqueFd(pipe_fds[0]);
  wake_write_ = UniqueFd(pipe_fds[1]);
  schedule_nightly();
}

Server::~Server() {
  // Each Caller hangs up its Runtime channel as it goes.
  lines_.clear();
}

std::string Server::address() const {
  bool v6 = config_.listen.host.find(':') != std::string::npos;
  return (v6 ? "[" + config_.listen.host + "]" : config_.listen.host) + ":" + std::to_string(port_);
}

std::chrono::steady_clock::time_point Server::now() const {
  return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

void Server::request_stop() {
  char byte = 1;
  // Only the wake-up matters; a full pipe has one waiting already.
  [[maybe_unused]] ssize_t n = ::write(wake_write_.get(), &byte, 1);
}

void Server::run() {
  while (step(std::chrono::milliseconds(250))) {
  }
  runtime_.flush_and_release();  // the last answers reach their callers before the farewell
  hang_up_all("The system is going down now. Please call again later.\n");
  // The farewells get close_wait to go out.
  auto deadline = now() + config_.close_wait;
  while (lines_in_use() > 0 && now() < deadline) {
    std::vector<pollfd> fds;
    for (auto& c : lines_) {
      if (c && c->wants_write()) fds.push_back({c->fd(), POLLOUT, 0});
    }
    if (!fds.empty()) ::poll(fds.data(), fds.size(), 50);
    for (auto& c : lines_) {
      if (!c) continue;
      c->write_some();
      c->tick();
    }
    reap_finished();
  }
  lines_.clear();
  lines_.resize(static_cast<size_t>(config_.lines));
}

bool Server::step(std::chrono::milliseconds max_wait) {
  if (stopping_) return false;
  std::vector<pollfd> fds;
  std::vector<Caller*> polled;
  bool accepting = now() >= accept_paused_until_;
  fds.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
  fds.push_back({wake_read_.get(), POLLIN, 0});
  fds.push_back({stop_fd_, POLLIN, 0});
  fds.push_back({passwords_.ready_fd(), POLLIN, 0});
  fds.push_back({runtime_.durable_fd(), POLLIN, 0});  // -1 (ignored) without group commit
  constexpr size_t FIRST_CALLER = 5;
  for (auto& c : lines_) {
    if (!c) continue;
    // POLLRDHUP: a caller who hangs up is seen even while its reading is paused.
    short events = POLLRDHUP;
    if (c->wants_read()) events |= POLLIN;
    if (c->wants_write()) events |= POLLOUT;
    fds.push_back({c->fd(), events, 0});
    polled.push_back(c.get());
  }
  int timeout = static_cast<int>(max_wait.count());
  if (!accepting) timeout = std::min(timeout, static_cast<int>(ACCEPT_PAUSE.count()));
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready < 0 && errno != EINTR) throw_errno("poll");

  if (ready > 0) {
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
      }
      stopping_ = true;
    }
    if (stop_fd_ >= 0 && (fds[2].revents & POLLIN)) {
      signalfd_siginfo info;
      [[maybe_unused]] ssize_t n = ::read(stop_fd_, &info, sizeof info);
      stopping_ = true;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      short revents = fds[i + FIRST_CALLER].revents;
      Caller* c = polled[i];
      if ((revents & (POLLHUP | POLLERR | POLLRDHUP)) && !c->wants_read())
        c->connection_lost();  // reading is paused, so read_some would not see it
      else if (revents & (POLLIN | POLLHUP | POLLERR))
        c->read_some();
      if (revents & POLLOUT) c->write_some();
    }
    // After the reads: a caller who hung up meanwhile no longer awaits its
    // result, which is dropped.
    if (fds[3].revents & POLLIN) hand_out_password_results();
    // Answers held until their commit is durable go out now.
    if (fds[4].revents & POLLIN) runtime_.release_durable_output();
    if (fds[0].revents & POLLIN) accept_callers();
  }

  // Output made for any caller this round (pages, echoes) goes out now.
  for (auto& c : lines_) {
    if (!c) continue;
    c->tick();
    c->write_some();
  }
  reap_finished();
  check_nightly();
  return !stopping_;
}

void Server::accept_callers() {
  for (int i = 0; i < MAX_ACCEPTS_PER_ROUND; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
      // Out of descriptors or memory: stop accepting for a moment rather
      // than spin on a listener that stays readable.
      std::fprintf(stderr, "tarnvale serve: accept: %s\n", std::strerror(errno));
      accept_paused_until_ = now() + ACCEPT_PAUSE;
      return;
    }
    std::string peer = peer_text(address);
    int line = -1;
    for (size_t l = 0; l < lines_.size(); ++l) {
      if (!lines_[l]) {
        line = static_cast<int>(l);
        break;
      }
    }
    if (line < 0) {
      [[maybe_unused]] ssize_t n = ::send(fd.get(), BUSY_NOTICE, std::strlen(BUSY_NOTICE), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::fprintf(stderr, "tarnvale serve: %s: all lines busy\n", peer.c_str());
      continue;
    }
    // Echo and answers go out in small writes; waiting to merge them (Nagle)
    // would hold each behind the caller's delayed acknowledgement.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::fprintf(stderr, "tarnvale serve: line %d: call from %s\n", line, peer.c_str());
    lines_[static_cast<size_t>(line)] = std::make_unique<Caller>(*this, line, std::move(fd), peer);
    lines_[static_cast<size_t>(line)]->write_some();
  }
}

void Server::hand_out_password_results() {
  for (PasswordWorker::Result& result : passwords_.take_results()) {
    for (auto& c : lines_) {
      if (c && c->awaits(result.ticket)) {
        c->password_done(std::move(result));
        break;
      }
    }
  }
}

void Server::reap_finished() {
  for (auto& c : lines_) {
    if (c && c->finished()) c.reset();
  }
}

void Server::hang_up_all(std::string_view notice) {
  for (auto& c : lines_) {
    if (!c) continue;
    c->hang_up(notice);
    c->write_some();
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
}

void Server::check_nightly() {
  using namespace std::chrono;
  sys_seconds local = runtime_.now();
  if (local < next_nightly_ - days(1)) {
    schedule_nightly();  // the clock went back
    return;
  }
  if (local < next_nightly_) return;
  run_nightly();
  schedule_nightly();
}

void Server::run_nightly() {
  std::fprintf(stderr, "tarnvale serve: nightly clean-up\n");
  runtime_.flush_and_release();
  hang_up_all("The system closes now for its nightly clean-up.\nPlease call again in a few minutes.\n");
  try {
    switch (runtime_.nightly_once(NIGHTLY_WAIT)) {
      case host::Runtime::NightlyOutcome::ran: break;
      case host::Runtime::NightlyOutcome::done_today:
        std::fprintf(stderr, "tarnvale serve: the nightly routine has run today already\n");
        break;
      case host::Runtime::NightlyOutcome::server_runs_it:
      case host::Runtime::NightlyOutcome::another_run:
        std::fprintf(stderr, "tarnvale serve: another process is running the nightly routine\n");
        break;
      case host::Runtime::NightlyOutcome::callers_stay:
        std::fprintf(stderr, "tarnvale serve: door callers stayed in the game; the nightly routine did not run\n");
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnvale serve: the nightly routine failed: %s\n", e.what());
  }
  try {
    runtime_.restart_module();
  } catch (const std::exception& e) {
    // The host goes on without the game; callers are told it is closed.
    std::fprintf(stderr, "tarnvale serve: the module did not start again: %s\n", e.what());
  }
}

std::vector<Server::OnlineCaller> Server::online() const {
  std::vector<OnlineCaller> out;
  for (const auto& c : lines_) {
    if (c && c->logged_in()) out.push_back({c->line(), c->user_id(), c->in_module()});
  }
  return out;
}

Caller* Server::caller_on(int line) {
  if (line < 0 || line >= static_cast<int>(lines_.size())) return nullptr;
  return lines_[static_cast<size_t>(line)].get();
}

int Server::line_of(std::string_view user_id) const {
  for (const auto& c : lines_) {
    if (c && c->logged_in() && equal_ignoring_case(c->user_id(), user_id)) return c->line();
  }
  return -1;
}

size_t Server::lines_in_use() const {
  size_t n = 0;
  for (const auto& c : lines_) n += c ? 1 : 0;
  return n;
}

}  // namespace server

// ---- tarnvale serve ---------------------------------------------------------

int run_serve(const ServeOptions& options) {
  using namespace server;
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
  UniqueFd signal_fd(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd) {
    std::perror("tarnvale serve: signalfd");
    return 1;
  }

  try {
    prepare_data_dir(options.data_dir);
    Settings settings = load_settings(options.data_dir);
    ServeConfig config = make_serve_config(settings, options.listen ? &*options.listen : nullptr,
                                           options.lines ? &*options.lines : nullptr);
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

    Server server(runtime, config);
    server.watch_stop_fd(signal_fd.get());
    std::printf("tarnvale serve: %d lines listening on %s; connect with: telnet %s %u\n", config.lines,
                server.address().c_str(), config.listen.host.c_str(), static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    server.run();
    std::printf("tarnvale serve: stopped\n");
    std::fflush(stdout);
  } catch (const SettingsError& e) {
    std::fprintf(stderr, "tarnvale serve: %s\n", e.what());
    return 1;
  } catch (const host::StartupError& e) {
    std::fprintf(stderr, "tarnvale serve: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnvale serve: %s\n", e.what());
    return 1;
  }
  return 0;
}

