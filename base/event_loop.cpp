// event_loop.cpp - epoll, a timer queue and a wake eventfd.
#include "base/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace base {

namespace {

// The most events taken in one pass. Files beyond it stay ready, and a later epoll_wait reports
// them.
constexpr int MAX_EVENTS = 256;
// No open descriptor is negative, so this cannot be mistaken for a watched file.
constexpr int WAKE_FD_KEY = -1;

uint32_t epoll_events(uint32_t events) {
  // EPOLLRDHUP: a caller who hangs up is seen even while its reading is paused.
  uint32_t e = EPOLLRDHUP;
  if (events & EventLoop::READABLE) e |= EPOLLIN;
  if (events & EventLoop::WRITABLE) e |= EPOLLOUT;
  return e;
}

// The generation fills the high half and fd the low: fd 5 of generation 2 gives 0x200000005. Going
// through uint32_t stops -1 from spreading its sign bits over the generation.
uint64_t key(int fd, uint32_t generation) {
  return static_cast<uint64_t>(generation) << 32 | static_cast<uint32_t>(fd);
}

[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

EventLoop::EventLoop(std::function<TimePoint()> clock) : clock_(std::move(clock)) {
  // Read before the first pass so that after() has a time to count from.
  now_ = read_clock();
  epoll_ = base::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throw_errno("epoll_create1");
  wake_ = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_) throw_errno("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key(WAKE_FD_KEY, 0);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) throw_errno("epoll_ctl");
}

EventLoop::~EventLoop() = default;

EventLoop::TimePoint EventLoop::read_clock() const { return clock_ ? clock_() : Clock::now(); }

void EventLoop::watch(int fd, uint32_t events, FileHandler handler) {
  auto found = files_.find(fd);
  // A file already watched keeps its generation, so an event still pending in this pass goes to
  // the new handler.
  if (found != files_.end()) {
    found->second.handler = std::make_shared<FileHandler>(std::move(handler));
    set_events(fd, events);
    return;
  }
  File file{next_generation_++, events, std::make_shared<FileHandler>(std::move(handler))};
  if (next_generation_ == 0) next_generation_ = 1;
  epoll_event event{};
  event.events = epoll_events(events);
  event.data.u64 = key(fd, file.generation);
  // Registered before it is stored: if epoll refuses fd, files_ is left without an entry for it.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) throw_errno("epoll_ctl add");
  files_.emplace(fd, std::move(file));
}

void EventLoop::set_events(int fd, uint32_t events) {
  auto found = files_.find(fd);
  // Unchanged events cost no system call, so callers may repeat a request freely.
  if (found == files_.end() || found->second.events == events) return;
  found->second.events = events;
  epoll_event event{};
  event.events = epoll_events(events);
  event.data.u64 = key(fd, found->second.generation);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) throw_errno("epoll_ctl mod");
}

void EventLoop::unwatch(int fd) {
  auto found = files_.find(fd);
  if (found == files_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  files_.erase(found);
}

// Each timer is held twice: timer_order_ finds the nearest, timers_ finds one by id. Both must be
// changed together.
EventLoop::TimerId EventLoop::at(TimePoint when, std::function<void()> fn) {
  TimerId id = next_timer_++;
  timers_.emplace(id, std::make_pair(when, std::move(fn)));
  timer_order_.emplace(when, id);
  return id;
}

void EventLoop::cancel(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  // Several timers may share a due time, so the id picks the one to remove.
  auto [begin, end] = timer_order_.equal_range(found->second.first);
  for (auto it = begin; it != end; ++it) {
    if (it->second == id) {
      timer_order_.erase(it);
      break;
    }
  }
  timers_.erase(found);
}

void EventLoop::post(std::function<void()> fn) {
  bool first = false;
  {
    std::lock_guard lock(posted_mutex_);
    first = posted_.empty();
    posted_.push_back(std::move(fn));
  }
  // One wake-up for all the work posted before the loop takes it: the
  // loop looks at the queue before it waits and takes all of it at once.
  if (!first) return;
  uint64_t one = 1;
  // Only the wake-up matters; a counter at its limit has one waiting.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void EventLoop::run_once(std::chrono::milliseconds max_wait) {
  int timeout = static_cast<int>(std::min<int64_t>(max_wait.count(), INT_MAX));
  if (!timer_order_.empty()) {
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // timer is due.
    auto until = std::chrono::ceil<std::chrono::milliseconds>(timer_order_.begin()->first - read_clock()).count();
    timeout = static_cast<int>(std::clamp<int64_t>(until, 0, timeout));
  }
  if (!deferred_.empty()) timeout = 0;
  {
    // Work posted after this check finds the queue empty and writes to wake_, which ends the wait
    // below, so it is not left until the time-out.
    std::lock_guard lock(posted_mutex_);
    if (!posted_.empty()) timeout = 0;
  }
  epoll_event events[MAX_EVENTS];
  // A negative time-out would make epoll_wait block without limit, hence the floor of 0.
  int ready = ::epoll_wait(epoll_.get(), events, MAX_EVENTS, std::max(timeout, 0));
  if (ready < 0) {
    // A signal counts as a wait with no ready files; timers and posted work still get their turn.
    if (errno != EINTR) throw_errno("epoll_wait");
    ready = 0;
  }
  now_ = read_clock();
  for (int i = 0; i < ready; ++i) {
    const uint64_t k = events[i].data.u64;
    const int fd = static_cast<int>(static_cast<uint32_t>(k));
    if (fd == WAKE_FD_KEY) {
      uint64_t count;
      // Reading sets the counter back to 0; otherwise wake_ would stay readable and each wait
      // would return at once.
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      continue;
    }
    // A file unwatched (and perhaps its number reused) earlier in this pass
    // is not handed its stale event.
    auto found = files_.find(fd);
    if (found == files_.end() || found->second.generation != static_cast<uint32_t>(k >> 32)) continue;
    uint32_t e = 0;
    if (events[i].events & EPOLLIN) e |= READABLE;
    if (events[i].events & EPOLLOUT) e |= WRITABLE;
    if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) e |= HANGUP;
    // The handler may unwatch fd and so destroy the stored one: run a copy.
    std::shared_ptr<FileHandler> handler = found->second.handler;
    (*handler)(e);
  }
  run_posted();
  run_due_timers();
  run_deferred();
}

void EventLoop::run_deferred() {
  // Bounded: work that keeps deferring more waits for the next pass.
  for (int round = 0; round < 16 && !deferred_.empty(); ++round) {
    // The swap lets fn call defer() without changing the vector being walked; new work forms the
    // next round. What is left after 16 rounds makes the next pass skip its wait.
    std::vector<std::function<void()>> work;
    work.swap(deferred_);
    for (auto& fn : work) fn();
  }
}

void EventLoop::run_due_timers() {
  // now_ stands still during this loop, so a timer that a callback sets for now_ or earlier also
  // runs here.
  while (!timer_order_.empty() && timer_order_.begin()->first <= now_) {
    TimerId id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto found = timers_.find(id);
    if (found == timers_.end()) continue;
    // Taken out of both containers before the call, so fn may set timers or cancel its own id.
    std::function<void()> fn = std::move(found->second.second);
    timers_.erase(found);
    fn();
  }
}

void EventLoop::run_posted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(posted_mutex_);
    // Taken under the lock but run outside it, so fn may call post() without a deadlock; that work
    // waits for the next pass.
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
}

}  // namespace base
