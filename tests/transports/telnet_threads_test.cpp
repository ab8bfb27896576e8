// telnet_threads_test.cpp - telnet calls on I/O threads: their events reach
// the loop thread in order, their output the socket with IAC doubled; the
// output an I/O thread has not taken stays counted on the loop thread; a
// flood of typed bytes stops being read until the loop thread catches up,
// and then arrives whole; a call closed before it started sends only its
// notice; a pause reaches the I/O thread.
#include "transports/telnet_threads.h"

#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using transports::TelnetThreads;

class Recorder : public transports::TransportListener {
 public:
  void transport_input(std::string_view bytes) override { input.append(bytes); }
  void transport_ready() override {
    ++readies;
    ready_after_input = !input.empty();
  }
  void transport_terminal(const transports::TerminalInfo& t) override {
    terminal = t.type + " " + std::to_string(t.columns) + "x" + std::to_string(t.rows);
  }
  void transport_closed() override { ++closes; }
  std::string input, terminal;
  int readies = 0, closes = 0;
  bool ready_after_input = false;
};

class TelnetThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    host_fd_ = fds[0];
    peer_ = base::UniqueFd(fds[1]);
  }

  std::unique_ptr<transports::Transport> make(bool negotiate, int send_buffer = 0) {
    return make_on(threads_, negotiate, send_buffer);
  }
  std::unique_ptr<transports::Transport> make_on(TelnetThreads& threads, bool negotiate, int send_buffer = 0) {
    if (send_buffer > 0) ::setsockopt(host_fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    transports::StreamTransport::Options options;
    options.input_fd = options.output_fd = host_fd_;
    options.owned = base::UniqueFd(host_fd_);
    options.peer = base::PeerAddress("peer");
    options.traits.kind = "telnet";
    return threads.transport(std::move(options), transports::TelnetTransport::Telnet{negotiate, 60s});
  }

  // Runs the loop, reading the peer's side, until done (60 s: a limit for
  // a failing test only).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      loop_.run_once(2ms);
      read_peer();
      if (done()) return true;
    }
    return false;
  }
  void read_peer() {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(peer_.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
      received_.append(buffer, static_cast<size_t>(n));
    if (n == 0) peer_closed_ = true;
  }
  void peer_write(std::string_view bytes) {
    ASSERT_EQ(::send(peer_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  base::EventLoop loop_;
  TelnetThreads threads_{loop_, 2};
  int host_fd_ = -1;
  base::UniqueFd peer_;
  std::string received_;
  bool peer_closed_ = false;
  Recorder recorder_;
};

TEST_F(TelnetThreadsTest, ACallNegotiatesTypesAndClosesThroughItsThread) {
  auto call = make(true);
  call->start(recorder_);
  // The offer of ECHO and SGA and the requests for the terminal's type and size.
  const std::string offer = "\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x18\xFF\xFD\x1F";
  ASSERT_TRUE(pump_until([&] { return received_.size() >= offer.size(); }));
  EXPECT_EQ(received_.substr(0, offer.size()), offer);
  received_.clear();
  // The client agrees to both, sends its window size, and types a line.
  peer_write("\xFF\xFD\x01\xFF\xFD\x03");
  peer_write("\xFF\xFA\x1F\x00\x64\x00\x1E\xFF\xF0"sv);
  peer_write("hello\r");
  ASSERT_TRUE(pump_until([&] { return recorder_.input == "hello\r" && recorder_.readies == 1; })) << recorder_.input;
  EXPECT_FALSE(recorder_.ready_after_input);
  EXPECT_EQ(call->terminal().columns, 100);
  EXPECT_EQ(call->terminal().rows, 30);
  EXPECT_EQ(recorder_.terminal, " 100x30");

  // The host's bytes go out with IAC doubled, then the close.
  call->send(
      "A\xFF"
      "B");
  call->send("C");
  call->close(loop_.now() + 30s);
  ASSERT_TRUE(pump_until([&] { return call->closed(); })) << received_;
  EXPECT_EQ(recorder_.closes, 1);
  // The socket closes once the transport goes (the host let its line go).
  EXPECT_FALSE(peer_closed_);
  call.reset();
  ASSERT_TRUE(pump_until([&] { return peer_closed_; }));
  EXPECT_EQ(received_,
            "A\xFF\xFF"
            "BC");
}

TEST_F(TelnetThreadsTest, OutputTheSocketCannotTakeStaysCountedOnTheLoopThread) {
  auto call = make(false, 4096);
  call->start(recorder_);
  std::string sent;
  for (int i = 0; sent.size() < (1u << 20); ++i) sent += "line " + std::to_string(i) + " of the host's output\r\n";
  call->send(sent);
  // The peer reads nothing: at every moment the I/O thread holds no more
  // than its room and what the socket took.
  const size_t held_at_most = TelnetThreads::OUTPUT_ROOM + 512 * 1024;
  for (int pass = 0; pass < 50 || call->queued_output() == sent.size(); ++pass) {
    ASSERT_LT(pass, 30'000) << "the I/O thread took nothing";
    loop_.run_once(2ms);
    ASSERT_LE(sent.size() - call->queued_output(), held_at_most) << "pass " << pass;
  }
  // Once read, all of it arrives in order, and nothing stays queued.
  ASSERT_TRUE(pump_until([&] { return received_.size() >= sent.size(); }));
  EXPECT_TRUE(received_ == sent);
  EXPECT_EQ(call->queued_output(), 0u);
}

TEST_F(TelnetThreadsTest, AFloodOfTypingWaitsForTheLoopThreadAndArrivesWhole) {
  auto call = make(false);
  call->start(recorder_);
  ASSERT_TRUE(pump_until([&] { return recorder_.readies == 1; }));
  std::string flood;
  for (size_t i = 0; flood.size() < (4u << 20); ++i) flood += static_cast<char>('a' + i % 26);
  // The loop thread handles nothing meanwhile: the I/O thread stops
  // reading, and the socket fills up.
  size_t written = 0;
  while (written < flood.size()) {
    const ssize_t n = ::send(peer_.get(), flood.data() + written, flood.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    pollfd target{peer_.get(), POLLOUT, 0};
    if (::poll(&target, 1, 2000) == 0) break;  // nobody reads any more
  }
  EXPECT_LT(written, flood.size()) << "the I/O thread read on without limit";
  // Once the loop thread runs, reading goes on, and every byte arrives in order.
  ASSERT_TRUE(pump_until([&] {
    while (written < flood.size()) {
      const ssize_t n =
          ::send(peer_.get(), flood.data() + written, flood.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    return recorder_.input.size() >= flood.size();
  })) << recorder_.input.size();
  EXPECT_TRUE(recorder_.input == flood);
}

TEST_F(TelnetThreadsTest, ACallClosedBeforeItStartsSendsOnlyItsNotice) {
  auto call = make(true);
  call->send("All lines are busy.\r\n");
  call->close(loop_.now() + 30s);
  ASSERT_TRUE(pump_until([&] { return call->closed(); }));
  call.reset();
  ASSERT_TRUE(pump_until([&] { return peer_closed_; }));
  EXPECT_EQ(received_, "All lines are busy.\r\n");
  EXPECT_EQ(recorder_.closes, 0);  // it had no listener
}

TEST_F(TelnetThreadsTest, APausedCallIsNotReadButItsHangUpIsSeen) {
  auto call = make(false);
  call->start(recorder_);
  ASSERT_TRUE(pump_until([&] { return recorder_.readies == 1; }));
  call->pause_input(true);
  // The output goes to the I/O thread after the pause: once it is out,
  // the pause holds there.
  call->send("paused");
  ASSERT_TRUE(pump_until([&] { return received_ == "paused"; }));
  peer_write("typed\r");
  ::shutdown(peer_.get(), SHUT_WR);
  ASSERT_TRUE(pump_until([&] { return recorder_.closes == 1; }));
  EXPECT_EQ(recorder_.input, "");
}

TEST_F(TelnetThreadsTest, ThreadsStoppedRightAfterTheirCallsWentCloseThem) {
  {
    TelnetThreads threads(loop_, 1);
    auto call = make_on(threads, false);
    call->start(recorder_);
    ASSERT_TRUE(pump_until([&] { return recorder_.readies == 1; }));
    call.reset();  // its connection is still on the thread, which stops now
  }
  ASSERT_TRUE(pump_until([&] { return peer_closed_; }));
}

}  // namespace
