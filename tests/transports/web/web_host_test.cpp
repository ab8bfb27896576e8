// web_host_test.cpp - the telnet host with a web port: web callers take its
// lines and go through its dialogue, are turned away when every line is
// taken, are hung up when their browser stops reading, and bad requests on
// the web port take no line from anyone. The server runs on a thread of
// its own; the test sees it only through its callers.
#include "callers/passwords.h"
#include "server/serve.h"
#include "testkit/runtime_fixture.h"
#include "testkit/web_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace webtest;

// A browser's terminal, as far as the host's terminal detection goes: it
// answers every cursor position request as an ANSI terminal would.
class WebCaller {
 public:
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
  void start(server::ServeConfig config = {}) {
    host::RuntimeOptions options;
    options.channels = config.lines;
    host_ = std::make_unique<tv::RuntimeFixture>(options);
    host_->start();
    ASSERT_TRUE(host_->runtime().create_account("Wes", 500));
    ASSERT_TRUE(callers::set_password(host_->runtime(), "Wes", "wes's password"));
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
  EXPECT_NE(caller.client().received().find("Wes on line 0"), std::string::npos);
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
  first.type("Wes");
  EXPECT_TRUE(first.wait_for("Password: "));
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
