// terminal_type.cpp - an SSH caller's terminal from its type.
#include "transports/ssh/terminal_type.h"

#include <string>

namespace transports::ssh {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

host::TerminalSettings terminal_for_type(std::string_view type) {
  std::string name = lower(type);
  if (name.empty() || name == "dumb") return {.ansi = false, .graphics = false, .utf8 = true};
  if (name == "ansi" || name == "ansi-bbs" || starts_with(name, "pcansi") || starts_with(name, "scoansi") ||
      starts_with(name, "syncterm"))
    return {.ansi = true, .graphics = true, .utf8 = false};
  return {.ansi = true, .graphics = true, .utf8 = true};
}

}  // namespace transports::ssh
