// settings.cpp - reading and writing tarnvale.toml.
#include "server/settings.h"

#include "server/files.h"

#include <toml++/toml.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace server {

namespace {

std::string describe(const std::filesystem::path& file, std::string_view key, std::string_view problem) {
  std::string text = file.string();
  text += ": ";
  text += key;
  text += ": ";
  text += problem;
  return text;
}

// An integer key within [low, high]; the default when the key is missing.
int64_t read_integer(const toml::table& table, const std::filesystem::path& file, std::string_view key,
                     int64_t fallback, int64_t low, int64_t high) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return fallback;
  std::optional<int64_t> value = node->value_exact<int64_t>();
  if (!value || *value < low || *value > high) {
    throw SettingsError(describe(file, key,
                                 "must be an integer from " + std::to_string(low) + " to " + std::to_string(high)));
  }
  return *value;
}

std::optional<std::string> read_text(const toml::table& table, const std::filesystem::path& file,
                                     std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  std::optional<std::string> value = node->value_exact<std::string>();
  if (!value) throw SettingsError(describe(file, key, "must be a quoted text"));
  return value;
}

bool parse_number(std::string_view text, int& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

constexpr int MAX_LINES = 10000;
constexpr int MAX_MINUTES = 24 * 60;

}  // namespace

bool parse_listen(const std::string& text, ListenAddress& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    // A bracketed IPv6 address.
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      if (!ok) return false;
    }
  } else {
    for (char c : host) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
      if (!ok) return false;
    }
  }
  int port = 0;
  if (!parse_number(std::string_view(text).substr(colon + 1), port) || port > 65535) return false;
  out.host = host;
  out.port = static_cast<uint16_t>(port);
  return true;
}

bool parse_clock_time(const std::string& text, int& hour, int& minute) {
  if (text.size() != 5 || text[2] != ':') return false;
  int h = 0, m = 0;
  if (!parse_number(std::string_view(text).substr(0, 2), h) || !parse_number(std::string_view(text).substr(3, 2), m)) {
    return false;
  }
  if (h > 23 || m > 59) return false;
  hour = h;
  minute = m;
  return true;
}

std::string default_settings_text() {
  Settings d;
  std::ostringstream out;
  out << "# Tarnvale host settings. Flags of `tarnvale serve` override them.\n"
      << "\n"
      << "# Address and port the telnet host listens on (ADDR:PORT).\n"
      << "listen = \"" << d.listen << "\"\n"
      << "# Callers at once (1 to " << MAX_LINES << ").\n"
      << "lines = " << d.lines << "\n"
      << "# Credits a new account starts with.\n"
      << "starting_credits = " << d.starting_credits << "\n"
      << "# A telnet caller who types nothing for this many minutes is hung up.\n"
      << "idle_timeout_minutes = " << d.idle_timeout_minutes << "\n"
      << "# Local time (HH:MM) of the nightly clean-up.\n"
      << "nightly_time = \"05:00\"\n"
      << "# A door-mode caller who types nothing for this many minutes is hung up.\n"
      << "door_idle_timeout_minutes = " << d.door_idle_timeout_minutes << "\n";
  return out.str();
}

Settings load_settings(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / SETTINGS_FILE_NAME;
  try {
    create_file_whole(file, default_settings_text());
  } catch (const std::filesystem::filesystem_error&) {
    throw SettingsError(file.string() + ": cannot be written");
  }

  toml::table table;
  try {
    table = toml::parse_file(file.string());
  } catch (const toml::parse_error& e) {
    std::ostringstream text;
    text << file.string() << ": line " << e.source().begin.line << ": " << e.description();
    throw SettingsError(text.str());
  }

  static constexpr std::string_view KNOWN[] = {"listen", "lines", "starting_credits", "idle_timeout_minutes",
                                               "nightly_time", "door_idle_timeout_minutes"};
  for (const auto& [key, value] : table) {
    bool known = false;
    for (std::string_view k : KNOWN) known = known || key.str() == k;
    if (!known) throw SettingsError(describe(file, key.str(), "is not a setting"));
  }

  Settings s;
  if (auto listen = read_text(table, file, "listen")) {
    ListenAddress address;
    if (!parse_listen(*listen, address)) {
      throw SettingsError(describe(file, "listen", "must be ADDR:PORT with a port from 0 to 65535"));
    }
    s.listen = *listen;
  }
  s.lines = static_cast<int>(read_integer(table, file, "lines", s.lines, 1, MAX_LINES));
  s.starting_credits = read_integer(table, file, "starting_credits", s.starting_credits, 0,
                                    std::numeric_limits<int32_t>::max());
  s.idle_timeout_minutes =
      static_cast<int>(read_integer(table, file, "idle_timeout_minutes", s.idle_timeout_minutes, 1, MAX_MINUTES));
  if (auto nightly = read_text(table, file, "nightly_time")) {
    if (!parse_clock_time(*nightly, s.nightly_hour, s.nightly_minute)) {
      throw SettingsError(describe(file, "nightly_time", "must be a local time \"HH:MM\" from 00:00 to 23:59"));
    }
  }
  s.door_idle_timeout_minutes = static_cast<int>(
      read_integer(table, file, "door_idle_timeout_minutes", s.door_idle_timeout_minutes, 1, MAX_MINUTES));
  return s;
}

}  // namespace server
