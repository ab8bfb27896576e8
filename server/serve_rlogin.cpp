// serve_rlogin.cpp - the RLogin game server: other BBSes (the host's
// peers, host/peers.h) send their callers here, already identified.
//
// A call is taken only from an address a peer may call from. Its start
// (transports/rlogin/rlogin_transport.h) names the peer's secret and the
// caller's name in the order the peer's entry says. A peer's secret, once
// its Argon2id hash matched, is known to this process by a keyed digest,
// so that a BBS sending many callers costs one slow check, not one each.
// A check that does cost one goes through the Gatekeeper like a password
// login: a wrong secret counts against the address and holds its next
// check back. A peer's calls are counted against the peer's own cap, not
// connections_per_address, and need no one-at-a-time check once its
// secret is known. The caller is the peer's player "Name@TAG", made on the
// first call; a terminal type "xtrn=tarnvale" takes them straight into
// Tarnvale, and leaving it ends the call.
#include "base/lines.h"
#include "base/log.h"
#include "server/dropfile.h"
#include "server/serve.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "transports/ssh/terminal_type.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace server {

namespace {

using transports::rlogin::RloginTransport;

constexpr int MAX_ACCEPTS_PER_PASS = 64;
// Starts being read or answered, beyond the lines.
constexpr size_t PENDING_BEYOND_LINES = 256;
// The account the Gatekeeper counts failed RLogin starts under.
constexpr std::string_view GATE_ACCOUNT = "rlogin peer";
constexpr auto RETRY = std::chrono::milliseconds(50);

constexpr std::string_view NOT_A_PEER = "This address is not a registered peer of this game server.";
constexpr std::string_view WRONG_SECRET = "The game server does not know this BBS's password.";
constexpr std::string_view BAD_START = "The game server could not read the RLogin start.";
constexpr std::string_view BUSY = "All lines are busy. Please call again later.";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

transports::rlogin::FieldOrder order_of(const host::Peer& peer) {
  return peer.secret_first ? transports::rlogin::FieldOrder::SecretFirst : transports::rlogin::FieldOrder::UserFirst;
}

// Straight to a socket that has no transport: as RloginTransport::refuse,
// the NUL and a line.
void refuse_fd(int fd, std::string_view text) {
  std::string wire(1, '\0');
  wire.append(text);
  wire.append("\r\n");
  [[maybe_unused]] ssize_t n = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

Server::RloginPending::~RloginPending() {
  if (server != nullptr) server->loop_.cancel(retry);
  sodium_memzero(secret.data(), secret.size());
}

void Server::RloginPending::transport_closed() { server->rlogin_gone(id); }

std::string Server::rlogin_address() const {
  if (!rlogin_listener_) return {};
  const std::string& host = config_.rlogin_listen->host;
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(rlogin_port_);
}

void Server::start_rlogin() {
  randombytes_buf(secret_key_.data(), secret_key_.size());
  rlogin_listener_ = listen_on(*config_.rlogin_listen, rlogin_port_);
  loop_.watch(rlogin_listener_.get(), base::EventLoop::READABLE, [this](uint32_t) { accept_rlogin(); });
}

void Server::accept_rlogin() {
  for (int i = 0; i < MAX_ACCEPTS_PER_PASS; ++i) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(rlogin_listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        base::log(std::string("rlogin accept: ") + std::strerror(errno));
      return;
    }
    const base::PeerAddress peer_address =
        base::PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&address), length);
    const std::string peer = peer_address.text();
    const std::string from = peer_address.host();        // what a peer's addresses name
    const std::string network = peer_address.network();  // what the gatekeeper counts
    if (stopping_ || free_lines_.empty() || rlogin_pending_.size() >= lines_.size() + PENDING_BEYOND_LINES ||
        static_cast<long>(lines_in_use() + rlogin_pending_.size()) >= descriptor_room_) {
      refuse_fd(fd.get(), BUSY);
      base::log(peer + ": rlogin: call ended: busy");
      continue;
    }
    // An address no peer may call from is told at once, and counted like a
    // wrong password.
    bool some_peer = false;
    try {
      for (const host::Peer& p : peers_->all()) some_peer = some_peer || host::peer_allows(p, from);
    } catch (const std::exception& e) {
      base::log(peer + ": rlogin: peers look-up failed: " + e.what());
    }
    if (!some_peer) {
      if (std::optional<host::Gatekeeper::Check> check = gatekeeper_.begin_check(network, GATE_ACCOUNT, loop_.now()))
        check->failed(loop_.now());
      refuse_fd(fd.get(), NOT_A_PEER);
      base::log(peer + ": rlogin: refused: not a peer's address");
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const uint64_t id = next_rlogin_++;
    transports::StreamTransport::Options options;
    options.input_fd = options.output_fd = fd.get();
    options.owned = std::move(fd);
    options.peer = peer_address;
    RloginTransport::Rlogin rlogin;
    rlogin.start_timeout = config_.rlogin_start_timeout;
    rlogin.on_start = [this, id](RloginTransport&) { rlogin_started(id); };
    rlogin.on_failed = [this, id](RloginTransport&, const std::string& why) {
      rlogin_refuse(id, BAD_START, why, true);
    };
    auto pending = std::make_unique<RloginPending>();
    pending->server = this;
    pending->id = id;
    pending->address = from;
    pending->network = network;
    pending->transport = std::make_unique<RloginTransport>(loop_, std::move(options), std::move(rlogin));
    RloginPending& p = *pending;
    rlogin_pending_.emplace(id, std::move(pending));
    p.transport->start(p);
  }
}

void Server::rlogin_gone(uint64_t id) {
  loop_.defer([this, id] { rlogin_pending_.erase(id); });
}

void Server::rlogin_started(uint64_t id) {
  auto it = rlogin_pending_.find(id);
  if (it == rlogin_pending_.end()) return;
  RloginPending& p = *it->second;
  try {
    for (host::Peer& peer : peers_->all())
      if (host::peer_allows(peer, p.address)) p.candidates.push_back(std::move(peer));
  } catch (const std::exception& e) {
    base::log(p.transport->peer().text() + ": rlogin: peers look-up failed: " + e.what());
  }
  if (p.candidates.empty()) {
    rlogin_refuse(id, NOT_A_PEER, "not a peer's address", true);
    return;
  }
  rlogin_try(id);
}

bool Server::secret_verified(const host::Peer& peer, const std::string& secret) const {
  auto it = verified_secrets_.find(lower(peer.tag));
  if (it == verified_secrets_.end() || it->second.hash != peer.secret_hash) return false;
  std::array<unsigned char, 32> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     secret_key_.data(), secret_key_.size());
  return sodium_memcmp(digest.data(), it->second.digest.data(), digest.size()) == 0;
}

void Server::remember_secret(const host::Peer& peer, const std::string& secret) {
  VerifiedSecret& known = verified_secrets_[lower(peer.tag)];
  known.hash = peer.secret_hash;
  crypto_generichash(known.digest.data(), known.digest.size(), reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), secret_key_.data(), secret_key_.size());
}

// The fast way first (a secret this process has seen match), then the
// Gatekeeper's turn and the worker's check of each candidate in turn.
void Server::rlogin_try(uint64_t id) {
  auto it = rlogin_pending_.find(id);
  if (it == rlogin_pending_.end()) return;
  RloginPending& p = *it->second;
  p.retry = 0;
  const transports::rlogin::Start& start = p.transport->start_fields();
  for (const host::Peer& peer : p.candidates) {
    if (secret_verified(peer, transports::rlogin::identity_of(start, order_of(peer)).secret)) {
      const host::Peer chosen = peer;
      rlogin_accept(id, chosen);
      return;
    }
  }
  if (!p.check) {
    std::optional<host::Gatekeeper::Check> check = gatekeeper_.begin_check(p.network, GATE_ACCOUNT, loop_.now());
    if (!check) {
      // Another check from the address runs (its answer may make the
      // secret known), or failures hold the address back.
      host::Gatekeeper::TimePoint at = gatekeeper_.check_time(p.network, GATE_ACCOUNT, loop_.now());
      p.retry = at == host::Gatekeeper::TimePoint::max() ? loop_.after(RETRY, [this, id] { rlogin_try(id); })
                                                         : loop_.at(at, [this, id] { rlogin_try(id); });
      return;
    }
    p.check.emplace(std::move(*check));
  }
  const host::Peer& peer = p.candidates.front();
  p.secret = transports::rlogin::identity_of(start, order_of(peer)).secret;
  p.ticket = passwords_.check(peer.secret_hash, p.secret);
}

bool Server::rlogin_checked_ticket(callers::PasswordWorker::Ticket ticket, bool good) {
  auto it = std::find_if(rlogin_pending_.begin(), rlogin_pending_.end(),
                         [&](const auto& entry) { return entry.second->ticket == ticket; });
  if (it == rlogin_pending_.end()) return false;
  RloginPending& p = *it->second;
  const uint64_t id = p.id;
  p.ticket = 0;
  if (good) {
    const host::Peer peer = p.candidates.front();
    remember_secret(peer, p.secret);
    sodium_memzero(p.secret.data(), p.secret.size());
    p.check->succeeded();
    p.check.reset();
    rlogin_accept(id, peer);
    return true;
  }
  sodium_memzero(p.secret.data(), p.secret.size());
  p.candidates.erase(p.candidates.begin());
  if (!p.candidates.empty()) {
    rlogin_try(id);
    return true;
  }
  host::Gatekeeper::Failure failure = p.check->failed(loop_.now());
  p.check.reset();
  const std::string detail = "RLogin from " + p.address + ": wrong secret, failure " +
                             std::to_string(failure.address_failures) + " from the address; next check in " +
                             std::to_string(failure.delay.count()) + " ms";
  try {
    runtime_.write_audit("RLogin lock-out", detail);
  } catch (const std::exception& e) {
    base::log(std::string("audit failed: ") + e.what());
  }
  rlogin_refuse(id, WRONG_SECRET, "wrong secret", false);
  return true;
}

void Server::rlogin_refuse(uint64_t id, std::string_view text, const std::string& why, bool count_failure) {
  auto it = rlogin_pending_.find(id);
  if (it == rlogin_pending_.end()) return;
  RloginPending& p = *it->second;
  if (count_failure) {
    if (std::optional<host::Gatekeeper::Check> check = gatekeeper_.begin_check(p.network, GATE_ACCOUNT, loop_.now()))
      check->failed(loop_.now());
  }
  p.check.reset();
  loop_.cancel(p.retry);
  p.retry = 0;
  base::log(p.transport->peer().text() + ": rlogin: refused: " + why);
  p.transport->refuse(text, loop_.now() + config_.close_wait);
}

void Server::rlogin_accept(uint64_t id, const host::Peer& peer) {
  auto it = rlogin_pending_.find(id);
  if (it == rlogin_pending_.end()) return;
  RloginPending& p = *it->second;
  const transports::rlogin::Start& start = p.transport->start_fields();
  const std::string name = transports::rlogin::identity_of(start, order_of(peer)).user;
  const std::optional<std::string> door = transports::rlogin::door_code(start.terminal);
  const std::string shown = text::text_for_other_caller(name, text::Charset::cp437);
  if (door && !text::equal_ignoring_case(*door, "tarnvale")) {
    rlogin_refuse(id,
                  "This game server has no door \"" + text::text_for_other_caller(*door, text::Charset::cp437) +
                      "\"; its door is xtrn=tarnvale.",
                  "no door " + text::text_for_other_caller(*door, text::Charset::cp437), false);
    return;
  }
  const std::string tag = lower(peer.tag);
  const int cap = peer.max_calls > 0 ? peer.max_calls : config_.lines;
  if (auto calls = peer_calls_.find(tag); calls != peer_calls_.end() && calls->second >= cap) {
    rlogin_refuse(id, "All lines for " + peer.tag + " are busy. Please call again later.",
                  "busy: " + peer.tag + " has its " + std::to_string(cap) + " calls on", false);
    return;
  }
  if (stopping_ || free_lines_.empty()) {
    rlogin_refuse(id, BUSY, "busy", false);
    return;
  }
  std::optional<std::string> user_id;
  try {
    user_id = peers_->player_of(peer.tag, name);
    if (!user_id) {
      const std::string base = make_user_id(name);
      if (base.empty()) {
        rlogin_refuse(id, "Your BBS sent no user name this game server can use.", "no usable user name", false);
        return;
      }
      user_id = peers_->add_player(peer, name, base, peer.sysop_credits ? 0 : config_.starting_credits);
      if (!user_id) {
        rlogin_refuse(id, "No player could be made for your name here; please tell your sysop.",
                      "no free player name for " + shown, false);
        return;
      }
      base::log(p.transport->peer().text() + ": rlogin: new player " + *user_id + " of " + peer.tag);
    }
  } catch (const std::exception& e) {
    base::log(p.transport->peer().text() + ": rlogin: player look-up failed: " + e.what());
    rlogin_refuse(id, "The game server has run into a problem; please call again later.", "player look-up failed",
                  false);
    return;
  }
  if (int other = line_of(*user_id); other >= 0) {
    rlogin_refuse(id, *user_id + " is playing on another line now.",
                  *user_id + " is on line " + std::to_string(base::shown_line(other)), false);
    return;
  }
  // A BBS's door caller has the BBS's ANSI with code page 437; a named
  // terminal type is taken as the SSH way in takes it.
  const host::TerminalSettings terminal = transports::ssh::terminal_for_type(door ? "ansi" : start.terminal);
  transports::TransportTraits traits;
  traits.authenticated_user = *user_id;
  traits.probe_terminal = false;
  traits.ansi = terminal.ansi;
  traits.utf8 = terminal.utf8;
  base::log(p.transport->peer().text() + ": rlogin: " + peer.tag + " caller " + shown + " is " + *user_id +
            (door ? " (door " + *door + ")" : std::string()));
  p.transport->accept(std::move(traits));
  // A client gone while it was answered has been told to the opening's
  // listener already: nothing is left to seat.
  if (p.transport->closed()) return;
  std::unique_ptr<transports::Transport> transport = std::move(p.transport);
  rlogin_pending_.erase(it);
  callers::CallerConfig module_only;
  module_only.module_only = true;
  module_only.terminal = terminal;
  seat_call(std::move(transport), std::nullopt, door ? &module_only : nullptr, tag);
}

}  // namespace server
