// loopback.cpp - loopback sockets of the load generator.
#include "loadgen/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace loadgen {

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays 0, which makes bind pick an unused one; getsockname then reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  // The socket is already closed, so another process can take the port before the caller binds it.
  return ntohs(addr.sin_port);
}

namespace {

// A socket of the given type for 127.0.0.1:port, bound to `from` when
// given; -1 when either fails.
int loopback_socket(int type, const char* from, sockaddr_in& to, uint16_t port) {
  // Close-on-exec keeps a program started by this process from inheriting the callers'
  // connections.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    sockaddr_in source{};
    // The source port stays 0, so the kernel chooses one and many callers can share an address.
    source.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd);
      return -1;
    }
  }
  to = sockaddr_in{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return fd;
}

}  // namespace

int connect_loopback(uint16_t port, const char* from) {
  sockaddr_in addr;
  int fd = loopback_socket(SOCK_STREAM | SOCK_NONBLOCK, from, addr, port);
  if (fd < 0) return -1;
  // Without TCP_NODELAY a short typed line could be held back until earlier data is acknowledged,
  // which would distort measured answer times.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // EINPROGRESS is the usual result on a non-blocking socket: the descriptor is returned while the
  // handshake still runs, and a later refusal shows up on the socket's first events or reads.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int dial_loopback(uint16_t port, const char* from, int receive_buffer) {
  sockaddr_in addr;
  int fd = loopback_socket(SOCK_STREAM, from, addr, port);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string spread_address(size_t n) {
  n %= 255 * 254;
  return "127.0." + std::to_string(1 + n / 254) + "." + std::to_string(1 + n % 254);
}

int dial_loopback6(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  // in6addr_loopback is already in network byte order; only the port needs converting.
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on 127.0.0.1:port.
bool port_open(uint16_t port) {
  // The probe makes a real connection and drops it at once, so the listening server sees a
  // short-lived caller.
  int fd = dial_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace loadgen
