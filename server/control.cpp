// control.cpp - the control socket's two ends: the request of a sysop
// command and the running server's listener.
#include "server/control.h"

#include "base/log.h"
#include "text/common.h"
#include "text/cp437.h"
#include "text/shown_text.h"
#include "text/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace server {

// Each decoded character or broken sequence adds exactly one byte to cp437, so its size is the
// number of characters: an "é" of two UTF-8 bytes counts as one. The converted text is returned
// even when problem is set, so callers have to look at problem first.
BroadcastText broadcast_text(std::string_view utf8) {
  BroadcastText out;
  text::decode_utf8(
      utf8,
      [&](char32_t c) {
        std::optional<uint8_t> b = text::unicode_to_cp437(c);
        out.cp437.push_back(b ? static_cast<char>(*b) : '?');
      },
      [&] { out.cp437.push_back('?'); });
  if (text::trim_blanks(text::text_for_others(out.cp437)).empty()) {
    out.problem = "must not be empty";
  } else if (out.cp437.size() > MAX_BROADCAST) {
    out.problem = "must be at most " + std::to_string(MAX_BROADCAST) + " characters long";
  }
  return out;
}

namespace {

// O_PATH gives a descriptor that only names the directory, which is enough to reach the socket
// through it and needs no read permission on it.
base::UniqueFd open_dir(const std::filesystem::path& dir) {
  return base::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The socket's address through the directory's descriptor, so that a long
// data directory path does not overflow sun_path.
sockaddr_un socket_address(int dir_fd) {
  // With descriptor 5 the path is "/proc/self/fd/5/control.sock", 28 characters however deep the
  // data directory lies. The address is good only while that descriptor stays open.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s", dir_fd, CONTROL_SOCKET_NAME);
  return address;
}

// Reports errno as it stands at the call, so code that makes other system calls after a failure
// has to put the value back first, as the ControlServer constructor does.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Connects to the socket of dir_fd; an invalid fd when nobody listens there.
base::UniqueFd connect_to(int dir_fd) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) fail("control socket");
  sockaddr_un address = socket_address(dir_fd);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody
    // listens. Other errors, such as a lack of permission, are thrown and not taken for "no
    // server".
    if (errno == ENOENT || errno == ECONNREFUSED) return {};
    fail("cannot reach the server's control socket");
  }
  return fd;
}

}  // namespace

std::optional<ControlReply> control_request(const std::filesystem::path& data_dir, std::string_view request,
                                            std::chrono::milliseconds wait) {
  base::UniqueFd dir = open_dir(data_dir);
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open " + data_dir.string());  // not ours to look into: say so, not "no server"
  }
  base::UniqueFd fd = connect_to(dir.get());
  if (!fd) return std::nullopt;

  std::string line(request);
  // The server takes the first LF as the end of the request, so line breaks inside it become
  // blanks: "broadcast a", LF, "b" goes out as "broadcast a b".
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  line += '\n';
  // One deadline covers both sending and the whole answer; the steady clock keeps it right when
  // the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + wait;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Never below 0, because poll takes a negative timeout as waiting without end.
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  std::string_view out = line;
  while (!out.empty()) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) throw std::runtime_error("the server did not take the request in time");
    ssize_t n = ::send(fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) fail("sending to the server");
    out.remove_prefix(static_cast<size_t>(n));
  }
  std::string answer;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, left_ms()) <= 0) throw std::runtime_error("the server did not answer in time");
    char buffer[4096];
    ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) fail("reading the server's answer");
    // The server closes the connection after its last line, so the end of the stream marks the end
    // of the answer.
    if (n == 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (answer.size() > (1u << 20)) throw std::runtime_error("the server's answer is too long");
  }
  std::vector<std::string> lines;
  // A final LF adds no empty line: "a", LF, "ok", LF gives the two lines "a" and "ok".
  for (size_t at = 0; at < answer.size();) {
    size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    lines.push_back(answer.substr(at, end - at));
    at = end + 1;
  }
  if (lines.empty()) throw std::runtime_error("the server gave no answer");
  ControlReply reply;
  std::string last = std::move(lines.back());
  lines.pop_back();
  if (last == "ok") {
    reply.ok = true;
  } else if (last.rfind("error ", 0) == 0) {
    reply.error = last.substr(6);
  } else {
    throw std::runtime_error("the server's answer is not understood");
  }
  reply.lines = std::move(lines);
  return reply;
}

// ---- the server's end -------------------------------------------------------

ControlServer::ControlServer(const std::filesystem::path& data_dir, ControlCommands& commands, base::EventLoop& loop)
    : commands_(commands), loop_(loop), dir_(open_dir(data_dir)) {
  if (!dir_) fail("control socket: cannot open " + data_dir.string());
  // This probe has to come before the unlink below, which would otherwise take the socket away
  // from a server that is still running.
  if (base::UniqueFd other = connect_to(dir_.get())) {
    throw std::runtime_error("another tarnvale serve runs on " + data_dir.string());
  }
  // What is left is a stale socket of a server that ended without removing
  // it (or nothing).
  if (::unlinkat(dir_.get(), CONTROL_SOCKET_NAME, 0) != 0 && errno != ENOENT) {
    fail("control socket: cannot remove the stale " + std::string(CONTROL_SOCKET_NAME));
  }
  listener_ = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) fail("control socket");
  sockaddr_un address = socket_address(dir_.get());
  // Owner-only from the moment it exists: nobody else can even connect.
  mode_t old_mask = ::umask(0177);
  // Under the mask 0177 the socket file gets 0777 & ~0177 = 0600. The mask belongs to the whole
  // process, so it is put back straight after, whether bind worked or not.
  int bound = ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bind_errno = errno;
  ::umask(old_mask);
  errno = bind_errno;
  if (bound != 0) fail("control socket: bind");
  // The destructor does not run when a constructor throws, so a failure here removes the socket
  // file that bind has just made.
  if (::fchmodat(dir_.get(), CONTROL_SOCKET_NAME, 0600, 0) != 0 || ::listen(listener_.get(), 8) != 0) {
    int e = errno;
    ::unlinkat(dir_.get(), CONTROL_SOCKET_NAME, 0);
    errno = e;
    fail("control socket: listen");
  }
  watch_listener();
}

// Watches and timers go first, while the descriptors are still open, because their handlers hold
// this object's address.
ControlServer::~ControlServer() {
  for (auto& [fd, c] : connections_) {
    loop_.unwatch(fd);
    loop_.cancel(c->deadline);
  }
  connections_.clear();
  if (listening_) loop_.unwatch(listener_.get());
  listener_.reset();
  ::unlinkat(dir_.get(), CONTROL_SOCKET_NAME, 0);
}

// Called after each change in the number of connections, and does nothing when the state already
// fits. With 8 open the listener is unwatched and new peers wait in the kernel's queue; drop()
// brings it back at 7.
void ControlServer::watch_listener() {
  const bool room = connections_.size() < MAX_CONNECTIONS;
  if (room == listening_) return;
  if (room) {
    loop_.watch(listener_.get(), base::EventLoop::READABLE, [this](uint32_t) { accept_peers(); });
  } else {
    loop_.unwatch(listener_.get());
  }
  listening_ = room;
}

void ControlServer::accept_peers() {
  while (connections_.size() < MAX_CONNECTIONS) {
    base::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) break;
    ucred peer{};
    socklen_t length = sizeof peer;
    // A peer whose credentials cannot be read counts as not allowed.
    bool allowed = ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                   (peer.uid == ::geteuid() || peer.uid == 0);
    const int id = fd.get();
    auto c = std::make_unique<Connection>();
    c->fd = std::move(fd);
    // Counted from the accept and not renewed, so it limits the reading of the request and the
    // sending of the answer together.
    c->deadline = loop_.after(REQUEST_WAIT, [this, id] { drop(id); });
    Connection& ref = *c;
    connections_[id] = std::move(c);
    loop_.watch(id, base::EventLoop::READABLE, [this, id](uint32_t events) { on_ready(id, events); });
    if (!allowed) {
      base::log("control socket: refused a peer of uid " + std::to_string(peer.uid));
      ref.out = "error not allowed\n";
      // Set before any reading, so on_ready goes only to write_answer for this peer and its
      // request never reaches the commands.
      ref.answered = true;
      write_answer(ref);
    }
  }
  watch_listener();
}

void ControlServer::on_ready(int fd, uint32_t events) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (!c.answered) {
    read_request(c);
  } else if (events & (base::EventLoop::WRITABLE | base::EventLoop::HANGUP)) {
    write_answer(c);
  }
}

// Erasing the entry destroys the Connection and closes its descriptor, so a caller must not use
// its reference afterwards. The unwatch comes first because the kernel may give the same number to
// the next accepted peer.
void ControlServer::drop(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  loop_.unwatch(fd);
  loop_.cancel(it->second->deadline);
  connections_.erase(it);
  watch_listener();
}

// Collects input over as many calls as it takes until a LF arrives, then answers one request and
// reads no more from this connection.
void ControlServer::read_request(Connection& c) {
  const int id = c.fd.get();
  char buffer[1024];
  for (;;) {
    ssize_t n = ::recv(id, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // gone before a whole line
      drop(id);
      return;
    }
    c.in.append(buffer, static_cast<size_t>(n));
    size_t end = c.in.find('\n');
    if (end == std::string::npos) {
      if (c.in.size() > MAX_REQUEST) {
        drop(id);
        return;
      }
      continue;
    }
    std::string line = c.in.substr(0, std::min(end, MAX_REQUEST));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first blank splits: "broadcast hello all" gives the verb "broadcast" and the
    // argument "hello all", and "who" gives an empty argument.
    size_t blank = line.find(' ');
    std::string_view verb = std::string_view(line).substr(0, blank);
    std::string_view argument =
        blank == std::string::npos ? std::string_view() : std::string_view(line).substr(blank + 1);
    ControlReply reply;
    // An exception from a command becomes an "error" line for the peer and does not pass on into
    // the event loop.
    try {
      reply = commands_.control(verb, argument);
    } catch (const std::exception& e) {
      reply = ControlReply{false, {}, e.what()};
    }
    for (const std::string& l : reply.lines) c.out += l + "\n";
    std::string last = reply.ok ? "ok" : "error " + reply.error;
    // A LF inside the error text would make the client take the part after it for the last line,
    // which it would not understand.
    for (char& ch : last)
      if (ch == '\n') ch = ' ';
    c.out += last + "\n";
    c.answered = true;
    write_answer(c);
    return;
  }
}

void ControlServer::write_answer(Connection& c) {
  const int id = c.fd.get();
  while (!c.out.empty()) {
    ssize_t n = ::send(id, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest waits in c.out; on_ready calls this method again once the socket takes more.
      loop_.set_events(id, base::EventLoop::WRITABLE);
      return;
    }
    if (n <= 0) break;
    c.out.erase(0, static_cast<size_t>(n));
  }
  drop(id);  // all sent, or the peer is gone
}

}  // namespace server
