// passwords.h - callers' credentials: the rules for a user-id and a
// password, and the passwords themselves, kept in host.db only as Argon2id
// hashes (libsodium's crypto_pwhash_str text, salt and cost included).
//
// Shared by the sysop's `account add` and the telnet host's sign-up and
// login, so that both apply one rule and one hash format. The hashing
// functions touch no Runtime and may run on any thread; the others use the
// Runtime and belong to its thread. PasswordWorker runs the hashing on
// threads of its own for the telnet host, whose one loop thread serves every
// caller.
#pragma once

#include "base/fd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace host {
class Runtime;
}

namespace callers {
using base::UniqueFd;

inline constexpr size_t USER_ID_MIN_LENGTH = 3;
inline constexpr size_t USER_ID_MAX_LENGTH = 29;  // the account record's 30 bytes hold 29 and a NUL
inline constexpr size_t PASSWORD_MIN_LENGTH = 6;
inline constexpr size_t PASSWORD_MAX_LENGTH = 128;

// Why a user-id cannot be used, or nullopt when it can: 3 to 29
// characters, beginning with a letter, then letters, digits and single
// blanks between them (no blank at the end, none doubled). Letters are the
// ASCII ones. Uniqueness regardless of case is the account store's check.
std::optional<std::string> user_id_problem(std::string_view user_id);
inline bool valid_user_id(std::string_view user_id) { return !user_id_problem(user_id); }

// Why a password cannot be used, or nullopt: PASSWORD_MIN_LENGTH to
// PASSWORD_MAX_LENGTH bytes, no control characters.
std::optional<std::string> password_problem(std::string_view password);

// The crypto_pwhash_str text of a password at libsodium's interactive cost
// (Argon2id, 64 MiB, about 70 ms); nullopt when libsodium fails (out of
// memory). Thread-safe.
std::optional<std::string> hash_password(std::string_view password);
// Whether password matches a crypto_pwhash_str text. A text that is not
// such a hash matches nothing. Thread-safe.
bool verify_password(const std::string& hash, std::string_view password);

// Hashes the password and stores it for the account (any case of the
// user-id), replacing an earlier one. false: no such account, a password
// that breaks the rule, or the hash could not be made or stored.
bool set_password(host::Runtime& runtime, const std::string& user_id, const std::string& password);
// Whether the account exists, has a password and the password matches.
// An unknown account or one without a password costs as much time as a
// wrong password, so the answer's timing does not tell which it was.
bool check_password(host::Runtime& runtime, const std::string& user_id, const std::string& password);

// Overwrites a password (any secret) and empties it.
void wipe(std::string& secret);

// Hashes and checks passwords on threads of its own, so that the tens of
// milliseconds each takes hold up only the caller waiting for it. Jobs are
// given and results taken on one thread, the owner's; ready_fd becomes
// readable when results wait. A job's password is a copy of its own, wiped
// once the job is done. No Runtime is touched: the owner reads and stores
// the hashes on its thread.
class PasswordWorker {
 public:
  using Ticket = uint64_t;  // names a job in its result; never 0
  struct Result {
    Ticket ticket = 0;
    bool ok = false;   // check: the password matches; hash: the hash was made
    std::string hash;  // hash: the crypto_pwhash_str text
  };

  // Starts the threads (at least one); throws std::system_error when the
  // eventfd or a thread cannot be made.
  explicit PasswordWorker(int threads = 1);
  // Jobs not yet begun are dropped; those in hand finish; the threads are
  // joined.
  ~PasswordWorker();
  PasswordWorker(const PasswordWorker&) = delete;
  PasswordWorker& operator=(const PasswordWorker&) = delete;

  // An eventfd, readable while results wait for take_results.
  int ready_fd() const { return ready_.get(); }
  // A hash of the password.
  Ticket hash(std::string_view password);
  // Whether the password matches the hash. No hash (an unknown account, or
  // one without a password) matches nothing but costs as much time as a
  // wrong password, so the answer's timing does not tell which it was.
  Ticket check(std::optional<std::string> hash, std::string_view password);
  // The results finished since the last call, in the order they finished.
  std::vector<Result> take_results();

  // Jobs not yet begun wait until release (tests: a job that takes as long
  // as they like).
  void hold();
  void release();
  size_t jobs_waiting() const;  // given and not yet begun

 private:
  struct Job;
  void work();

  UniqueFd ready_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::vector<Result> results_;
  Ticket next_ticket_ = 1;
  bool held_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // started last, joined before the rest goes
};

}  // namespace callers
