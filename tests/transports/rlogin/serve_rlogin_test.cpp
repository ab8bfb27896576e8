// serve_rlogin_test.cpp - the RLogin game server driven in this process
// over loopback sockets: registered peers' callers arrive identified in
// either field order, as players of their own BBS; wrong secrets, unknown
// addresses, unknown doors and bad starts are refused and counted; a peer's
// calls are held to its own cap, not to the per-address one.
#include "callers/passwords.h"
#include "host/peers.h"
#include "host/runtime.h"
#include "loadgen/loopback.h"
#include "server/serve.h"
#include "server/settings.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// A BBS's RLogin connection, read into a terminal screen.
class RloginCaller {
 public:
  RloginCaller(uint16_t port, const std::string& start, const char* from = nullptr)
      : fd_(loadgen::connect_loopback(port, from)) {
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 5000);
    [[maybe_unused]] ssize_t n = ::send(fd_, start.data(), start.size(), MSG_NOSIGNAL);
  }
  ~RloginCaller() {
    if (fd_ >= 0) ::close(fd_);
  }
  void poll() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      std::string_view bytes(buffer, static_cast<size_t>(n));
      if (received_.empty() && !bytes.empty()) first_ = bytes[0];
      received_.append(bytes);
      screen_.feed(received_.size() == bytes.size() ? bytes.substr(1) : bytes);
    }
    if (n == 0) closed_ = true;
  }
  void type(const std::string& keys) {
    [[maybe_unused]] ssize_t n = ::send(fd_, keys.data(), keys.size(), MSG_NOSIGNAL);
  }
  bool shows(std::string_view text) const { return screen_.shows(text); }
  const std::string& received() const { return received_; }
  // The protocol's answer, '\0', whether let in or refused (then a text).
  std::optional<char> first() const { return first_; }
  bool closed() const { return closed_; }
  std::string screen() const { return screen_.rows(1, tv::Screen::ROWS); }

 private:
  int fd_;
  tv::Screen screen_;
  std::string received_;
  std::optional<char> first_;
  bool closed_ = false;
};

std::string start(const std::string& first, const std::string& second, const std::string& terminal) {
  return "\0"s + first + "\0"s + second + "\0"s + terminal + "\0"s;
}

class RloginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RuntimeOptions options;
    options.channels = 8;
    host_ = std::make_unique<tv::RuntimeFixture>(options);
    host_->start();
    peers_ = std::make_unique<host::PeerStore>(runtime());
  }
  void serve(server::ServeConfig config = {}) {
    config.lines = 8;
    config.listen = {"127.0.0.1", 0};
    config.rlogin_listen = server::ListenAddress{"127.0.0.1", 0};
    config.close_wait = 500ms;
    server_ = std::make_unique<server::Server>(runtime(), config);
    ASSERT_NE(server_->rlogin_port(), 0);
  }
  host::Runtime& runtime() { return host_->runtime(); }
  void add_peer(const std::string& tag, const std::string& secret, bool secret_first = true,
                std::vector<std::string> addresses = {"127.0.0.1"}, int max_calls = 0, bool sysop_credits = false) {
    host::Peer peer;
    peer.tag = tag;
    peer.name = tag + " BBS";
    peer.addresses = std::move(addresses);
    peer.max_calls = max_calls;
    peer.secret_first = secret_first;
    peer.sysop_credits = sysop_credits;
    peer.secret_hash = *callers::hash_password(secret);
    ASSERT_TRUE(peers_->add(peer));
  }
  RloginCaller& call(const std::string& bytes, const char* from = nullptr) {
    callers_.push_back(std::make_unique<RloginCaller>(server_->rlogin_port(), bytes, from));
    return *callers_.back();
  }
  template <class Done>
  bool pump_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      server_->step(5ms);
      for (auto& c : callers_) c->poll();
      if (done()) return true;
    }
    return false;
  }
  bool wait_for(RloginCaller& c, std::string_view text) {
    return pump_until([&] { return c.shows(text); });
  }
  bool refused(RloginCaller& c, std::string_view text) {
    return pump_until([&] { return c.closed(); }) && c.first() == '\0' && c.shows(text);
  }

  std::unique_ptr<tv::RuntimeFixture> host_;
  std::unique_ptr<host::PeerStore> peers_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<RloginCaller>> callers_;
};

TEST(RloginSettings, TheRloginPortIsOffUnlessTheSettingOrTheFlagGivesIt) {
  server::Settings settings;
  EXPECT_FALSE(server::make_serve_config(settings, nullptr, nullptr).rlogin_listen);
  settings.rlogin_listen = "0.0.0.0:513";
  server::ServeConfig config = server::make_serve_config(settings, nullptr, nullptr);
  ASSERT_TRUE(config.rlogin_listen);
  EXPECT_EQ(config.rlogin_listen->port, 513);
  const std::string flag = "10.8.0.1:5130", bad = "5130";
  config = server::make_serve_config(settings, nullptr, nullptr, nullptr, nullptr, &flag);
  EXPECT_EQ(config.rlogin_listen->host, "10.8.0.1");
  EXPECT_THROW(server::make_serve_config(settings, nullptr, nullptr, nullptr, nullptr, &bad), server::SettingsError);
}

TEST_F(RloginServerTest, PeersCallersArriveIdentifiedInEitherOrderAsPlayersOfTheirBbs) {
  add_peer("DSK", "dsk's secret", true);
  add_peer("ABC", "abc's secret", false, {}, 0, true);  // any address; its sysop grants credits
  serve();
  // DSK: the secret first, an ordinary terminal type: the host's menu.
  RloginCaller& dsk = call(start("dsk's secret", "Alice", "ansi/38400"));
  ASSERT_TRUE(wait_for(dsk, "Your choice: ")) << dsk.screen();
  EXPECT_EQ(dsk.first(), '\0');
  EXPECT_TRUE(dsk.shows("Alice@DSK on line 1, 1000 credits.")) << dsk.screen();
  // ABC: the protocol's order, the door code: straight into Tarnvale.
  RloginCaller& abc = call(start("Alice", "abc's secret", "xtrn=tarnvale/9600"));
  ASSERT_TRUE(wait_for(abc, "Your choice (? for the menu)")) << abc.screen();
  EXPECT_EQ(abc.first(), '\0');
  dsk.type("w\r");
  ASSERT_TRUE(wait_for(dsk, "Callers online")) << dsk.screen();
  EXPECT_TRUE(dsk.shows("Alice@ABC")) << dsk.screen();

  // Two players, each of their own BBS; ABC's started with no credits.
  std::optional<host::Account> of_dsk = runtime().find_account("Alice@DSK");
  std::optional<host::Account> of_abc = runtime().find_account("Alice@ABC");
  ASSERT_TRUE(of_dsk && of_abc);
  EXPECT_EQ(of_dsk->credits, 1000);
  EXPECT_EQ(of_abc->credits, 0);
  EXPECT_EQ(peers_->remote_player("alice@dsk")->peer, "DSK");
  EXPECT_EQ(peers_->player_of("ABC", "ALICE"), "Alice@ABC");
  EXPECT_FALSE(runtime().password_hash("Alice@DSK")) << "a peer's player has a password";

  // Leaving Tarnvale ends a door call.
  abc.type("x\r");
  ASSERT_TRUE(pump_until([&] { return abc.closed(); })) << abc.screen();
  // The same caller again is the same player.
  RloginCaller& again = call(start("Alice", "abc's secret", "xtrn=tarnvale"));
  ASSERT_TRUE(wait_for(again, "Your choice (? for the menu)")) << again.screen();
  EXPECT_EQ(peers_->players_of("ABC").size(), 1u);
}

TEST_F(RloginServerTest, RefusalsAreShortTextsAndWrongOnesAreCountedByTheGatekeeper) {
  add_peer("DSK", "dsk's secret", true, {"127.0.0.1/32"});
  server::ServeConfig config;
  config.rlogin_start_timeout = 300ms;
  serve(config);
  struct Case {
    const char* what;
    std::string bytes;
    const char* from;
    const char* text;
  } cases[] = {
      {"a wrong secret", start("guess", "Alice", "ansi"), nullptr, "does not know this BBS's password"},
      {"the secret in the other field", start("Alice", "dsk's secret", "ansi"), nullptr,
       "does not know this BBS's password"},
      {"an address no peer calls from", start("dsk's secret", "Alice", "ansi"), "127.0.0.2", "not a registered peer"},
      {"another door", start("dsk's secret", "Alice", "xtrn=LORD"), nullptr, "has no door \"LORD\""},
      {"no user name", start("dsk's secret", "", "ansi"), nullptr, "no user name"},
      {"a name of no letters", start("dsk's secret", "!!!", "ansi"), nullptr, "no user name"},
      {"an over-long field", "\0"s + std::string(200, 'x'), nullptr, "could not read the RLogin start"},
      {"a telnet client", "\xFF\xFD\x18"s, nullptr, "could not read the RLogin start"},
      {"a start that never finishes", "\0dsk's secret\0Ali"s, nullptr, "could not read the RLogin start"},
  };
  // The failures hold the next slow check from the address back: for the
  // one failure of another address, past the moment it called (its first
  // delay may be over by the end of the table).
  host::Gatekeeper& gate = *server_->gatekeeper();
  for (const Case& c : cases) {
    const auto called = server_->loop().now();
    RloginCaller& caller = call(c.bytes, c.from);
    EXPECT_TRUE(refused(caller, c.text)) << c.what << ": " << testing::PrintToString(caller.received());
    if (c.from != nullptr) {
      EXPECT_GE(gate.check_time(c.from, "rlogin peer", server_->loop().now()), called + gate.limits().first_delay)
          << c.what;
    }
  }
  EXPECT_FALSE(runtime().find_account("Alice@DSK")) << "a refused caller left a player behind";
  EXPECT_GT(gate.check_time("127.0.0.1", "rlogin peer", server_->loop().now()), server_->loop().now());
}

TEST_F(RloginServerTest, APeersCallsAreHeldToItsOwnCapNotToThePerAddressOne) {
  add_peer("DSK", "dsk's secret", true, {"127.0.0.0/8"}, 3);
  server::ServeConfig config;
  config.gate.connections_per_address = 1;
  serve(config);
  std::vector<RloginCaller*> on;
  for (const char* name : {"Alice", "Bob", "Carol"}) {
    on.push_back(&call(start("dsk's secret", name, "xtrn=tarnvale")));
    ASSERT_TRUE(wait_for(*on.back(), "Your choice (? for the menu)")) << name << on.back()->screen();
  }
  RloginCaller& fourth = call(start("dsk's secret", "Dave", "xtrn=tarnvale"));
  EXPECT_TRUE(refused(fourth, "All lines for DSK are busy")) << testing::PrintToString(fourth.received());
  // One player is on one line at a time.
  RloginCaller& twice = call(start("dsk's secret", "Alice", "xtrn=tarnvale"));
  EXPECT_TRUE(refused(twice, "All lines for DSK are busy")) << testing::PrintToString(twice.received());
  on[0]->type("x\r");
  ASSERT_TRUE(pump_until([&] { return on[0]->closed(); }));
  RloginCaller& fifth = call(start("dsk's secret", "Bob", "xtrn=tarnvale"));
  EXPECT_TRUE(refused(fifth, "Bob@DSK is playing on another line now")) << testing::PrintToString(fifth.received());
  RloginCaller& sixth = call(start("dsk's secret", "Dave", "xtrn=tarnvale"));
  EXPECT_TRUE(wait_for(sixth, "Your choice (? for the menu)")) << sixth.screen();
}

TEST_F(RloginServerTest, NamesThatDoNotFitAreCutAndNumbered) {
  add_peer("LONGTAG1", "secret!", true);
  serve();
  const std::string first = "Bartholomew Featherstonehaugh the First";
  const std::string second = "Bartholomew Featherstonehaugh the Second";
  RloginCaller& a = call(start("secret!", first, "xtrn=tarnvale"));
  ASSERT_TRUE(wait_for(a, "Your choice (? for the menu)")) << a.screen();
  RloginCaller& b = call(start("secret!", second, "xtrn=tarnvale"));
  ASSERT_TRUE(wait_for(b, "Your choice (? for the menu)")) << b.screen();
  EXPECT_EQ(peers_->player_of("LONGTAG1", first), "Bartholomew Feathers@LONGTAG1");
  EXPECT_EQ(peers_->player_of("LONGTAG1", second), "Bartholomew Feathe~2@LONGTAG1");
  // A local sign-up cannot take such a name: '@' is no user-id character.
  EXPECT_FALSE(callers::valid_user_id("Alice@DSK"));
}

}  // namespace
