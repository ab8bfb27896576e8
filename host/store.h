// store.h - host.db, the host's own SQLite database: accounts with their
// credits, keys and terminal settings, the credits ledger, the audit
// trail, the mail store and the host's system values.
//
// Every statement is prepared once with bound parameters. Operations made
// of several statements run in a transaction of their own unless the
// runtime already holds one (the transaction of a module routine).
// The Store shares host.db's connection with the data files (host/sqlite.h).
#pragma once

#include "host/runtime.h"
#include "host/sqlite.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace host {

class Store {
 public:
  // Creates the host's tables where missing.
  explicit Store(Database& db);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Database& database() const { return db_; }

  // Accounts. User-ids are unique regardless of case; every lookup ignores
  // case. Returns false for an id that exists already.
  bool create_account(const std::string& user_id, int64_t credits, bool is_operator, const std::string& when);
  std::optional<Account> find_account(const std::string& user_id) const;
  bool has_account(const std::string& user_id) const;  // any case
  std::vector<Account> accounts() const;
  bool delete_account(const std::string& user_id);
  bool set_operator(const std::string& user_id, bool is_operator);
  bool grant_key(const std::string& user_id, const std::string& key);
  bool revoke_key(const std::string& user_id, const std::string& key);  // false: not held
  bool has_key(const std::string& user_id, const std::string& key) const;
  // Stores graphics, ANSI flags and terminal setting of the record.
  bool save_record(const std::string& user_id, const AccountRecord& record);
  bool set_password_hash(const std::string& user_id, const std::string& hash);
  std::optional<std::string> password_hash(const std::string& user_id) const;

  // Credits: one ledger row per change. change_credits refuses a balance
  // below 0 or beyond the 64-bit range.
  std::optional<int64_t> balance(const std::string& user_id) const;
  bool change_credits(const std::string& user_id, int64_t amount, const std::string& kind, const std::string& when);
  std::vector<LedgerRow> ledger(const std::string& user_id) const;
  // The charges (kinds charge and charge-real) of each day from the date
  // `from` ("YYYY-MM-DD") on, oldest first. The days' totals are kept and
  // each call adds only the rows written since the last.
  std::vector<LedgerDay> charges_by_day(const std::string& from) const;

  // SSH public keys (see Runtime). A key an account holds already, by its
  // blob, is a duplicate; an account holding `most` keys takes no more.
  SshKeyAdded add_ssh_key(const std::string& user_id, const SshKey& key, const std::string& when, size_t most);
  std::vector<SshKey> ssh_keys(const std::string& user_id) const;
  std::optional<SshKey> remove_ssh_key(const std::string& user_id, size_t number);
  bool has_ssh_key(const std::string& user_id, const std::string& type, const std::string& base64) const;

  void add_audit(const std::string& when, const std::string& summary, const std::string& detail);
  std::vector<AuditEntry> audit(size_t tail) const;

  // Stores the mail under the next free mail number (at least its own;
  // another process may have numbered mail meanwhile) and keeps that number
  // as the running one. Sets mail.number, mail.id; returns the id.
  int64_t add_mail(MailMessage& mail, const std::string& when);
  std::vector<MailMessage> mail_for(const std::string& user_id) const;  // oldest first
  size_t mail_count(const std::string& user_id, bool unread_only) const;
  // Both act only on mail in user_id's own box; false for any other id.
  bool mark_mail_read(const std::string& user_id, int64_t id);
  bool delete_mail(const std::string& user_id, int64_t id);

  // Named 64-bit values of the host (the running mail number).
  int64_t system_value(const std::string& name, int64_t fallback) const;
  void set_system_value(const std::string& name, int64_t value);

 private:
  const Statement& statement(const char* sql) const { return db_.cached(sql); }
  // Runs body in a transaction of its own, or in a savepoint of the one
  // open already: all of it is kept or none.
  template <class Body>
  auto atomically(Body&& body);

  Database& db_;
  // charges_by_day's totals: by day, of the rows up to last_id.
  struct ChargeTotals {
    int64_t last_id = 0;
    std::map<std::string, LedgerDay> days;
  };
  mutable ChargeTotals charge_totals_;
};

}  // namespace host
