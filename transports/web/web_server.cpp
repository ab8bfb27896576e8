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
#include <list>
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
// What a caller turned away reads: the host's own busy notice, and the
// WebSocket's close reason.
constexpr std::string_view LINES_BUSY = "All lines are busy. Please call again later.\r\n";
constexpr std::string_view LINES_BUSY_REASON = "All lines are busy";
constexpr std::string_view GOING_AWAY_REASON = "The system is going down";
constexpr std::string_view ADDRESS_BUSY = "Too many connections from your address at once. Please try again later.\r\n";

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
class HttpConnection;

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
  std::atomic<bool> going_away{false};
  // Connections by address (PeerAddress::network); the server's thread
  // only, like the rest below.
  struct AddressUse {
    size_t open = 0;                     // counted against max_per_address
    size_t turning = 0;                  // beyond it or beyond max_connections: being turned away
    std::list<HttpConnection*> idle;     // open, between requests
    std::list<HttpConnection*> waiting;  // beyond max_per_address, their request read
  };
  std::unordered_map<std::string, AddressUse> addresses;
  size_t turning_away = 0;  // every address's
  bool stopping = false;    // no connection is let in or woken any more
  net::io_context io{1};
  // Callers on, from handshake to finish; the server's thread only. It
  // holds them while they wait for the host to start reading.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  // Connections waiting for a page the host makes on its loop thread.
  std::unordered_map<HttpConnection*, std::shared_ptr<HttpConnection>> asking_host;
};

namespace {

using Shared = WebServer::Shared;

void offer_room(Shared& shared, const std::string& key);

// A connection counted against its address, as open or as being turned
// away, while the hold lives; the server's thread only.
class AddressHold {
 public:
  enum class Kind { open, turning };
  AddressHold(Shared& shared, std::string key, Kind kind) : shared_(&shared), key_(std::move(key)), kind_(kind) {
    Shared::AddressUse& use = shared.addresses[key_];
    if (kind == Kind::open) {
      ++use.open;
    } else {
      ++use.turning;
      ++shared.turning_away;
    }
  }
  AddressHold(AddressHold&& other) noexcept
      : shared_(std::exchange(other.shared_, nullptr)), key_(std::move(other.key_)), kind_(other.kind_) {}
  AddressHold& operator=(AddressHold&&) = delete;
  ~AddressHold() { release(true); }

  // wake: a connection waiting for room at the address may take it now
  // (false when the room is handed on at once).
  void release(bool wake) {
    if (shared_ == nullptr) return;
    Shared& shared = *std::exchange(shared_, nullptr);
    auto it = shared.addresses.find(key_);
    if (it == shared.addresses.end()) return;
    Shared::AddressUse& use = it->second;
    if (kind_ == Kind::open) {
      --use.open;
    } else {
      --use.turning;
      --shared.turning_away;
    }
    if (use.open == 0 && use.turning == 0 && use.idle.empty() && use.waiting.empty()) {
      shared.addresses.erase(it);
    } else if (wake && kind_ == Kind::open) {
      offer_room(shared, key_);
    }
  }

 private:
  Shared* shared_;
  std::string key_;
  Kind kind_;
};

std::optional<AddressHold> take_room(Shared& shared, const std::string& key);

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
  Session(Shared& shared, beast::tcp_stream stream, base::PeerAddress peer, AddressHold hold)
      : shared_(shared),
        ws_(std::move(stream)),
        peer_(std::move(peer)),
        flush_timer_(shared.io),
        hold_(std::move(hold)) {
    ++shared_.connections;
  }
  ~Session() { --shared_.connections; }

  // notice: the caller is turned away; the WebSocket opens only to carry
  // the notice and close with the busy reason.
  void accept(http::request<http::empty_body> request, std::optional<std::string_view> notice = std::nullopt) {
    request_ = std::move(request);
    notice_ = notice;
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
    ws_.async_accept(request_, [self = shared_from_this()](const beast::error_code& ec) {
      if (self->notice_) return self->tell_and_close(ec);
      self->on_accept(ec);
    });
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

  // A transport the host closes before starting it is a caller turned
  // away with the busy notice: the close says so too.
  void close_now() {
    websocket::close_reason reason(websocket::close_code::normal);
    if (!started_) reason = websocket::close_reason(websocket::close_code::try_again_later, LINES_BUSY_REASON);
    if (shared_.going_away) reason = websocket::close_reason(websocket::close_code::going_away, GOING_AWAY_REASON);
    ws_.async_close(reason, [self = shared_from_this()](const beast::error_code&) { self->finish(); });
  }

  void tell_and_close(const beast::error_code& ec) {
    request_ = {};
    if (ec) return finish();
    flush_timer_.expires_after(shared_.config.request_timeout);
    flush_timer_.async_wait([self = shared_from_this()](const beast::error_code& e) {
      if (!e) self->finish();
    });
    ws_.async_write(
        net::buffer(notice_->data(), notice_->size()), [self = shared_from_this()](const beast::error_code& e, size_t) {
          if (e) return self->finish();
          self->ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, LINES_BUSY_REASON),
                                [self](const beast::error_code&) { self->finish(); });
        });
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
  std::optional<std::string_view> notice_;  // turned away with it
  AddressHold hold_;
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

// Why a connection is being turned away.
enum class Refusal { none, address, lines };

// One request's answer from the host, given once: posted to the server's
// thread for the connection, if it is still there. Dropped unanswered (the
// host let go of it), it answers 500 so the connection does not wait for
// ever.
class PendingAnswer {
 public:
  PendingAnswer(std::weak_ptr<HttpConnection> connection, std::weak_ptr<Shared> owner, bool head, bool keep_alive,
                unsigned version)
      : connection_(std::move(connection)),
        owner_(std::move(owner)),
        head_(head),
        keep_alive_(keep_alive),
        version_(version) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (!answered_.load()) answer(HostPage{500, "text/plain; charset=utf-8", "The page could not be made.\n", {}});
  }
  void answer(std::optional<HostPage> page);

 private:
  std::weak_ptr<HttpConnection> connection_;
  std::weak_ptr<Shared> owner_;
  bool head_, keep_alive_;
  unsigned version_;
  std::atomic<bool> answered_{false};
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  // hold: open (counted against the address) or turning (refused, for
  // the reason given, unless room comes up first).
  HttpConnection(Shared& shared, tcp::socket socket, base::PeerAddress peer, std::string key, AddressHold hold,
                 Refusal refusal)
      : shared_(shared),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        key_(std::move(key)),
        hold_(std::move(hold)),
        refusal_(refusal),
        wait_timer_(shared.io) {
    ++shared_.connections;
  }
  ~HttpConnection() {
    leave_idle();
    leave_waiting();
    --shared_.connections;
  }

  void start() { read_request(); }

  // An idle connection's room goes to a connection of the same address
  // waiting for it: this one closes (the browser calls again if it needs
  // it) and its hold passes on.
  void give_up_room() {
    leave_idle();
    hold_->release(false);
    hold_.reset();
    beast::error_code ignored;
    stream_.socket().close(ignored);  // the pending read ends
  }

  // Room came up at the address for this connection waiting for it.
  void room_offered() {
    std::optional<AddressHold> room = take_room(shared_, key_);
    if (!room) return;
    leave_waiting();
    wait_timer_.cancel();
    hold_.emplace(std::move(*room));  // the turning hold goes
    refusal_ = Refusal::none;
    serve(std::move(pending_));
  }

 private:
  void leave_idle() {
    if (!idle_) return;
    idle_ = false;
    if (auto it = shared_.addresses.find(key_); it != shared_.addresses.end()) it->second.idle.erase(idle_at_);
  }
  void leave_waiting() {
    if (!waiting_) return;
    waiting_ = false;
    if (auto it = shared_.addresses.find(key_); it != shared_.addresses.end()) it->second.waiting.erase(waiting_at_);
  }

  // Beyond the address's connections: wait for one of them to end or fall
  // idle, at most address_wait; then the busy answer.
  void wait_for_room(http::request<http::empty_body> request) {
    pending_ = std::move(request);
    Shared::AddressUse& use = shared_.addresses[key_];
    waiting_ = true;
    waiting_at_ = use.waiting.insert(use.waiting.end(), this);
    wait_timer_.expires_after(shared_.config.address_wait);
    wait_timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (ec || !self->waiting_) return;
      self->leave_waiting();
      self->shared_.log(self->peer_.text() + ": web: turned away: the address has its connections on");
      self->respond_error(http::status::service_unavailable, ADDRESS_BUSY);
    });
    // Room may have come up while the request was read.
    room_offered();
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(MAX_HEADER_BYTES);
    // A body beyond a form's bound fails as soon as its length is read;
    // within it, only a POST's is read (see on_header).
    parser_->body_limit(shared_.config.host_pages ? shared_.config.max_body : 0);
    body_.clear();
    stream_.expires_after(shared_.config.request_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_header(ec); });
  }

  // A body is read only for a POST to the host's pages: a form, bounded
  // by max_body. Any other request with a body fails on it (400).
  void on_header(const beast::error_code& ec) {
    if (ec == http::error::body_limit && parser_->get().method() == http::verb::post && shared_.config.host_pages) {
      leave_idle();
      return respond_error(http::status::payload_too_large, "The form is too long.\n");
    }
    if (ec || parser_->is_done()) return on_request(ec);
    leave_idle();
    if (!hold_) return shut();  // its room went to another connection
    const auto& header = parser_->get();
    if (header.method() == http::verb::post && shared_.config.host_pages) {
      std::string_view type = header[http::field::content_type];
      type = type.substr(0, type.find(';'));
      while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
      if (!beast::iequals(type, "application/x-www-form-urlencoded")) {
        return respond_error(http::status::unsupported_media_type, "Only forms are taken here.\n");
      }
      body_parser_.emplace(std::move(*parser_));
      body_parser_->body_limit(shared_.config.max_body);
      http::async_read(stream_, buffer_, *body_parser_,
                       [self = shared_from_this()](const beast::error_code& e, size_t) { self->on_body(e); });
      return;
    }
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& e, size_t) { self->on_request(e); });
  }

  void on_body(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      leave_idle();
      return respond_error(http::status::payload_too_large, "The form is too long.\n");
    }
    if (ec) return on_request(ec);
    http::request<http::string_body> whole = body_parser_->release();
    body_parser_.reset();
    body_ = std::move(whole.body());
    take_request(http::request<http::empty_body>(std::move(whole.base())));
  }

  void on_request(const beast::error_code& ec) {
    if (ec) {
      leave_idle();
      if (!hold_) return shut();  // its room went to another connection
      if (ec == http::error::end_of_stream || ec == net::error::eof || ec == beast::error::timeout ||
          ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        return shut();
      }
      // Not HTTP, or more than a request may carry.
      bool too_big = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      return respond_error(too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
                           "Bad request.\n");
    }
    take_request(parser_->release());
  }

  void take_request(http::request<http::empty_body> request) {
    leave_idle();
    if (!hold_) return shut();  // its room went to another connection
    if (refusal_ == Refusal::address) return wait_for_room(std::move(request));
    if (refusal_ == Refusal::lines) {
      shared_.log(peer_.text() + ": web: turned away: busy (every web connection in use)");
      if (!websocket::is_upgrade(request)) return respond_error(http::status::service_unavailable, LINES_BUSY);
      auto session = std::make_shared<Session>(shared_, std::move(stream_), peer_, std::move(*hold_));
      hold_.reset();
      session->accept(std::move(request), LINES_BUSY);
      return;
    }
    serve(std::move(request));
  }

  void serve(http::request<http::empty_body> request) {
    std::string_view target = request.target();
    target = target.substr(0, target.find('?'));

    if (websocket::is_upgrade(request)) {
      if (target != "/ws" || !shared_.config.terminal) return respond_error(http::status::not_found, "Not found.\n");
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
      auto session = std::make_shared<Session>(shared_, std::move(stream_), peer, std::move(*hold_));
      hold_.reset();
      session->accept(std::move(request));
      return;
    }

    const bool host_pages = shared_.config.host_pages && target != "/ws";
    if (request.method() == http::verb::post && host_pages) return ask_host(request);
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return respond_error(http::status::method_not_allowed, "Only GET and HEAD are served here.\n");
    }
    const PageFile* file = shared_.config.terminal ? find_page_file(target) : nullptr;
    if (file == nullptr && host_pages) return ask_host(request);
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

  // The host makes the page on its loop thread; the connection waits for
  // it here, held by the server's table.
  void ask_host(const http::request<http::empty_body>& request) {
    shared_.asking_host.emplace(this, shared_from_this());
    HostRequest asked;
    asked.method = std::string(request.method_string());
    std::string_view target = request.target();
    const size_t query = target.find('?');
    asked.path = std::string(target.substr(0, query));
    if (query != std::string_view::npos) asked.query = std::string(target.substr(query + 1));
    for (auto it = request.find(http::field::cookie); it != request.end() && it->name() == http::field::cookie; ++it)
      asked.cookies += (asked.cookies.empty() ? "" : "; ") + std::string(it->value());
    asked.body = std::move(body_);
    body_.clear();
    if (shared_.config.trust_forwarded) {
      std::string_view proto = request["X-Forwarded-Proto"];
      proto = proto.substr(0, proto.find(','));
      while (!proto.empty() && proto.back() == ' ') proto.remove_suffix(1);
      asked.secure = beast::iequals(proto, "https");
    }
    asked.peer = peer_;
    auto pending = std::make_shared<PendingAnswer>(weak_from_this(), shared_.self, request.method() == http::verb::head,
                                                   request.keep_alive(), request.version());
    std::weak_ptr<Shared> owner = shared_.self;
    shared_.loop.post([owner, pending, asked = std::move(asked)]() mutable {
      std::shared_ptr<Shared> shared = owner.lock();
      if (!shared) return;
      const std::string path = asked.path;
      try {
        shared->config.host_pages(std::move(asked),
                                  [pending](std::optional<HostPage> page) { pending->answer(std::move(page)); });
      } catch (const std::exception& e) {
        base::log("web: the page " + path + " failed: " + e.what());
        pending->answer(HostPage{500, "text/plain; charset=utf-8", "The page could not be made.\n", {}});
      }
    });
  }

 public:
  void answer_host(std::optional<HostPage> page, bool head, bool keep_alive, unsigned version) {
    std::shared_ptr<HttpConnection> keep = shared_from_this();
    shared_.asking_host.erase(this);
    if (!page) return respond_error(http::status::not_found, "Not found.\n");
    auto response =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(page->status), version);
    response->set(http::field::server, SERVER_NAME);
    response->set(http::field::content_type, page->content_type);
    response->set(http::field::cache_control, "no-store");
    response->set("X-Content-Type-Options", "nosniff");
    response->set("Referrer-Policy", "no-referrer");
    // The host's pages carry no script and load nothing from elsewhere.
    response->set("Content-Security-Policy",
                  "default-src 'none'; style-src 'self'; img-src 'self'; font-src 'self'; form-action 'self'; "
                  "base-uri 'none'; frame-ancestors 'none'");
    for (const auto& [name, value] : page->headers) {
      if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        continue;
      response->insert(name, value);
    }
    size_t length = page->body.size();
    if (!head) response->body() = std::move(page->body);
    response->content_length(length);
    response->keep_alive(keep_alive);
    write(response, !keep_alive);
  }

 private:
  void respond_error(http::status status, std::string_view text) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::server, SERVER_NAME);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET, HEAD");
    if (status == http::status::service_unavailable) response->set(http::field::retry_after, "10");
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
                        if (self->buffer_.size() == 0) self->become_idle();
                      });
  }

  // Between requests with nothing of the next one read: the connection's
  // room may go to a connection of its address that waits for it.
  void become_idle() {
    if (idle_ || !hold_) return;
    Shared::AddressUse& use = shared_.addresses[key_];
    idle_ = true;
    idle_at_ = use.idle.insert(use.idle.end(), this);
    offer_room(shared_, key_);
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
  std::optional<http::request_parser<http::string_body>> body_parser_;  // a POST's, once its header is read
  std::string body_;                                                    // the POST's form, for the host
  base::PeerAddress peer_;
  std::string key_;  // the address it counts against
  std::optional<AddressHold> hold_;
  Refusal refusal_;
  net::steady_timer wait_timer_;
  http::request<http::empty_body> pending_;  // read while waiting for room
  bool idle_ = false, waiting_ = false;
  std::list<HttpConnection*>::iterator idle_at_, waiting_at_;
};

void PendingAnswer::answer(std::optional<HostPage> page) {
  if (answered_.exchange(true)) return;
  std::shared_ptr<Shared> shared = owner_.lock();
  if (!shared) return;
  net::post(shared->io, [connection = connection_, page = std::move(page), head = head_, keep_alive = keep_alive_,
                         version = version_]() mutable {
    if (auto self = connection.lock()) self->answer_host(std::move(page), head, keep_alive, version);
  });
}

// Room at the address: below max_per_address, or an idle connection's.
std::optional<AddressHold> take_room(Shared& shared, const std::string& key) {
  const size_t cap = shared.config.max_per_address;
  auto it = shared.addresses.find(key);
  if (cap > 0 && it != shared.addresses.end() && it->second.open >= cap) {
    if (it->second.idle.empty()) return std::nullopt;
    it->second.idle.front()->give_up_room();
  }
  return AddressHold(shared, key, AddressHold::Kind::open);
}

void offer_room(Shared& shared, const std::string& key) {
  if (shared.stopping) return;
  auto it = shared.addresses.find(key);
  if (it == shared.addresses.end() || it->second.waiting.empty()) return;
  it->second.waiting.front()->room_offered();
}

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
    admit(std::move(socket));
    start();
  }

  // Counted against its address when there is room; else read and turned
  // away, within the bounds of those being turned away.
  void admit(tcp::socket socket) {
    beast::error_code ignored;
    base::PeerAddress peer = peer_of(socket.remote_endpoint(ignored));
    const WebConfig& config = shared_.config;
    std::string key = peer.network();
    std::optional<AddressHold> hold;
    Refusal refusal = Refusal::none;
    if (shared_.connections - shared_.turning_away < config.max_connections) {
      if (std::optional<AddressHold> room = take_room(shared_, key)) hold.emplace(std::move(*room));
    }
    if (!hold) {
      refusal =
          shared_.connections - shared_.turning_away >= config.max_connections ? Refusal::lines : Refusal::address;
      auto it = shared_.addresses.find(key);
      size_t turning = it == shared_.addresses.end() ? 0 : it->second.turning;
      if (shared_.turning_away >= config.max_turning_away ||
          (config.max_per_address > 0 && turning >= config.max_per_address)) {
        // Nothing left to tell it with.
        socket.close(ignored);
        return;
      }
      hold.emplace(shared_, key, AddressHold::Kind::turning);
    }
    socket.set_option(tcp::no_delay(true), ignored);
    if (config.send_buffer > 0) socket.set_option(net::socket_base::send_buffer_size(config.send_buffer), ignored);
    std::make_shared<HttpConnection>(shared_, std::move(socket), std::move(peer), std::move(key), std::move(*hold),
                                     refusal)
        ->start();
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
    shared->stopping = true;
    acceptor->stop();
    auto sessions = shared->sessions;
    for (auto& [raw, session] : sessions) session->finish();
    shared->asking_host.clear();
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

void WebServer::going_away() { shared_->going_away = true; }

}  // namespace web
