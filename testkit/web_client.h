// web_client.h - clients of the web port for the tests and the web bench: an
// HTTP request, a WebSocket caller (Boost.Beast, every wait bounded by a deadline) and a
// raw socket for bytes no browser would send. To 127.0.0.1; the WebSocket
// caller and the raw socket may come from another loopback address.
#pragma once

#include "loadgen/loopback.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace webtest {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline tcp::endpoint loopback(uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }

// One HTTP request (with a body when one is given); the response, or
// nullopt when the server closed or the deadline passed first.
inline std::optional<http::response<http::string_body>> http_request(
    uint16_t port, http::verb method, const std::string& target, const std::map<std::string, std::string>& headers = {},
    std::chrono::milliseconds limit = 5s, const std::string& body = {}) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = body;
  request.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  if (method == http::verb::head) parser.skip(true);
  beast::error_code result = net::error::timed_out;
  stream.expires_after(limit);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) return void(result = ec);
    http::async_write(stream, request, [&](beast::error_code written, size_t) {
      if (written) return void(result = written);
      http::async_read(stream, buffer, parser, [&](beast::error_code read, size_t) { result = read; });
    });
  });
  io.run();
  if (result) return std::nullopt;
  return parser.release();
}

// A caller on the web port's WebSocket.
class WsClient {
 public:
  // from: the loopback address it calls from (127.0.0.2, ...); empty for
  // the system's choice.
  explicit WsClient(std::string from = {}) : ws_(io_), from_(std::move(from)) {}

  // Connects and opens the WebSocket; the handshake's error (a refused
  // Origin is websocket::error::upgrade_declined). receive_buffer: the
  // socket's SO_RCVBUF, 0 for the system's.
  beast::error_code open(uint16_t port, std::optional<std::string> origin = std::nullopt, int receive_buffer = 0,
                         std::map<std::string, std::string> headers = {}) {
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4(), ec);
    if (!from_.empty()) socket.bind(tcp::endpoint(net::ip::make_address(from_), 0), ec);
    if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
    ws_.set_option(websocket::stream_base::decorator([origin, headers](websocket::request_type& request) {
      if (origin) request.set(http::field::origin, *origin);
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    std::string host = "127.0.0.1:" + std::to_string(port);
    ec = run([&](auto done) {
      beast::get_lowest_layer(ws_).async_connect(loopback(port), [&, done](beast::error_code e) {
        if (e) return done(e);
        ws_.async_handshake(response_, host, "/ws", done);
      });
    });
    return ec;
  }

  const websocket::response_type& handshake_response() const { return response_; }

  beast::error_code send(const std::string& bytes, bool binary = false) {
    ws_.binary(binary);
    return run(
        [&](auto done) { ws_.async_write(net::buffer(bytes), [done](beast::error_code e, size_t) { done(e); }); });
  }

  // Reads messages until their bytes hold what (or the deadline passes).
  bool receive_until(const std::string& what, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (read_one(left)) return false;
    }
    return true;
  }

  // One message into received(); its error (websocket::error::closed when
  // the server closed, net::error::timed_out at the deadline).
  beast::error_code read_one(std::chrono::milliseconds limit = 5s) {
    beast::flat_buffer buffer;
    beast::error_code ec =
        run([&](auto done) { ws_.async_read(buffer, [done](beast::error_code e, size_t) { done(e); }); }, limit);
    received_ += beast::buffers_to_string(buffer.data());
    return ec;
  }

  // Reads until the connection ends; its error, or timed_out.
  beast::error_code read_to_end(std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return net::error::timed_out;
      beast::error_code ec = read_one(left);
      if (ec) return ec;
    }
  }

  websocket::stream<beast::tcp_stream>& stream() { return ws_; }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }

 private:
  template <class Start>
  beast::error_code run(Start start, std::chrono::milliseconds limit = 5s) {
    beast::error_code result = net::error::timed_out;
    bool finished = false;
    beast::get_lowest_layer(ws_).expires_after(limit);
    start([&](beast::error_code ec) {
      result = ec;
      finished = true;
    });
    io_.restart();
    io_.run();
    if (!finished) result = net::error::timed_out;
    return result;
  }

  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  std::string received_;
  std::string from_;
};

// A plain TCP connection for bytes no browser would send.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = nullptr) {
    fd_ = loadgen::dial_loopback(port, from);
    connected_ = fd_ >= 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the server closes; true when it did within the limit.
  bool read_to_close(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      received_.append(buffer, static_cast<size_t>(n));
    }
  }
  // Reads until what has arrived holds what; false at the deadline or
  // when the server closed first.
  bool read_until(std::string_view what, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (received_.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      received_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& received() const { return received_; }
  void clear() { received_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

// A page request on a connection of its own from a loopback address, the
// connection closed after it; what the server sent ("(no connection)" when
// the connection failed).
inline std::string page_request(uint16_t port, const char* from, const std::string& target = "/") {
  RawClient raw(port, from);
  if (!raw.connected() || !raw.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return "(no connection)";
  raw.read_to_close(5s);
  return raw.received();
}

}  // namespace webtest
