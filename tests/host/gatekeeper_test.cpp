// gatekeeper_test.cpp - calls per address, the login back-off of the address
// that failed (never of the account's owner elsewhere), sign-ups per hour,
// and the tables' bound, on a set clock.
#include "host/gatekeeper.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using host::Gatekeeper;
using TimePoint = Gatekeeper::TimePoint;

const TimePoint T0 = TimePoint{} + 1000h;

// Fails one check of the account from the address at `at`; the delay it set.
std::chrono::milliseconds fail(Gatekeeper& keeper, const char* address, const char* account, TimePoint at) {
  std::optional<Gatekeeper::Check> check = keeper.begin_check(address, account, at);
  EXPECT_TRUE(check) << address << " " << account;
  return check ? check->failed(at).delay : -1ms;
}

TEST(Gatekeeper, CallsFromOneAddressAreCapped) {
  Gatekeeper keeper({.connections_per_address = 2});
  std::vector<Gatekeeper::Call> calls;
  for (int i = 0; i < 2; ++i) calls.push_back(*keeper.admit("192.0.2.1", T0));
  EXPECT_FALSE(keeper.admit("192.0.2.1", T0));
  EXPECT_TRUE(keeper.admit("192.0.2.2", T0)) << "another address has calls of its own";
  calls.pop_back();  // a call ends (the moved-from calls count nothing)
  EXPECT_EQ(keeper.calls_from("192.0.2.1"), 1);
  std::optional<Gatekeeper::Call> again = keeper.admit("192.0.2.1", T0);
  EXPECT_TRUE(again);
  EXPECT_FALSE(keeper.admit("192.0.2.1", T0));
}

TEST(Gatekeeper, EachFailureDoublesTheWaitUpToTheCap) {
  Gatekeeper keeper;
  TimePoint now = T0;
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (size_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", now), expected[n]) << "failure " << n + 1;
    EXPECT_EQ(keeper.check_time("192.0.2.1", "Bob", now), now + expected[n]);
    EXPECT_FALSE(keeper.begin_check("192.0.2.1", "Bob", now + expected[n] - 1ms)) << "failure " << n + 1;
    now += expected[n];
  }
}

TEST(Gatekeeper, FailuresSlowTheAddressThatMadeThemNotTheAccountElsewhere) {
  Gatekeeper keeper;
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", T0), 1s);
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", T0 + 1s), 2s);
  // Another address trying Bob (its owner, say) is not held behind them;
  // the same address trying another account waits for the address's count.
  EXPECT_EQ(keeper.check_time("198.51.100.9", "BOB", T0 + 1s), T0 + 1s);
  EXPECT_EQ(keeper.check_time("192.0.2.1", "Carol", T0 + 1s), T0 + 3s);
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Carol", T0 + 1s), T0 + 1s);
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Carol", T0 + 3s), 4s) << "the address's third failure";
  Gatekeeper::Failure failure = keeper.begin_check("198.51.100.9", "bob", T0 + 3s)->failed(T0 + 3s);
  EXPECT_EQ(failure.delay, 1s) << "the first failure from this address";
  EXPECT_EQ(failure.account_failures, 3) << "Bob's third failure";
  EXPECT_EQ(failure.pair_failures, 1);
}

TEST(Gatekeeper, OneCheckAtATimeAndAnUntoldOneCountsNothing) {
  Gatekeeper keeper;
  std::optional<Gatekeeper::Check> first = keeper.begin_check("192.0.2.1", "Bob", T0);
  ASSERT_TRUE(first);
  EXPECT_EQ(keeper.check_time("192.0.2.1", "Dan", T0), TimePoint::max()) << "same address";
  EXPECT_TRUE(keeper.begin_check("203.0.113.5", "bob", T0)) << "same account from elsewhere: not held behind it";
  EXPECT_TRUE(keeper.begin_check("203.0.113.5", "Dan", T0)) << "neither";
  first.reset();  // the caller hung up before the answer
  EXPECT_EQ(keeper.check_time("192.0.2.1", "Bob", T0), T0);
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", T0), 1s) << "still the first failure";
}

TEST(Gatekeeper, ALoginClearsTheAccountsCountNotTheAddresss) {
  Gatekeeper keeper;
  TimePoint now = T0;
  for (int i = 0; i < 3; ++i) now += fail(keeper, "192.0.2.1", "Bob", now);
  keeper.begin_check("192.0.2.1", "Bob", now)->succeeded();
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now), now);
  EXPECT_EQ(fail(keeper, "198.51.100.9", "Bob", now), 1s);
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Eve", now + 1s), 8s) << "the address's fourth failure";
}

TEST(Gatekeeper, ACountIsForgottenAfterAQuietSpell) {
  Gatekeeper keeper({.forget_after = 10min});
  TimePoint last = T0;
  for (int i = 0; i < 5; ++i) last += i == 0 ? 0s : fail(keeper, "192.0.2.1", "Bob", last);
  fail(keeper, "192.0.2.1", "Bob", last);  // the fifth, at `last`
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", last + 10min - 1s), 32s);
  EXPECT_EQ(fail(keeper, "192.0.2.1", "Bob", last + 20min), 1s);
}

TEST(Gatekeeper, SignUpsPerAddressPerHour) {
  Gatekeeper keeper({.signups_per_hour = 3});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keeper.may_sign_up("192.0.2.1", T0 + i * 10min));
    keeper.signed_up("192.0.2.1", T0 + i * 10min);
  }
  EXPECT_FALSE(keeper.may_sign_up("192.0.2.1", T0 + 59min));
  EXPECT_TRUE(keeper.may_sign_up("192.0.2.2", T0 + 59min));
  EXPECT_TRUE(keeper.may_sign_up("192.0.2.1", T0 + 60min)) << "the first is an hour old";
  keeper.signed_up("192.0.2.1", T0 + 60min);
  EXPECT_FALSE(keeper.may_sign_up("192.0.2.1", T0 + 69min));

  Gatekeeper closed({.signups_per_hour = 0});
  EXPECT_FALSE(closed.may_sign_up("192.0.2.1", T0));
}

TEST(Gatekeeper, TablesStayBoundedAndKeepWhatIsInUse) {
  Gatekeeper keeper({.connections_per_address = 1, .max_addresses = 100, .max_accounts = 50});
  std::optional<Gatekeeper::Call> held = keeper.admit("192.0.2.1", T0);
  std::optional<Gatekeeper::Check> checking = keeper.begin_check("192.0.2.2", "Bob", T0);
  fail(keeper, "192.0.2.3", "Carol", T0);
  for (int i = 0; i < 20'000; ++i) {
    TimePoint now = T0 + std::chrono::milliseconds(i);
    std::string address = "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    keeper.admit(address, now);  // admitted and ended at once
    if (i % 2 == 0) fail(keeper, address.c_str(), ("user" + std::to_string(i)).c_str(), now);
    ASSERT_LE(keeper.addresses_remembered(), 100u);
    ASSERT_LE(keeper.accounts_remembered(), 50u);
  }
  EXPECT_FALSE(keeper.admit("192.0.2.1", T0 + 30s)) << "the call on still counts";
  EXPECT_FALSE(keeper.begin_check("192.0.2.2", "Dan", T0 + 30s)) << "the running check still counts";
  held.reset();
  checking.reset();
  EXPECT_TRUE(keeper.admit("192.0.2.1", T0 + 30s));
}

// One or eight addresses guess Bob's password for an hour, each as fast as
// the gatekeeper lets it; meanwhile Bob, from his own address, may check at
// once at any moment, and each guesser keeps to about a guess a minute.
TEST(Gatekeeper, GuessersFromOneOrEightAddressesNeverHoldTheOwnerBack) {
  for (int guessers : {1, 8}) {
    SCOPED_TRACE(guessers);
    Gatekeeper keeper;
    std::vector<std::string> addresses;
    std::vector<TimePoint> next(static_cast<size_t>(guessers), T0);
    std::vector<int> guesses(static_cast<size_t>(guessers), 0);
    for (int i = 0; i < guessers; ++i) addresses.push_back("127.0.0." + std::to_string(10 + i));
    for (TimePoint now = T0; now < T0 + 1h; now += 500ms) {
      for (size_t i = 0; i < addresses.size(); ++i) {
        if (now < next[i]) continue;
        std::optional<Gatekeeper::Check> check = keeper.begin_check(addresses[i], "Bob", now);
        ASSERT_TRUE(check) << "the guesser waited as told";
        next[i] = now + check->failed(now).delay;
        ++guesses[i];
      }
      ASSERT_EQ(keeper.check_time("198.51.100.9", "bob", now), now) << "the owner was held back";
    }
    // 1 + 2 + ... + 32 s, then one a minute: 65 in the first hour at most.
    for (int n : guesses) EXPECT_LE(n, 65);
    std::optional<Gatekeeper::Check> owner = keeper.begin_check("198.51.100.9", "Bob", T0 + 1h);
    ASSERT_TRUE(owner);
    owner->succeeded();
    EXPECT_GT(keeper.check_time(addresses[0], "Bob", T0 + 1h), T0 + 1h) << "the guesser is still held";
  }
}

// Past account_failures_per_hour failures an hour, every check of the
// account waits, but never longer than account_max_delay from when that
// login asked, however fast the failures from elsewhere keep coming.
TEST(Gatekeeper, AnAccountUnderHeavyAttackWaitsABoundedTime) {
  Gatekeeper keeper({.account_failures_per_hour = 100, .account_max_delay = 10s});
  TimePoint now = T0;
  int address = 0;
  auto guess = [&] {
    std::string from = "10.0." + std::to_string(address / 256) + "." + std::to_string(address % 256);
    ++address;
    std::optional<Gatekeeper::Check> check = keeper.begin_check(from, "Bob", now, now - 10s);
    ASSERT_TRUE(check);
    check->failed(now);
  };
  for (int i = 0; i < 99; ++i) guess();  // within a second, each from a fresh address
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now), now) << "below the account's limit";
  guess();
  const TimePoint asked = now;
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now), asked + 10s);
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Carol", now), now) << "other accounts are not held";
  for (int s = 0; s < 10; ++s) {
    now += 1s;
    for (int i = 0; i < 50; ++i) guess();
    EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now, asked), std::max(now, asked + 10s));
  }
  std::optional<Gatekeeper::Check> owner = keeper.begin_check("198.51.100.9", "Bob", now, asked);
  ASSERT_TRUE(owner) << "10 s after asking, whatever came meanwhile";
  owner->succeeded();
  // Its 600 recent failures drain at 100 an hour: held until then.
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now + 4h, now + 4h), now + 4h + 10s);
  EXPECT_EQ(keeper.check_time("198.51.100.9", "Bob", now + 6h), now + 6h);
}

}  // namespace
