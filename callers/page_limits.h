// page_limits.h - how many pages a caller may send: a bucket of `burst`
// pages that refills at `per_minute` pages a minute. A page finding the
// bucket empty is refused to its sender; the recipient never hears of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace callers {

struct PageLimits {
  int per_minute = 5;
  int burst = 3;
  // Output waiting for a recipient past which no page is added (their
  // terminal is not reading): the page is refused, the recipient stays.
  size_t recipient_backlog = 8 * 1024;
};

class PageBucket {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PageBucket(PageLimits limits = {}) : limits_(limits) {}
  // Takes one page if the bucket holds one at `now`; false: refused.
  bool take(Clock::time_point now);
  // Whether take would succeed at `now` (nothing taken): asked before the
  // sender types the page.
  bool ready(Clock::time_point now) const;

 private:
  // One page is PAGE units; a millisecond adds per_minute units, so that
  // the sums stay exact.
  static constexpr int64_t PAGE = 60'000;
  int64_t units_at(Clock::time_point now) const;  // what the bucket holds at now

  PageLimits limits_;
  int64_t units_ = -1;  // < 0: not used yet (full)
  Clock::time_point last_{};
};

}  // namespace callers
