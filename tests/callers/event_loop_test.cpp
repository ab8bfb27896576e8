// event_loop_test.cpp - the event loop: timers in order and cancelled, file
// events, a file unwatched during a pass, work posted from another thread,
// and a transport whose protocol runs on a thread of its own.
#include "server/event_loop.h"
#include "transports/threaded.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using server::EventLoop;

TEST(EventLoop, TimersRunInTheirOrderOnceAndCancelledOnesNot) {
  EventLoop::TimePoint now{};
  EventLoop loop([&] { return now; });
  std::vector<int> ran;
  loop.at(now + 30ms, [&] { ran.push_back(3); });
  loop.at(now + 10ms, [&] { ran.push_back(1); });
  EventLoop::TimerId cancelled = loop.at(now + 20ms, [&] { ran.push_back(2); });
  loop.at(now + 10ms, [&] { ran.push_back(11); });  // same time: in the order given
  loop.cancel(cancelled);
  loop.run_once(0ms);
  EXPECT_TRUE(ran.empty()) << "nothing was due";
  now += 15ms;
  loop.run_once(0ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 11}));
  now += 1s;
  loop.run_once(0ms);
  loop.run_once(0ms);
  EXPECT_EQ(ran, (std::vector<int>{1, 11, 3}));
  loop.cancel(cancelled);  // again, and after it ran: nothing happens
}

TEST(EventLoop, AFileUnwatchedDuringAPassGetsNoStaleEvent) {
  EventLoop loop;
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(::write(a[1], "x", 1), 1);
  ASSERT_EQ(::write(b[1], "y", 1), 1);
  int calls = 0;
  // Whichever handler runs first takes the other one off the loop.
  loop.watch(a[0], EventLoop::READABLE, [&](uint32_t) {
    ++calls;
    loop.unwatch(b[0]);
  });
  loop.watch(b[0], EventLoop::READABLE, [&](uint32_t) {
    ++calls;
    loop.unwatch(a[0]);
  });
  loop.run_once(100ms);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop.watched(), 1u);
  for (int fd : {a[0], a[1], b[0], b[1]}) ::close(fd);
}

TEST(EventLoop, WorkPostedFromAnotherThreadWakesTheLoop) {
  EventLoop loop;
  bool ran = false;
  std::thread other([&] { loop.post([&] { ran = true; }); });
  other.join();
  const auto start = std::chrono::steady_clock::now();
  loop.run_once(5s);
  EXPECT_TRUE(ran);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// A protocol thread that says it is ready, sends the terminal's size and a
// typed line, waits for the host's answer and hangs up.
class EchoThreadTransport : public transports::ThreadedTransport {
 public:
  using ThreadedTransport::ThreadedTransport;
  ~EchoThreadTransport() override {
    if (thread_.joinable()) thread_.join();
  }
  std::string answer;

 protected:
  void on_start() override {
    thread_ = std::thread([this] {
      deliver_ready();
      deliver_terminal({"xterm", 100, 30});
      deliver_input("hello\r");
      std::unique_lock lock(mutex_);
      woken_.wait_for(lock, 5s, [&] { return queued_; });
      answer = take_output(1024);
      deliver_closed();
    });
  }
  void output_queued() override {
    std::lock_guard lock(mutex_);
    queued_ = true;
    woken_.notify_all();
  }
  void close_requested(std::chrono::steady_clock::time_point) override {}

 private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable woken_;
  bool queued_ = false;
};

class Recorder : public transports::TransportListener {
 public:
  explicit Recorder(transports::Transport& t) : transport(t) {}
  void transport_input(std::string_view bytes) override {
    events.push_back("input " + std::string(bytes));
    transport.send("you said " + std::string(bytes));
  }
  void transport_ready() override { events.emplace_back("ready"); }
  void transport_terminal(const transports::TerminalInfo& t) override {
    events.push_back(t.type + " " + std::to_string(t.columns) + "x" + std::to_string(t.rows));
  }
  void transport_closed() override { events.emplace_back("closed"); }
  transports::Transport& transport;
  std::vector<std::string> events;
};

TEST(ThreadedTransport, EventsReachTheLoopThreadInOrderAndOutputTheProtocolThread) {
  EventLoop loop;
  transports::TransportTraits traits;
  traits.kind = "test";
  EchoThreadTransport transport(loop, traits, "peer");
  Recorder recorder(transport);
  transport.start(recorder);
  for (int i = 0; i < 100 && !transport.closed(); ++i) loop.run_once(50ms);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"ready", "xterm 100x30", "input hello\r", "closed"}));
  EXPECT_EQ(transport.answer, "you said hello\r");
  EXPECT_EQ(transport.terminal().columns, 100);
  EXPECT_EQ(transport.queued_output(), 0u);
}

}  // namespace
