// sysop.h - pieces of the sysop's commands that stand on their own:
// reading a new password and showing host data on the sysop's terminal.
// The commands are declared in commands.h and live one file per subject:
// accounts.cpp, ssh_keys.cpp, records.cpp (audit, ledger), mail.cpp,
// server_tools.cpp (the running server), backup.cpp; common.h is what they
// share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace sysop {

// The rule a new password (or secret) is held to: why it cannot be used,
// or nullopt.
using SecretRule = std::optional<std::string> (*)(std::string_view);

// A new password for user_id. When `in` is a terminal: asked on the
// terminal with echo off, twice, and both must match; otherwise one line of
// `in` (its line end removed). nullopt with `error` set when nothing usable
// was given: end of input, a mismatch, a password that breaks the rule
// (the password rule unless another is given: a peer's secret).
std::optional<std::string> read_new_password(const std::string& user_id, std::FILE* in, std::string& error,
                                             SecretRule rule = nullptr);

// Host text (code page 437, CR line ends) as the sysop's UTF-8 terminal
// should show it: CR and CR LF become LF, and control characters other
// than LF and TAB are shown as '?', so stored text cannot move the cursor,
// change colours or retitle the terminal.
std::string terminal_text(std::string_view cp437);

}  // namespace sysop
