// countdown.cpp - notices before a set time.
#include "server/countdown.h"

#include <algorithm>

namespace server {

Countdown::Countdown(std::vector<std::chrono::minutes> leads) : leads_(std::move(leads)) {
  std::sort(leads_.begin(), leads_.end(), std::greater<>());
}

void Countdown::set(Time at, Time now) {
  at_ = at;
  next_ = 0;
  // Skip the leads whose time is past; the shortest of them that is still
  // longer than the time left stays due, so the first notice comes now.
  while (next_ + 1 < leads_.size() && at - leads_[next_ + 1] <= now) ++next_;
}

std::optional<std::chrono::minutes> Countdown::due(Time now) {
  if (!at_ || next_ >= leads_.size() || now < *at_ - leads_[next_] || now >= *at_) return std::nullopt;
  // Skip leads passed meanwhile (the clock jumped): one notice for them all.
  while (next_ + 1 < leads_.size() && now >= *at_ - leads_[next_ + 1]) ++next_;
  ++next_;
  auto left = std::chrono::ceil<std::chrono::minutes>(*at_ - now);
  return std::max(left, std::chrono::minutes(1));
}

}  // namespace server
