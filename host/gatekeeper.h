// gatekeeper.h - who may call, try a password or sign up, and when.
//
// The host's defences against callers who keep to the protocol but not to
// its purpose, kept per address (and per account) and bounded in memory:
//
// - Calls: at most connections_per_address at once from one address.
// - Logins: a failed password check slows down whoever made it. Failures
//   are counted per address and per pair of address and account, across
//   calls: after the n-th the next check from that address waits
//   first_delay * 2^(n-1), at most max_delay, counted from the failure, and
//   only one check from an address runs at a time (calls in parallel gain
//   nothing). The owner of an account, calling from another address, is not
//   held behind a guesser's failures. Only while one account fails more
//   than account_failures_per_hour times an hour (from every address; some
//   sixteen addresses guessing as fast as each may) does every check of it
//   wait too, and then account_max_delay from when that login asked,
//   however many failures follow: a guesser with many addresses is slowed,
//   and the owner still gets in well within a login deadline. A successful login clears the account's count and the
//   pair's, not the address's. A count is forgotten after forget_after
//   without a failure.
// - Sign-ups: at most signups_per_hour from one address in any hour.
//
// An address is what base::PeerAddress::network() makes of the caller's
// (an IPv4 address, or the /64 network of an IPv6 address); an account is
// its user-id in any case. At most max_addresses addresses, max_accounts
// accounts and as many pairs as addresses are remembered: when a table is
// full, what has been quiet longest is forgotten first, never an entry with
// a call on or a check running (those are bounded by the lines).
//
// Time is passed in (tests and benches set it). One thread uses a
// Gatekeeper, and it must outlive the Call and Check objects it hands out.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace host {

struct GatekeeperLimits {
  int connections_per_address = 4;
  int signups_per_hour = 3;  // 0: no sign-ups
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60'000};
  int account_failures_per_hour = 1000;
  std::chrono::milliseconds account_max_delay{10'000};  // the server keeps it under its login deadline
  std::chrono::milliseconds forget_after{15 * 60'000};
  size_t max_addresses = 10'000;
  size_t max_accounts = 10'000;
};

class Gatekeeper {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Gatekeeper(GatekeeperLimits limits = {});
  Gatekeeper(const Gatekeeper&) = delete;
  Gatekeeper& operator=(const Gatekeeper&) = delete;

  const GatekeeperLimits& limits() const { return limits_; }

  // A call counted against its address while it lives.
  class Call {
   public:
    Call(Call&& other) noexcept;
    Call& operator=(Call&&) = delete;
    Call(const Call&) = delete;
    ~Call();
    const std::string& address() const { return address_; }

   private:
    friend class Gatekeeper;
    Call(Gatekeeper& keeper, std::string address) : keeper_(&keeper), address_(std::move(address)) {}
    Gatekeeper* keeper_;
    std::string address_;
  };
  // A new call from the address; nullopt when the address has its
  // connections_per_address calls on already.
  std::optional<Call> admit(std::string_view address, TimePoint now);
  int calls_from(std::string_view address) const;

  // What a failed check did: the counts and the wait before the next check.
  struct Failure {
    int account_failures = 0;
    int address_failures = 0;
    int pair_failures = 0;  // of this account from this address
    std::chrono::milliseconds delay{0};
  };
  // A password check running for an account from an address. Its outcome is
  // told with failed or succeeded; one dropped untold (the caller hung up
  // before the answer) counts for nothing.
  class Check {
   public:
    Check(Check&& other) noexcept;
    Check& operator=(Check&&) = delete;
    Check(const Check&) = delete;
    ~Check();
    Failure failed(TimePoint now);
    void succeeded();

   private:
    friend class Gatekeeper;
    Check(Gatekeeper& keeper, std::string address, std::string account, std::string pair)
        : keeper_(&keeper), address_(std::move(address)), account_(std::move(account)), pair_(std::move(pair)) {}
    void end();
    Gatekeeper* keeper_;
    std::string address_, account_, pair_;
  };
  // The earliest time a check of the account from the address may begin,
  // for a login that asked at `asked` (now when not given);
  // TimePoint::max() while another check from the address runs (ask again
  // after it ends).
  TimePoint check_time(std::string_view address, std::string_view account, TimePoint now,
                       std::optional<TimePoint> asked = std::nullopt);
  // A check that begins now; nullopt before check_time.
  std::optional<Check> begin_check(std::string_view address, std::string_view account, TimePoint now,
                                   std::optional<TimePoint> asked = std::nullopt);

  // Whether the address may make another account now, and the record that
  // it made one.
  bool may_sign_up(std::string_view address, TimePoint now);
  void signed_up(std::string_view address, TimePoint now);

  size_t addresses_remembered() const { return addresses_.size(); }
  size_t accounts_remembered() const { return accounts_.size(); }
  size_t pairs_remembered() const { return pairs_.size(); }

 private:
  // The failures of an account, an address or a pair, and its running
  // checks (at most one from an address; an account's from many).
  struct Tries {
    int failures = 0;
    TimePoint last_failure{};
    TimePoint next_check{};
    int checking = 0;
  };
  struct AddressEntry {
    int calls = 0;
    Tries tries;
    std::deque<TimePoint> signups;  // within the last hour, at most signups_per_hour
    TimePoint last_seen{};
  };
  // An account's, or a pair's.
  struct AccountEntry {
    Tries tries;
    TimePoint last_seen{};
    // An account's recent failures, draining at account_failures_per_hour:
    // full means more than that many an hour.
    double recent = 0;
    TimePoint recent_at{};
  };

  AddressEntry& address_entry(std::string_view address, TimePoint now);
  AccountEntry& account_entry(std::string_view account, TimePoint now);
  AccountEntry& pair_entry(std::string_view address, std::string_view account, TimePoint now);
  double recent_failures(const AccountEntry& entry, TimePoint now) const;
  bool account_under_attack(const AccountEntry& entry, TimePoint now) const;
  void forget_old_failures(Tries& tries, TimePoint now) const;
  std::chrono::milliseconds delay_after(int failures) const;
  template <class Table>
  void make_room(Table& table, size_t limit, TimePoint now);
  bool quiet(const AddressEntry& entry, TimePoint now) const;
  bool quiet(const AccountEntry& entry, TimePoint now) const;

  GatekeeperLimits limits_;
  std::unordered_map<std::string, AddressEntry> addresses_;
  std::unordered_map<std::string, AccountEntry> accounts_;
  std::unordered_map<std::string, AccountEntry> pairs_;  // by address, a newline, account
};

}  // namespace host
