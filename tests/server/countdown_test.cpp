// The notices before the nightly clean-up or a delayed shutdown: five and
// one minute before, each once; a countdown set late warns at once.
#include "server/countdown.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono;
using server::Countdown;

TEST(Countdown, NoticesAtFiveAndOneMinuteBefore) {
  const Countdown::Time at = sys_days(year(2026) / 12 / 24) + hours(5);
  struct Case {
    seconds set_before;           // set this long before the time
    std::vector<seconds> checks;  // looked at this long before
    std::vector<int> notices;     // minutes left said, -1: none
  } cases[] = {
      {hours(1),
       {minutes(6), minutes(5), seconds(299), minutes(2), minutes(1), seconds(30), seconds(0)},
       {-1, 5, -1, -1, 1, -1, -1}},
      {minutes(3), {minutes(3), seconds(170), minutes(1), seconds(59)}, {3, -1, 1, -1}},
      {seconds(40), {seconds(40), seconds(10)}, {1, -1}},
      {minutes(7), {seconds(30)}, {1}},  // the clock jumped past both: one notice
  };
  for (const Case& c : cases) {
    server::Countdown countdown;
    countdown.set(at, at - c.set_before);
    std::vector<int> said;
    for (seconds before : c.checks) {
      std::optional<minutes> due = countdown.due(at - before);
      said.push_back(due ? static_cast<int>(due->count()) : -1);
    }
    EXPECT_EQ(said, c.notices) << "set " << c.set_before.count() << " s before";
  }
}

}  // namespace
