// driver.h - one epoll thread moving bytes between simulated callers and
// their loopback sockets, and running their timers.
#pragma once

#include "loadgen/loopback.h"
#include "loadgen/player.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// Moves bytes between players and their sockets with epoll, one thread,
// and runs their timers. Errors (a dialogue gone wrong, a late answer, a
// connection lost while the server should be up) go to on_error.
class Driver {
 public:
  explicit Driver(uint16_t port) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~Driver() {
    drop_all();
    ::close(epoll_);
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  std::function<void(Player&, const std::string&)> on_error;
  std::vector<double>* latencies = nullptr;  // play commands' answer times, ms
  // Every byte a player sent and received, in order (a transcript).
  std::function<void(Player&, std::string_view)> on_sent, on_received;
  // How often every player's timers are looked at.
  std::chrono::milliseconds scan_interval{1};

  void add(Player& player) { players_.push_back(&player); }
  const std::vector<Player*>& players() const { return players_; }

  // Connects every player that is offline.
  void connect_all() {
    for (Player* p : players_) {
      if (p->fd < 0) connect(*p);
    }
  }

  // Closes every connection (after the server was killed).
  void drop_all() {
    for (Player* p : players_) {
      if (p->fd >= 0) {
        ::close(p->fd);
        p->disconnected();
      }
    }
  }

  size_t connected() const {
    size_t n = 0;
    for (const Player* p : players_) n += p->fd >= 0;
    return n;
  }

  // Runs until `until` or until stop() returns true (checked every few ms).
  void run(Clock::time_point until, const std::function<bool()>& stop = {}) {
    epoll_event events[256];
    Clock::time_point next_scan = Clock::now();
    while (Clock::now() < until) {
      int n = ::epoll_wait(epoll_, events, 256, 1);
      Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        Player& p = *static_cast<Player*>(events[i].data.ptr);
        if (p.fd < 0) continue;
        if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) read_from(p, now);
        if (p.fd >= 0) write_to(p);
      }
      if (now >= next_scan) {
        for (Player* p : players_) {
          if (p->fd < 0) continue;
          std::string error = p->tick(now);
          if (!error.empty()) fail(*p, error);
          if (p->fd >= 0 && !p->out.empty()) write_to(*p);
        }
        next_scan = now + scan_interval;
        if (stop && stop()) return;
      }
    }
  }

 private:
  void connect(Player& p) {
    const std::string& from = p.options().source_address;
    int fd = connect_loopback(port_, from.empty() ? nullptr : from.c_str());
    if (fd < 0) {
      fail(p, "cannot connect");
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &p;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      fail(p, "epoll_ctl failed");
      return;
    }
    p.fd = fd;
    p.connected(Clock::now());
  }

  void read_from(Player& p, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
      ssize_t got = ::recv(p.fd, buffer, sizeof buffer, 0);
      if (got > 0) {
        if (on_received) on_received(p, std::string_view(buffer, static_cast<size_t>(got)));
        std::string error = p.received(buffer, static_cast<size_t>(got), now, latencies);
        if (!error.empty()) {
          fail(p, error);
          return;
        }
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got < 0 && errno == EINTR) continue;
      fail(p, got == 0 ? "the server closed the connection" : std::string("recv: ") + std::strerror(errno));
      return;
    }
  }

  void write_to(Player& p) {
    while (!p.out.empty()) {
      ssize_t sent = ::send(p.fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        if (on_sent) on_sent(p, std::string_view(p.out.data(), static_cast<size_t>(sent)));
        p.out.erase(0, static_cast<size_t>(sent));
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (sent < 0 && errno == EINTR) continue;
      fail(p, std::string("send: ") + std::strerror(errno));
      return;
    }
  }

  void fail(Player& p, const std::string& error) {
    if (p.fd >= 0) {
      ::close(p.fd);
      p.disconnected();
    }
    if (on_error) on_error(p, error);
  }

  uint16_t port_;
  int epoll_;
  std::vector<Player*> players_;
};

}  // namespace loadgen
