// login_check.cpp - a password login held back by the Gatekeeper, checked
// by the PasswordWorker, its outcome counted.
#include "callers/login_check.h"

#include "callers/caller.h"
#include "host/runtime.h"
#include "text/caller_text.h"

namespace callers {

using namespace std::chrono_literals;

LoginCheck::LoginCheck(Switchboard& board, std::string address, std::string user_id,
                       std::function<void(std::string_view)> note)
    : board_(board), address_(std::move(address)), user_id_(std::move(user_id)), note_(std::move(note)) {}

LoginCheck::~LoginCheck() {
  wipe(password_);
  board_.loop().cancel(timer_);
}

void LoginCheck::begin(std::string password, Hooks hooks) {
  password_ = std::move(password);
  wipe(password);
  hooks_ = std::move(hooks);
  asked_ = board_.loop().now();
  told_to_wait_ = false;
  try_check();
}

void LoginCheck::try_check() {
  timer_ = 0;
  if (host::Gatekeeper* gate = board_.gatekeeper()) {
    base::EventLoop& loop = board_.loop();
    std::optional<host::Gatekeeper::Check> check = gate->begin_check(address_, user_id_, loop.now(), asked_);
    if (!check) {
      host::Gatekeeper::TimePoint at = gate->check_time(address_, user_id_, loop.now(), asked_);
      if (at == host::Gatekeeper::TimePoint::max()) {
        // Another check from the address runs: after it.
        timer_ = loop.after(50ms, [this] { try_check(); });
        return;
      }
      if (!told_to_wait_ && at - loop.now() >= 1s) {
        told_to_wait_ = true;
        timer_ = loop.at(at, [this] { try_check(); });
        // A copy: what the hook does may drop this LoginCheck.
        auto waiting = hooks_.waiting;
        if (waiting) waiting(std::chrono::ceil<std::chrono::seconds>(at - loop.now()));
        return;
      }
      timer_ = loop.at(at, [this] { try_check(); });
      return;
    }
    check_.emplace(std::move(*check));
  }
  // The hash is read here; the worker compares it (an unknown account's
  // missing hash costs the worker as much time as a wrong password).
  std::optional<std::string> hash;
  try {
    if (board_.runtime().find_account(user_id_)) hash = board_.runtime().password_hash(user_id_);
  } catch (const std::exception& e) {
    wipe(password_);
    check_.reset();
    auto failed = hooks_.failed;
    if (failed) failed(e);
    return;
  }
  PasswordWorker::Ticket ticket = board_.passwords()->check(std::move(hash), password_);
  wipe(password_);
  auto checking = hooks_.checking;
  if (checking) checking(ticket);
}

void LoginCheck::finish(bool good) {
  std::optional<host::Gatekeeper::Check> check = std::move(check_);
  check_.reset();
  board_.count_login(good);
  if (good) {
    if (check) check->succeeded();
    return;
  }
  if (!check) return;
  // Every failure holds the next check back: each is a lock-out, logged
  // and in the audit trail.
  host::Gatekeeper::Failure failure = check->failed(board_.loop().now());
  std::string detail = text::text_for_other_caller(user_id_, text::Charset::cp437) + " from " + address_ +
                       ": failure " + std::to_string(failure.account_failures) + " of the account, " +
                       std::to_string(failure.address_failures) + " from the address; next check in " +
                       std::to_string(failure.delay.count()) + " ms";
  note_("login lock-out: " + detail);
  try {
    board_.runtime().write_audit("Login lock-out", detail);
  } catch (const std::exception& e) {
    note_(std::string("audit failed: ") + e.what());
  }
}

}  // namespace callers
