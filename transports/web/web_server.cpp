// web_server.cpp - the web port on Boost.Beast: the page over HTTP, callers
// over WebSockets, on the server's own thread; each caller's transport.
#include "transports/web/web_server.h"

#include "base/log.h"
#include "transports/threaded.h"
#include "transports/web/web_policy.h"
#include "web/page_files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr const char* SERVER_NAME = "tarnvale";
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(200);
// Output taken from a transport's queue for one WebSocket message.
constexpr size_t MAX_WRITE = 64 * 1024;

base::PeerAddress peer_of(const tcp::endpoint& endpoint) {
  return base::PeerAddress::from_socket(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

// Whether an Accept-Encoding header takes gzip (and does not refuse it with
// q=0).
bool accepts_gzip(std::string_view header) {
  for (const auto& element : http::ext_list{header}) {
    if (!beast::iequals(element.first, "gzip")) continue;
    for (const auto& param : element.second) {
      if (beast::iequals(param.first, "q")) {
        return std::string_view(param.second).find_first_not_of("0.") != std::string_view::npos;
      }
    }
    return true;
  }
  return false;
}

class Session;

// What a caller's transport (loop thread) and its connection (server's
// thread) share.
struct CallerLink {
  std::mutex mutex;                                    // guards transport
  transports::ThreadedTransport* transport = nullptr;  // null once it is gone
  // Input delivered to the loop and not yet handled there.
  std::atomic<size_t> unread_input{0};
  // The connection stopped reading for unread input; the loop resumes it.
  std::atomic<bool> throttled{false};

  template <class F>
  bool with_transport(F&& f) {
    std::lock_guard lock(mutex);
    if (transport == nullptr) return false;
    f(*transport);
    return true;
  }
};

}  // namespace

// What the server, its connections and its callers' transports share. The
// server and the transports hold it; connections refer to it, as the
// io_context that runs them is its own. Members that connections touch as
// they go are declared before the io_context, which destroys them last.
struct WebServer::Shared {
  Shared(base::EventLoop& l, WebConfig c, CallerHandler h) : loop(l), config(std::move(c)), on_caller(std::move(h)) {}

  std::weak_ptr<Shared> self;
  base::EventLoop& loop;
  WebConfig config;
  CallerHandler on_caller;

  // The host's log is written on the loop thread.
  void log(std::string text) {
    loop.post([text = std::move(text)] { base::log(text); });
  }
  std::optional<OriginPolicy> origins;
  std::atomic<size_t> connections{0};
  net::io_context io{1};
  // Callers on, from handshake to finish; the server's thread only. It
  // holds them while they wait for the host to start reading.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
};

namespace {

using Shared = WebServer::Shared;

// A caller's transport: the host's side of one WebSocket.
class WebTransport : public transports::ThreadedTransport {
 public:
  WebTransport(std::shared_ptr<Shared> shared, std::shared_ptr<CallerLink> link, std::weak_ptr<Session> session,
               base::PeerAddress peer)
      : ThreadedTransport(shared->loop, traits_of_web(), std::move(peer)),
        shared_(std::move(shared)),
        link_(std::move(link)),
        session_(std::move(session)) {
    std::lock_guard lock(link_->mutex);
    link_->transport = this;
  }
  ~WebTransport() override;

  void pause_input(bool paused) override;

 protected:
  void on_start() override;
  void output_queued() override;
  void close_requested(std::chrono::steady_clock::time_point flush_by) override;

 private:
  static transports::TransportTraits traits_of_web() {
    transports::TransportTraits traits;
    traits.kind = "web";
    traits.host_echo = true;
    // The page is an ANSI terminal speaking UTF-8; it answers a probe too.
    traits.probe_terminal = true;
    return traits;
  }
  template <class F>
  void on_session(F f);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<CallerLink> link_;
  std::weak_ptr<Session> session_;
};

// A caller on a WebSocket, on the server's thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Shared& shared, beast::tcp_stream stream, base::PeerAddress peer)
      : shared_(shared), ws_(std::move(stream)), peer_(std::move(peer)), flush_timer_(shared.io) {
    ++shared_.connections;
  }
  ~Session() { --shared_.connections; }

  void accept(http::request<http::empty_body> request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own time limits hold from here
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = shared_.config.request_timeout;
    timeouts.idle_timeout = shared_.config.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, SERVER_NAME); }));
    ws_.read_message_max(shared_.config.max_message);
    ws_.binary(true);
    ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& ec) { self->on_accept(ec); });
  }

  // --- from the transport, on the server's thread --------------------------
  void begin() {
    started_ = true;
    read_next();
    pull();
  }

  // Sends what the transport's queue holds, one message at a time: once
  // the host has started the transport, or is closing it unstarted (a
  // caller turned away with a notice).
  void pull() {
    if ((!started_ && !closing_) || finished_ || writing_) return;
    std::string out;
    link_->with_transport([&](transports::ThreadedTransport& t) { out = t.take_output(MAX_WRITE); });
    if (out.empty()) {
      if (closing_) close_now();
      return;
    }
    writing_ = true;
    auto buffer = std::make_shared<std::string>(std::move(out));
    ws_.async_write(net::buffer(*buffer), [self = shared_from_this(), buffer](const beast::error_code& ec, size_t) {
      self->writing_ = false;
      if (ec) return self->finish();
      self->pull();
    });
  }

  void resume() {
    if (!paused_ || finished_ || !may_read()) return;
    paused_ = false;
    read_next();
  }

  void close_by(std::chrono::steady_clock::time_point flush_by) {
    if (finished_ || closing_) return;
    closing_ = true;
    // A browser that does not take its farewell is cut off at flush_by.
    flush_timer_.expires_at(flush_by);
    flush_timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->finish();
    });
    pull();
  }

  // The connection is gone, or the server or the transport is: the socket
  // closes and the transport hears of it once.
  void finish() {
    if (finished_) return;
    finished_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    flush_timer_.cancel();
    std::shared_ptr<Session> keep = shared_from_this();  // erase may drop the last share
    shared_.sessions.erase(this);
    if (link_) link_->with_transport([](transports::ThreadedTransport& t) { t.deliver_closed(); });
  }

 private:
  void on_accept(const beast::error_code& ec) {
    request_ = {};
    if (ec) return finish();
    // The host takes the caller on the loop thread; reading starts when it
    // starts the transport.
    link_ = std::make_shared<CallerLink>();
    std::shared_ptr<Shared> shared = shared_.self.lock();
    if (!shared) return finish();
    shared_.sessions.emplace(this, shared_from_this());
    auto transport = std::make_shared<std::unique_ptr<transports::Transport>>(
        std::make_unique<WebTransport>(shared, link_, weak_from_this(), peer_));
    shared_.loop.post([shared, transport] { shared->on_caller(std::move(*transport)); });
  }

  bool may_read() const {
    bool host_paused = false;
    link_->with_transport([&](transports::ThreadedTransport& t) { host_paused = t.input_paused(); });
    return !host_paused && link_->unread_input <= shared_.config.max_pending_input;
  }

  void read_next() {
    if (finished_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    if (ec) return finish();
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (finished_) return;
    size_t size = bytes.size();
    link_->unread_input += size;
    bool delivered = link_->with_transport([&](transports::ThreadedTransport& t) { t.deliver_input(bytes); });
    if (!delivered) return finish();
    // Posted after the input, so it runs once the host has handled it.
    std::shared_ptr<CallerLink> link = link_;
    size_t limit = shared_.config.max_pending_input;
    std::weak_ptr<Session> weak = weak_from_this();
    std::weak_ptr<Shared> owner = shared_.self;
    shared_.loop.post([link, size, limit, weak, owner] {
      if (link->unread_input.fetch_sub(size) - size <= limit && link->throttled.exchange(false)) {
        if (auto shared = owner.lock()) {
          net::post(shared->io, [weak] {
            if (auto self = weak.lock()) self->resume();
          });
        }
      }
    });
    link_->throttled = true;  // before the check, so that a catch-up between the two is not missed
    if (!may_read()) {
      paused_ = true;
      return;
    }
    read_next();
  }

  void close_now() {
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](const beast::error_code&) { self->finish(); });
  }

  Shared& shared_;
  websocket::stream<beast::tcp_stream> ws_;
  base::PeerAddress peer_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;  // bounded by read_message_max
  net::steady_timer flush_timer_;
  std::shared_ptr<CallerLink> link_;
  bool started_ = false;  // the host started the transport
  bool writing_ = false;
  bool paused_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

template <class F>
void WebTransport::on_session(F f) {
  net::post(shared_->io, [weak = session_, f = std::move(f)] {
    if (auto session = weak.lock()) f(*session);
  });
}

WebTransport::~WebTransport() {
  {
    std::lock_guard lock(link_->mutex);
    link_->transport = nullptr;
  }
  on_session([](Session& s) { s.finish(); });
}

void WebTransport::on_start() {
  deliver_terminal({"xterm", PAGE_COLUMNS, PAGE_ROWS});
  deliver_ready();
  on_session([](Session& s) { s.begin(); });
}

void WebTransport::output_queued() {
  on_session([](Session& s) { s.pull(); });
}

void WebTransport::pause_input(bool paused) {
  ThreadedTransport::pause_input(paused);
  if (!paused) on_session([](Session& s) { s.resume(); });
}

void WebTransport::close_requested(std::chrono::steady_clock::time_point flush_by) {
  on_session([flush_by](Session& s) { s.close_by(flush_by); });
}

// ---- an HTTP connection: the page, or a WebSocket's opening request --------

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Shared& shared, tcp::socket socket) : shared_(shared), stream_(std::move(socket)) {
    ++shared_.connections;
  }
  ~HttpConnection() { --shared_.connections; }

  void start() {
    beast::error_code ec;
    peer_ = peer_of(stream_.socket().remote_endpoint(ec));
    read_request();
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    parser_->body_limit(0);
    stream_.expires_after(shared_.config.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_request(ec); });
  }

  void on_request(const beast::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return shut();
    }
    if (ec) {
      // Not HTTP, or more than a request may carry.
      bool too_big = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      return respond_error(too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
                           "Bad request.\n");
    }
    http::request<http::empty_body> request = parser_->release();
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(request)) {
      if (target != "/ws") return respond_error(http::status::not_found, "Not found.\n");
      auto origin = request.find(http::field::origin);
      std::optional<std::string_view> origin_text;
      if (origin != request.end()) origin_text = origin->value();
      if (!shared_.origins->allows(origin_text, request[http::field::host])) {
        shared_.log(peer_.text() + ": web: a page of another site was refused");
        return respond_error(http::status::forbidden, "This page may not call here.\n");
      }
      // The proxy's address is what counts; the one it names is for the log.
      base::PeerAddress peer = peer_;
      if (shared_.config.trust_forwarded) {
        if (auto address = forwarded_for(request["X-Forwarded-For"]))
          peer = peer.with_note("forwarded for " + *address);
      }
      auto session = std::make_shared<Session>(shared_, std::move(stream_), peer);
      session->accept(std::move(request));
      return;
    }

    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond_error(http::status::method_not_allowed, "Only GET and HEAD are served here.\n");
    }
    const PageFile* file = find_page_file(target);
    if (file == nullptr) {
      return respond_error(target == "/ws" ? http::status::upgrade_required : http::status::not_found, "Not found.\n");
    }
    bool gzip = accepts_gzip(request[http::field::accept_encoding]);
    std::string_view body = gzip ? file->gzipped : file->body;
    auto response = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, request.version());
    response->set(http::field::server, SERVER_NAME);
    response->set(http::field::content_type, file->content_type);
    response->set(http::field::cache_control, "no-cache");
    response->set(http::field::vary, "Accept-Encoding");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Referrer-Policy", "no-referrer");
    if (file->path == "/index.html") {
      // xterm.js sets its styles from script; nothing else is let in.
      response->set("Content-Security-Policy",
                    "default-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
                    "frame-ancestors 'none'");
    }
    if (gzip) response->set(http::field::content_encoding, "gzip");
    if (request.method() == http::verb::get) response->body() = beast::span<const char>(body.data(), body.size());
    response->content_length(body.size());
    response->keep_alive(request.keep_alive());
    write(response, !request.keep_alive());
  }

  void respond_error(http::status status, const char* text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::server, SERVER_NAME);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    response->body() = text;
    response->prepare_payload();
    response->keep_alive(false);
    write(response, true);
  }

  template <class Body>
  void write(std::shared_ptr<http::response<Body>> response, bool then_close) {
    stream_.expires_after(shared_.config.request_timeout);
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response, then_close](const beast::error_code& ec, size_t) {
                        if (ec || then_close) return self->shut();
                        self->read_request();
                      });
  }

  void shut() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  Shared& shared_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{MAX_HEADER_BYTES + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  base::PeerAddress peer_;
};

// ---- accepting -----------------------------------------------------------------

class Acceptor {
 public:
  Acceptor(Shared& shared, tcp::acceptor acceptor)
      : shared_(shared), acceptor_(std::move(acceptor)), pause_(shared.io) {}

  void start() {
    acceptor_.async_accept(
        [this](const beast::error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }
  void stop() {
    beast::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  }

 private:
  void on_accept(const beast::error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: wait a moment rather than spin.
      shared_.log("web: accept: " + ec.message());
      pause_.expires_after(ACCEPT_PAUSE);
      pause_.async_wait([this](const beast::error_code& e) {
        if (!e) start();
      });
      return;
    }
    beast::error_code ignored;
    if (shared_.connections >= shared_.config.max_connections) {
      socket.close(ignored);
    } else {
      socket.set_option(tcp::no_delay(true), ignored);
      if (shared_.config.send_buffer > 0)
        socket.set_option(net::socket_base::send_buffer_size(shared_.config.send_buffer), ignored);
      std::make_shared<HttpConnection>(shared_, std::move(socket))->start();
    }
    start();
  }

  Shared& shared_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
};

}  // namespace

// ---- the server -------------------------------------------------------------------

struct WebServer::State {
  std::unique_ptr<Acceptor> acceptor;
  tcp::endpoint bound;
  std::thread thread;
};

WebServer::WebServer(base::EventLoop& loop, WebConfig config, CallerHandler on_caller)
    : shared_(std::make_shared<Shared>(loop, std::move(config), std::move(on_caller))),
      state_(std::make_unique<State>()) {
  shared_->self = shared_;
  const WebConfig& c = shared_->config;
  tcp::resolver resolver(shared_->io);
  beast::error_code ec;
  auto found =
      resolver.resolve(c.host, std::to_string(c.port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::system_error(ec, "cannot listen on " + c.host);
  std::optional<tcp::acceptor> bound;
  for (const auto& entry : found) {
    beast::error_code e;
    tcp::acceptor acceptor(shared_->io);
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      ec = e;
      continue;
    }
    bound.emplace(std::move(acceptor));
    break;
  }
  if (!bound) throw std::system_error(ec, "cannot listen on " + c.host + ":" + std::to_string(c.port));
  state_->bound = bound->local_endpoint();
  shared_->origins.emplace(c.host, state_->bound.port(), c.allowed_origins);
  state_->acceptor = std::make_unique<Acceptor>(*shared_, std::move(*bound));
  state_->acceptor->start();
  state_->thread = std::thread([shared = shared_.get()] { shared->io.run(); });
}

WebServer::~WebServer() {
  // On the server's thread: no more callers; those on are closed.
  Shared* shared = shared_.get();
  Acceptor* acceptor = state_->acceptor.get();
  net::post(shared->io, [shared, acceptor] {
    acceptor->stop();
    auto sessions = shared->sessions;
    for (auto& [raw, session] : sessions) session->finish();
    shared->io.stop();
  });
  state_->thread.join();
  // Connections still waiting in the io_context go with it, when the last
  // caller's transport lets go of Shared.
  state_->acceptor.reset();
}

uint16_t WebServer::port() const { return state_->bound.port(); }

std::string WebServer::address() const { return peer_of(state_->bound).text(); }

std::string WebServer::page_address() const { return "http://" + address() + "/"; }

const WebConfig& WebServer::config() const { return shared_->config; }

size_t WebServer::connections() const { return shared_->connections; }

}  // namespace web
