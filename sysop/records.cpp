// records.cpp - the sysop's view of what the host recorded: tarnvale
// audit (the audit trail) and tarnvale ledger (the credits ledger, with
// each account's running balance).
#include "sysop/commands.h"
#include "sysop/common.h"

#include <cstdio>
#include <map>

using sysop::BadArgument;
using sysop::Refusal;

namespace {

std::optional<size_t> tail_argument(const std::optional<std::string>& tail) {
  if (!tail) return std::nullopt;
  return static_cast<size_t>(sysop::number_argument("--tail", *tail, 1, 1'000'000'000));
}

}  // namespace

int run_audit(const std::string& data_dir, const std::optional<std::string>& tail_text) {
  return sysop::run([&] {
    std::optional<size_t> tail = tail_argument(tail_text);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    std::vector<host::AuditEntry> entries = runtime->audit(tail.value_or(0));
    if (entries.empty()) {
      std::printf("The audit trail is empty.\n");
      return 0;
    }
    for (const host::AuditEntry& entry : entries) {
      std::printf("%s  %s: %s\n", sysop::terminal_text(entry.when).c_str(), sysop::terminal_text(entry.summary).c_str(),
                  sysop::terminal_text(entry.detail).c_str());
    }
    return 0;
  });
}

int run_ledger(const std::string& data_dir, const std::optional<std::string>& user_id,
               const std::optional<std::string>& tail_text) {
  return sysop::run([&] {
    std::optional<size_t> tail = tail_argument(tail_text);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    std::string id;
    if (user_id) id = sysop::existing_account(*runtime, *user_id).user_id;
    std::vector<host::LedgerRow> rows = runtime->ledger(id);
    // Each row's account balance after it: the sum of that account's rows
    // so far, counted over the whole ledger before --tail cuts it.
    std::vector<int64_t> balances;
    std::map<std::string, int64_t> balance_of;
    for (const host::LedgerRow& row : rows) balances.push_back(balance_of[row.user_id] += row.amount);
    size_t first = 0;
    if (tail && rows.size() > *tail) first = rows.size() - *tail;
    if (rows.empty()) {
      std::printf("The ledger is empty.\n");
      return 0;
    }
    std::printf("%-19s  %-29s %12s %12s  %s\n", "WHEN", "USER-ID", "AMOUNT", "BALANCE", "KIND");
    for (size_t i = first; i < rows.size(); ++i) {
      const host::LedgerRow& row = rows[i];
      std::printf("%-19s  %-29s %+12lld %12lld  %s\n", sysop::terminal_text(row.when).c_str(),
                  sysop::terminal_text(row.user_id).c_str(), static_cast<long long>(row.amount),
                  static_cast<long long>(balances[i]), sysop::terminal_text(row.kind).c_str());
    }
    return 0;
  });
}
