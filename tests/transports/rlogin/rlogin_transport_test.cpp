// rlogin_transport_test.cpp - the RLogin transport on a loopback TCP
// connection: the start arriving in many packets, its answer (one NUL,
// then the urgent window-size request), typed-ahead bytes and window-size
// controls after it, a start that never finishes and one that is bad.
#include "transports/rlogin/rlogin_transport.h"

#include "base/event_loop.h"
#include "testkit/wait.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using base::UniqueFd;
using transports::rlogin::RloginTransport;

// Both ends of a loopback TCP connection: the server's (non-blocking, for
// the transport) and the client's.
std::pair<UniqueFd, UniqueFd> tcp_pair() {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  int one = 1;
  setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {std::move(server), std::move(client)};
}

struct Events : transports::TransportListener {
  std::string input;
  int ready = 0;
  std::vector<transports::TerminalInfo> terminals;
  bool closed = false;
  void transport_input(std::string_view bytes) override { input.append(bytes); }
  void transport_ready() override { ++ready; }
  void transport_terminal(const transports::TerminalInfo& t) override { terminals.push_back(t); }
  void transport_closed() override { closed = true; }
};

class RloginTransportTest : public ::testing::Test {
 protected:
  void make(std::chrono::milliseconds start_timeout = 10s) {
    auto [server, client] = tcp_pair();
    client_ = std::move(client);
    transports::StreamTransport::Options options;
    options.input_fd = options.output_fd = server.get();
    options.owned = std::move(server);
    options.peer = *base::PeerAddress::parse("127.0.0.1:1023");
    RloginTransport::Rlogin rlogin;
    rlogin.start_timeout = start_timeout;
    rlogin.on_start = [this](RloginTransport&) { ++starts_; };
    rlogin.on_failed = [this](RloginTransport& t, const std::string& why) {
      failures_.push_back(why);
      t.refuse("Go away.", loop_.now() + 1s);
    };
    transport_ = std::make_unique<RloginTransport>(loop_, std::move(options), std::move(rlogin));
    transport_->start(opening_);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(client_.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // What the client has received (in band) so far; run the loop meanwhile.
  std::string& receive() {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(client_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received_.append(buffer, size_t(n));
    if (n == 0) client_closed_ = true;
    return received_;
  }
  template <class Done>
  bool pump_until(Done done) {
    return tv::wait_until(
        done,
        [&] {
          loop_.run_once(5ms);
          receive();
        },
        10s);
  }

  base::EventLoop loop_;
  UniqueFd client_;
  Events opening_, caller_;
  int starts_ = 0;
  std::vector<std::string> failures_;
  std::unique_ptr<RloginTransport> transport_;
  std::string received_;
  bool client_closed_ = false;
};

TEST_F(RloginTransportTest, AStartInManyPacketsIsAnsweredAndTheCallerGetsWhatFollows) {
  make();
  const std::string start = "\0s3cret\0Alice\0ansi-bbs/38400\0"s;
  for (char b : start) {
    send(std::string(1, b));
    loop_.run_once(1ms);
  }
  send("ab");  // typed before the answer: held for the caller
  ASSERT_TRUE(pump_until([&] { return starts_ == 1; }));
  EXPECT_EQ(transport_->start_fields().client_user, "s3cret");
  EXPECT_EQ(transport_->start_fields().server_user, "Alice");
  EXPECT_EQ(transport_->start_fields().terminal, "ansi-bbs");
  EXPECT_TRUE(receive().empty()) << "answered before it was accepted";

  transports::TransportTraits traits;
  traits.authenticated_user = "Alice@DSK";
  traits.probe_terminal = false;
  transport_->accept(traits);
  EXPECT_EQ(transport_->traits().kind, "rlogin");
  EXPECT_EQ(transport_->traits().authenticated_user, "Alice@DSK");
  transport_->start(caller_);
  EXPECT_EQ(caller_.ready, 1);
  // The urgent byte asks for the window size (read before the bytes in
  // band: a read past its mark would drop it).
  char urgent = 0;
  ASSERT_TRUE(tv::wait_until([&] { return ::recv(client_.get(), &urgent, 1, MSG_OOB | MSG_DONTWAIT) == 1; },
                             [&] { loop_.run_once(5ms); }, 10s))
      << std::strerror(errno);
  EXPECT_EQ(urgent, '\x80');
  ASSERT_TRUE(pump_until([&] { return !received_.empty(); }));
  EXPECT_EQ(received_, "\0"s);

  // The client answers with its size among typed keys; no telnet here:
  // 0xFF passes as a byte.
  send(
      "cd\xFF\xFFss\x00\x1e\x00\x64\x02\x80\x01\xe0"
      "e\xFF"
      "f"s);
  ASSERT_TRUE(pump_until([&] { return caller_.input.size() >= 6; }));
  EXPECT_EQ(caller_.input,
            "abcde\xFF"
            "f");
  ASSERT_FALSE(caller_.terminals.empty());
  EXPECT_EQ(caller_.terminals.back().rows, 30);
  EXPECT_EQ(caller_.terminals.back().columns, 100);
  EXPECT_EQ(caller_.terminals.back().type, "ansi-bbs");
  EXPECT_TRUE(opening_.input.empty());

  transport_->send("\xFF hello");  // raw: no IAC doubling
  ASSERT_TRUE(pump_until([&] { return received_.size() >= 8; }));
  EXPECT_EQ(received_, "\0\xFF hello"s);
}

TEST_F(RloginTransportTest, AStartThatNeverFinishesIsRefusedAtItsTimeLimit) {
  make(200ms);
  send("\0Alice\0s3c"s);
  ASSERT_TRUE(pump_until([&] { return opening_.closed; })) << received_;
  EXPECT_EQ(starts_, 0);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("did not come in time"), std::string::npos) << failures_[0];
  EXPECT_EQ(received_, "\0Go away.\r\n"s);
  ASSERT_TRUE(pump_until([&] { return client_closed_; }));
}

TEST_F(RloginTransportTest, ABadStartIsRefusedAndNothingAfterItIsRead) {
  make();
  send("\xFF\xFD\x18\xFF\xFB\x01 telnet"s);
  ASSERT_TRUE(pump_until([&] { return opening_.closed; })) << received_;
  EXPECT_EQ(starts_, 0);
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_NE(failures_[0].find("not an RLogin start"), std::string::npos) << failures_[0];
  EXPECT_EQ(received_, "\0Go away.\r\n"s);
  EXPECT_TRUE(opening_.input.empty());
}

}  // namespace
