// web_host_test.cpp - the telnet host with a web port: web callers take its
// lines and go through its dialogue, are turned away when every line is
// taken, are hung up when their browser stops reading, and bad requests on
// the web port take no line from anyone. The server runs on a thread of
// its own; the test sees it only through its callers.
#include "callers/passwords.h"
#include "server/serve.h"
#include "testkit/runtime_fixture.h"
#include "testkit/web_client.h"
#include "tests/support/promtool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace webtest;

// A browser's terminal, as far as the host's terminal detection goes: it
// answers every cursor position request as an ANSI terminal would.
class WebCaller {
 public:
  explicit WebCaller(std::string from = {}) : client_(std::move(from)) {}
  beast::error_code open(uint16_t port, int receive_buffer = 0) {
    return client_.open(port, "http://127.0.0.1:" + std::to_string(port), receive_buffer);
  }
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (client_.received().find(text, seen_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || client_.read_one(left)) return false;
      answer_requests();
    }
    seen_ = client_.received().find(text, seen_) + text.size();
    return true;
  }
  void type(const std::string& line) { EXPECT_FALSE(client_.send(line + "\r")); }
  beast::error_code read_to_end() { return client_.read_to_end(10s); }
  WsClient& client() { return client_; }

 private:
  void answer_requests() {
    for (size_t at; (at = client_.received().find("\x1b[6n", scanned_)) != std::string::npos;) {
      scanned_ = at + 4;
      (void)client_.send("\x1b[1;1R");
    }
  }
  WsClient client_;
  size_t seen_ = 0, scanned_ = 0;
};

class WebHost : public ::testing::Test {
 protected:
  // prepare: more for the host's data before the server starts.
  void start(server::ServeConfig config = {}, const std::function<void(host::Runtime&)>& prepare = {}) {
    host::RuntimeOptions options;
    options.channels = config.lines;
    host_ = std::make_unique<tv::RuntimeFixture>(options);
    host_->start();
    ASSERT_TRUE(host_->runtime().create_account("Wes", 500));
    ASSERT_TRUE(callers::set_password(host_->runtime(), "Wes", "wes's password"));
    if (prepare) prepare(host_->runtime());
    config.listen = {"127.0.0.1", 0};
    config.web_listen = server::ListenAddress{"127.0.0.1", 0};
    config.detect_wait = 60s;  // the browser always answers: its answer never races the clock
    config.close_wait = 500ms;
    server_ = std::make_unique<server::Server>(host_->runtime(), config);
    std::string address = server_->web_address();
    web_port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_->request_stop();
      thread_.join();
    }
    server_.reset();
  }

  // Opens the caller's WebSocket (receive_buffer: its SO_RCVBUF, 0 for the
  // system's) and logs in as Wes, up to the host's menu.
  void log_in(WebCaller& caller, int receive_buffer = 0) {
    ASSERT_FALSE(caller.open(web_port_, receive_buffer));
    ASSERT_TRUE(caller.wait_for("User-id: "));
    caller.type("Wes");
    ASSERT_TRUE(caller.wait_for("Password: "));
    caller.type("wes's password");
    ASSERT_TRUE(caller.wait_for("Your choice: "));
  }
  // From the host's menu into Tarnvale and a paid game, at the play prompt.
  static void start_paid_game(WebCaller& caller) {
    caller.type("p");
    ASSERT_TRUE(caller.wait_for("Automatic play"));
    caller.type("p");
    ASSERT_TRUE(caller.wait_for("A new game costs"));
    caller.type("y");
    ASSERT_TRUE(caller.wait_for("Your choice (? for help)"));
  }

  std::unique_ptr<tv::RuntimeFixture> host_;
  std::unique_ptr<server::Server> server_;
  uint16_t web_port_ = 0;
  std::thread thread_;
};

TEST_F(WebHost, AWebCallerGoesThroughTheHostsDialogueInUtf8) {
  start();
  WebCaller caller;
  log_in(caller);
  EXPECT_NE(caller.client().received().find("Wes on line 1"), std::string::npos);
  // Noise typed at the menu (binary messages, escape sequences, bytes that
  // are no UTF-8) is no command.
  std::string noise;
  for (int i = 0; i < 3000; ++i) {
    char c = static_cast<char>((i * 7919 + 13) % 256);
    noise += c == '\r' || c == '\n' ? 'x' : c;  // one line of it
  }
  for (size_t at = 0; at < noise.size(); at += 300) ASSERT_FALSE(caller.client().send(noise.substr(at, 300), true));
  ASSERT_FALSE(caller.client().send("\x1b[A\x1b[B\r", true));  // arrows, then Enter
  ASSERT_TRUE(caller.wait_for("Your choice: "));
  // Detected as an ANSI terminal speaking UTF-8, as a browser's is: the
  // board's box lines arrive as UTF-8.
  ASSERT_NO_FATAL_FAILURE(start_paid_game(caller));
  EXPECT_NE(caller.client().received().find("\u2500"), std::string::npos);
  caller.type("x");
  ASSERT_TRUE(caller.wait_for("Your choice (? for the menu)"));
  caller.type("x");
  ASSERT_TRUE(caller.wait_for("Your choice: "));
  caller.type("g");
  ASSERT_TRUE(caller.wait_for("(Y/N)? "));
  caller.type("y");
  EXPECT_EQ(caller.read_to_end(), websocket::error::closed);
}

TEST_F(WebHost, WhenEveryLineIsTakenAWebCallerIsToldAndLetGo) {
  server::ServeConfig config;
  config.lines = 1;
  start(config);
  WebCaller first;
  ASSERT_FALSE(first.open(web_port_));
  ASSERT_TRUE(first.wait_for("User-id: "));
  WebCaller second;
  ASSERT_FALSE(second.open(web_port_));
  EXPECT_TRUE(second.wait_for("All lines are busy"));
  EXPECT_EQ(second.read_to_end(), websocket::error::closed);
  EXPECT_EQ(second.client().stream().reason().code, websocket::close_code::try_again_later);
  EXPECT_EQ(std::string(second.client().stream().reason().reason), "All lines are busy");
  first.type("Wes");
  EXPECT_TRUE(first.wait_for("Password: "));
}

TEST_F(WebHost, AnAddressBeyondItsConnectionsGets503AndAnotherStillGetsThePageAndPlays) {
  server::ServeConfig config;
  config.gate.connections_per_address = 2;
  start(config);
  WebCaller first, second;
  for (WebCaller* caller : {&first, &second}) {
    ASSERT_FALSE(caller->open(web_port_));
    ASSERT_TRUE(caller->wait_for("User-id: "));
  }
  // Beyond the address's two: the page and a caller alike.
  std::string page = page_request(web_port_, "127.0.0.1");
  EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("Too many connections from your address"), std::string::npos);
  WebCaller third;
  EXPECT_EQ(third.open(web_port_), websocket::error::upgrade_declined);
  EXPECT_EQ(third.client().handshake_response().result(), http::status::service_unavailable);

  // Another address gets the page, logs in and plays.
  page = page_request(web_port_, "127.0.0.2");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("<title>Tarnvale</title>"), std::string::npos);
  WebCaller other("127.0.0.2");
  ASSERT_NO_FATAL_FAILURE(log_in(other));
  ASSERT_NO_FATAL_FAILURE(start_paid_game(other));
  first.type("Wes");
  EXPECT_TRUE(first.wait_for("Password: "));
}

TEST_F(WebHost, TheWebPortTakesAsManyConnectionsAsTheLinesAllowAndTellsTheRestTheLinesAreBusy) {
  server::ServeConfig config;
  config.lines = 2;
  config.gate.connections_per_address = 100;
  start(config);
  // Two lines: room for their callers and 64 page requests. Connections
  // that have sent nothing yet fill it.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2 + 64; ++i) {
    held.push_back(std::make_unique<RawClient>(web_port_));
    ASSERT_TRUE(held.back()->connected());
  }
  std::string page;
  for (int i = 0; i < 100 && page.rfind("HTTP/1.1 503", 0) != 0; ++i) {
    page = page_request(web_port_, "127.0.0.2");  // until the server has taken them all
    if (page.rfind("HTTP/1.1 503", 0) != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("All lines are busy"), std::string::npos) << page;
  WebCaller turned("127.0.0.3");
  ASSERT_FALSE(turned.open(web_port_));
  EXPECT_TRUE(turned.wait_for("All lines are busy"));
  EXPECT_EQ(turned.read_to_end(), websocket::error::closed);
  EXPECT_EQ(turned.client().stream().reason().code, websocket::close_code::try_again_later);
  // Room again once they go.
  held.clear();
  bool in = false;
  for (int i = 0; i < 50 && !in; ++i) {
    WebCaller attempt;
    in = !attempt.open(web_port_) && attempt.wait_for("User-id: ", 1s);
    if (!in) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(in);
}

// The body of a /metrics answer; empty when it was not a 200.
std::string scrape(uint16_t port) {
  std::string answer = page_request(port, "127.0.0.9", "/metrics");
  if (answer.rfind("HTTP/1.1 200", 0) != 0) return {};
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// A sample's value ("name" or "name{labels}" as written); -1 when absent.
double sample(const std::string& text, const std::string& series) {
  size_t at = text.rfind("\n" + series + " ") == std::string::npos ? text.find(series + " ")
                                                                   : text.rfind("\n" + series + " ") + 1;
  if (at == std::string::npos || (at > 0 && text[at - 1] != '\n')) return -1;
  return std::stod(text.substr(at + series.size() + 1));
}

TEST_F(WebHost, MetricsAreOffUnlessTurnedOn) {
  start();
  std::string answer = page_request(web_port_, "127.0.0.9", "/metrics");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 60);
}

TEST_F(WebHost, MetricsPassPromtoolAndMoveByExactlyWhatASessionDid) {
  server::ServeConfig config;
  config.metrics = true;
  start(config);
  const std::string before = scrape(web_port_);
  ASSERT_FALSE(before.empty());
  tv::PromtoolVerdict verdict = tv::promtool_check(before);
  ASSERT_TRUE(verdict.ran) << "promtool is missing: run scripts/install-deps";
  EXPECT_TRUE(verdict.ok) << verdict.output << before;

  // One web call: a wrong password, the right one, a paid game (two
  // lines to the module), a move that is none, the resign question and
  // its yes (three more), back at Tarnvale's menu.
  WebCaller caller;
  ASSERT_FALSE(caller.open(web_port_));
  ASSERT_TRUE(caller.wait_for("User-id: "));
  caller.type("Wes");
  ASSERT_TRUE(caller.wait_for("Password: "));
  caller.type("not wes's password");
  ASSERT_TRUE(caller.wait_for("Wrong user-id or password."));
  ASSERT_TRUE(caller.wait_for("User-id: "));
  caller.type("Wes");
  ASSERT_TRUE(caller.wait_for("Password: "));
  caller.type("wes's password");
  ASSERT_TRUE(caller.wait_for("Your choice: "));
  ASSERT_NO_FATAL_FAILURE(start_paid_game(caller));
  caller.type("zz");
  ASSERT_TRUE(caller.wait_for("No such move."));
  caller.type("q");
  ASSERT_TRUE(caller.wait_for("Give up this game?"));
  caller.type("y");
  ASSERT_TRUE(caller.wait_for("You gave up the game."));
  ASSERT_TRUE(caller.wait_for("Your choice (? for the menu)"));

  const std::string after = scrape(web_port_);
  verdict = tv::promtool_check(after);
  EXPECT_TRUE(verdict.ok) << verdict.output << after;
  auto moved = [&](const std::string& series) { return sample(after, series) - sample(before, series); };
  EXPECT_EQ(sample(before, "tarnvale_calls_total{way=\"web\"}"), -1) << "no web call yet";
  EXPECT_EQ(sample(after, "tarnvale_calls_total{way=\"web\"}"), 1);
  EXPECT_EQ(sample(after, "tarnvale_callers{way=\"web\"}"), 1);
  EXPECT_EQ(sample(after, "tarnvale_callers{way=\"telnet\"}"), 0);
  EXPECT_EQ(moved("tarnvale_logins_total"), 1);
  EXPECT_EQ(moved("tarnvale_login_failures_total"), 1);
  EXPECT_EQ(moved("tarnvale_commands_total"), 5);
  EXPECT_EQ(moved("tarnvale_command_duration_seconds_count"), 5);
  EXPECT_EQ(moved("tarnvale_command_duration_seconds_bucket{le=\"+Inf\"}"), 5);
  EXPECT_GT(moved("tarnvale_command_duration_seconds_sum"), 0);
  // The game: one begun (paid), none won, one given up; its price (option
  // 6) went into the jackpot, which started at option 7's amount.
  EXPECT_EQ(moved("tarnvale_games_started_total"), 1);
  EXPECT_EQ(moved("tarnvale_games_won_total"), 0);
  EXPECT_EQ(moved("tarnvale_games_resigned_total"), 1);
  EXPECT_EQ(moved("tarnvale_award_runs_total"), 0);
  EXPECT_EQ(sample(before, "tarnvale_jackpot_credits"), 1000);
  EXPECT_EQ(sample(after, "tarnvale_jackpot_credits"), 1010);
  // The fixture's runtime commits without the group commit's flusher.
  EXPECT_EQ(sample(after, "tarnvale_flushes_total"), 0);
  EXPECT_EQ(sample(after, "tarnvale_flush_duration_seconds_count"), 0);
  // Every byte the host sent reaches the browser: the counter is what the
  // caller reads (once whatever is on its way has arrived).
  double sent = moved("tarnvale_sent_bytes_total");
  EXPECT_GE(sent, static_cast<double>(caller.client().received().size()));
  while (static_cast<double>(caller.client().received().size()) < sent && !caller.client().read_one(2s)) {
  }
  EXPECT_EQ(sent, static_cast<double>(caller.client().received().size()));
}

TEST_F(WebHost, ThePublicPagesAreServedAndTurnedOffTogether) {
  start();
  {
    std::ofstream report(host_->runtime().options().data_dir / "QUARNELL.TXT", std::ios::binary);
    report << "\n\n----\nTarnvale Solitaire Winners for February"
              "\n\nBest Win Ratio: Ann                             Award: 350\n"
              "\nPosition #  1  Player: Bob                             Award: 200"
              "\n\n----\nTarnvale Solitaire Winners for March"
              "\nPosition #  1  Player: Wes                             Award: 125";
  }
  WebCaller caller;
  ASSERT_NO_FATAL_FAILURE(log_in(caller));
  caller.type("p");
  ASSERT_TRUE(caller.wait_for("Automatic play"));
  caller.type("l");
  ASSERT_TRUE(caller.wait_for("Winners for March"));
  const std::string& screen = caller.client().received();
  std::string page = page_request(web_port_, "127.0.0.2", "/winners");
  ASSERT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  // Every award the L screen shows is on the page, the newest month first.
  for (auto [name, credits] : {std::pair{"Ann", "350"}, std::pair{"Bob", "200"}, std::pair{"Wes", "125"}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(screen.find(name), std::string::npos);
    EXPECT_NE(screen.find(std::string("Award: ") + credits), std::string::npos);
    EXPECT_NE(page.find(std::string("<td>") + name + "</td><td class=\"number\">" + credits + "</td>"),
              std::string::npos);
  }
  EXPECT_LT(page.find("<h2>March</h2>"), page.find("<h2>February</h2>"));
  // The standings and the caller's own page are served beside it.
  caller.type("y");
  ASSERT_TRUE(caller.wait_for("won,"));
  page = page_request(web_port_, "127.0.0.2", "/standings");
  ASSERT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  EXPECT_NE(page.find("<svg"), std::string::npos);
  page = page_request(web_port_, "127.0.0.2", "/players/Nobody");
  EXPECT_EQ(page.rfind("HTTP/1.1 404", 0), 0u) << page.substr(0, 60);
  EXPECT_NE(page.find("No such player"), std::string::npos);
  TearDown();
  host_.reset();

  server::ServeConfig off;
  off.web_public = false;
  start(off);
  for (const char* path : {"/winners", "/standings", "/players/Nobody"}) {
    SCOPED_TRACE(path);
    page = page_request(web_port_, "127.0.0.2", path);
    EXPECT_EQ(page.rfind("HTTP/1.1 404", 0), 0u) << page.substr(0, 60);
    EXPECT_EQ(page.find("<html"), std::string::npos);
  }
}

TEST_F(WebHost, BadRequestsOnTheWebPortTakeNoLine) {
  server::ServeConfig config;
  config.lines = 1;
  start(config);
  for (int i = 0; i < 3; ++i) {
    WsClient refused;
    EXPECT_EQ(refused.open(web_port_, "http://evil.example"), websocket::error::upgrade_declined);
    RawClient garbage(web_port_);
    ASSERT_TRUE(garbage.send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
    EXPECT_TRUE(garbage.read_to_close(30s));
  }
  WebCaller caller;
  log_in(caller);
}

TEST_F(WebHost, ABrowserThatStopsReadingIsHungUpAndOthersGoOn) {
  server::ServeConfig config;
  config.lines = 1;
  config.max_pending_output = 16 * 1024;
  // The turned-away tries close in their own time; none is refused for
  // its address's connections.
  config.gate.connections_per_address = 100;
  start(config);
  WebCaller stalled;
  ASSERT_NO_FATAL_FAILURE(log_in(stalled, 4096));
  ASSERT_NO_FATAL_FAILURE(start_paid_game(stalled));
  // Board after board, none of them read: more than every buffer between
  // the host and the browser holds. The host may hang the browser up
  // before the last of them is sent: a send refused by the closed
  // connection ends the typing.
  for (int i = 0; i < 3000; ++i)
    if (stalled.client().send("r\r")) break;
  // The one line is free again only once the host has hung the stalled
  // browser up.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    WebCaller other;
    ASSERT_FALSE(other.open(web_port_));
    served = other.wait_for("User-id: ", 60s);  // a busy line answers and closes at once
    if (!served) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(served) << "the stalled browser kept the line";
}

}  // namespace

// ---- the sysop's view ----------------------------------------------------------

struct SysopReply {
  unsigned status = 0;
  std::string body;
  std::vector<std::string> cookies;  // Set-Cookie values
  std::string location;
};

// One request of the view; cookie: the session's id ("" for none).
SysopReply sysop_request(uint16_t port, http::verb method, const std::string& target, const std::string& cookie = {},
                         const std::string& form = {}, std::map<std::string, std::string> headers = {}) {
  if (!cookie.empty()) headers["Cookie"] = "tarnvale_sysop=" + cookie;
  if (method == http::verb::post) headers["Content-Type"] = "application/x-www-form-urlencoded";
  auto response = http_request(port, method, target, headers, 60s, form);
  SysopReply reply;
  if (!response) return reply;
  reply.status = response->result_int();
  reply.body = response->body();
  reply.location = std::string((*response)[http::field::location]);
  for (auto it = response->find(http::field::set_cookie);
       it != response->end() && it->name() == http::field::set_cookie; ++it)
    reply.cookies.emplace_back(it->value());
  return reply;
}

// The session id a login's Set-Cookie gives; empty when none.
std::string session_of(const SysopReply& login) {
  if (login.cookies.size() != 1) return {};
  const std::string& cookie = login.cookies[0];
  const size_t start = cookie.find('=') + 1;
  return cookie.substr(start, cookie.find(';') - start);
}

// The forms' token on a page of the view.
std::string token_of(const std::string& page) {
  const std::string field = "name=\"csrf\" value=\"";
  const size_t at = page.find(field);
  return at == std::string::npos ? std::string() : page.substr(at + field.size(), 64);
}

class SysopView : public WebHost {
 protected:
  void start_view(server::ServeConfig config = {}) {
    config.web_sysop = true;
    start(config, [](host::Runtime& runtime) {
      ASSERT_TRUE(runtime.create_account("Sysop", 0, true));
      ASSERT_TRUE(callers::set_password(runtime, "Sysop", "the sysop's password"));
    });
  }
  std::string log_in_to_view(std::map<std::string, std::string> headers = {}) {
    SysopReply login = sysop_request(web_port_, http::verb::post, "/sysop/login", {},
                                     "user=Sysop&password=the+sysop%27s+password", std::move(headers));
    EXPECT_EQ(login.status, 303u) << login.body;
    EXPECT_EQ(login.location, "/sysop");
    last_cookie_ = login.cookies.empty() ? std::string() : login.cookies[0];
    return session_of(login);
  }
  std::string last_cookie_;
};

TEST_F(WebHost, TheSysopViewIsOffUnlessTurnedOn) {
  start();
  EXPECT_EQ(sysop_request(web_port_, http::verb::get, "/sysop").status, 404u);
  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/login", {}, "user=Wes&password=x").status, 404u);
}

TEST_F(SysopView, OnlyAnOperatorsRightPasswordOpensASession) {
  ASSERT_NO_FATAL_FAILURE(start_view());
  SysopReply form = sysop_request(web_port_, http::verb::get, "/sysop");
  EXPECT_EQ(form.status, 200u);
  EXPECT_NE(form.body.find("action=\"/sysop/login\""), std::string::npos);

  struct Case {
    const char* what;
    std::string form;
  };
  const std::vector<Case> refused = {
      {"a caller's right password", "user=Wes&password=wes%27s+password"},
      {"an operator's wrong password", "user=Sysop&password=guess"},
      {"no such account", "user=Nobody&password=guess"},
      {"no password", "user=Sysop"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    SysopReply reply = sysop_request(web_port_, http::verb::post, "/sysop/login", {}, c.form);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_TRUE(reply.cookies.empty());
    EXPECT_NE(reply.body.find("The login was refused."), std::string::npos);
  }

  const std::string session = log_in_to_view();
  ASSERT_EQ(session.size(), 64u);
  EXPECT_EQ(last_cookie_, "tarnvale_sysop=" + session + "; Max-Age=28800; Path=/sysop; HttpOnly; SameSite=Strict");
  SysopReply view = sysop_request(web_port_, http::verb::get, "/sysop", session);
  EXPECT_EQ(view.status, 200u);
  EXPECT_NE(view.body.find("Logged in as Sysop."), std::string::npos);
  EXPECT_EQ(sysop_request(web_port_, http::verb::get, "/sysop", std::string(64, '0')).body.find("Logged in"),
            std::string::npos)
      << "a made-up session got in";

  // Through the TLS proxy (trusted), the cookie is Secure.
  TearDown();
  host_.reset();
  server::ServeConfig proxied;
  proxied.web_trust_forwarded = true;
  ASSERT_NO_FATAL_FAILURE(start_view(proxied));
  log_in_to_view({{"X-Forwarded-Proto", "https"}});
  EXPECT_NE(last_cookie_.find("; Secure"), std::string::npos) << last_cookie_;
}

TEST_F(SysopView, ANonOperatorsRefusalAndEachLoginAreAudited) {
  ASSERT_NO_FATAL_FAILURE(start_view());
  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/login", {}, "user=Wes&password=wes%27s+password").status,
            403u);
  log_in_to_view();
  TearDown();
  const std::vector<std::string> refused = tv::audit_details(host_->runtime(), "Sysop view: refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].rfind("Wes from 127.0.0.1", 0), 0u) << refused[0];
  const std::vector<std::string> logins = tv::audit_details(host_->runtime(), "Sysop view: login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].rfind("Sysop from 127.0.0.1", 0), 0u) << logins[0];
}

TEST_F(SysopView, FormsNeedTheSessionsTokenAndDoWhatTheSysopsCommandsDo) {
  ASSERT_NO_FATAL_FAILURE(start_view());
  WebCaller caller;
  ASSERT_NO_FATAL_FAILURE(log_in(caller));
  const std::string session = log_in_to_view();
  SysopReply view = sysop_request(web_port_, http::verb::get, "/sysop", session);
  EXPECT_NE(view.body.find("Wes"), std::string::npos) << "the who table";
  const std::string token = token_of(view.body);
  ASSERT_EQ(token.size(), 64u);

  struct Case {
    const char* what;
    std::string session, form;
  };
  const std::vector<Case> forged = {
      {"no token", session, "text=forged"},
      {"a wrong token", session, "text=forged&csrf=" + std::string(64, 'a')},
      {"no session", "", "text=forged&csrf=" + token},
      {"the session id as token", session, "text=forged&csrf=" + session},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/broadcast", c.session, c.form).status, 403u);
  }

  SysopReply sent = sysop_request(web_port_, http::verb::post, "/sysop/broadcast", session,
                                  "text=Back+in+five+minutes%21&csrf=" + token);
  EXPECT_EQ(sent.status, 303u);
  EXPECT_EQ(sent.location, "/sysop");
  ASSERT_TRUE(caller.wait_for("Notice from the sysop: Back in five minutes!"));
  EXPECT_EQ(caller.client().received().find("forged"), std::string::npos);
  EXPECT_NE(sysop_request(web_port_, http::verb::get, "/sysop", session).body.find("The notice reached 1 caller."),
            std::string::npos);

  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/disconnect", session, "line=0&csrf=" + token).status,
            303u);
  ASSERT_TRUE(caller.wait_for("The sysop has ended your call."));
  EXPECT_EQ(caller.read_to_end(), websocket::error::closed) << "the call did not end";
  // The ended call is the first of the last calls once its line is free.
  std::string calls;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       calls.find("ended by the sysop") == std::string::npos && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    const std::string page = sysop_request(web_port_, http::verb::get, "/sysop", session).body;
    const size_t table = page.find("<table id=\"last-calls\">");
    calls = table == std::string::npos ? std::string() : page.substr(table, page.find("</table>", table) - table);
  }
  EXPECT_NE(calls.find("<td>1</td><td>Wes</td><td>web</td>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("ended by the sysop"), std::string::npos) << calls;

  // What cannot be done is said, as the view counts lines.
  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/disconnect", session, "line=0&csrf=" + token).status,
            303u);
  EXPECT_NE(sysop_request(web_port_, http::verb::get, "/sysop", session)
                .body.find("The call on line 1 was not ended: nobody is on that line."),
            std::string::npos);
  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/broadcast", session, "text=+++&csrf=" + token).status,
            303u);
  EXPECT_NE(sysop_request(web_port_, http::verb::get, "/sysop", session).body.find("The notice must not be empty."),
            std::string::npos);

  SysopReply out = sysop_request(web_port_, http::verb::post, "/sysop/logout", session, "csrf=" + token);
  EXPECT_EQ(out.status, 303u);
  ASSERT_EQ(out.cookies.size(), 1u);
  EXPECT_NE(out.cookies[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(sysop_request(web_port_, http::verb::get, "/sysop", session).body.find("Logged in"), std::string::npos);
  EXPECT_EQ(sysop_request(web_port_, http::verb::post, "/sysop/broadcast", session, "text=late&csrf=" + token).status,
            403u);

  // Audited as the sysop's commands are.
  TearDown();
  EXPECT_EQ(tv::audit_details(host_->runtime(), "Sysop: notice sent"),
            (std::vector<std::string>{"Back in five minutes! (1 reached)"}));
  EXPECT_EQ(tv::audit_details(host_->runtime(), "Sysop: call ended"), (std::vector<std::string>{"line 1, Wes"}));
}

// An IPv4 address of this machine's other than loopback; empty: none.
std::string outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST_F(SysopView, APasswordFromElsewhereComesOnlyThroughTheTlsProxy) {
  const std::string outside = outside_address();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  server::ServeConfig config;
  config.web_trust_forwarded = true;
  ASSERT_NO_FATAL_FAILURE(start_view(config));
  auto login = [&](const std::string& proto) {
    RawClient raw(web_port_, outside.c_str());
    const std::string form = "user=Sysop&password=the+sysop%27s+password";
    EXPECT_TRUE(raw.send("POST /sysop/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + proto +
                         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(form.size()) + "\r\n\r\n" + form));
    EXPECT_TRUE(raw.read_to_close(60s));
    return raw.received();
  };
  const std::string plain = login("");
  EXPECT_EQ(plain.rfind("HTTP/1.1 403", 0), 0u) << plain.substr(0, 60);
  EXPECT_NE(plain.find("https address"), std::string::npos);
  const std::string proxied = login("X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(proxied.rfind("HTTP/1.1 303", 0), 0u) << proxied.substr(0, 60);
  EXPECT_NE(proxied.find("; Secure"), std::string::npos);
}

TEST_F(WebHost, MetricsOnAnAddressOfTheirOwnAreNotOnTheWebPort) {
  server::ServeConfig config;
  config.metrics_listen = server::ListenAddress{"127.0.0.1", 0};
  start(config);
  const std::string address = server_->metrics_address();
  ASSERT_FALSE(address.empty());
  const auto metrics_port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  EXPECT_EQ(page_request(web_port_, "127.0.0.9", "/metrics").rfind("HTTP/1.1 404", 0), 0u);
  const std::string text = scrape(metrics_port);
  EXPECT_NE(text.find("tarnvale_games_started_total 0"), std::string::npos) << text;
  EXPECT_EQ(page_request(metrics_port, "127.0.0.9", "/").rfind("HTTP/1.1 404", 0), 0u) << "the terminal's page";
}
