// web_server_test.cpp - the web port on its own: the page's files (gzipped
// when accepted), an echo session over the WebSocket as the host's loop
// would run it, the Origin check, and bad input (oversized frames and
// messages, a request that never ends, garbage, a browser that stops
// reading, input the host is slow to take) while another caller is served.
#include "transports/web/web_server.h"
#include "base/event_loop.h"
#include "transports/web/web_policy.h"
#include "web/page_files.h"

#include "testkit/web_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using namespace webtest;

// Returns an empty string when the data is not gzip, is damaged or stops short, so a caller
// comparing the result with a file's body sees a mismatch instead of part of a text. Adding 16 to
// the window bits makes zlib accept the gzip wrapper only, not a bare zlib stream.
std::string gunzip(const std::string& data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int status = Z_OK;
  // One turn fills at most one chunk. A stream cut short ends the loop too: with no input left
  // inflate reports Z_BUF_ERROR, which is neither Z_OK nor Z_STREAM_END.
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    status = inflate(&z, Z_NO_FLUSH);
    // avail_out counts the room left over, so 16384 less that is what this turn produced; a last
    // turn that leaves 16000 free appends 384 bytes.
    out.append(chunk, sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  return status == Z_STREAM_END ? out : std::string();
}

// The host's side, as the host runs it: the pipeline's event loop on a
// thread of its own, each caller's transport started with a line that
// echoes every input back; "flood N" sends N bytes, "bye" hangs the caller
// up. A line whose output piles up past MAX_QUEUED is hung up, as the
// host's lines are. Opened (with the peer) and Closed events are kept.
class EchoHost {
 public:
  // Public because the stalled-browser test checks that the largest queue went past this same
  // bound.
  static constexpr size_t MAX_QUEUED = 64 * 1024;

  enum class Kind { Opened, Terminal, Closed };
  struct Event {
    Kind kind;
    std::string text;
  };

  // The server is built before the loop's thread starts, so no pass runs while server_ is still
  // unset. The callback keeps a pointer to this host, which must stay where it is.
  explicit EchoHost(web::WebConfig config) {
    server_ = std::make_unique<web::WebServer>(
        loop_, std::move(config), [this](std::unique_ptr<transports::Transport> t) { take(std::move(t)); });
    // Input handled inside run_once adds up in pass_input_; the exchange reads the sum and clears
    // it for the next pass. Two inputs of 1000 bytes in one pass count as 2000, in two passes as
    // 1000 each.
    thread_ = std::thread([this] {
      while (!stop_) {
        loop_.run_once(20ms);
        largest_pass_ = std::max<size_t>(largest_pass_, pass_input_.exchange(0));
      }
    });
  }
  ~EchoHost() {
    // The order matters. The server goes while the loop is still turning, the thread is joined
    // next, and only then are the lines cleared, since until the join the map belongs to the
    // loop's thread.
    server_.reset();  // callers still on are closed
    stop_ = true;
    thread_.join();
    lines_.clear();
  }

  uint16_t port() const { return server_->port(); }
  base::EventLoop& loop() { return loop_; }

  // Waits (bounded) for an event of the kind; its text.
  std::optional<std::string> wait_for(Kind kind, std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate takes the event out as it finds it, under the lock, so each event answers one
    // wait. Events of other kinds stay in their order: with Opened and Terminal kept, waiting for
    // Terminal leaves Opened for a later call. On a time-out nothing is removed and the result is
    // empty, which lets tests also check that something did not happen.
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].kind == kind) {
          found = events_[i].text;
          events_.erase(events_.begin() + static_cast<long>(i));
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts the input of all callers together, so a test comparing two readings must keep its other
  // callers quiet in between.
  size_t input_bytes() const { return input_bytes_; }
  // The most input bytes the loop handled in one pass.
  size_t largest_pass() const { return largest_pass_; }
  // The most output that waited in a caller's transport.
  size_t largest_queue() const { return largest_queue_; }

 private:
  // A line is both the owner of its transport and the listener the transport reports to, so the
  // two live and die together; the id is its key in lines_.
  struct Line : transports::TransportListener {
    EchoHost& host;
    uint64_t id;
    std::unique_ptr<transports::Transport> transport;
    Line(EchoHost& h, uint64_t i, std::unique_ptr<transports::Transport> t) : host(h), id(i), transport(std::move(t)) {}

    void transport_input(std::string_view bytes) override {
      host.input_bytes_ += bytes.size();
      host.pass_input_ += bytes.size();
      std::string text(bytes);
      // Commands are matched against the bytes of one call. "flood 8192" gives 8192 from the
      // seventh character on and sends that many bytes; "bye" must be the whole input, and the
      // rest is echoed unchanged.
      if (text.rfind("flood ", 0) == 0) {
        transport->send(std::string(std::stoul(text.substr(6)), 'x'));
      } else if (text == "bye") {
        // The farewell is queued before the close, and the close is given two seconds, so a caller
        // who reads gets the text first.
        transport->send("goodbye");
        transport->close(host.loop_.now() + 2s);
      } else {
        transport->send(text);
      }
      // Measured after the reply is queued, so the reply itself counts. By payload alone, eight
      // untaken floods of 8192 make exactly 65536, which is not over the bound; the ninth is, and
      // the line is closed with 300 ms for what is left.
      host.largest_queue_ = std::max(host.largest_queue_.load(), transport->queued_output());
      if (transport->queued_output() > MAX_QUEUED) transport->close(host.loop_.read_clock() + 300ms);
    }
    void transport_ready() override {}
    void transport_terminal(const transports::TerminalInfo& terminal) override {
      host.record(Kind::Terminal, "terminal " + terminal.type + " " + std::to_string(terminal.columns) + "x" +
                                      std::to_string(terminal.rows));
    }
    // Erasing the line destroys the transport that is making this very call, which is why the
    // erase is posted. The posted call holds the host and a copy of the id, not the line it is
    // about to destroy.
    void transport_closed() override {
      host.record(Kind::Closed, transport->peer().text());
      // Gone after this call returns.
      host.loop_.post([&h = host, i = id] { h.lines_.erase(i); });
    }
  };

  // The peer is recorded before the transport is moved into its line. The line is on the heap, so
  // the listener reference given to start stays good when the pointer moves into the map. A close
  // during start is harmless to the order: its erase is only posted and finds the line already
  // stored.
  void take(std::unique_ptr<transports::Transport> transport) {
    EXPECT_EQ(transport->traits().kind, "web");
    record(Kind::Opened, transport->peer().text());
    uint64_t id = next_id_++;
    auto line = std::make_unique<Line>(*this, id, std::move(transport));
    line->transport->start(*line);
    lines_.emplace(id, std::move(line));
  }

  // Called from the callbacks while the tests wait on their own thread; the mutex covers the list
  // of events on both sides.
  void record(Kind kind, std::string text) {
    std::lock_guard lock(mutex_);
    events_.push_back({kind, std::move(text)});
    changed_.notify_all();
  }

  // Declared first and so destroyed last, after the server and the lines that use it.
  base::EventLoop loop_;
  std::unique_ptr<web::WebServer> server_;
  std::map<uint64_t, std::unique_ptr<Line>> lines_;  // the loop thread's
  uint64_t next_id_ = 1;
  // Left empty by the initialisers and started in the constructor's body: the stop flag, the
  // counters and the mutex the thread uses are declared below and must exist first.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  // Written by the loop's thread and read by the tests, hence atomic.
  std::atomic<size_t> input_bytes_{0}, pass_input_{0}, largest_pass_{0}, largest_queue_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

using Kind = EchoHost::Kind;

// A caller who stays on: still echoed.
void expect_served(WsClient& caller, const std::string& what) {
  // Cleared first, so that an earlier echo of the same text cannot pass for a new one. A failed
  // ASSERT leaves only this function; the test that called it goes on.
  caller.clear();
  ASSERT_FALSE(caller.send(what));
  EXPECT_TRUE(caller.receive_until(what)) << "the other caller is no longer served";
}

web::WebConfig test_config() {
  web::WebConfig config;
  // With port 0 the system picks a free port, so tests can run side by side; they ask the host for
  // the number. The short time-outs below keep the tests that wait for them quick, and tests whose
  // callers sit idle for longer raise them.
  config.port = 0;
  config.request_timeout = 500ms;
  config.idle_timeout = 1s;
  config.allowed_origins = {"https://bbs.example.org"};
  return config;
}

// Every test of the fixture gets a fresh server. It is built in SetUp, so changing config_ in a
// test's body comes too late; tests with other settings make an EchoHost of their own.
class WebPort : public ::testing::Test {
 protected:
  void SetUp() override { host_ = std::make_unique<EchoHost>(config_); }

  // A caller who stays on through the test: still echoed.
  void expect_still_served(WsClient& caller, const std::string& what) {
    caller.clear();
    ASSERT_FALSE(caller.send(what));
    EXPECT_TRUE(caller.receive_until(what)) << "the other caller is no longer served";
  }

  web::WebConfig config_ = test_config();
  std::unique_ptr<EchoHost> host_;
};

// ---- the page ------------------------------------------------------------------

TEST_F(WebPort, ServesEveryFileOfThePageGzippedWhenAccepted) {
  // Without this an empty list would let the loop below pass with nothing checked.
  ASSERT_GE(web::page_files().size(), 5u);
  for (const web::PageFile& file : web::page_files()) {
    SCOPED_TRACE(std::string(file.path));
    auto plain = http_request(host_->port(), http::verb::get, std::string(file.path));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->result(), http::status::ok);
    EXPECT_EQ((*plain)[http::field::content_type], file.content_type);
    EXPECT_EQ(plain->count(http::field::content_encoding), 0u);
    EXPECT_EQ(plain->body(), file.body);

    // gzip stands neither first nor at full weight, so the server has to read the list instead of
    // looking only at its start.
    auto gzipped = http_request(host_->port(), http::verb::get, std::string(file.path),
                                {{"Accept-Encoding", "deflate, gzip;q=0.8, br"}});
    ASSERT_TRUE(gzipped);
    EXPECT_EQ((*gzipped)[http::field::content_encoding], "gzip");
    EXPECT_EQ(gunzip(gzipped->body()), file.body);

    // A weight of 0 means the encoding is not acceptable, so merely finding the word gzip in the
    // header would give the wrong answer.
    auto refused =
        http_request(host_->port(), http::verb::get, std::string(file.path), {{"Accept-Encoding", "gzip;q=0"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->body(), file.body);
  }
  // The root stands for /index.html, and the query takes no part in finding the file.
  auto index = http_request(host_->port(), http::verb::get, "/?from=menu");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body(), web::find_page_file("/index.html")->body);
  EXPECT_NE((*index)["Content-Security-Policy"].find("default-src 'self'"), std::string::npos);
}

TEST_F(WebPort, AnswersOtherRequestsPlainly) {
  struct Case {
    http::verb method;
    std::string target;
    http::status expected;
  };
  // The path with dots is looked up like any other name and is not among the page's files. A plain
  // GET of the WebSocket's address is told to upgrade (426), not that the address is unknown.
  for (const Case& c : std::vector<Case>{{http::verb::get, "/nothing.js", http::status::not_found},
                                         {http::verb::get, "/../etc/passwd", http::status::not_found},
                                         {http::verb::post, "/index.html", http::status::method_not_allowed},
                                         {http::verb::get, "/ws", http::status::upgrade_required}}) {
    SCOPED_TRACE(c.target);
    auto response = http_request(host_->port(), c.method, c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), c.expected);
  }
  // A HEAD answer carries the length the GET would have; no encoding was asked for, so it is the
  // plain size.
  auto head = http_request(host_->port(), http::verb::head, "/xterm.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result(), http::status::ok);
  EXPECT_EQ((*head)[http::field::content_length], std::to_string(web::find_page_file("/xterm.js")->body.size()));
}

// ---- a caller's session ---------------------------------------------------------

TEST_F(WebPort, EchoSessionFromOpenToHangUp) {
  WsClient caller;
  // open and send give back an error code that tests as false on success, hence ASSERT_FALSE for a
  // call that must work.
  ASSERT_FALSE(caller.open(host_->port(), "http://127.0.0.1:" + std::to_string(host_->port())));
  auto opened = host_->wait_for(Kind::Opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->rfind("127.0.0.1:", 0), 0u) << *opened;
  // The optional itself is compared, so a time-out fails here too.
  EXPECT_EQ(host_->wait_for(Kind::Terminal), "terminal xterm 80x25");

  ASSERT_FALSE(caller.send("hello"));
  EXPECT_TRUE(caller.receive_until("hello"));
  // The terminal's bytes pass as they are, whatever they are.
  static const char RAW[] = "\r\x7f\x1b[A\x00\xff\xfe caf\xc3\xa9";
  // The length is given because the bytes hold a zero, where a plain C string would end; the 1
  // taken off is the literal's own terminator.
  std::string bytes(RAW, sizeof RAW - 1);
  ASSERT_FALSE(caller.send(bytes, true));
  EXPECT_TRUE(caller.receive_until(bytes));

  // The host hangs up: what it sent arrives, then the close.
  ASSERT_FALSE(caller.send("bye"));
  // The closed error means the WebSocket closing handshake took place; a connection simply cut
  // would show another error.
  EXPECT_EQ(caller.read_to_end(), websocket::error::closed);
  EXPECT_NE(caller.received().find("goodbye"), std::string::npos);
  EXPECT_TRUE(host_->wait_for(Kind::Closed));

  WsClient leaver;
  ASSERT_FALSE(leaver.open(host_->port()));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  beast::error_code ignored;
  // The socket is closed under the WebSocket, without a close frame, as when a browser vanishes;
  // the host must still be told.
  beast::get_lowest_layer(leaver.stream()).socket().close(ignored);
  EXPECT_TRUE(host_->wait_for(Kind::Closed));
}

TEST_F(WebPort, OnlyTheHostsOwnPagesAndListedOnesMayOpenACaller) {
  std::string port = std::to_string(host_->port());
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // Scheme, host and port must all match as a whole: the same address under https is refused, and
  // so is a longer name that merely begins with the right one. A client that sends no Origin at
  // all is let in, while the literal "null" is refused.
  for (const Case& c : std::vector<Case>{{"http://127.0.0.1:" + port, true},
                                         {"http://localhost:" + port, true},
                                         {"https://bbs.example.org", true},
                                         {std::nullopt, true},
                                         {"http://evil.example", false},
                                         {"http://127.0.0.1:" + port + ".evil.example", false},
                                         {"https://127.0.0.1:" + port, false},
                                         {"null", false}}) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    WsClient caller;
    beast::error_code ec = caller.open(host_->port(), c.origin);
    if (c.allowed) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(host_->wait_for(Kind::Opened));
    } else {
      // The refusal comes in the handshake itself, as a 403, so no WebSocket exists at any time.
      EXPECT_EQ(ec, websocket::error::upgrade_declined);
      EXPECT_EQ(caller.handshake_response().result(), http::status::forbidden);
    }
  }
  // Each allowed case has taken its own Opened event, so one left over could only come from a
  // refused origin.
  EXPECT_FALSE(host_->wait_for(Kind::Opened, 100ms)) << "a refused page opened a caller";
}

TEST(OriginPolicy, OwnAddressListedOriginsAndAnyAddress) {
  // The second argument of allows is the request's Host value; for a fixed address it has no say,
  // which is why "x" will do. The listed origin differs from the one tried below in case, a
  // closing slash and the port written out, 443 being the default for https.
  web::OriginPolicy loopback("127.0.0.1", 8080, {"https://BBS.example.org/"});
  EXPECT_TRUE(loopback.allows("http://[::1]:8080", "x"));
  EXPECT_TRUE(loopback.allows("HTTP://LOCALHOST:8080", "x"));
  EXPECT_TRUE(loopback.allows("https://bbs.example.org:443", "x"));
  // The Host value matches the server, but the page came from port 8081, which is another origin.
  EXPECT_FALSE(loopback.allows("http://127.0.0.1:8081", "127.0.0.1:8080"));

  web::OriginPolicy plain_port("bbs.example.org", 80, {});
  // A browser leaves out port 80 for http, so an origin without a port must match it.
  EXPECT_TRUE(plain_port.allows("http://bbs.example.org", "x"));

  // Every address: the page's own numeric address, never a name (which
  // could be pointed at this host by another site).
  web::OriginPolicy any("0.0.0.0", 8080, {});
  EXPECT_TRUE(any.allows("http://192.0.2.7:8080", "192.0.2.7:8080"));
  EXPECT_TRUE(any.allows("http://[2001:db8::1]:8080", "[2001:db8::1]:8080"));
  // Origin and Host agree here, and it is still refused, because agreement counts only between
  // numeric addresses.
  EXPECT_FALSE(any.allows("http://evil.example:8080", "evil.example:8080"));
  EXPECT_FALSE(any.allows("http://192.0.2.7:8080", "192.0.2.7:9999"));
  EXPECT_FALSE(any.allows("http://192.0.2.8:8080", "192.0.2.7:8080"));
}

TEST(ForwardedFor, OnlyTheProxysOwnNumericEntryCounts) {
  EXPECT_EQ(web::forwarded_for("203.0.113.9"), "203.0.113.9");
  // A proxy appends the address it saw, so only the last entry is its own word; those before it
  // came with the request.
  EXPECT_EQ(web::forwarded_for("198.51.100.1, 203.0.113.9"), "203.0.113.9");
  EXPECT_EQ(web::forwarded_for(" 2001:db8::7 "), "2001:db8::7");
  // When the last entry is no address the result is empty; it does not fall back to the good one
  // before it. That also keeps the line break out of whatever the result is written to.
  EXPECT_EQ(web::forwarded_for("203.0.113.9, evil\r\nline"), std::nullopt);
  EXPECT_EQ(web::forwarded_for("unknown"), std::nullopt);
  EXPECT_EQ(web::forwarded_for(""), std::nullopt);
}

TEST(WebPortForwarded, TheProxysAddressIsLoggedOnlyWhenTrusted) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    web::WebConfig config = test_config();
    config.trust_forwarded = trusted;
    EchoHost host(config);
    WsClient caller;
    ASSERT_FALSE(caller.open(host.port(), std::nullopt, 0, {{"X-Forwarded-For", "10.1.1.1, 203.0.113.9"}}));
    auto opened = host.wait_for(Kind::Opened);
    ASSERT_TRUE(opened);
    // Comparing with the flag checks both directions: the address must be there when the proxy is
    // trusted and missing when it is not. The entry the client could have put in itself must show
    // in neither case.
    EXPECT_EQ(opened->find("forwarded for 203.0.113.9") != std::string::npos, trusted) << *opened;
    EXPECT_EQ(opened->find("10.1.1.1"), std::string::npos);
  }
}

// ---- connections per address and in all -----------------------------------------

TEST(WebPortLimits, AnAddressBeyondItsConnectionsIsAnswered503AndOthersAreServed) {
  web::WebConfig config = test_config();
  config.max_per_address = 2;
  // How long a connection over the address's limit waits for room before its 503; kept short
  // because this test runs into it several times.
  config.address_wait = 300ms;
  config.request_timeout = 5s;
  config.idle_timeout = 20s;  // the test's callers read only when it says
  EchoHost host(config);
  WsClient first, second;
  ASSERT_FALSE(first.open(host.port()));
  ASSERT_FALSE(second.open(host.port()));
  // Both events are taken here, so the check further down for no new Opened starts from an empty
  // list.
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  ASSERT_TRUE(host.wait_for(Kind::Opened));

  // Page requests and WebSocket callers alike.
  std::string page = page_request(host.port(), "127.0.0.1");
  EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("Too many connections from your address"), std::string::npos) << page;
  WsClient third;
  EXPECT_EQ(third.open(host.port()), websocket::error::upgrade_declined);
  EXPECT_EQ(third.handshake_response().result(), http::status::service_unavailable);
  EXPECT_FALSE(host.wait_for(Kind::Opened, 100ms)) << "a caller beyond the address's connections was let in";

  // Another address gets the page and a caller.
  EXPECT_EQ(page_request(host.port(), "127.0.0.2").rfind("HTTP/1.1 200", 0), 0u);
  // The client connects from a second loopback address, which the server counts separately
  // although it is the same machine.
  WsClient other("127.0.0.2");
  ASSERT_FALSE(other.open(host.port()));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  ASSERT_FALSE(other.send("from elsewhere"));
  EXPECT_TRUE(other.receive_until("from elsewhere"));
  expect_served(first, "still on");

  // One of the address's connections ends: the address is let in again.
  ASSERT_FALSE(second.send("bye"));
  EXPECT_EQ(second.read_to_end(), websocket::error::closed);
  ASSERT_TRUE(host.wait_for(Kind::Closed));
  bool served = false;
  // The place may come free a little after the Closed event is recorded, so the request is tried
  // up to 50 times with 50 ms between tries.
  for (int i = 0; i < 50 && !served; ++i) {
    served = page_request(host.port(), "127.0.0.1").rfind("HTTP/1.1 200", 0) == 0;
    if (!served) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
}

TEST(WebPortLimits, AConnectionBeyondTheCapWaitsForAnIdleOneOfItsAddress) {
  web::WebConfig config = test_config();
  config.max_per_address = 2;
  config.address_wait = 3s;
  config.request_timeout = 10s;
  config.idle_timeout = 20s;  // the test's callers read only when it says
  EchoHost host(config);
  // Two keep-alive connections, each idle after its request, as a
  // browser leaves them after loading the page.
  RawClient a(host.port()), b(host.port());
  for (RawClient* raw : {&a, &b}) {
    // HEAD has no body, so the blank line ends the whole answer. HTTP/1.1 keeps the connection
    // open by default, which leaves it idle but still counted against the limit of two.
    ASSERT_TRUE(raw->send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(raw->read_until("\r\n\r\n", 5s));
    EXPECT_EQ(raw->received().rfind("HTTP/1.1 200", 0), 0u);
  }
  // Each caller's WebSocket takes the room of the idle connection first
  // in line, which is closed.
  WsClient caller, other;
  // Both places are taken at this point, so this can only succeed by closing an idle connection.
  ASSERT_FALSE(caller.open(host.port()));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  EXPECT_TRUE(a.read_to_close(5s)) << "the idle connection was not closed";
  ASSERT_FALSE(other.open(host.port()));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  EXPECT_TRUE(b.read_to_close(5s)) << "the idle connection was not closed";
  // With no idle one left, a request waits its time and is turned away.
  std::string refused = page_request(host.port(), "127.0.0.1");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused.substr(0, 60);
  // A request waiting for room gets it when a caller leaves.
  std::string waited;
  // waited is written by the helper thread and read only after the join.
  std::thread request([&] { waited = page_request(host.port(), "127.0.0.1"); });
  std::this_thread::sleep_for(100ms);  // most likely waiting by now; either way it must be served
  // The close that "bye" starts is given 2 s, less than the 3 s a request waits, so the place
  // comes free in time.
  ASSERT_FALSE(other.send("bye"));
  request.join();
  EXPECT_EQ(waited.rfind("HTTP/1.1 200", 0), 0u) << waited.substr(0, 60);
}

TEST(WebPortLimits, BeyondEveryConnectionACallerReadsTheBusyNoticeNotAReset) {
  web::WebConfig config = test_config();
  config.max_connections = 2;
  config.request_timeout = 5s;
  config.idle_timeout = 20s;
  EchoHost host(config);
  WsClient first, second;
  ASSERT_FALSE(first.open(host.port()));
  ASSERT_FALSE(second.open(host.port()));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  // The second address has no connection of its own, which shows that the total decides here and
  // not the limit per address.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(from);
    std::string page = page_request(host.port(), from);
    EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page.substr(0, 60);
    EXPECT_NE(page.find("All lines are busy"), std::string::npos) << page;
    WsClient turned(from);
    // Here the handshake succeeds, unlike at the limit per address: the notice is sent as terminal
    // text and then as the reason of the close. A script in a browser cannot read the answer to a
    // failed handshake, but it can read these.
    ASSERT_FALSE(turned.open(host.port()));
    EXPECT_EQ(turned.read_to_end(), websocket::error::closed);
    EXPECT_NE(turned.received().find("All lines are busy"), std::string::npos);
    EXPECT_EQ(turned.stream().reason().code, websocket::close_code::try_again_later);
    EXPECT_EQ(std::string(turned.stream().reason().reason), "All lines are busy");
  }
  EXPECT_FALSE(host.wait_for(Kind::Opened, 100ms)) << "a caller beyond every connection was let in";
  expect_served(first, "still on");
}

// ---- bad input ------------------------------------------------------------------

TEST_F(WebPort, OversizedFramesAndMessagesCloseOnlyThatCaller) {
  WsClient good;
  ASSERT_FALSE(good.open(host_->port()));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  // The first round breaks the bound with a single frame of 1 MiB. The second sends 8 KiB in
  // frames of at most 512 bytes, about 16 of them, each small enough alone, so the server has to
  // add up the message.
  for (bool one_frame : {true, false}) {
    SCOPED_TRACE(one_frame ? "one large frame" : "a large message of small frames");
    WsClient bad;
    ASSERT_FALSE(bad.open(host_->port()));
    ASSERT_TRUE(host_->wait_for(Kind::Opened));
    size_t input_before = host_->input_bytes();
    bad.stream().auto_fragment(!one_frame);
    bad.stream().write_buffer_bytes(512);
    // A write of a large message may fail partway: the server closes as
    // soon as the frame header shows the size.
    (void)bad.send(std::string(one_frame ? 1024 * 1024 : 8 * 1024, 'a'));
    beast::error_code ec = bad.read_to_end();
    // The close frame can be lost when the connection is cut while the client is still writing, so
    // any ending but a time-out will do; the close code is checked only if it arrived.
    EXPECT_NE(ec, net::error::timed_out);
    if (ec == websocket::error::closed) {
      EXPECT_EQ(bad.stream().reason().code, websocket::close_code::too_big);
    }
    EXPECT_TRUE(host_->wait_for(Kind::Closed));
    // Holds because a message reaches the host only when it is complete and within bounds. The
    // good caller sends nothing between the two readings.
    EXPECT_EQ(host_->input_bytes(), input_before) << "part of the oversized message reached the host";
    expect_still_served(good, one_frame ? "after one frame" : "after many frames");
  }
}

TEST_F(WebPort, RequestsThatNeverEndOrAreNotHttpAreClosed) {
  WsClient good;
  ASSERT_FALSE(good.open(host_->port()));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  struct Case {
    const char* name;
    std::string bytes;
    const char* answer;  // start of the server's answer; empty: none
  };
  std::string garbage;
  // A fixed formula gives the same bytes on every run, beginning 13, 252, 235. The factor is odd,
  // so any 256 in a row hold every byte value once.
  for (int i = 0; i < 600; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  for (const Case& c : std::vector<Case>{
           {"unfinished request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
           {"unfinished upgrade", "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n", ""},
           {"nothing at all", "", ""},
           {"binary garbage", garbage, "HTTP/1.1 400"},
           {"header too large", "GET / HTTP/1.1\r\nX-Junk: " + std::string(20000, 'j') + "\r\n\r\n", "HTTP/1.1 431"},
           {"a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400"},
       }) {
    SCOPED_TRACE(c.name);
    RawClient raw(host_->port());
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(c.bytes.empty() || raw.send(c.bytes));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(raw.read_to_close(30s)) << "the server kept the connection";
    if (*c.answer == '\0') {
      // The server's clock starts with the connection, a little before this one, so the 500 ms
      // request time-out is checked with 100 ms to spare. An earlier close would mean the request
      // was refused, not timed out.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "closed before the request time-out";
      EXPECT_EQ(raw.received(), "");
    } else {
      EXPECT_EQ(raw.received().rfind(c.answer, 0), 0u) << raw.received().substr(0, 40);
    }
    expect_still_served(good, c.name);
  }
  EXPECT_FALSE(host_->wait_for(Kind::Opened, 50ms)) << "bad input opened a caller";
}

TEST_F(WebPort, GarbageAfterTheHandshakeClosesThatCaller) {
  WsClient good;
  ASSERT_FALSE(good.open(host_->port()));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  RawClient raw(host_->port());
  ASSERT_TRUE(
      raw.send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  // An unmasked frame with reserved bits set, then noise.
  ASSERT_TRUE(raw.send(std::string("\xf1\x05hello\x00\xff\x13\x37", 11)));
  EXPECT_TRUE(raw.read_to_close(30s));
  EXPECT_EQ(raw.received().rfind("HTTP/1.1 101", 0), 0u);
  // The server's close waits for the peer's at most the keep-alive time.
  EXPECT_TRUE(host_->wait_for(Kind::Closed, config_.idle_timeout + 2s));
  // The good caller has sent nothing yet, so the total must still be zero.
  EXPECT_EQ(host_->input_bytes(), 0u);
  expect_still_served(good, "after the garbage");
}

TEST(WebPortStalled, ABrowserThatStopsReadingLeavesItsOutputQueuedAndIsCutOff) {
  web::WebConfig config = test_config();
  config.send_buffer = 16 * 1024;  // so that the kernel holds little
  EchoHost host(config);
  WsClient good;
  ASSERT_FALSE(good.open(host.port()));
  ASSERT_TRUE(host.wait_for(Kind::Opened));

  WsClient stalled;
  ASSERT_FALSE(stalled.open(host.port(), std::nullopt, 4096));
  ASSERT_TRUE(host.wait_for(Kind::Opened));
  std::optional<std::string> closed;
  // 400 floods of 8192 come to over 3 MB, far past the 64 KiB allowed to queue plus what the small
  // send buffer holds. The 10 ms waits pace the sending and notice the hang-up.
  for (int i = 0; i < 400 && !closed; ++i) {
    if (stalled.send("flood 8192")) break;  // the server has hung up
    closed = host.wait_for(Kind::Closed, 10ms);
  }
  // The host's close gives the farewell 300 ms; the browser takes none of it.
  if (!closed) closed = host.wait_for(Kind::Closed, 30s);
  ASSERT_TRUE(closed) << "the stalled caller was never hung up";
  // The host hangs up only by what the transport reports as queued, so a transport that dropped
  // output or hid it would leave this count low.
  EXPECT_GT(host.largest_queue(), EchoHost::MAX_QUEUED) << "the transport swallowed what the browser did not take";
  good.clear();
  ASSERT_FALSE(good.send("still here"));
  EXPECT_TRUE(good.receive_until("still here"));
}

TEST_F(WebPort, InputTheHostHasNotTakenPausesReading) {
  WsClient caller;
  ASSERT_FALSE(caller.open(host_->port()));
  ASSERT_TRUE(host_->wait_for(Kind::Opened));
  // The host's loop is busy for a while; the browser goes on typing.
  host_->loop().post([] { std::this_thread::sleep_for(300ms); });
  std::string line(1000, 'k');
  // All 100,000 bytes are sent while the loop sleeps, so they have to wait in the transport, and
  // past its bound in the socket.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(caller.send(line));
  // Everything arrives in the end, but no more than the bound at a time.
  EXPECT_TRUE(caller.receive_until(std::string(1000 * 100, 'k'), 10s));
  EXPECT_EQ(host_->input_bytes(), 100u * 1000u);
  // More than two lines in one pass shows that input really piled up during the sleep; otherwise
  // the upper bound below would prove nothing.
  EXPECT_GT(host_->largest_pass(), 2000u);
  // The limit leaves room for one whole message on top of the pending bound.
  EXPECT_LE(host_->largest_pass(), config_.max_pending_input + config_.max_message);
}

// ---- the host's own pages ---------------------------------------------------------

// A host whose pages answer with what the test sets, and keep the last
// request they were asked (the loop thread writes it).
struct PageHost {
  std::mutex mutex;
  std::optional<web::HostRequest> asked;
  // The tests set this before the server is built, so they need no lock for it. Left empty it
  // tells the server that the host has no such page, which becomes a 404.
  std::optional<web::HostPage> answer;
  std::atomic<bool> drop{false};  // let go of the answer without a word

  // The callback keeps a pointer to this object, so it must outlive the server; the tests declare
  // it ahead of their EchoHost for that reason.
  web::WebConfig config(web::WebConfig base = test_config()) {
    base.max_body = 64;
    base.host_pages = [this](web::HostRequest request, web::HostAnswer respond) {
      std::lock_guard lock(mutex);
      asked = std::move(request);
      // When dropped, respond is destroyed uncalled as the callback returns, and the server has to
      // notice that by itself.
      if (!drop) respond(answer);
    };
    return base;
  }
  // Gives a copy taken under the lock, or a default request if none was asked.
  web::HostRequest last() {
    std::lock_guard lock(mutex);
    web::HostRequest none;
    return asked ? *asked : none;
  }
  bool was_asked() {
    std::lock_guard lock(mutex);
    return asked.has_value();
  }
};

const std::map<std::string, std::string> FORM = {{"Content-Type", "application/x-www-form-urlencoded"}};

TEST(WebPortHostPages, AFormCookiesAndTheProxysSchemeReachTheHostAndItsHeadersComeBack) {
  PageHost pages;
  // The headers are a list, not a map, so Set-Cookie may come twice. The last two try to smuggle
  // in a cookie through a line break, one in the value and one in the name.
  pages.answer = web::HostPage{303,
                               "text/plain; charset=utf-8",
                               "See /here\n",
                               {{"Set-Cookie", "a=1; HttpOnly"},
                                {"Set-Cookie", "b=2"},
                                {"Location", "/here"},
                                {"X-Bad", "one\r\nSet-Cookie: evil=1"},
                                {"X-Bad\r\nSet-Cookie", "evil=2"}}};
  web::WebConfig config = pages.config();
  config.trust_forwarded = true;
  EchoHost host(config);
  std::map<std::string, std::string> headers = FORM;
  headers["Cookie"] = "k=v; other=w";
  headers["X-Forwarded-Proto"] = "https";
  auto response = http_request(host.port(), http::verb::post, "/form/go?x=1", headers, 5s, "a=1&b=two+words");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result(), http::status::see_other);
  EXPECT_EQ((*response)[http::field::location], "/here");
  std::vector<std::string> cookies;
  // Looking a field up by name gives only its first value. Beast keeps fields of one name side by
  // side, so walking on until the name changes collects them all.
  for (auto it = response->find(http::field::set_cookie);
       it != response->end() && it->name() == http::field::set_cookie; ++it)
    cookies.emplace_back(it->value());
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; HttpOnly", "b=2"})) << "a header with a line break got through";
  // The bad header is left out whole, not cut off at its line break.
  EXPECT_EQ(response->count("X-Bad"), 0u);
  EXPECT_NE((*response)["Content-Security-Policy"].find("form-action 'self'"), std::string::npos);

  web::HostRequest asked = pages.last();
  EXPECT_EQ(asked.method, "POST");
  EXPECT_EQ(asked.path, "/form/go");
  EXPECT_EQ(asked.query, "x=1");
  EXPECT_EQ(asked.body, "a=1&b=two+words");
  EXPECT_EQ(asked.cookies, "k=v; other=w");
  // True only because trust_forwarded is set above; the connection itself is plain HTTP.
  EXPECT_TRUE(asked.secure);
  EXPECT_EQ(asked.peer.host(), "127.0.0.1");
}

TEST(WebPortHostPages, TheSchemeCountsOnlyFromATrustedProxy) {
  PageHost pages;
  pages.answer = web::HostPage{200, "text/plain; charset=utf-8", "hello\n", {}};
  EchoHost host(pages.config());
  auto response = http_request(host.port(), http::verb::get, "/page", {{"X-Forwarded-Proto", "https"}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body(), "hello\n");
  EXPECT_EQ(pages.last().method, "GET");
  EXPECT_FALSE(pages.last().secure) << "anyone can send the header";
}

TEST(WebPortHostPages, BodiesThatAreNoSmallFormAreRefusedBeforeTheHostSeesThem) {
  PageHost pages;
  pages.answer = web::HostPage{200, "text/plain; charset=utf-8", "taken\n", {}};
  EchoHost host(pages.config());
  struct Case {
    const char* what;
    http::verb method;
    std::map<std::string, std::string> headers;
    std::string body;
    http::status expected;
  };
  // Each case breaks one rule and has its own status. With max_body at 64, the 65 bytes are one
  // too many.
  const std::vector<Case> cases = {
      {"not a form", http::verb::post, {{"Content-Type", "text/plain"}}, "a=1", http::status::unsupported_media_type},
      {"no type", http::verb::post, {}, "a=1", http::status::unsupported_media_type},
      {"over max_body", http::verb::post, FORM, std::string(65, 'a'), http::status::payload_too_large},
      {"a GET with a body", http::verb::get, FORM, "a=1", http::status::bad_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = http_request(host.port(), c.method, "/form", c.headers, 5s, c.body);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result(), c.expected);
    // The record of a request is not cleared between cases, so a request let through would fail
    // all later ones too. The form that is accepted therefore comes last.
    EXPECT_FALSE(pages.was_asked()) << "the host was asked";
  }
  // A form of exactly max_body, with its type's parameter, is taken.
  auto taken =
      http_request(host.port(), http::verb::post, "/form",
                   {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}, 5s, std::string(64, 'a'));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->body(), "taken\n");
  EXPECT_EQ(pages.last().body, std::string(64, 'a'));
}

TEST(WebPortHostPages, AnAnswerTheHostDropsIsA500AndNoneIsA404) {
  PageHost pages;
  pages.drop = true;
  EchoHost host(pages.config());
  auto dropped = http_request(host.port(), http::verb::get, "/page");
  // Without an answer of its own the server would leave the browser hanging until the client's
  // time limit; the 500 shows it noticed the drop.
  ASSERT_TRUE(dropped) << "the connection waits for ever";
  EXPECT_EQ(dropped->result(), http::status::internal_server_error);
  pages.drop = false;
  auto none = http_request(host.port(), http::verb::get, "/page");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->result(), http::status::not_found);
}

TEST(WebPortHostPages, APortWithoutTheTerminalServesOnlyTheHostsPages) {
  PageHost pages;
  pages.answer = web::HostPage{200, "text/plain; charset=utf-8", "metrics\n", {}};
  web::WebConfig config = pages.config();
  config.terminal = false;
  EchoHost host(config);
  auto page = http_request(host.port(), http::verb::get, "/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body(), "metrics\n");
  auto index = http_request(host.port(), http::verb::get, "/index.html");
  ASSERT_TRUE(index);
  // The path exists among the page's files, but without the terminal it goes to the host's
  // callback like any other.
  EXPECT_EQ(pages.last().path, "/index.html") << "the terminal's page was served";
  WsClient caller;
  // Here an error is what is wanted: the handshake must fail when the terminal is off.
  EXPECT_TRUE(caller.open(host.port())) << "a caller got in";
}

}  // namespace
