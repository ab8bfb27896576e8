// connect.cpp - `tarnvale connect`: a door for BBS software without an
// RLogin client of its own. It reads the drop file as `tarnvale door`
// does, opens the RLogin call to the game server with the caller's name
// and this BBS's secret, and relays bytes both ways on one event loop: the
// caller's side is the door's transport (standard I/O or the inherited
// socket), the game server's a raw stream transport. Either side's end
// ends the other; the drop file's time left ends both with a notice.
#include "base/event_loop.h"
#include "base/log.h"
#include "server/commands.h"
#include "server/door.h"
#include "server/door_terminal.h"
#include "server/dropfile.h"
#include "server/settings.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "transports/door.h"
#include "transports/rlogin/rlogin_start.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace server {
namespace {

using namespace std::chrono_literals;
using base::EventLoop;
using base::UniqueFd;

constexpr auto CONNECT_TIMEOUT = 15s;
constexpr auto ANSWER_TIMEOUT = 30s;
constexpr auto CLOSE_WAIT = 2s;
// Output waiting for one side beyond this stops reading the other.
constexpr size_t MAX_WAITING = 256 * 1024;
constexpr size_t MAX_SECRET_FILE = 4096;

// The secret: the file's first line. A file others may read is refused,
// as ssh refuses such a key file.
std::string read_secret(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error(path + ": " + std::strerror(errno));
  if ((info.st_mode & 077) != 0)
    throw std::runtime_error(path + ": others may read it; make it readable by its owner only (chmod 600)");
  std::ifstream in(path, std::ios::binary);
  std::string secret;
  std::getline(in, secret);
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  if (secret.empty() || secret.size() > MAX_SECRET_FILE) throw std::runtime_error(path + ": holds no secret");
  return secret;
}

// A connected socket to HOST:PORT (blocking), or an exception.
UniqueFd dial(const std::string& address) {
  ListenAddress where;
  if (!parse_listen(address, where)) throw std::runtime_error("HOST:PORT must be like bbs.example.org:513");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(where.port);
  if (int error = getaddrinfo(where.host.c_str(), port.c_str(), &hints, &found); error != 0)
    throw std::runtime_error(where.host + ": " + gai_strerror(error));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      why = std::strerror(errno);
      continue;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    int error = ETIMEDOUT;
    socklen_t length = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(CONNECT_TIMEOUT).count())) == 1)
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      why = std::strerror(error);
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  throw std::runtime_error("cannot connect to " + address + ": " + why);
}

// Sends all of bytes on a non-blocking socket, waiting for room (bounded).
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&p, 1, 10'000) == 1) continue;
    return false;
  }
  return true;
}

// The game server's answer to the start: '\0' (in; a refusal's text
// follows it, and the relay shows it), or '\1' and a text (a server that
// refuses so); nullopt with the text then, or when it said nothing in time.
std::optional<std::string> read_answer(int fd, std::string& refusal) {
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIMEOUT;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buffer[512];
    // One byte at a time until the answer is known: nothing after it is
    // taken from the stream.
    ssize_t n = ::recv(fd, buffer, got.empty() ? 1 : sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
    if (got[0] == '\0') return std::string();
    if (got[0] != '\x01') break;
    if (got.find('\n') != std::string::npos || got.size() > 256) break;
  }
  refusal = got.size() > 1 && got[0] == '\x01' ? got.substr(1) : "the game server did not answer the RLogin start";
  while (!refusal.empty() && (refusal.back() == '\n' || refusal.back() == '\r')) refusal.pop_back();
  return std::nullopt;
}

// Moves each side's bytes to the other.
class Relay {
 public:
  Relay(EventLoop& loop, transports::Transport& caller, transports::Transport& game)
      : loop_(loop), caller_(caller), game_(game), from_caller_(*this, true), from_game_(*this, false) {}

  void start() {
    caller_.start(from_caller_);
    game_.start(from_game_);
  }
  bool over() const { return caller_.closed() && game_.closed(); }
  void end(std::string_view notice) {
    if (!notice.empty()) caller_.send(notice);
    caller_.close(loop_.now() + CLOSE_WAIT);
    game_.close(loop_.now() + CLOSE_WAIT);
  }

 private:
  struct Side : transports::TransportListener {
    Side(Relay& owner, bool of_caller) : relay(owner), caller(of_caller) {}
    void transport_input(std::string_view bytes) override {
      transports::Transport& other = caller ? relay.game_ : relay.caller_;
      transports::Transport& self = caller ? relay.caller_ : relay.game_;
      other.send(bytes);
      // The other side not taking its bytes holds this one back.
      if (other.queued_output() > MAX_WAITING) {
        self.pause_input(true);
        relay.watch_drain();
      }
    }
    void transport_ready() override {}
    void transport_terminal(const transports::TerminalInfo&) override {}
    void transport_closed() override {
      if (!relay.caller_.closed() || !relay.game_.closed()) relay.end({});
    }
    Relay& relay;
    bool caller;
  };

  void watch_drain() {
    loop_.after(20ms, [this] {
      const bool caller_waits = caller_.queued_output() > MAX_WAITING / 2;
      const bool game_waits = game_.queued_output() > MAX_WAITING / 2;
      if (!game_waits) caller_.pause_input(false);
      if (!caller_waits) game_.pause_input(false);
      if ((caller_waits || game_waits) && !over()) watch_drain();
    });
  }

  EventLoop& loop_;
  transports::Transport& caller_;
  transports::Transport& game_;
  Side from_caller_, from_game_;
};

}  // namespace
}  // namespace server

int run_connect(const ConnectOptions& options) {
  using namespace server;
  base::set_log_name("tarnvale connect");
  DropFile drop;
  std::string user;
  DoorConnection connection;
  try {
    drop = read_drop_file(options.drop_file);
    user = drop_file_user_id(drop);
    connection = open_door_connection(drop, false);
  } catch (const std::exception& e) {
    std::cerr << "tarnvale connect: " << e.what() << '\n';
    return 1;
  }
  if (options.order != "secret-first" && options.order != "user-first") {
    std::cerr << "tarnvale connect: --order must be secret-first or user-first\n";
    return 2;
  }

  RawTerminal raw(connection.input_fd);
  StopSignals signals;
  std::string secret;
  try {
    secret = read_secret(options.secret_file);
    UniqueFd socket = dial(options.address);
    const bool secret_first = options.order == "secret-first";
    std::string start = std::string(1, '\0') + (secret_first ? secret : user) + '\0' + (secret_first ? user : secret) +
                        '\0' + options.terminal + "/38400" + '\0';
    sodium_memzero(secret.data(), secret.size());
    const bool sent = send_all(socket.get(), start);
    sodium_memzero(start.data(), start.size());
    if (!sent) throw std::runtime_error("the game server took no start");
    std::string refusal;
    if (!read_answer(socket.get(), refusal)) {
      base::log(options.address + ": refused " + user + " of " + options.tag + ": " +
                text::text_for_other_caller(refusal, text::Charset::cp437));
      tell_door_caller(connection, "\r\n" + refusal + "\r\n");
      return 1;
    }
    base::log(options.address + ": " + user + " of " + options.tag + " connected");

    base::EventLoop loop;
    auto caller = transports::make_door_transport(loop, connection.input_fd, connection.output_fd, connection.telnet,
                                                  user, std::chrono::seconds(60));
    transports::StreamTransport::Options game_options;
    game_options.input_fd = game_options.output_fd = socket.get();
    game_options.owned = std::move(socket);
    game_options.peer = base::PeerAddress(options.address);
    game_options.traits.kind = "rlogin";
    transports::StreamTransport game(loop, std::move(game_options));
    Relay relay(loop, *caller, game);
    relay.start();
    // A door caller's window is the BBS's 80 by 24; the game server asks.
    game.send(std::string("\xFF\xFFss\x00\x18\x00\x50\x00\x00\x00\x00", 12));
    bool stopped = false;
    loop.watch(signals.fd(), EventLoop::READABLE, [&](uint32_t) {
      if (!stopped) relay.end({});
      stopped = true;
    });
    EventLoop::TimerId time_up = 0;
    if (drop.seconds_left)
      time_up = loop.after(std::chrono::seconds(std::max<int64_t>(*drop.seconds_left, 0)),
                           [&] { relay.end(std::string(DOOR_TIME_UP_NOTICE)); });
    while (!relay.over()) loop.run_once(std::chrono::milliseconds(250));
    loop.cancel(time_up);
    loop.unwatch(signals.fd());
    base::log(options.address + ": " + user + " of " + options.tag + " ended");
    return 0;
  } catch (const std::exception& e) {
    sodium_memzero(secret.data(), secret.size());
    std::cerr << "tarnvale connect: " << e.what() << '\n';
    tell_door_caller(connection, "\r\nThe game server cannot be reached now; please try again later.\r\n");
    return 1;
  }
}
