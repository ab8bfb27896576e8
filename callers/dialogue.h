// dialogue.h - one part of the host's dialogue with a caller (login and
// sign-up, the host's menu, the pager, paging, mail, terminal settings,
// SSH keys, the operators' tools, the module), as the Caller runs it.
//
// A Caller runs one Dialogue at a time: it hands it every line the caller
// types, and a dialogue moves the call on by asking the Caller to go to the
// next one (Caller::go, Caller::show_menu). A dialogue that goes on returns
// at once: the Caller keeps the one it replaced alive until that line has
// been answered. A dialogue knows nothing of connections; it shows text and
// asks through the Caller, in code page 437.
#pragma once

#include "callers/passwords.h"

#include <string>
#include <string_view>

namespace callers {

// The menu key of a typed line: the first character of its first word, in
// upper case; 0 for a blank line.
inline char menu_key(std::string_view line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  char c = line[at];
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

class Dialogue {
 public:
  virtual ~Dialogue() = default;

  // Shows the dialogue's first screen and asks its first question.
  virtual void start() = 0;
  // A line the caller typed.
  virtual void line(const std::string& line) = 0;
  // What the caller is doing, for the lists of callers.
  virtual std::string activity() const = 0;

  // The call is over: waits and checks in progress are dropped.
  virtual void stop() {}
  // Whether the caller's input waits (a password being checked).
  virtual bool holds_input() const { return false; }
  // A password result: whether this dialogue waits for it, and the result.
  virtual bool awaits(PasswordWorker::Ticket) const { return false; }
  virtual void password_done(const PasswordWorker::Result&) {}
  // The caller is in the module, whose output is the screen.
  virtual bool in_module() const { return false; }
  // Output the module sent while this dialogue runs.
  virtual void module_output(std::string_view) {}
};

}  // namespace callers
