// gatekeeper.cpp - per-address call counts, login back-off and sign-up limits.
#include "host/gatekeeper.h"

#include <algorithm>
#include <utility>

namespace host {
namespace {

// Keeps tables keyed by address, by account and by the two together, and answers from them whether
// a call, a password check or a sign-up may go ahead now. admit() and begin_check() hand out
// handles, Call and Check, that count as held until they are destroyed; a Check is also closed by
// failed() or succeeded(), which record the outcome. The handles point back at the Gatekeeper, so
// it must outlive them. Nothing here takes a lock or reads a clock: callers pass the time in and
// must not enter from two threads at once.
constexpr auto HOUR = std::chrono::hours(1);

// Folds ASCII capitals alone and leaves other bytes as they are, so "Anna" and "anna" share one
// entry whatever the locale.
std::string account_key(std::string_view user_id) {
  std::string key(user_id);
  for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

// The newline keeps the two parts apart: without it "ab" + "c" and "a" + "bc" would give the same
// key.
std::string pair_key(std::string_view address, std::string_view user_id) {
  return std::string(address) + '\n' + account_key(user_id);
}

}  // namespace

Gatekeeper::Gatekeeper(GatekeeperLimits limits) : limits_(limits) {}

// ---- bounded tables ---------------------------------------------------------

void Gatekeeper::forget_old_failures(Tries& tries, TimePoint now) const {
  // Clears just the count, so the next failure starts again from the first delay.
  if (tries.failures > 0 && now - tries.last_failure >= limits_.forget_after) tries.failures = 0;
}

bool Gatekeeper::quiet(const AddressEntry& entry, TimePoint now) const {
  // Sign-ups are stored oldest first, so the back one alone tells whether any falls within the
  // hour.
  bool recent_signup = !entry.signups.empty() && now - entry.signups.back() < HOUR;
  return entry.calls == 0 && entry.tries.checking == 0 && !recent_signup &&
         (entry.tries.failures == 0 || now - entry.tries.last_failure >= limits_.forget_after);
}

// An account must also have drained its hourly failure level to zero; dropping it sooner would
// forget a spread of guesses from many addresses.
bool Gatekeeper::quiet(const AccountEntry& entry, TimePoint now) const {
  return entry.tries.checking == 0 && recent_failures(entry, now) <= 0 &&
         (entry.tries.failures == 0 || now - entry.tries.last_failure >= limits_.forget_after);
}

template <class Table>
void Gatekeeper::make_room(Table& table, size_t limit, TimePoint now) {
  if (table.size() < limit) return;
  // Costs a pass over the whole table, but runs only when a new key meets a full one.
  std::erase_if(table, [&](const auto& item) { return quiet(item.second, now); });
  while (table.size() >= limit) {
    // Nothing quiet: the entry seen longest ago goes, unless a call or a
    // check holds it (their number is bounded by the lines).
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      const Tries& tries = it->second.tries;
      bool held = tries.checking > 0;
      // Address entries have a calls count and the other tables' entries do not, so the test is
      // compiled in where the member exists.
      if constexpr (requires { it->second.calls; }) held = held || it->second.calls > 0;
      if (!held && (oldest == table.end() || it->second.last_seen < oldest->second.last_seen)) oldest = it;
    }
    // Every entry is held, so the table is allowed to grow past its limit rather than lose a count
    // that a live handle will give back.
    if (oldest == table.end()) return;
    table.erase(oldest);
  }
}

Gatekeeper::AddressEntry& Gatekeeper::address_entry(std::string_view address, TimePoint now) {
  std::string key(address);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) {
    // Room is made before the insertion, so the new entry cannot be the one evicted.
    make_room(addresses_, limits_.max_addresses, now);
    it = addresses_.emplace(std::move(key), AddressEntry{}).first;
  }
  it->second.last_seen = now;
  forget_old_failures(it->second.tries, now);
  return it->second;
}

Gatekeeper::AccountEntry& Gatekeeper::account_entry(std::string_view account, TimePoint now) {
  std::string key = account_key(account);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) {
    make_room(accounts_, limits_.max_accounts, now);
    it = accounts_.emplace(std::move(key), AccountEntry{}).first;
  }
  it->second.last_seen = now;
  forget_old_failures(it->second.tries, now);
  return it->second;
}

Gatekeeper::AccountEntry& Gatekeeper::pair_entry(std::string_view address, std::string_view account, TimePoint now) {
  std::string key = pair_key(address, account);
  auto it = pairs_.find(key);
  if (it == pairs_.end()) {
    make_room(pairs_, limits_.max_addresses, now);
    it = pairs_.emplace(std::move(key), AccountEntry{}).first;
  }
  it->second.last_seen = now;
  forget_old_failures(it->second.tries, now);
  return it->second;
}

// ---- calls ------------------------------------------------------------------

std::optional<Gatekeeper::Call> Gatekeeper::admit(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  // At the limit nothing is counted, so a refused call has nothing to give back.
  if (entry.calls >= limits_.connections_per_address) return std::nullopt;
  ++entry.calls;
  return Call(*this, std::string(address));
}

int Gatekeeper::calls_from(std::string_view address) const {
  auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? 0 : it->second.calls;
}

// Emptying the source's pointer leaves one handle to lower the count.
Gatekeeper::Call::Call(Call&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)), address_(std::move(other.address_)) {}

Gatekeeper::Call::~Call() {
  if (keeper_ == nullptr) return;
  auto it = keeper_->addresses_.find(address_);
  if (it != keeper_->addresses_.end() && it->second.calls > 0) --it->second.calls;
}

// ---- logins -----------------------------------------------------------------

std::chrono::milliseconds Gatekeeper::delay_after(int failures) const {
  // Doubles per failure up to the cap: with a first delay of 1 s and a cap of 10 s, failures 1 to
  // 5 give 1, 2, 4, 8 and 10 s. The loop stops at the cap, so a large count cannot overflow.
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = limits_.first_delay;
  for (int i = 1; i < failures && delay < limits_.max_delay; ++i) delay *= 2;
  return std::min(delay, limits_.max_delay);
}

// A level that drains steadily, worked out on reading: at 20 failures an hour, a level of 20 has
// fallen to 10 after 30 minutes.
double Gatekeeper::recent_failures(const AccountEntry& entry, TimePoint now) const {
  if (entry.recent <= 0) return 0;
  double drained = std::chrono::duration<double>(now - entry.recent_at) / HOUR * limits_.account_failures_per_hour;
  return std::max(0.0, entry.recent - drained);
}

bool Gatekeeper::account_under_attack(const AccountEntry& entry, TimePoint now) const {
  return recent_failures(entry, now) >= limits_.account_failures_per_hour;
}

Gatekeeper::TimePoint Gatekeeper::check_time(std::string_view address, std::string_view account, TimePoint now,
                                             std::optional<TimePoint> asked) {
  AddressEntry& by_address = address_entry(address, now);
  AccountEntry& by_account = account_entry(account, now);
  AccountEntry& by_pair = pair_entry(address, account, now);
  // An address gets one check at a time, as parallel guesses would otherwise all start before the
  // first failure set a delay. max() means no time can be named yet.
  if (by_address.tries.checking > 0) return TimePoint::max();
  // The account's own wait is counted from when this login asked, so that
  // failures from elsewhere, however many, cannot keep pushing it back.
  TimePoint account_at = account_under_attack(by_account, now) ? asked.value_or(now) + limits_.account_max_delay : now;
  TimePoint at = std::max({by_address.tries.next_check, by_pair.tries.next_check, account_at});
  return std::max(at, now);
}

std::optional<Gatekeeper::Check> Gatekeeper::begin_check(std::string_view address, std::string_view account,
                                                         TimePoint now, std::optional<TimePoint> asked) {
  // Callers that retry should pass the time they first asked: without it, the wait for an account
  // under attack is counted afresh from each now.
  if (check_time(address, account, now, asked) > now) return std::nullopt;
  std::string pair = pair_key(address, account);
  // check_time() has just created or found all three entries, so these lookups succeed; the raised
  // counts then protect the entries from make_room().
  ++addresses_.find(std::string(address))->second.tries.checking;
  ++accounts_.find(account_key(account))->second.tries.checking;
  ++pairs_.find(pair)->second.tries.checking;
  return Check(*this, std::string(address), account_key(account), std::move(pair));
}

Gatekeeper::Check::Check(Check&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)),
      address_(std::move(other.address_)),
      account_(std::move(other.account_)),
      pair_(std::move(other.pair_)) {}

// A check dropped without a verdict frees its slot and counts no failure.
Gatekeeper::Check::~Check() { end(); }

void Gatekeeper::Check::end() {
  if (keeper_ == nullptr) return;
  auto done = [](auto& table, const std::string& key) {
    // The count may already be zero, because succeeded() resets an account's whole Tries,
    // including checks still open from other addresses.
    if (auto it = table.find(key); it != table.end() && it->second.tries.checking > 0) --it->second.tries.checking;
  };
  done(keeper_->addresses_, address_);
  done(keeper_->accounts_, account_);
  done(keeper_->pairs_, pair_);
  keeper_ = nullptr;
}

Gatekeeper::Failure Gatekeeper::Check::failed(TimePoint now) {
  Failure failure;
  if (keeper_ == nullptr) return failure;
  Gatekeeper& keeper = *keeper_;
  // end() clears keeper_, hence the reference taken first; a second verdict on the same check does
  // nothing.
  end();
  Tries& by_address = keeper.address_entry(address_, now).tries;
  AccountEntry& account = keeper.account_entry(account_, now);
  Tries& by_account = account.tries;
  Tries& by_pair = keeper.pair_entry(address_, account_, now).tries;
  for (Tries* tries : {&by_address, &by_account, &by_pair}) {
    ++tries->failures;
    tries->last_failure = now;
  }
  // The account gets no next_check of its own; its failures slow others only through the hourly
  // level.
  by_address.next_check = now + keeper.delay_after(by_address.failures);
  by_pair.next_check = now + keeper.delay_after(by_pair.failures);
  // Must come before recent_at moves, since the drain is measured from the old time. At 20 an
  // hour, a level of 3 six minutes later is 1, and becomes 2.
  account.recent = keeper.recent_failures(account, now) + 1;
  account.recent_at = now;
  failure.address_failures = by_address.failures;
  failure.account_failures = by_account.failures;
  failure.pair_failures = by_pair.failures;
  // What this guesser waits before its next check of the account.
  failure.delay = keeper.delay_after(std::max(failure.address_failures, failure.pair_failures));
  if (keeper.account_under_attack(account, now))
    failure.delay = std::max(failure.delay, keeper.limits_.account_max_delay);
  return failure;
}

void Gatekeeper::Check::succeeded() {
  if (keeper_ == nullptr) return;
  Gatekeeper& keeper = *keeper_;
  end();
  // The address keeps its failures, so logging in to one account does not wipe out guesses made at
  // others. The account's hourly level stays too.
  if (auto it = keeper.accounts_.find(account_); it != keeper.accounts_.end()) it->second.tries = Tries{};
  if (auto it = keeper.pairs_.find(pair_); it != keeper.pairs_.end()) it->second.tries = Tries{};
}

// ---- sign-ups -----------------------------------------------------------------

bool Gatekeeper::may_sign_up(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  while (!entry.signups.empty() && now - entry.signups.front() >= HOUR) entry.signups.pop_front();
  // Asks without recording; signed_up() must follow once the account is made.
  return static_cast<int>(entry.signups.size()) < limits_.signups_per_hour;
}

void Gatekeeper::signed_up(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  // At least one time is kept even with a limit of 0, so quiet() can still see a recent sign-up.
  entry.signups.push_back(now);
  while (static_cast<int>(entry.signups.size()) > std::max(limits_.signups_per_hour, 1)) entry.signups.pop_front();
}

}  // namespace host
