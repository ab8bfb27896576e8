// gatekeeper.h - who may call, try a password or sign up, and when.
//
// The host's defences against callers who keep to the protocol but not to
// its purpose, kept per address and per account and bounded in memory:
//
// - Calls: at most connections_per_address at once from one address.
// - Logins: failed password checks are counted per account and per address,
//   across calls. After the n-th failure the next check of that account, and
//   the next from that address, waits first_delay * 2^(n-1), at most
//   max_delay, counted from the failure; and only one check of an account,
//   and one from an address, runs at a time (calls in parallel gain
//   nothing). A successful login clears the account's count. A count is
//   forgotten after forget_after without a failure.
// - Sign-ups: at most signups_per_hour from one address in any hour.
//
// An address is an IPv4 address, or the /64 network of an IPv6 address (a
// subscriber is usually given a whole /64); an account is its user-id in
// any case. At most max_addresses addresses and max_accounts accounts are
// remembered: when the table is full, what has been quiet longest is
// forgotten first, never an entry with a call on or a check running (those
// are bounded by the lines).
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

  // The address a peer ("ADDR:PORT" or "[ADDR]:PORT", as transports name
  // it) is counted as: "192.0.2.7", "2001:db8:1:2::/64". A peer that is not
  // an IP address ("console") is counted as its name.
  static std::string address_of(std::string_view peer);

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
    Check(Gatekeeper& keeper, std::string address, std::string account)
        : keeper_(&keeper), address_(std::move(address)), account_(std::move(account)) {}
    void end();
    Gatekeeper* keeper_;
    std::string address_, account_;
  };
  // The earliest time a check of the account from the address may begin;
  // TimePoint::max() while another check of either runs (ask again after
  // it ends).
  TimePoint check_time(std::string_view address, std::string_view account, TimePoint now);
  // A check that begins now; nullopt before check_time.
  std::optional<Check> begin_check(std::string_view address, std::string_view account, TimePoint now);

  // Whether the address may make another account now, and the record that
  // it made one.
  bool may_sign_up(std::string_view address, TimePoint now);
  void signed_up(std::string_view address, TimePoint now);

  size_t addresses_remembered() const { return addresses_.size(); }
  size_t accounts_remembered() const { return accounts_.size(); }

 private:
  // The failures of an account or an address, and its running check.
  struct Tries {
    int failures = 0;
    TimePoint last_failure{};
    TimePoint next_check{};
    bool checking = false;
  };
  struct AddressEntry {
    int calls = 0;
    Tries tries;
    std::deque<TimePoint> signups;  // within the last hour, at most signups_per_hour
    TimePoint last_seen{};
  };
  struct AccountEntry {
    Tries tries;
    TimePoint last_seen{};
  };

  AddressEntry& address_entry(std::string_view address, TimePoint now);
  AccountEntry& account_entry(std::string_view account, TimePoint now);
  void forget_old_failures(Tries& tries, TimePoint now) const;
  std::chrono::milliseconds delay_after(int failures) const;
  template <class Table>
  void make_room(Table& table, size_t limit, TimePoint now);
  bool quiet(const AddressEntry& entry, TimePoint now) const;
  bool quiet(const AccountEntry& entry, TimePoint now) const;

  GatekeeperLimits limits_;
  std::unordered_map<std::string, AddressEntry> addresses_;
  std::unordered_map<std::string, AccountEntry> accounts_;
};

}  // namespace host
