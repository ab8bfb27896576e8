// log.cpp - timestamped log lines on standard error.
#include "base/log.h"

#include "base/lines.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace base {

namespace {

// Builds each log entry as one string for standard error. log_line puts the shown line number and
// peer before the text and passes it to log, which drops it while logging is off and otherwise
// adds time and name. Both settings are function statics, set up at first use.
std::string& log_name() {
  static std::string name = "tarnvale";
  return name;
}

bool& log_enabled() {
  static bool enabled = true;
  return enabled;
}

std::string timestamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

void set_log_name(std::string name) { log_name() = std::move(name); }

void set_log_enabled(bool enabled) { log_enabled() = enabled; }

void log(std::string_view text) {
  if (!log_enabled()) return;
  std::string out = timestamp() + " " + log_name() + ": ";
  out.append(text);
  out += '\n';
  // One call writes the entry with its newline, so entries from two threads do not mix.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void log_line(int line, std::string_view peer, std::string_view text) {
  std::string out = "line " + std::to_string(shown_line(line)) + " (";
  out.append(peer);
  out += "): ";
  out.append(text);
  log(out);
}

}  // namespace base
