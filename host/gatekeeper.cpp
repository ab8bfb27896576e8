// gatekeeper.cpp - per-address call counts, login back-off and sign-up limits.
#include "host/gatekeeper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace host {
namespace {

constexpr auto HOUR = std::chrono::hours(1);

std::string account_key(std::string_view user_id) {
  std::string key(user_id);
  for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return key;
}

}  // namespace

Gatekeeper::Gatekeeper(GatekeeperLimits limits) : limits_(limits) {}

std::string Gatekeeper::address_of(std::string_view peer) {
  std::string host(peer);
  if (host.size() > 2 && host.front() == '[') {
    size_t close = host.find(']');
    if (close != std::string::npos) host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host.resize(colon);  // IPv4 (or a name) and a port
  }
  char text[INET6_ADDRSTRLEN] = "";
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : host;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
      return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : host;
    }
    std::memset(v6.s6_addr + 8, 0, 8);
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : host;
  }
  return host;
}

// ---- bounded tables ---------------------------------------------------------

void Gatekeeper::forget_old_failures(Tries& tries, TimePoint now) const {
  if (tries.failures > 0 && now - tries.last_failure >= limits_.forget_after) tries.failures = 0;
}

bool Gatekeeper::quiet(const AddressEntry& entry, TimePoint now) const {
  bool recent_signup = !entry.signups.empty() && now - entry.signups.back() < HOUR;
  return entry.calls == 0 && !entry.tries.checking && !recent_signup &&
         (entry.tries.failures == 0 || now - entry.tries.last_failure >= limits_.forget_after);
}

bool Gatekeeper::quiet(const AccountEntry& entry, TimePoint now) const {
  return !entry.tries.checking && (entry.tries.failures == 0 || now - entry.tries.last_failure >= limits_.forget_after);
}

template <class Table>
void Gatekeeper::make_room(Table& table, size_t limit, TimePoint now) {
  if (table.size() < limit) return;
  std::erase_if(table, [&](const auto& item) { return quiet(item.second, now); });
  while (table.size() >= limit) {
    // Nothing quiet: the entry seen longest ago goes, unless a call or a
    // check holds it (their number is bounded by the lines).
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      const Tries& tries = it->second.tries;
      bool held = tries.checking;
      if constexpr (requires { it->second.calls; }) held = held || it->second.calls > 0;
      if (!held && (oldest == table.end() || it->second.last_seen < oldest->second.last_seen)) oldest = it;
    }
    if (oldest == table.end()) return;
    table.erase(oldest);
  }
}

Gatekeeper::AddressEntry& Gatekeeper::address_entry(std::string_view address, TimePoint now) {
  std::string key(address);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) {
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

// ---- calls ------------------------------------------------------------------

std::optional<Gatekeeper::Call> Gatekeeper::admit(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  if (entry.calls >= limits_.connections_per_address) return std::nullopt;
  ++entry.calls;
  return Call(*this, std::string(address));
}

int Gatekeeper::calls_from(std::string_view address) const {
  auto it = addresses_.find(std::string(address));
  return it == addresses_.end() ? 0 : it->second.calls;
}

Gatekeeper::Call::Call(Call&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)), address_(std::move(other.address_)) {}

Gatekeeper::Call::~Call() {
  if (keeper_ == nullptr) return;
  auto it = keeper_->addresses_.find(address_);
  if (it != keeper_->addresses_.end() && it->second.calls > 0) --it->second.calls;
}

// ---- logins -----------------------------------------------------------------

std::chrono::milliseconds Gatekeeper::delay_after(int failures) const {
  if (failures <= 0) return std::chrono::milliseconds(0);
  std::chrono::milliseconds delay = limits_.first_delay;
  for (int i = 1; i < failures && delay < limits_.max_delay; ++i) delay *= 2;
  return std::min(delay, limits_.max_delay);
}

Gatekeeper::TimePoint Gatekeeper::check_time(std::string_view address, std::string_view account, TimePoint now) {
  AddressEntry& by_address = address_entry(address, now);
  AccountEntry& by_account = account_entry(account, now);
  if (by_address.tries.checking || by_account.tries.checking) return TimePoint::max();
  TimePoint at = std::max(by_address.tries.next_check, by_account.tries.next_check);
  return std::max(at, now);
}

std::optional<Gatekeeper::Check> Gatekeeper::begin_check(std::string_view address, std::string_view account,
                                                         TimePoint now) {
  if (check_time(address, account, now) > now) return std::nullopt;
  addresses_.find(std::string(address))->second.tries.checking = true;
  accounts_.find(account_key(account))->second.tries.checking = true;
  return Check(*this, std::string(address), account_key(account));
}

Gatekeeper::Check::Check(Check&& other) noexcept
    : keeper_(std::exchange(other.keeper_, nullptr)),
      address_(std::move(other.address_)),
      account_(std::move(other.account_)) {}

Gatekeeper::Check::~Check() { end(); }

void Gatekeeper::Check::end() {
  if (keeper_ == nullptr) return;
  if (auto it = keeper_->addresses_.find(address_); it != keeper_->addresses_.end()) it->second.tries.checking = false;
  if (auto it = keeper_->accounts_.find(account_); it != keeper_->accounts_.end()) it->second.tries.checking = false;
  keeper_ = nullptr;
}

Gatekeeper::Failure Gatekeeper::Check::failed(TimePoint now) {
  Failure failure;
  if (keeper_ == nullptr) return failure;
  Gatekeeper& keeper = *keeper_;
  end();
  for (Tries* tries : {&keeper.address_entry(address_, now).tries, &keeper.account_entry(account_, now).tries}) {
    ++tries->failures;
    tries->last_failure = now;
    tries->next_check = now + keeper.delay_after(tries->failures);
  }
  failure.address_failures = keeper.addresses_.at(address_).tries.failures;
  failure.account_failures = keeper.accounts_.at(account_).tries.failures;
  failure.delay = keeper.delay_after(std::max(failure.address_failures, failure.account_failures));
  return failure;
}

void Gatekeeper::Check::succeeded() {
  if (keeper_ == nullptr) return;
  Gatekeeper& keeper = *keeper_;
  end();
  if (auto it = keeper.accounts_.find(account_); it != keeper.accounts_.end()) it->second.tries = Tries{};
}

// ---- sign-ups -----------------------------------------------------------------

bool Gatekeeper::may_sign_up(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  while (!entry.signups.empty() && now - entry.signups.front() >= HOUR) entry.signups.pop_front();
  return static_cast<int>(entry.signups.size()) < limits_.signups_per_hour;
}

void Gatekeeper::signed_up(std::string_view address, TimePoint now) {
  AddressEntry& entry = address_entry(address, now);
  entry.signups.push_back(now);
  while (static_cast<int>(entry.signups.size()) > std::max(limits_.signups_per_hour, 1)) entry.signups.pop_front();
}

}  // namespace host
