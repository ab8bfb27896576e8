// web_server.h - the host's web port: serves the web terminal page over HTTP
// and gives each caller whose WebSocket (at /ws) opens a Transport of kind
// "web", which the host runs like any other way in.
//
// Threads: the HTTP and WebSocket work is Boost.Beast's, run on a thread of
// the server's own. Each caller's transport is a ThreadedTransport: what
// the browser sends reaches the host on the event loop's thread, and what
// the host sends waits in the transport's queue until the connection can
// carry it (a browser that does not read leaves it there, so the host sees
// the pile-up and hangs up as with a slow telnet caller). New callers are
// handed to on_caller on the loop thread.
//
// The page: files of page_files.h, gzipped when the request accepts gzip;
// GET and HEAD only. Other paths, and POSTs of forms, go to the host's own
// pages (WebConfig::host_pages). A request must arrive whole within request_timeout and
// its header within MAX_HEADER_BYTES, or the connection is closed.
//
// Connections: every HTTP connection (page requests and callers'
// WebSockets alike) counts against its address, named as the host names
// addresses (base::PeerAddress::network: the IPv4 address or IPv6 /64), at most
// max_per_address at once. A connection beyond that waits (address_wait
// at most) for one of its address's to end or to fall idle between
// requests (an idle keep-alive connection is closed to make room: a
// browser loading the page opens several and calls again on a closed
// one); then it is answered HTTP 503 with a short text. Beyond
// max_connections in all, a request is answered 503 "All lines are busy"
// and a WebSocket opens only to read the same notice and close with it as
// its reason. Connections being turned away are bounded too (max_turning_away,
// and max_per_address from one address); beyond even those a connection is
// closed at once, the one case in which a caller reads nothing.
//
// A caller's WebSocket: input messages (text or binary: the terminal's
// bytes) of at most max_message bytes; a larger frame or message closes the
// connection (close code 1009) before its payload is read. Input the host
// has not yet handled is bounded (max_pending_input): past it the browser
// is not read from until the host catches up. Output goes out as binary
// messages. A browser that answers nothing, not even the keep-alive pings,
// for idle_timeout is hung up. The Origin check is OriginPolicy's; the
// X-Forwarded-For address goes into the caller's peer text (for the log)
// only when trust_forwarded is set.
//
// Callers' transports may outlive the server: those still on when it goes
// are closed (their transport_closed follows on the loop thread).
#pragma once

#include "base/address.h"
#include "base/event_loop.h"
#include "transports/transport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace web {

inline constexpr size_t MAX_HEADER_BYTES = 8 * 1024;

// The terminal the page shows.
inline constexpr int PAGE_COLUMNS = 80;
inline constexpr int PAGE_ROWS = 25;

// A request for one of the host's own pages.
struct HostRequest {
  std::string method;   // "GET", "HEAD" or "POST"
  std::string path;     // without its query
  std::string query;    // after the '?', as sent
  std::string cookies;  // the Cookie header as sent (several joined by "; ")
  std::string body;     // a POST's form (application/x-www-form-urlencoded), at most max_body bytes
  // The browser reached a trusted proxy over TLS (trust_forwarded, and the
  // proxy's X-Forwarded-Proto says https).
  bool secure = false;
  base::PeerAddress peer;  // the connection's (the proxy's, behind one)
};

// A page the host makes itself (its metrics, ...), on its loop thread.
struct HostPage {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // Further header fields (Set-Cookie, one each; Location); a field whose
  // name or value holds a line break is left out.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The host's answer to a HostRequest: at once or later, from any thread;
// nullopt: no such page (404). An answer dropped unused is a 500.
using HostAnswer = std::function<void(std::optional<HostPage>)>;

struct WebConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8080;                      // 0: any free port (see WebServer::port)
  std::vector<std::string> allowed_origins;  // beyond the page's own
  // Name a caller in the log by the proxy's X-Forwarded-For.
  bool trust_forwarded = false;
  size_t max_message = 4096;
  size_t max_pending_input = 16 * 1024;
  // HTTP and WebSocket connections at once; the host sets it from its
  // lines.
  size_t max_connections = 2048;
  size_t max_per_address = 0;  // from one address at once; 0: no cap
  size_t max_turning_away = 64;
  std::chrono::milliseconds address_wait{2000};
  std::chrono::milliseconds request_timeout{10000};
  // A browser is pinged after half of it with nothing heard; one that still
  // sends nothing is hung up. It also bounds how long a failed connection
  // waits for the peer's close.
  std::chrono::milliseconds idle_timeout{20000};
  // SO_SNDBUF of each connection; 0 leaves the system's (tests shrink it).
  int send_buffer = 0;
  // The host's own pages: asked, on the loop thread, for a GET or HEAD of
  // a path that the page's files do not hold, and for every POST (its body
  // read first: a form of at most max_body bytes, or the request is
  // refused). Unset: none.
  std::function<void(HostRequest request, HostAnswer answer)> host_pages;
  size_t max_body = 4096;
  // false: only the host's pages, neither the terminal page nor callers'
  // WebSockets (a port for the metrics alone).
  bool terminal = true;
};

class WebServer {
 public:
  using CallerHandler = std::function<void(std::unique_ptr<transports::Transport>)>;

  // Binds and listens, and starts the server's thread; throws
  // std::system_error when it cannot bind. The loop must outlive the
  // server and every transport it hands out.
  WebServer(base::EventLoop& loop, WebConfig config, CallerHandler on_caller);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  uint16_t port() const;
  std::string address() const;       // "ADDR:PORT" as bound
  std::string page_address() const;  // "http://ADDR:PORT/"
  const WebConfig& config() const;

  // Open connections: page requests and callers together.
  size_t connections() const;

  // The host is stopping: the callers it closes from now on are told so in
  // their WebSocket's close (code 1001, "going away"), which the page reads
  // as a reason to call again later; any thread.
  void going_away();

  struct Shared;  // with the server's connections and callers' transports

 private:
  struct State;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<State> state_;
};

}  // namespace web
