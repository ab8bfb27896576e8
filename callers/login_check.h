// login_check.h - one password login as the host runs it, whatever way the
// caller came in: held back by the Gatekeeper after failed logins, checked
// by the PasswordWorker, and its outcome counted.
//
// The telnet dialogue (Caller) and the SSH login (Server) both log in
// through a LoginCheck, so that a wrong password counts the same towards
// the back-off of the address (and of the pair of address and account) by
// either way, and its owner from elsewhere is not held behind it. The wait is a
// timer of the loop: only this login waits. Everything runs on the loop's
// thread; dropping a LoginCheck cancels its wait, and a check dropped
// before its outcome counts for nothing.
#pragma once

#include "base/event_loop.h"
#include "callers/passwords.h"
#include "host/gatekeeper.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace callers {

class Switchboard;

class LoginCheck {
 public:
  struct Hooks {
    // The check must wait this long first (told once, when it is 1 s or
    // more).
    std::function<void(std::chrono::seconds wait)> waiting;
    // The worker has the check: its result carries the ticket.
    std::function<void(PasswordWorker::Ticket ticket)> checking;
    // The account could not be read.
    std::function<void(const std::exception& e)> failed;
  };

  // The login of user_id from address (base::PeerAddress::network()), for
  // the log lines of `note`.
  LoginCheck(Switchboard& board, std::string address, std::string user_id, std::function<void(std::string_view)> note);
  ~LoginCheck();
  LoginCheck(const LoginCheck&) = delete;
  LoginCheck& operator=(const LoginCheck&) = delete;

  // Waits for the Gatekeeper (the account's own wait counted from here),
  // then reads the account's hash and hands it and
  // the password (wiped here) to the worker. The board must have a
  // PasswordWorker. A hook may drop the LoginCheck.
  void begin(std::string password, Hooks hooks);
  // The worker's answer. A right password clears the account's count and
  // the pair's; a wrong one counts, and its lock-out is logged and audited.
  void finish(bool good);

  const std::string& user_id() const { return user_id_; }

 private:
  void try_check();

  Switchboard& board_;
  std::string address_, user_id_;
  std::function<void(std::string_view)> note_;
  std::string password_;
  Hooks hooks_;
  std::optional<host::Gatekeeper::Check> check_;
  base::EventLoop::TimerId timer_ = 0;
  base::EventLoop::TimePoint asked_{};
  bool told_to_wait_ = false;
};

}  // namespace callers
