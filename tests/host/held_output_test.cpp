// held_output_test.cpp - the one queue of answers waiting for their commits:
// runs leave in order, each once its commit is durable and everything
// before it has gone.
#include "host/held_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(HeldOutput, RunsLeaveInOrderOnceTheirCommitsAreDurable) {
  struct Step {
    const char* add;       // bytes added (nullptr: a release)
    uint64_t commit;       // they wait for, or the durable commit released
    const char* released;  // what a release hands on
  };
  const Step steps[] = {
      {"a", 3, nullptr}, {"b", 0, nullptr},  // b waits behind a
      {"c", 5, nullptr}, {"d", 4, nullptr},  // d cannot overtake c
      {nullptr, 2, ""},  {nullptr, 3, "ab"}, {nullptr, 4, ""},  {nullptr, 5, "cd"},
      {nullptr, 9, ""},  {"e", 0, nullptr},  {nullptr, 9, "e"},  // nothing held: free at once
  };
  host::HeldOutput held;
  size_t row = 0;
  for (const Step& step : steps) {
    ++row;
    if (step.add) {
      held.add(step.add, step.commit);
      EXPECT_FALSE(held.empty()) << "row " << row;
    } else {
      EXPECT_EQ(held.release(step.commit), step.released) << "row " << row;
    }
  }
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.bytes(), 0u);
}

TEST(HeldOutput, ReleaseAllTakesEverythingAndBytesCountsWhatWaits) {
  host::HeldOutput held;
  held.add("one", 7);
  held.add("", 8);  // nothing to hold
  held.add("two", 9);
  EXPECT_EQ(held.bytes(), 6u);
  EXPECT_EQ(held.release(8), "one");
  EXPECT_EQ(held.bytes(), 3u);
  held.add("three", 0);
  EXPECT_EQ(held.release_all(), "twothree");
  EXPECT_TRUE(held.empty());
  EXPECT_EQ(held.bytes(), 0u);
}

}  // namespace
