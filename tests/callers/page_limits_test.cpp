// The page bucket of a sender: a burst at once, then the set rate, never
// more than the burst saved up.
#include "callers/page_limits.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(PageBucket, BurstThenRate) {
  callers::PageBucket bucket(callers::PageLimits{.per_minute = 5, .burst = 3});
  const auto start = callers::PageBucket::Clock::time_point{} + 1h;
  struct Case {
    std::chrono::milliseconds at;
    bool allowed;
  } cases[] = {
      {0ms, true},       {0ms, true},      {0ms, true},       {0ms, false},  // the burst
      {11'000ms, false}, {12'000ms, true}, {13'000ms, false},                // one each 12 s
      {23'000ms, false}, {24'000ms, true}, {10min, true},     {10min, true},
      {10min, true},     {10min, false},  // no more than the burst saved
  };
  for (const Case& c : cases) {
    // Asking first takes nothing and foretells the answer.
    EXPECT_EQ(bucket.ready(start + c.at), c.allowed) << c.at.count();
    EXPECT_EQ(bucket.take(start + c.at), c.allowed) << c.at.count();
  }
}

}  // namespace
