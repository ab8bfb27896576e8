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
    throw SettingsError(
        describe(file, key, "must be an integer from " + std::to_string(low) + " to " + std::to_string(high)));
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

// An ADDR:PORT key (empty allowed where the service may be off); the
// default when the key is missing.
std::string read_listen(const toml::table& table, const std::filesystem::path& file, std::string_view key,
                        std::string fallback, bool may_be_empty) {
  std::optional<std::string> text = read_text(table, file, key);
  if (!text) return fallback;
  ListenAddress address;
  if (!(may_be_empty && text->empty()) && !parse_listen(*text, address)) {
    throw SettingsError(describe(file, key,
                                 may_be_empty ? "must be ADDR:PORT with a port from 0 to 65535, or empty"
                                              : "must be ADDR:PORT with a port from 0 to 65535"));
  }
  return *text;
}

bool parse_number(std::string_view text, int& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// An origin as a browser sends it: scheme, host, maybe a port; no path.
bool valid_origin(std::string_view origin) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = origin.substr(scheme.size());
    if (rest.empty() || rest.size() > 255) return false;
    for (char c : rest) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == ':' || c == '[' || c == ']';
      if (!ok) return false;
    }
    return true;
  }
  return false;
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
      << "# Address and port the SSH host listens on (ADDR:PORT); empty: no SSH.\n"
      << "# The host keys are made in the data directory on first start.\n"
      << "ssh_listen = \"" << d.ssh_listen << "\"\n"
      << "# Callers at once (1 to " << MAX_LINES << ").\n"
      << "lines = " << d.lines << "\n"
      << "# Credits a new account starts with.\n"
      << "starting_credits = " << d.starting_credits << "\n"
      << "# A telnet caller who types nothing for this many minutes is hung up.\n"
      << "idle_timeout_minutes = " << d.idle_timeout_minutes << "\n"
      << "# Local time (HH:MM) of the nightly clean-up.\n"
      << "nightly_time = \"05:00\"\n"
      << "# A door-mode caller who types nothing for this many minutes is hung up.\n"
      << "door_idle_timeout_minutes = " << d.door_idle_timeout_minutes << "\n"
      << "# A caller who has not logged in or signed up this many seconds after\n"
      << "# connecting is hung up.\n"
      << "login_deadline_seconds = " << d.login_deadline_seconds << "\n"
      << "# Calls at once from one address (an IPv6 caller's /64 network);\n"
      << "# a caller beyond them is told the lines are busy.\n"
      << "connections_per_address = " << d.connections_per_address << "\n"
      << "# New accounts one address may make in an hour (0: no sign-ups).\n"
      << "signups_per_address_per_hour = " << d.signups_per_address_per_hour << "\n"
      << "# ANSI callers are sent only what changes on their screen; false sends the\n"
      << "# bytes as the module and the host make them (for checking message texts).\n"
      << "screen_optimiser = " << (d.screen_optimiser ? "true" : "false") << "\n"
      << "\n"
      << "# Address and port of the web terminal (ADDR:PORT, e.g. \"127.0.0.1:8080\");\n"
      << "# empty for none. `tarnvale serve --web ADDR:PORT` overrides it.\n"
      << "web_listen = \"\"\n"
      << "# Pages besides the host's own that may open a web caller, such as the\n"
      << "# public address of a reverse proxy: [\"https://bbs.example.org\"].\n"
      << "web_origins = []\n"
      << "# Name web callers in the log by the X-Forwarded-For address a reverse\n"
      << "# proxy adds. Only behind such a proxy: anyone can send the header.\n"
      << "web_trust_forwarded = false\n"
      << "# An idle telnet caller is warned this many seconds before being hung up (0: never).\n"
      << "idle_warning_seconds = " << d.idle_warning_seconds << "\n"
      << "# Pages one caller may send: this many a minute on average, and this many at once.\n"
      << "page_rate_per_minute = " << d.page_rate_per_minute << "\n"
      << "page_burst = " << d.page_burst << "\n";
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

  static constexpr std::string_view KNOWN[] = {"listen",
                                               "ssh_listen",
                                               "lines",
                                               "starting_credits",
                                               "idle_timeout_minutes",
                                               "nightly_time",
                                               "door_idle_timeout_minutes",
                                               "login_deadline_seconds",
                                               "connections_per_address",
                                               "signups_per_address_per_hour",
                                               "screen_optimiser",
                                               "web_listen",
                                               "web_origins",
                                               "web_trust_forwarded",
                                               "idle_warning_seconds",
                                               "page_rate_per_minute",
                                               "page_burst"};
  for (const auto& [key, value] : table) {
    bool known = false;
    for (std::string_view k : KNOWN) known = known || key.str() == k;
    if (!known) throw SettingsError(describe(file, key.str(), "is not a setting"));
  }

  Settings s;
  s.listen = read_listen(table, file, "listen", s.listen, false);
  s.ssh_listen = read_listen(table, file, "ssh_listen", s.ssh_listen, true);
  s.lines = static_cast<int>(read_integer(table, file, "lines", s.lines, 1, MAX_LINES));
  s.starting_credits =
      read_integer(table, file, "starting_credits", s.starting_credits, 0, std::numeric_limits<int32_t>::max());
  s.idle_timeout_minutes =
      static_cast<int>(read_integer(table, file, "idle_timeout_minutes", s.idle_timeout_minutes, 1, MAX_MINUTES));
  if (auto nightly = read_text(table, file, "nightly_time")) {
    if (!parse_clock_time(*nightly, s.nightly_hour, s.nightly_minute)) {
      throw SettingsError(describe(file, "nightly_time", "must be a local time \"HH:MM\" from 00:00 to 23:59"));
    }
  }
  s.door_idle_timeout_minutes = static_cast<int>(
      read_integer(table, file, "door_idle_timeout_minutes", s.door_idle_timeout_minutes, 1, MAX_MINUTES));
  s.login_deadline_seconds =
      static_cast<int>(read_integer(table, file, "login_deadline_seconds", s.login_deadline_seconds, 5, 3600));
  s.connections_per_address =
      static_cast<int>(read_integer(table, file, "connections_per_address", s.connections_per_address, 1, MAX_LINES));
  s.signups_per_address_per_hour = static_cast<int>(
      read_integer(table, file, "signups_per_address_per_hour", s.signups_per_address_per_hour, 0, 1000));
  if (const toml::node* node = table.get("screen_optimiser")) {
    const std::optional<bool> on = node->value<bool>();
    if (!on || !node->is_boolean()) throw SettingsError(describe(file, "screen_optimiser", "must be true or false"));
    s.screen_optimiser = *on;
  }
  s.web_listen = read_listen(table, file, "web_listen", s.web_listen, true);
  if (const toml::node* node = table.get("web_origins")) {
    const toml::array* origins = node->as_array();
    if (origins == nullptr) throw SettingsError(describe(file, "web_origins", "must be a list of quoted texts"));
    for (const toml::node& entry : *origins) {
      std::optional<std::string> origin = entry.value_exact<std::string>();
      if (!origin || !valid_origin(*origin)) {
        throw SettingsError(
            describe(file, "web_origins", "each must be \"http://HOST[:PORT]\" or \"https://HOST[:PORT]\""));
      }
      s.web_origins.push_back(*origin);
    }
  }
  if (const toml::node* node = table.get("web_trust_forwarded")) {
    std::optional<bool> value = node->value_exact<bool>();
    if (!value) throw SettingsError(describe(file, "web_trust_forwarded", "must be true or false"));
    s.web_trust_forwarded = *value;
  }
  s.idle_warning_seconds =
      static_cast<int>(read_integer(table, file, "idle_warning_seconds", s.idle_warning_seconds, 0, 3600));
  s.page_rate_per_minute =
      static_cast<int>(read_integer(table, file, "page_rate_per_minute", s.page_rate_per_minute, 1, 600));
  s.page_burst = static_cast<int>(read_integer(table, file, "page_burst", s.page_burst, 1, 100));
  return s;
}

}  // namespace server
