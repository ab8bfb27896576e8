// countdown.h - the notices before a set time (the nightly clean-up, a
// shutdown the sysop asked for with a delay): one at each lead before it,
// by default five minutes and one minute, each given once.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

namespace server {

class Countdown {
 public:
  using Time = std::chrono::sys_seconds;
  explicit Countdown(std::vector<std::chrono::minutes> leads = {std::chrono::minutes(5), std::chrono::minutes(1)});

  // Counts down to `at`. Leads already past at `now` give no notice, but
  // the last one past does when the time is less than a lead away, so that
  // a shutdown asked for in 3 minutes warns at once and again at 1 minute.
  void set(Time at, Time now);
  void clear() { at_.reset(); }
  bool set() const { return at_.has_value(); }
  std::optional<Time> at() const { return at_; }

  // The time left, in whole minutes (at least 1), when a notice is due at
  // `now`; each lead's notice comes once.
  std::optional<std::chrono::minutes> due(Time now);

 private:
  std::vector<std::chrono::minutes> leads_;  // longest first
  std::optional<Time> at_;
  size_t next_ = 0;  // the first lead not yet given
};

}  // namespace server
