// event_loop.h - the one loop thread of a host process: file events through
// epoll, timers, and work posted from other threads.
//
// Everything a line does (its transport, line editor, dialogue and every
// module routine) runs on the thread that calls run_once. Cost is per
// event, not per caller: a pass waits in epoll_wait for what is ready and
// the nearest timer, reads the clock once, and touches only the files that
// are ready and the timers that are due. A line keeps its own timers (idle
// time-out, detection, farewell); an idle caller costs nothing per pass.
//
// Other threads (a password worker, the protocol thread of an SSH or web
// transport) hand work to the loop with post(), or make a descriptor of
// their own readable and have the loop watch it (watch()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/fd.h"

namespace base {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // File events, as watched and as reported.
  static constexpr uint32_t READABLE = 1;
  static constexpr uint32_t WRITABLE = 2;
  // Reported always, watched or not: the peer hung up or the descriptor
  // has an error.
  static constexpr uint32_t HANGUP = 4;

  using FileHandler = std::function<void(uint32_t events)>;
  using TimerId = uint64_t;

  // clock: the time of timers (tests move it); the steady clock when empty.
  explicit EventLoop(std::function<TimePoint()> clock = {});
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd (not owned) for the events; handler runs on the loop
  // thread. watch again to change the events; unwatch before closing fd.
  // A handler may unwatch any fd, its own included.
  void watch(int fd, uint32_t events, FileHandler handler);
  void set_events(int fd, uint32_t events);
  void unwatch(int fd);

  // Runs fn once at `when` (or the first pass after it). Ids are never
  // reused; cancelling a timer that ran or was cancelled does nothing.
  TimerId at(TimePoint when, std::function<void()> fn);
  TimerId after(Clock::duration delay, std::function<void()> fn) { return at(now() + delay, std::move(fn)); }
  void cancel(TimerId id);

  // From any thread: fn runs on the loop thread in its next pass, which
  // this wakes.
  void post(std::function<void()> fn);
  // On the loop thread: fn runs at the end of this pass, after the file
  // events and timers (output made by several handlers goes out in one
  // write). Work deferred by deferred work runs in the same pass.
  void defer(std::function<void()> fn) { deferred_.push_back(std::move(fn)); }

  // One pass: waits at most max_wait (less when a timer is due sooner, not
  // at all when work is posted), then handles ready files, due timers and
  // posted work.
  void run_once(std::chrono::milliseconds max_wait);

  // The time of this pass (read once per pass; between passes, the time
  // of the last one).
  TimePoint now() const { return now_; }
  // The clock read now (for the few places that need it between passes).
  TimePoint read_clock() const;

  size_t watched() const { return files_.size(); }

 private:
  struct File {
    uint32_t generation;
    uint32_t events;
    std::shared_ptr<FileHandler> handler;
  };

  void run_due_timers();
  void run_posted();
  void run_deferred();

  std::function<TimePoint()> clock_;
  TimePoint now_;
  base::UniqueFd epoll_;
  base::UniqueFd wake_;  // eventfd of post()
  std::unordered_map<int, File> files_;
  uint32_t next_generation_ = 1;
  // Due time and id: the earliest first; ids order timers of one time.
  std::multimap<TimePoint, TimerId> timer_order_;
  std::unordered_map<TimerId, std::pair<TimePoint, std::function<void()>>> timers_;
  TimerId next_timer_ = 1;
  std::vector<std::function<void()>> deferred_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace base
