// store.h - host.db, the host's own SQLite database: accounts with their
// credits, keys and terminal settings, the credits ledger, the audit
// trail, the mail store and the host's system values.
//
// Every statement is prepared once with bound parameters. Operations made
// of several statements run in a transaction of their own unless the
// runtime already holds one (the transaction of a module routine).
#pragma once

#include "host/runtime.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class Store {
 public:
  Store(const std::filesystem::path& file, int busy_timeout_ms);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The transaction a module routine runs in (BEGIN IMMEDIATE: the routine
  // may write, and a later lock upgrade could fail under another process).
  void begin();
  // A transaction taken by the first statement run afterwards, so that a
  // routine that touches no host data pays nothing for it: that statement
  // calls take, which must begin() this store (and may lock other databases
  // in a fixed order); without take it calls begin().
  void begin_on_first_use(std::function<void()> take = {});
  // Forgets a pending begin_on_first_use() (its taker is beginning now).
  void cancel_pending() const { begin_pending_ = false; take_ = nullptr; }
  void commit();
  void rollback();
  bool in_transaction() const;  // also while a begin_on_first_use() is pending

  // Accounts. User-ids are unique regardless of case; every lookup ignores
  // case. Returns false for an id that exists already.
  bool create_account(const std::string& user_id, int64_t credits, bool is_operator, const std::string& when);
  std::optional<Account> find_account(const std::string& user_id) const;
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
  class Statement;
  Statement& statement(const char* sql) const;
  void exec(const char* sql);
  void take_pending_transaction() const;
  // Runs body in a transaction of its own unless one is open already.
  template <class Body>
  auto atomically(Body&& body);

  sqlite3* db_ = nullptr;
  mutable std::map<const char*, std::unique_ptr<Statement>> statements_;
  mutable bool begin_pending_ = false;
  mutable std::function<void()> take_;
};

}  // namespace host
