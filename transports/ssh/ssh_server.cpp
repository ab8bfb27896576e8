// ssh_server.cpp - the SSH thread: one epoll loop over the listener and
// every connection, each connection's libssh session non-blocking and
// advanced only when its socket is ready, so that no client can hold up
// another; and the host's side of the bridge to it. drain_messages is the
// whole surface of SSH messages a connection may send: logins go to
// ssh_auth.cpp, channels to ssh_channels.cpp, everything else is refused.
#include "transports/ssh/ssh_server.h"

#include "transports/ssh/ssh_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace transports::ssh {

namespace {

// Connection ids share epoll's 64-bit tag with these two values, so no connection may have id 0 or
// UINT64_MAX: its events would be taken for the listener's or the wake-up's.
constexpr uint64_t LISTENER_TAG = 0;
constexpr uint64_t WAKE_TAG = UINT64_MAX;
// Callers beyond this stay in the kernel's backlog. The epoll set is level-triggered, so the next
// wait reports the listener again.
constexpr int MAX_ACCEPTS_PER_ROUND = 64;
// Also the timeout of epoll_wait, so deadlines are looked at even when no socket is ready.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(100);
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(200);
// The most rounds of messages, typing and output one wake-up gives a
// connection (handle), so that a client that never stops sending cannot
// keep the thread from the others.
constexpr int MAX_HANDLE_ROUNDS = 8;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Adds one to an eventfd's counter. The result can be ignored: a counter too full to take more is
// already readable, which is all the waiting side needs.
void signal_fd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// One read sets the counter back to zero however many signals came, so signals collapse into one
// wake-up. With none waiting, the non-blocking read returns at once.
void drain_fd(int fd) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

// The bytes are overwritten before clear(), which only sets the length to zero and leaves them in
// memory. explicit_bzero is used because a plain memset before a clear may be optimised away.
void wipe_secret(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// ---- the host's side -------------------------------------------------------

SshServer::SshServer(SshConfig config, std::vector<HostKey> keys)
    : config_(std::move(config)), keys_(std::move(keys)), bind_(std::make_unique<Bind>()) {
  if (keys_.empty()) throw std::invalid_argument("an SSH server needs a host key");
  bind_->bind = ssh_bind_new();
  if (bind_->bind == nullptr) throw std::runtime_error("libssh: cannot make a server");
  bool no = false;
  // Keeps libssh from applying the machine's own SSH server configuration files to this bind.
  ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
  for (HostKey& key : keys_) {
    // The bind takes the key it is given; it keeps a copy of its own.
    ssh_key copy = nullptr;
    char* b64 = nullptr;
    // Export and import together copy the key. The steps stop at the first failure, so b64 and
    // copy are non-null only as far as they got. Once the last option is set the bind owns the
    // copy, which is why only the failure branch frees it.
    if (ssh_pki_export_privkey_base64(key.key.get(), nullptr, nullptr, nullptr, &b64) != SSH_OK ||
        ssh_pki_import_privkey_base64(b64, nullptr, nullptr, nullptr, &copy) != SSH_OK ||
        ssh_bind_options_set(bind_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, copy) != SSH_OK) {
      if (b64 != nullptr) {
        explicit_bzero(b64, std::strlen(b64));
        ssh_string_free_char(b64);
      }
      if (copy != nullptr) ssh_key_free(copy);
      throw std::runtime_error("libssh: cannot use the host key " + key.file.string());
    }
    // The text is the private key itself, so it is overwritten before its memory goes back.
    explicit_bzero(b64, std::strlen(b64));
    ssh_string_free_char(b64);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(config_.port);
  int error = getaddrinfo(config_.host.c_str(), port.c_str(), &hints, &found);
  if (error != 0) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "cannot listen on " + config_.host + ": " + gai_strerror(error));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  int last_errno = 0;
  // The first address that can be bound and listened on wins; a name that resolves to several is
  // served on that one alone.
  for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 256) != 0) {
      // Saved before close, which may change errno; the error thrown after the loop reports the
      // last address's failure.
      last_errno = errno;
      ::close(fd);
      continue;
    }
    listener_ = fd;
  }
  if (listener_ < 0) {
    errno = last_errno;
    throw_errno("cannot listen on " + config_.host + ":" + port);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // With port 0 configured the kernel picks a free port, so port_ is read back from the socket and
  // not copied from the configuration.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ready_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // A constructor that throws never reaches the destructor, so the descriptors opened so far are
  // closed here, with errno kept for the message.
  if (epoll_ < 0 || wake_ < 0 || ready_ < 0) {
    int saved = errno;
    for (int fd : {listener_, epoll_, wake_, ready_})
      if (fd >= 0) ::close(fd);
    errno = saved;
    throw_errno("ssh: epoll/eventfd");
  }
  epoll_event listen_event{EPOLLIN, {.u64 = LISTENER_TAG}};
  epoll_event wake_event{EPOLLIN, {.u64 = WAKE_TAG}};
  epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen_event);
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake_event);
  // Started last, because run() uses the descriptors and the bind set up above from its first
  // round.
  thread_ = std::thread([this] { run(); });
}

SshServer::~SshServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wakes epoll_wait now instead of at its timeout. The join must come before the rest: the thread
  // still pushes Closed events and signals ready_ while it stops, and the lines below touch its
  // state without the lock.
  signal_fd(wake_);
  if (thread_.joinable()) thread_.join();
  connections_.clear();
  for (int fd : {listener_, epoll_, wake_, ready_})
    if (fd >= 0) ::close(fd);
  // Login requests the host never took may still hold passwords.
  for (SshEvent& e : events_) wipe_secret(e.secret);
}

std::string SshServer::address() const {
  // A colon marks an IPv6 address, which needs brackets to stand apart from the port: "::1" with
  // port 2222 gives "[::1]:2222".
  bool v6 = config_.host.find(':') != std::string::npos;
  return (v6 ? "[" + config_.host + "]" : config_.host) + ":" + std::to_string(port_);
}

int SshServer::ready_fd() const { return ready_; }

std::vector<SshEvent> SshServer::take_events() {
  // Drained before the queue is emptied. An event pushed in between signals again, at worst for an
  // empty take. Draining afterwards could swallow the signal of a new event, and later pushes,
  // finding the queue not empty, would not signal either.
  drain_fd(ready_);
  std::vector<SshEvent> out;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    out.reserve(events_.size());
    for (SshEvent& e : events_) {
      if (e.kind == SshEvent::Kind::Input) {
        auto it = shared_.find(e.id);
        if (it != shared_.end()) {
          Shared& s = *it->second;
          // Only crossing the limit downwards needs a wake-up: with a limit of 1000 and 1200
          // unread, taking 1200 leaves 0 and marks the connection, while going from 600 to 0 does
          // not. mark_dirty stands left of the || so that it runs even when wake is already true.
          bool was_full = s.unread_input >= config_.max_unread_input;
          s.unread_input -= std::min(s.unread_input, e.bytes.size());
          // Its reading was paused: the SSH thread takes it up again.
          if (was_full && s.unread_input < config_.max_unread_input) wake = mark_dirty(e.id, s) || wake;
        }
      }
      out.push_back(std::move(e));
    }
    events_.clear();
  }
  if (wake) signal_fd(wake_);
  return out;
}

// Only records the answer; take_commands acts on it, since the libssh session belongs to the SSH
// thread. No user-id means refused. An answer for a connection that has gone is dropped.
void SshServer::answer_password(ConnectionId id, std::optional<std::string> user_id) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto it = shared_.find(id);
    if (it == shared_.end()) return;
    Shared& s = *it->second;
    s.answer = user_id ? 1 : 0;
    if (user_id) s.answered_user = std::move(*user_id);
    wake = mark_dirty(id, s);
  }
  if (wake) signal_fd(wake_);
}

void SshServer::answer_public_key(ConnectionId id, std::optional<std::string> user_id) {
  // Held apart from a password by the request the connection holds.
  answer_password(id, std::move(user_id));
}

void SshServer::send(ConnectionId id, std::string_view bytes) {
  if (bytes.empty()) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto it = shared_.find(id);
    if (it == shared_.end()) return;
    Shared& s = *it->second;
    if (s.overflow) return;
    // With a limit of 1000 and 900 queued, 100 more bytes fit and 200 do not. On overflow the
    // whole queue is dropped, later sends are ignored, and take_commands closes the connection.
    if (s.output.size() + bytes.size() > config_.max_output) {
      s.overflow = true;
      s.output.clear();
      s.output.shrink_to_fit();
    } else {
      s.output.append(bytes);
    }
    wake = mark_dirty(id, s);
  }
  if (wake) signal_fd(wake_);
}

void SshServer::hang_up(ConnectionId id) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto it = shared_.find(id);
    if (it == shared_.end()) return;
    Shared& s = *it->second;
    // The flag stays set. What is already queued still goes out to a caller with an open shell,
    // through the Closing stage.
    s.hang_up = true;
    wake = mark_dirty(id, s);
  }
  if (wake) signal_fd(wake_);
}

size_t SshServer::queued_output(ConnectionId id) const {
  std::lock_guard lock(mutex_);
  auto it = shared_.find(id);
  // Leaves out what write_output has already moved to the connection's pending buffer.
  return it == shared_.end() ? 0 : it->second->output.size();
}

void SshServer::pause_input(ConnectionId id, bool paused) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto it = shared_.find(id);
    if (it == shared_.end() || it->second->paused == paused) return;
    it->second->paused = paused;
    // A resume needs the wake-up: typed bytes may be waiting inside libssh, where no socket event
    // would announce them.
    wake = mark_dirty(id, *it->second);
  }
  if (wake) signal_fd(wake_);
}

// The caller holds mutex_ and, when this returns true, signals wake_ after releasing it. That is
// so only for the first id in an empty list: if 5 and then 7 are marked, 5 brings the wake-up and
// take_commands takes both.
bool SshServer::mark_dirty(ConnectionId id, Shared& s) {
  if (s.dirty) return false;
  s.dirty = true;
  dirty_.push_back(id);
  return dirty_.size() == 1;
}

SshServer::Counts SshServer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

// Takes mutex_ itself, so the caller must not hold it. ready_ is signalled only when the queue was
// empty; otherwise a signal is already due.
void SshServer::push_event(SshEvent event) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    wake = events_.empty();
    if (event.kind == SshEvent::Kind::Input) {
      auto it = shared_.find(event.id);
      if (it != shared_.end()) it->second->unread_input += event.bytes.size();
      // Typed bytes that follow typed bytes join them.
      if (!events_.empty() && events_.back().kind == SshEvent::Kind::Input && events_.back().id == event.id) {
        // Only the last event is extended, so the order among connections and kinds stays. "ab"
        // and then "c" become one event of 3 bytes, matching the 3 added to unread_input.
        events_.back().bytes += event.bytes;
        return;
      }
    }
    events_.push_back(std::move(event));
  }
  if (wake) signal_fd(ready_);
}

// ---- the SSH thread ----------------------------------------------------------

void SshServer::run() {
  std::vector<epoll_event> ready(256);
  auto next_sweep = Clock::now() + SWEEP_INTERVAL;
  Clock::time_point accept_paused_until{};
  bool accept_paused = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    // An interrupted wait returns -1: the event loop below is skipped, and the timed work still
    // runs.
    int n =
        ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), static_cast<int>(SWEEP_INTERVAL.count()));
    for (int i = 0; i < n; ++i) {
      uint64_t tag = ready[static_cast<size_t>(i)].data.u64;
      uint32_t events = ready[static_cast<size_t>(i)].events;
      if (tag == LISTENER_TAG) {
        if (!accept_connections()) {
          // Out of descriptors: the listener rests a moment rather than spin.
          epoll_event rest{0, {.u64 = LISTENER_TAG}};
          epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &rest);
          accept_paused_until = Clock::now() + ACCEPT_PAUSE;
          accept_paused = true;
        }
        continue;
      }
      if (tag == WAKE_TAG) {
        // Drained before take_commands empties the list, so that a command marked in between
        // leaves a fresh signal.
        drain_fd(wake_);
        take_commands();
        continue;
      }
      // An earlier event of the same batch may have closed this connection. Tags are ids, which
      // are counted up, and not descriptors, which the kernel hands out again, so a late event
      // cannot reach a newer connection.
      auto it = connections_.find(tag);
      if (it == connections_.end() || it->second->dead) continue;
      Connection& c = *it->second;
      // While reading, a half-closed socket is left to handle, which first takes in what the
      // client sent before it. Without reading nothing would consume that condition, and epoll
      // would report it on every wait.
      bool wants_read = c.interest & EPOLLIN;
      if ((events & (EPOLLHUP | EPOLLERR)) || ((events & EPOLLRDHUP) && !wants_read)) {
        close(c, c.before_shell());
        continue;
      }
      handle(c);
    }
    auto now = Clock::now();
    if (now >= next_sweep) {
      sweep();
      next_sweep = now + SWEEP_INTERVAL;
    }
    if (accept_paused && now >= accept_paused_until) {
      epoll_event listen_event{EPOLLIN, {.u64 = LISTENER_TAG}};
      epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &listen_event);
      accept_paused = false;
    }
    // The one place connections are erased while the loop runs. close only marks them, so
    // references held by handle, and the iteration in sweep, stay valid through the round.
    for (ConnectionId id : dead_) connections_.erase(id);
    dead_.clear();
    std::lock_guard lock(mutex_);
    counts_.connections = connections_.size();
    counts_.handshakes = handshakes_;
    counts_.most_handshakes = std::max(counts_.most_handshakes, handshakes_);
  }
  // Stopping: every connection goes at once.
  for (auto& [id, c] : connections_) {
    if (!c->dead) {
      if (c->session != nullptr) ssh_disconnect(c->session);
      // close leaves the entry in connections_, so the iteration holds, and it queues the Closed
      // events of announced connections.
      close(*c, false);
    }
  }
  connections_.clear();
}

bool SshServer::accept_connections() {
  for (int i = 0; i < MAX_ACCEPTS_PER_ROUND; ++i) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // These errors pass by themselves. Others, such as running out of descriptors, would come back
    // at once, so false tells run() to rest the listener.
    if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
    base::PeerAddress peer = base::PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&from), length);
    // Counted as the host's Gatekeeper counts it: the IPv6 caller by its /64.
    std::string address = peer.network();
    if (handshakes_ >= config_.max_handshakes) displace_stalled();
    // Looked up only after displace_stalled, whose close may erase this very entry and would leave
    // the reference dangling.
    size_t& from_address = per_address_[address];
    // Dead connections stay in the map until the round ends, so they are subtracted: 100 entries
    // with 3 dead count as 97.
    if (connections_.size() - dead_.size() >= config_.max_connections || handshakes_ >= config_.max_handshakes ||
        from_address >= config_.max_per_address) {
      // The lookup above made a zero entry for an unknown address; a refused caller should not
      // leave it behind.
      if (from_address == 0) per_address_.erase(address);
      ::close(fd);
      std::lock_guard lock(mutex_);
      ++counts_.refused;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->address = address;
    c->peer = std::move(peer);
    c->since = Clock::now();
    c->deadline = c->since + config_.login_time;
    c->session = ssh_new();
    if (c->session == nullptr) {
      ::close(fd);
      continue;
    }
    if (ssh_bind_accept_fd(bind_->bind, c->session, fd) != SSH_OK) {
      // If the session has already taken the descriptor, freeing the session closes it; closing it
      // here as well could hit another file given the same number.
      if (ssh_get_fd(c->session) != fd) ::close(fd);
      continue;  // the session goes with c
    }
    ssh_set_blocking(c->session, 0);
    // Counted only once nothing above can fail any more; close takes all three back.
    ++from_address;
    ++handshakes_;
    in_key_exchange_.insert(c->id);
    {
      std::lock_guard lock(mutex_);
      shared_[c->id] = std::make_unique<Shared>();
    }
    // c is empty after the move, hence the reference.
    Connection& added = *c;
    connections_[c->id] = std::move(c);
    // The empty mask matches the connection's initial interest of 0. handle then sets the real one
    // through update_interest, whose EPOLL_CTL_MOD needs the socket to be in the set already.
    epoll_event event{0, {.u64 = added.id}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    handle(added);  // sends the version line
  }
  return true;
}

void SshServer::displace_stalled() {
  if (in_key_exchange_.empty()) return;
  auto it = connections_.find(*in_key_exchange_.begin());
  if (it == connections_.end()) return;
  Connection& oldest = *it->second;
  // A recent connection keeps its place, and the new caller is then refused by the limit check.
  // Those past key exchange are not candidates, though they count in handshakes_ until their shell
  // opens.
  if (Clock::now() - oldest.since < config_.key_exchange_time) return;
  {
    std::lock_guard lock(mutex_);
    ++counts_.displaced;
  }
  close(oldest, false);
}

void SshServer::handle(Connection& c) {
  if (c.dead) return;
  if (c.stage == Connection::Stage::Kex) {
    // A result that is neither error nor OK means more packets are needed: the stage stays Kex,
    // and the steps below do nothing but renew the epoll interest.
    int rc = ssh_handle_key_exchange(c.session);
    if (rc == SSH_ERROR) {
      close(c, true);
      return;
    }
    if (rc == SSH_OK) {
      c.stage = Connection::Stage::Auth;
      in_key_exchange_.erase(c.id);
    }
  }
  // Every libssh call here may read the socket and so take in packets of
  // any kind: a message (a window change) that reading the channel took in
  // waits in libssh's queue, and typed bytes that taking a message took in
  // wait in the channel, with nothing left on the socket to wake the loop
  // for them. So the rounds go on until one finds neither.
  for (int round = 0; round < MAX_HANDLE_ROUNDS; ++round) {
    const bool messages = c.stage != Connection::Stage::Kex && drain_messages(c);
    if (c.dead) return;
    // write_output returns at once for an Ended connection, so what is left of the exit status and
    // close has to be flushed here.
    if (c.stage == Connection::Stage::Ended && (ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0)
      ssh_blocking_flush(c.session, 0);
    const bool typed = read_channel(c);
    if (c.dead) return;
    write_output(c);
    if (c.dead) return;
    // The first round never ends the loop, even if it found nothing: its write_output ran after
    // both reads and may itself have taken packets in.
    if (round > 0 && !messages && !typed) break;
  }
  int status = ssh_get_status(c.session);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
    close(c, c.before_shell());
    return;
  }
  update_interest(c);
}

bool SshServer::drain_messages(Connection& c) {
  using Stage = Connection::Stage;
  bool took = false;
  // Stops as soon as a login request is held; further messages wait in libssh until take_commands
  // has answered it and calls handle.
  while (!c.dead && c.held == nullptr && c.stage != Stage::Kex && c.stage != Stage::AuthWaiting) {
    ssh_message m = ssh_message_get(c.session);
    if (m == nullptr) return took;
    took = true;
    Handled handled = Handled::Done;
    switch (ssh_message_type(m)) {
      case SSH_REQUEST_SERVICE: {
        const char* service = ssh_message_service_service(m);
        if (service != nullptr && std::strcmp(service, "ssh-userauth") == 0 && c.stage == Stage::Auth)
          ssh_message_service_reply_success(m);
        else ssh_message_reply_default(m);
        break;
      }
      case SSH_REQUEST_AUTH: handled = on_auth_request(c, m); break;
      case SSH_REQUEST_CHANNEL_OPEN: handled = on_channel_open(c, m); break;
      case SSH_REQUEST_CHANNEL: on_channel_request(c, m); break;
      default:
        ssh_message_reply_default(m);  // global requests (forwarding) refused
        break;
    }
    // The message now belongs to c.held and is freed by take_commands or the connection's
    // destructor. Freeing it here would leave held dangling.
    if (handled == Handled::Kept) continue;
    ssh_message_free(m);
    if (handled == Handled::Failed) {
      close(c, true);
      return took;
    }
  }
  return took;
}

void SshServer::take_commands() {
  std::vector<ConnectionId> ids;
  {
    std::lock_guard lock(mutex_);
    ids.swap(dirty_);
  }
  for (ConnectionId id : ids) {
    int answer = -1;
    std::string answered_user;
    bool overflow = false, hang_up = false;
    {
      std::lock_guard lock(mutex_);
      auto it = shared_.find(id);
      if (it == shared_.end()) continue;
      Shared& s = *it->second;
      // Cleared under the same lock that reads the commands, so one arriving later lists the
      // connection again.
      s.dirty = false;
      // An answer is used once; left in place, it would answer the client's next login request
      // too.
      answer = std::exchange(s.answer, -1);
      answered_user = std::move(s.answered_user);
      overflow = s.overflow;
      hang_up = s.hang_up;
    }
    auto found = connections_.find(id);
    if (found == connections_.end() || found->second->dead) continue;
    Connection& c = *found->second;
    if (overflow) {
      close(c, false);
      continue;
    }
    if (answer >= 0 && c.held != nullptr) {
      // Taken out of the connection so its destructor does not free it again; each branch below
      // frees it.
      ssh_message m = std::exchange(c.held, nullptr);
      using Held = Connection::Held;
      if (answer == 1 && c.held_kind == Held::KeyProbe) {
        // The key would do: the client signs with it next.
        ssh_message_auth_reply_pk_ok_simple(m);
        // A probe logs nobody in. The signed request arrives as a new message and goes to the
        // host's loop for an answer of its own.
        c.stage = Connection::Stage::Auth;
        ssh_message_free(m);
      } else if (answer == 0 && c.held_kind != Held::Password) {
        ssh_message_auth_set_methods(m, LOGIN_METHODS);
        ssh_message_reply_default(m);
        // A refused key does not count as a failed password; the limit on login requests bounds
        // these tries.
        c.stage = Connection::Stage::Auth;
        ssh_message_free(m);
      } else if (answer == 1) {
        ssh_message_auth_reply_success(m, 0);
        // From here on the account's user-id replaces the name the client typed, and on_shell
        // passes it on in the Opened event.
        c.user = std::move(answered_user);
        c.stage = Connection::Stage::ChannelSetup;
        ssh_message_free(m);
      } else if (++c.failed_passwords >= config_.max_password_tries) {
        ssh_message_auth_set_methods(m, LOGIN_METHODS);
        ssh_message_reply_default(m);
        ssh_message_free(m);
        // The refusal is flushed before the disconnect so that the client can still see it. With
        // max_password_tries at 3, the third wrong password ends here.
        ssh_blocking_flush(c.session, 0);
        ssh_disconnect(c.session);
        close(c, true);
        continue;
      } else {
        ssh_message_auth_set_methods(m, LOGIN_METHODS);
        ssh_message_reply_default(m);
        c.stage = Connection::Stage::Auth;
        ssh_message_free(m);
      }
    }
    if (hang_up && c.stage != Connection::Stage::Closing && c.stage != Connection::Stage::Ended) {
      // Without an open shell there is no farewell to deliver, so the connection ends at once.
      if (c.stage != Connection::Stage::Open) {
        ssh_disconnect(c.session);
        close(c, false);
        continue;
      }
      c.stage = Connection::Stage::Closing;
      c.deadline = Clock::now() + config_.close_wait;
    }
    // Needed after an answer too: the socket was not being read while the login waited, and handle
    // takes up queued messages and turns reading on again.
    handle(c);
  }
}

void SshServer::sweep() {
  auto now = Clock::now();
  for (auto& [id, c] : connections_) {
    if (c->dead) continue;
    // An Open connection has no deadline. Before the shell it is the login time, afterwards the
    // wait for the farewell and the client's close.
    bool late = c->before_shell() || c->stage == Connection::Stage::Closing || c->stage == Connection::Stage::Ended;
    if (late && now >= c->deadline) {
      // Read before close, and counted here as timed out; passing false keeps the same connection
      // from being counted as failed as well.
      bool timed_out = c->before_shell();
      if (timed_out) {
        std::lock_guard lock(mutex_);
        ++counts_.timed_out;
      }
      ssh_disconnect(c->session);
      close(*c, false);
    }
  }
}

void SshServer::update_interest(Connection& c) {
  if (c.dead || ssh_get_fd(c.session) != c.fd) return;  // closed, by us or by libssh
  using Stage = Connection::Stage;
  uint32_t events = EPOLLRDHUP;
  // The socket is read even while the caller's typing is held (read_paused):
  // the client's window adjustments come on it, and without them output
  // stops. Typed bytes wait in libssh, within the window it gave the
  // client, which it widens only as they are taken.
  if (c.stage != Stage::AuthWaiting) events |= EPOLLIN;
  // Asked for only while bytes wait: a socket is nearly always writable, and epoll would otherwise
  // return at once every time.
  if ((ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0) events |= EPOLLOUT;
  if (events == c.interest) return;
  c.interest = events;
  epoll_event event{events, {.u64 = c.id}};
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

// Marks the connection and undoes its counts, leaving the object to run(). A second call does
// nothing, so no count is taken back twice.
void SshServer::close(Connection& c, bool handshake_failed) {
  if (c.dead) return;
  c.dead = true;
  dead_.push_back(c.id);
  // Relies on the stage still being the one that was counted: on_shell lowers handshakes_ itself
  // when it moves to Open, so each connection lowers it once.
  if (c.before_shell()) --handshakes_;
  if (c.stage == Connection::Stage::Kex) in_key_exchange_.erase(c.id);
  // libssh closes the socket itself when the connection fails; its number
  // may already be another file's then, and the closing took it out of
  // the epoll set anyway.
  if (ssh_get_fd(c.session) == c.fd) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  auto it = per_address_.find(c.address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  bool announced = c.announced;
  {
    std::lock_guard lock(mutex_);
    // From here the host's calls for this id find nothing and do nothing.
    shared_.erase(c.id);
    if (handshake_failed) ++counts_.failed;
  }
  // Sent after the lock is released, because push_event takes it. A connection the host never
  // heard of goes without an event.
  if (announced) push_event(closed_event(c.id));
}

}  // namespace transports::ssh
