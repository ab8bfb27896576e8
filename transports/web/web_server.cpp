// web_server.cpp - the web port on Boost.Beast: the page over HTTP, callers
// over WebSockets, all on the server's own thread.
#include "transports/web/web_server.h"

#include "transports/web/web_policy.h"
#include "web/page_files.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

std::string endpoint_text(const tcp::endpoint& endpoint) {
  net::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

void log_line(const std::string& text) { std::fprintf(stderr, "tarnvale serve: web: %s\n", text.c_str()); }

// Whether an Accept-Encoding header takes gzip (and does not refuse it with
// q=0).
bool accepts_gzip(beast::string_view header) {
  for (const auto& element : http::ext_list{header}) {
    if (!beast::iequals(element.first, "gzip")) continue;
    for (const auto& param : element.second) {
      if (beast::iequals(param.first, "q")) {
        std::string q(param.second);
        return q.find_first_not_of("0.") != std::string::npos;
      }
    }
    return true;
  }
  return false;
}

// Why a connection ended, for the log.
std::string reason(const beast::error_code& ec) {
  if (ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
      ec == http::error::end_of_stream)
    return "hung up";
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
      ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return "sent too much at once";
  if (ec == beast::error::timeout) return "timed out";
  return "connection failed: " + ec.message();
}

}  // namespace

class WebServer::Impl {
 public:
  explicit Impl(WebConfig config);
  ~Impl();

  class HttpConnection;
  class Caller;

  void start_accept();
  void on_accept(const beast::error_code& ec, tcp::socket socket);

  // Called on the server's thread.
  void push(WebEvent event);
  // Queues a caller's input; true when the caller has so much input waiting
  // that reading pauses.
  bool push_input(uint64_t id, std::string bytes);

  WebConfig config_;
  std::optional<net::io_context> io_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> accept_timer_;
  std::optional<OriginPolicy> origins_;
  tcp::endpoint bound_;
  int wake_ = -1;  // eventfd
  std::thread thread_;
  std::atomic<size_t> connections_{0};

  std::mutex mutex_;  // guards the three below
  std::vector<WebEvent> events_;
  std::unordered_map<uint64_t, size_t> queued_input_;
  bool paused_any_ = false;

  // The server's thread only.
  std::unordered_map<uint64_t, std::shared_ptr<Caller>> callers_;
  uint64_t next_id_ = 1;
};

// ---- a caller on a WebSocket -----------------------------------------------

class WebServer::Impl::Caller : public std::enable_shared_from_this<Caller> {
 public:
  Caller(Impl& server, uint64_t id, beast::tcp_stream stream, std::string peer)
      : server_(server), id_(id), ws_(std::move(stream)), peer_(std::move(peer)), buffer_(server.config_.max_message + 1024) {
    ++server_.connections_;
  }
  ~Caller() { --server_.connections_; }

  void start(http::request<http::empty_body> request) {
    request_ = std::move(request);
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket's own timeouts hold from here
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = server_.config_.request_timeout;
    timeouts.idle_timeout = server_.config_.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, SERVER_NAME); }));
    ws_.read_message_max(server_.config_.max_message);
    ws_.binary(true);
    ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& ec) { self->on_accept(ec); });
  }

  void send(std::string bytes) {
    if (finished_ || closing_) return;
    outbox_ += bytes;
    if (outbox_.size() + writing_.size() > server_.config_.max_pending_output) {
      // The browser does not take what it is sent.
      finish("stalled: output not taken");
      return;
    }
    if (open_ && writing_.empty()) write_next();
  }

  void close() {
    if (finished_) return;
    closing_ = true;
    if (open_ && writing_.empty()) close_now();
  }

  void resume() {
    if (paused_ && !finished_) {
      paused_ = false;
      read_next();
    }
  }

 private:
  void on_accept(const beast::error_code& ec) {
    if (ec) return finish(reason(ec));
    open_ = true;
    read_next();
    if (!outbox_.empty()) write_next();
    else if (closing_) close_now();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_read(ec); });
  }

  void on_read(const beast::error_code& ec) {
    if (ec) return finish(reason(ec));
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (finished_) return;
    if (server_.push_input(id_, std::move(bytes))) {
      paused_ = true;
      return;
    }
    read_next();
  }

  void write_next() {
    writing_ = std::move(outbox_);
    outbox_.clear();
    ws_.async_write(net::buffer(writing_),
                    [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_write(ec); });
  }

  void on_write(const beast::error_code& ec) {
    writing_.clear();
    if (ec) return finish(reason(ec));
    if (finished_) return;
    if (!outbox_.empty()) write_next();
    else if (closing_) close_now();
  }

  void close_now() {
    ws_.async_close(websocket::close_code::normal,
                    [self = shared_from_this()](const beast::error_code&) { self->finish("hung up by the host"); });
  }

  // The caller is gone: told to the host once, the socket closed.
  void finish(const std::string& why) {
    if (finished_) return;
    finished_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    server_.push({WebEvent::Kind::Closed, id_, why});
    server_.callers_.erase(id_);  // handlers still pending hold this object
  }

  Impl& server_;
  uint64_t id_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string peer_;
  http::request<http::empty_body> request_;
  beast::flat_buffer buffer_;
  std::string outbox_;   // waiting to go out
  std::string writing_;  // being written
  bool open_ = false;    // handshake done
  bool closing_ = false;
  bool paused_ = false;
  bool finished_ = false;
};

// ---- an HTTP connection: the page, or a WebSocket's opening request --------

class WebServer::Impl::HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    ++server_.connections_;
  }
  ~HttpConnection() { --server_.connections_; }

  void start() {
    beast::error_code ec;
    peer_ = endpoint_text(stream_.socket().remote_endpoint(ec));
    read_request();
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    parser_->body_limit(0);
    stream_.expires_after(server_.config_.request_timeout);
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
    std::string_view target(request.target().data(), request.target().size());
    target = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(request)) {
      if (target != "/ws") return respond_error(http::status::not_found, "Not found.\n");
      auto origin = request.find(http::field::origin);
      std::optional<std::string_view> origin_text;
      if (origin != request.end()) origin_text = std::string_view(origin->value().data(), origin->value().size());
      auto host = request[http::field::host];
      if (!server_.origins_->allows(origin_text, std::string_view(host.data(), host.size()))) {
        log_line(peer_ + ": a page of another site was refused");
        return respond_error(http::status::forbidden, "This page may not call here.\n");
      }
      std::string peer = peer_;
      if (server_.config_.trust_forwarded) {
        auto forwarded = request["X-Forwarded-For"];
        if (auto address = forwarded_for(std::string_view(forwarded.data(), forwarded.size())))
          peer += " (forwarded for " + *address + ")";
      }
      uint64_t id = server_.next_id_++;
      auto caller = std::make_shared<Caller>(server_, id, std::move(stream_), peer);
      server_.callers_.emplace(id, caller);
      server_.push({WebEvent::Kind::Opened, id, peer});
      caller->start(std::move(request));
      return;
    }

    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond_error(http::status::method_not_allowed, "Only GET and HEAD are served here.\n");
    }
    const PageFile* file = find_page_file(target);
    if (file == nullptr) {
      return respond_error(target == "/ws" ? http::status::upgrade_required : http::status::not_found,
                           "Not found.\n");
    }
    bool gzip = accepts_gzip(request[http::field::accept_encoding]);
    std::string_view body = gzip ? file->gzipped : file->body;
    auto response = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, request.version());
    response->set(http::field::server, SERVER_NAME);
    response->set(http::field::content_type, std::string(file->content_type));
    response->set(http::field::cache_control, "no-cache");
    response->set(http::field::vary, "Accept-Encoding");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Referrer-Policy", "no-referrer");
    if (file->path == "/index.html") {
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
    stream_.expires_after(server_.config_.request_timeout);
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

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{MAX_HEADER_BYTES + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string peer_;
};

// ---- the server ---------------------------------------------------------------

WebServer::Impl::Impl(WebConfig config) : config_(std::move(config)) {
  io_.emplace(1);
  acceptor_.emplace(*io_);
  accept_timer_.emplace(*io_);
  tcp::resolver resolver(*io_);
  beast::error_code ec;
  auto found = resolver.resolve(config_.host, std::to_string(config_.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) throw std::system_error(ec, "cannot listen on " + config_.host);
  for (const auto& entry : found) {
    beast::error_code e;
    tcp::acceptor acceptor(*io_);
    acceptor.open(entry.endpoint().protocol(), e);
    if (!e) acceptor.set_option(net::socket_base::reuse_address(true), e);
    if (!e) acceptor.bind(entry.endpoint(), e);
    if (!e) acceptor.listen(net::socket_base::max_listen_connections, e);
    if (e) {
      ec = e;
      continue;
    }
    *acceptor_ = std::move(acceptor);
    break;
  }
  if (!acceptor_->is_open()) {
    throw std::system_error(ec, "cannot listen on " + config_.host + ":" + std::to_string(config_.port));
  }
  bound_ = acceptor_->local_endpoint();
  origins_.emplace(config_.host, bound_.port(), config_.allowed_origins);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  start_accept();
  thread_ = std::thread([this] { io_->run(); });
}

WebServer::Impl::~Impl() {
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // The callers and connections go before the io_context that runs them.
  callers_.clear();
  accept_timer_.reset();
  acceptor_.reset();
  io_.reset();
  if (wake_ >= 0) ::close(wake_);
}

void WebServer::Impl::start_accept() {
  acceptor_->async_accept([this](const beast::error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void WebServer::Impl::on_accept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors or memory: wait a moment rather than spin.
    log_line("accept: " + ec.message());
    accept_timer_->expires_after(ACCEPT_PAUSE);
    accept_timer_->async_wait([this](const beast::error_code& e) {
      if (!e) start_accept();
    });
    return;
  }
  if (connections_ >= config_.max_connections) {
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (config_.send_buffer > 0) socket.set_option(net::socket_base::send_buffer_size(config_.send_buffer), ignored);
    std::make_shared<HttpConnection>(*this, std::move(socket))->start();
  }
  start_accept();
}

void WebServer::Impl::push(WebEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

bool WebServer::Impl::push_input(uint64_t id, std::string bytes) {
  bool pause = false;
  {
    std::lock_guard lock(mutex_);
    size_t& queued = queued_input_[id];
    queued += bytes.size();
    pause = queued > config_.max_pending_input;
    paused_any_ = paused_any_ || pause;
    events_.push_back({WebEvent::Kind::Input, id, std::move(bytes)});
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  return pause;
}

WebServer::WebServer(WebConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

WebServer::~WebServer() = default;

uint16_t WebServer::port() const { return impl_->bound_.port(); }

std::string WebServer::address() const { return endpoint_text(impl_->bound_); }

const WebConfig& WebServer::config() const { return impl_->config_; }

int WebServer::wake_fd() const { return impl_->wake_; }

std::vector<WebEvent> WebServer::take_events() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(impl_->wake_, &count, sizeof count);
  std::vector<WebEvent> out;
  bool resume = false;
  {
    std::lock_guard lock(impl_->mutex_);
    out.swap(impl_->events_);
    impl_->queued_input_.clear();
    resume = std::exchange(impl_->paused_any_, false);
  }
  if (resume) {
    Impl* impl = impl_.get();
    net::post(*impl->io_, [impl] {
      // resume may not end a caller, so the walk is safe.
      for (auto& [id, caller] : impl->callers_) caller->resume();
    });
  }
  return out;
}

void WebServer::send(uint64_t id, std::string bytes) {
  Impl* impl = impl_.get();
  net::post(*impl->io_, [impl, id, bytes = std::move(bytes)]() mutable {
    auto it = impl->callers_.find(id);
    if (it == impl->callers_.end()) return;
    std::shared_ptr<Impl::Caller> caller = it->second;  // send may end the caller
    caller->send(std::move(bytes));
  });
}

void WebServer::close(uint64_t id) {
  Impl* impl = impl_.get();
  net::post(*impl->io_, [impl, id] {
    auto it = impl->callers_.find(id);
    if (it == impl->callers_.end()) return;
    std::shared_ptr<Impl::Caller> caller = it->second;
    caller->close();
  });
}

size_t WebServer::connections() const { return impl_->connections_; }

}  // namespace web
