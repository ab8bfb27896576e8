// threaded_test.cpp - a transport whose protocol runs on a thread of its
// own: its events reach the loop's thread in order, and its output the
// protocol's thread.
#include "transports/threaded.h"
#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::EventLoop;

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
  EchoThreadTransport transport(loop, traits, base::PeerAddress("peer"));
  Recorder recorder(transport);
  transport.start(recorder);
  for (int i = 0; i < 100 && !transport.closed(); ++i) loop.run_once(50ms);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"ready", "xterm 100x30", "input hello\r", "closed"}));
  EXPECT_EQ(transport.answer, "you said hello\r");
  EXPECT_EQ(transport.terminal().columns, 100);
  EXPECT_EQ(transport.queued_output(), 0u);
}

}  // namespace
