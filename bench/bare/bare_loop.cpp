// bare_loop.cpp - the least a telnet host can do for a caller: one epoll
// loop answering a recorded dialogue with its recorded bytes. bench_telnet
// records one caller's dialogue with the real server, then drives this
// program with callers typing the same, to set the server's CPU per command
// beside the cost of the sockets alone.
//
//   tv_bare_loop PORT TRANSCRIPT
//
// TRANSCRIPT holds steps, each "after N bytes from the caller, send these":
// a 64-bit count, a 32-bit length and the bytes (host byte order). Every
// connection replays it from its start; past its end the loop only reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Step {
  uint64_t after = 0;
  std::string bytes;
};

std::vector<Step> read_transcript(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Step> steps;
  for (;;) {
    Step step;
    uint32_t length = 0;
    if (!in.read(reinterpret_cast<char*>(&step.after), sizeof step.after)) break;
    if (!in.read(reinterpret_cast<char*>(&length), sizeof length) || length > (64u << 20)) break;
    step.bytes.resize(length);
    if (!in.read(step.bytes.data(), length)) break;
    steps.push_back(std::move(step));
  }
  return steps;
}

struct Connection {
  int fd = -1;
  uint64_t received = 0;
  size_t next = 0;  // the next step to send
  std::string out;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tv_bare_loop PORT TRANSCRIPT\n");
    return 2;
  }
  const std::vector<Step> steps = read_transcript(argv[2]);
  // As many connections as the hard limit allows, as the host does.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("tv_bare_loop: listen");
    return 1;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::unique_ptr<Connection>> connections;

  auto flush = [](Connection& c) {
    while (!c.out.empty()) {
      const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        c.out.erase(0, static_cast<size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        return sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  };
  auto answer = [&](Connection& c) {
    while (c.next < steps.size() && steps[c.next].after <= c.received) c.out += steps[c.next++].bytes;
    return flush(c);
  };
  auto close_connection = [&](int fd) {
    ::close(fd);
    connections.erase(fd);
  };

  epoll_event events[256];
  char buffer[16384];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == listener) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          Connection& c = *(connections[fd] = std::make_unique<Connection>(Connection{fd, 0, 0, {}}));
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          cev.data.fd = fd;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &cev);
          if (!answer(c)) close_connection(fd);
        }
        continue;
      }
      const auto found = connections.find(events[i].data.fd);
      if (found == connections.end()) continue;
      Connection* c = found->second.get();
      bool open = true;
      if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        for (;;) {
          const ssize_t got = ::recv(c->fd, buffer, sizeof buffer, 0);
          if (got > 0) {
            c->received += static_cast<uint64_t>(got);
            continue;
          }
          if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          if (got < 0 && errno == EINTR) continue;
          open = false;
          break;
        }
      }
      if (open) open = answer(*c);
      if (!open) close_connection(c->fd);
    }
  }
}
