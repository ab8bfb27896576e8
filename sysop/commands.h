// commands.h - the sysop's subcommands of the tarnvale command: accounts,
// the audit trail and ledger, mail, and what goes to the running server
// (who, broadcast, disconnect, shutdown). Each returns the process's exit
// status.
#pragma once

#include <optional>
#include <string>
#include <vector>

// Sysop commands: tarnvale account / audit / mail / ledger / who /
// broadcast / disconnect. Numbers come as typed, so that a bad one gets a
// clear message. Status 0: done; 1: refused (no such account, no server
// running, a failure); 2: a bad argument.
int run_account_add(const std::string& data_dir, const std::string& user_id, bool is_operator,
                    const std::optional<std::string>& credits);
int run_account_list(const std::string& data_dir);
int run_account_credit(const std::string& data_dir, const std::string& user_id, const std::string& amount);
int run_account_key(const std::string& data_dir, const std::string& user_id, const std::string& key);
int run_account_unkey(const std::string& data_dir, const std::string& user_id, const std::string& key);
// An account's SSH public keys: a key line (ssh-keygen's .pub file; "-"
// reads it from standard input) added, the keys listed by number with
// their fingerprints, one removed by its number.
int run_account_ssh_key_add(const std::string& data_dir, const std::string& user_id, const std::string& line);
int run_account_ssh_key_list(const std::string& data_dir, const std::string& user_id);
int run_account_ssh_key_remove(const std::string& data_dir, const std::string& user_id, const std::string& number);
int run_account_operator(const std::string& data_dir, const std::string& user_id, const std::string& yes_no);
int run_account_password(const std::string& data_dir, const std::string& user_id);
// A caller on line under the account is hung up first (by the running
// server of the data directory, which then deletes the account itself).
int run_account_delete(const std::string& data_dir, const std::string& user_id);
int run_audit(const std::string& data_dir, const std::optional<std::string>& tail);
int run_ledger(const std::string& data_dir, const std::optional<std::string>& user_id,
               const std::optional<std::string>& tail);
int run_mail(const std::string& data_dir, const std::string& user_id);
// These need the running server of the data directory (its control
// socket); who answers "nobody" without one.
int run_who(const std::string& data_dir);
int run_broadcast(const std::string& data_dir, const std::string& text);
int run_disconnect(const std::string& data_dir, const std::string& line);
int run_shutdown(const std::string& data_dir, const std::string& minutes);

// Backup and restore of a data directory. backup: an online copy of
// host.db by SQLite's backup API (a server may be running), with the SSH
// host keys, tarnvale.toml, the message and description files and the
// winners report, into DIR (made new; it must not exist or be empty).
// restore: those files from DIR into a new data directory NEW (it must not
// exist or be empty), the keys owner-only as the server makes them.
int run_backup(const std::string& data_dir, const std::string& backup_dir);
int run_restore(const std::string& backup_dir, const std::string& data_dir);

// The BBSes that send their callers by RLogin (host/peers.h): `tarnvale
// peer add/list/remove/secret`. The secret is asked as a password is (the
// terminal, or one line of standard input) and kept only as its hash.
struct PeerAddOptions {
  std::string tag;
  std::string name;
  std::vector<std::string> addresses;
  std::optional<std::string> max_calls;
  std::string order = "secret-first";  // or "user-first"
  std::string credits = "start";       // or "sysop"
};
int run_peer_add(const std::string& data_dir, const PeerAddOptions& options);
int run_peer_list(const std::string& data_dir);
int run_peer_remove(const std::string& data_dir, const std::string& tag, bool with_players);
int run_peer_secret(const std::string& data_dir, const std::string& tag);
