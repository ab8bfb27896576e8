// web_server.h - the host's web port: serves the web terminal page over HTTP
// and carries each caller's terminal over a WebSocket at /ws.
//
// The HTTP and WebSocket work is Boost.Beast's, run on a thread of the
// server's own. The host's loop never blocks on it: what arrives (a caller
// opened, typed input, a caller gone) waits in a queue, and wake_fd becomes
// readable while the queue holds anything; take_events empties it. send and
// close may be called from any thread; they are carried out on the server's.
//
// The page: files of page_files.h, gzipped when the request accepts gzip;
// GET and HEAD only. A request must arrive whole within request_timeout and
// its header within MAX_HEADER_BYTES, or the connection is closed.
//
// A caller's WebSocket: input messages (text or binary: the terminal's
// bytes) of at most max_message bytes; a larger frame or message closes the
// connection (close code 1009) before its payload is read. Output goes out
// as binary messages. Output waiting for a caller is bounded
// (max_pending_output; past it the caller is hung up, as a stalled browser
// that no longer reads), and a caller whose input the host has not yet
// taken (max_pending_input) is not read from until it has. A browser that
// answers nothing, not even the keep-alive pings, for idle_timeout is hung
// up. The Origin check is OriginPolicy's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace web {

inline constexpr size_t MAX_HEADER_BYTES = 8 * 1024;

struct WebConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;  // 0: any free port (see WebServer::port)
  std::vector<std::string> allowed_origins;  // beyond the page's own
  // Name a caller in the log by the proxy's X-Forwarded-For.
  bool trust_forwarded = false;
  size_t max_message = 4096;
  size_t max_pending_output = 256 * 1024;
  size_t max_pending_input = 16 * 1024;
  size_t max_connections = 2048;  // HTTP and WebSocket connections at once
  std::chrono::milliseconds request_timeout{10000};
  // A browser is pinged after half of it with nothing heard; one that still
  // sends nothing is hung up. It also bounds how long a failed connection
  // waits for the peer's close.
  std::chrono::milliseconds idle_timeout{20000};
  // SO_SNDBUF of each connection; 0 leaves the system's (tests shrink it).
  int send_buffer = 0;
};

struct WebEvent {
  enum class Kind {
    Opened,  // text: the caller's address for the log
    Input,   // text: bytes the caller's terminal sent
    Closed,  // text: why, for the log
  };
  Kind kind = Kind::Input;
  uint64_t id = 0;  // the caller's connection, never reused
  std::string text;
};

class WebServer {
 public:
  // Binds and listens, and starts the server's thread; throws
  // std::system_error when it cannot bind.
  explicit WebServer(WebConfig config);
  ~WebServer();  // every connection is closed
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const;
  std::string address() const;  // "ADDR:PORT" as bound
  const WebConfig& config() const;

  // Readable while events wait; the server owns it.
  int wake_fd() const;
  // Every event that waits, in order.
  std::vector<WebEvent> take_events();

  // Output for a caller; ignored once the caller is gone.
  void send(uint64_t id, std::string bytes);
  // Hangs the caller up once what was sent has gone out (a close
  // handshake, within request_timeout). A Closed event follows.
  void close(uint64_t id);

  // Open connections, page requests and callers together.
  size_t connections() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
