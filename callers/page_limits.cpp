// page_limits.cpp - the page bucket of one sender.
#include "callers/page_limits.h"

#include <algorithm>

namespace callers {

int64_t PageBucket::units_at(Clock::time_point now) const {
  const int64_t full = int64_t{std::max(1, limits_.burst)} * PAGE;
  if (units_ < 0) return full;
  if (now <= last_) return units_;
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
  // Past a full bucket's worth of time the bucket is full anyway.
  return ms >= full ? full : std::min(full, units_ + ms * std::max(1, limits_.per_minute));
}

bool PageBucket::ready(Clock::time_point now) const { return units_at(now) >= PAGE; }

bool PageBucket::take(Clock::time_point now) {
  units_ = units_at(now);
  last_ = std::max(last_, now);
  if (units_ < PAGE) return false;
  units_ -= PAGE;
  return true;
}

}  // namespace callers
