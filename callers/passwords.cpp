// passwords.cpp - user-id and password rules, Argon2id hashing and the
// stored hashes of host.db.
#include "callers/passwords.h"

#include "host/runtime.h"

#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace callers {

namespace {

// Checks the form of user-ids and passwords, makes and verifies their Argon2id hashes, and runs
// that slow work on the calling thread or on workers. set_password and check_password do it all at
// once through the Runtime. In PasswordWorker a job goes from hash or check into jobs_, is done by
// work outside the lock, and comes back through results_, the eventfd telling the owner to call
// take_results. One mutex guards both queues, the ticket counter and the two flags.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

void ensure_sodium() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

// A hash that no typed password matches in practice, verified in place of a
// missing one so that an unknown user-id takes as long as a wrong password.
const std::string& stand_in_hash() {
  // The language runs this initialisation once, even when several threads arrive together; the
  // others wait for it and then share the text.
  static const std::string hash = [] {
    unsigned char random[32];
    ensure_sodium();
    randombytes_buf(random, sizeof random);
    // The length is given because the random bytes may include NULs, which would otherwise end the
    // text early.
    std::string text(reinterpret_cast<const char*>(random), sizeof random);
    return hash_password(text).value_or(std::string());
  }();
  return hash;
}

}  // namespace

std::optional<std::string> user_id_problem(std::string_view user_id) {
  // Comes first so that front() below has a character to read.
  if (user_id.size() < USER_ID_MIN_LENGTH || user_id.size() > USER_ID_MAX_LENGTH) {
    return "must be " + std::to_string(USER_ID_MIN_LENGTH) + " to " + std::to_string(USER_ID_MAX_LENGTH) +
           " characters long";
  }
  if (!ascii_letter(user_id.front())) return "must begin with a letter";
  for (size_t i = 1; i < user_id.size(); ++i) {
    char c = user_id[i];
    if (c == ' ') {
      // The loop starts at 1, so i - 1 is always a valid index. "AB  C" fails here at i = 3; "ABC
      // " passes here at i = 3 and fails the next test, as 3 + 1 is its length.
      if (user_id[i - 1] == ' ') return "must not hold two blanks in a row";
      if (i + 1 == user_id.size()) return "must not end with a blank";
    } else if (!ascii_letter(c) && !ascii_digit(c)) {
      return "may hold only letters, digits and single blanks";
    }
  }
  return std::nullopt;
}

std::optional<std::string> password_problem(std::string_view password) {
  if (password.size() < PASSWORD_MIN_LENGTH || password.size() > PASSWORD_MAX_LENGTH) {
    return "must be " + std::to_string(PASSWORD_MIN_LENGTH) + " to " + std::to_string(PASSWORD_MAX_LENGTH) +
           " characters long";
  }
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and be refused as
  // control characters. The length above counts bytes, so a two-byte UTF-8 letter counts as two.
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7f) return "must not hold control characters";
  }
  return std::nullopt;
}

std::optional<std::string> hash_password(std::string_view password) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  // Each call draws a fresh salt, so one password gives a different text each time. Hashes must be
  // compared by verify_password, not as strings.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool verify_password(const std::string& hash, std::string_view password) {
  ensure_sodium();
  // crypto_pwhash_str_verify reads a NUL-terminated text of at most
  // crypto_pwhash_STRBYTES bytes; anything longer is not one of ours.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool set_password(host::Runtime& runtime, const std::string& user_id, const std::string& password) {
  if (password_problem(password)) return false;
  std::optional<host::Account> account = runtime.find_account(user_id);
  if (!account) return false;
  std::optional<std::string> hash = hash_password(password);
  if (!hash) return false;
  // Stored under the user-id of the account found, not the spelling typed.
  return runtime.set_password_hash(account->user_id, *hash);
}

bool check_password(host::Runtime& runtime, const std::string& user_id, const std::string& password) {
  std::optional<std::string> hash;
  if (runtime.find_account(user_id)) hash = runtime.password_hash(user_id);
  if (!hash) {
    // Called only for the time it takes; the answer is false whatever it returns.
    verify_password(stand_in_hash(), password);
    return false;
  }
  return verify_password(*hash, password);
}

void wipe(std::string& secret) {
  // clear alone would leave the characters in the buffer, and a plain memset of a dying string may
  // be optimised away; sodium_memzero is not.
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

// ---- PasswordWorker --------------------------------------------------------

// A job lives on the heap and is never moved, so its one copy of the
// password is the one wiped.
struct PasswordWorker::Job {
  enum class Kind { Hash, Check };
  Job(Ticket for_ticket, Kind job_kind, std::optional<std::string> stored_hash, std::string_view typed)
      : ticket(for_ticket), kind(job_kind), hash(std::move(stored_hash)), password(typed) {}
  ~Job() {
    if (!password.empty()) sodium_memzero(password.data(), password.size());
  }
  // Without a copy constructor there is no implicit move either, so the queue and the worker can
  // pass on only the pointer.
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  Ticket ticket;
  Kind kind;
  std::optional<std::string> hash;
  std::string password;
};

// Non-blocking, so that take_results returns at once when nothing has been signalled.
PasswordWorker::PasswordWorker(int threads) : ready_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!ready_) throw std::system_error(errno, std::generic_category(), "eventfd");
  ensure_sodium();
  try {
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { work(); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
    throw;
  }
}

PasswordWorker::~PasswordWorker() {
  {
    // Set under the lock, or a worker that has just tested the flag and is about to sleep could
    // miss the wake-up and never be joined.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Destroying the jobs also wipes their passwords.
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

PasswordWorker::Ticket PasswordWorker::hash(std::string_view password) {
  std::lock_guard lock(mutex_);
  Ticket ticket = next_ticket_++;
  jobs_.push_back(std::make_unique<Job>(ticket, Job::Kind::Hash, std::nullopt, password));
  wake_.notify_one();
  return ticket;
}

PasswordWorker::Ticket PasswordWorker::check(std::optional<std::string> hash, std::string_view password) {
  std::lock_guard lock(mutex_);
  Ticket ticket = next_ticket_++;
  jobs_.push_back(std::make_unique<Job>(ticket, Job::Kind::Check, std::move(hash), password));
  wake_.notify_one();
  return ticket;
}

std::vector<PasswordWorker::Result> PasswordWorker::take_results() {
  // The count is read before the results are taken: a result finished
  // after this read writes the count again, and the next poll sees it.
  uint64_t count = 0;
  // The read sets the eventfd's count back to 0; its value is not needed. A result may be taken
  // before its write arrives, so a later wake-up can find an empty list.
  [[maybe_unused]] ssize_t n = ::read(ready_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(results_, {});
}

void PasswordWorker::hold() {
  // Stops only the taking of new jobs; one already in hand runs on and delivers its result.
  std::lock_guard lock(mutex_);
  held_ = true;
}

void PasswordWorker::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

size_t PasswordWorker::jobs_waiting() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void PasswordWorker::work() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      // stopping_ is tested apart from held_, so the worker can be destroyed while held.
      wake_.wait(lock, [this] { return stopping_ || (!held_ && !jobs_.empty()); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    Result result;
    result.ticket = job->ticket;
    try {
      if (job->kind == Job::Kind::Hash) {
        std::optional<std::string> hash = hash_password(job->password);
        result.ok = hash.has_value();
        if (hash) result.hash = std::move(*hash);
      } else if (job->hash) {
        result.ok = verify_password(*job->hash, job->password);
      } else {
        // result.ok keeps its false; the call only spends the time of a real check.
        verify_password(stand_in_hash(), job->password);
      }
    } catch (const std::exception&) {
      // Out of memory: no hash, no match.
      result.ok = false;
      result.hash.clear();
    }
    // Wipes the password before the result can be seen by the owner.
    job.reset();
    {
      std::lock_guard lock(mutex_);
      results_.push_back(std::move(result));
    }
    // Written after the result is queued: the other way round, the owner could clear the count,
    // find nothing and not be woken again. Two results before one poll make the count 2; one read
    // clears it and one take returns both.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(ready_.get(), &one, sizeof one);
  }
}

}  // namespace callers
