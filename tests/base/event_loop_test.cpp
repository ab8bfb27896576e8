// event_loop_test.cpp - the event loop: timers in order and cancelled, file
// events, a file unwatched during a pass, work posted from another thread.
#include "base/event_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::EventLoop;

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
  // Woken at once: a loop that slept its whole wait would take the 5 s
  // (the margin is for a slow machine, not a measure of it).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
