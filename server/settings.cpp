// settings.cpp - reading and writing tarnvale.toml, row by row of the
// settings table.
#include "server/settings.h"

#include "base/numbers.h"
#include "server/files.h"

#include <toml++/toml.h>

#include <sstream>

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

// An origin as a browser sends it: scheme, host, maybe a port; no path.
bool valid_origin(std::string_view origin) {
  // The first scheme that matches settles the answer, so the loop goes on only while none has. The
  // comparison is exact: a scheme in capitals is refused.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = origin.substr(scheme.size());
    if (rest.empty() || rest.size() > 255) return false;
    for (char c : rest) {
      // The slash is not accepted, so even a single one after the host refuses the origin. Colon
      // and brackets are let through for a port and for an IPv6 host.
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
                c == ':' || c == '[' || c == ']';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

// Stores an integer in the row's field, whichever width it has.
void store_integer(Settings& s, const SettingRow& row, int64_t value) {
  // The variant in the row tells the width: get_if gives null when the field is not an int, and
  // std::get throws if it is not an int64_t either. An integer row must therefore hold one of
  // these two.
  if (auto field = std::get_if<int Settings::*>(&row.field)) {
    s.** field = static_cast<int>(value);  // the row's range fits an int
  } else {
    s.*std::get<int64_t Settings::*>(row.field) = value;
  }
}

// The row's value from its TOML node; SettingsError naming the key when it
// cannot be used.
void read_row(Settings& s, const SettingRow& row, const toml::node& node, const std::filesystem::path& file) {
  // It throws every time, so the code after a call to it may dereference the value that was just
  // tested.
  auto fail = [&](std::string_view problem) { throw SettingsError(describe(file, row.name, problem)); };
  switch (row.type) {
    case SettingType::integer: {
      // value_exact converts nothing: 5.0 or "5" is refused for an integer setting, as 1 is for a
      // boolean one. Both ends of the row's range are allowed.
      std::optional<int64_t> value = node.value_exact<int64_t>();
      if (!value || *value < row.min || *value > row.max)
        throw SettingsError(file.string() + ": " + base::whole_number_rule(row.name, row.min, row.max));
      store_integer(s, row, *value);
      break;
    }
    case SettingType::boolean: {
      std::optional<bool> value = node.value_exact<bool>();
      if (!value) fail("must be true or false");
      s.*std::get<bool Settings::*>(row.field) = *value;
      break;
    }
    case SettingType::address:
    case SettingType::maybe_address: {
      const bool may_be_empty = row.type == SettingType::maybe_address;
      std::optional<std::string> text = node.value_exact<std::string>();
      ListenAddress address;
      // The address is parsed only to check it; what is stored is the text as written. An empty
      // text skips the parse, and only for a maybe_address row.
      if (!text || (!(may_be_empty && text->empty()) && !parse_listen(*text, address)))
        fail(may_be_empty ? "must be \"ADDR:PORT\" with a port from 0 to 65535, or \"\""
                          : "must be \"ADDR:PORT\" with a port from 0 to 65535");
      s.*std::get<std::string Settings::*>(row.field) = *text;
      break;
    }
    case SettingType::clock_time: {
      std::optional<std::string> text = node.value_exact<std::string>();
      auto [hour, minute] = std::get<std::pair<int Settings::*, int Settings::*>>(row.field);
      // Both fields are written by the parse itself, and only when the whole text is good.
      if (!text || !parse_clock_time(*text, s.*hour, s.*minute))
        fail("must be a local time \"HH:MM\" from 00:00 to 23:59");
      break;
    }
    case SettingType::origins: {
      const toml::array* origins = node.as_array();
      if (origins == nullptr) fail("must be a list of quoted texts");
      std::vector<std::string>& out = s.*std::get<std::vector<std::string> Settings::*>(row.field);
      // The list in the file replaces what the field held. An entry refused halfway leaves it
      // partly filled, but the exception then also ends load_settings, which returns no settings.
      out.clear();
      for (const toml::node& entry : *origins) {
        std::optional<std::string> origin = entry.value_exact<std::string>();
        if (!origin || !valid_origin(*origin)) fail("each must be \"http://HOST[:PORT]\" or \"https://HOST[:PORT]\"");
        out.push_back(*origin);
      }
      break;
    }
  }
}

}  // namespace

// Defaults come from the same table that writes the settings file and its summary, so a changed
// row changes all three. load_settings relies on this for keys the file leaves out.
Settings::Settings() {
  for (const SettingRow& row : SETTINGS_TABLE) {
    switch (row.type) {
      case SettingType::integer: store_integer(*this, row, row.number); break;
      case SettingType::boolean: this->*std::get<bool Settings::*>(row.field) = row.number != 0; break;
      case SettingType::address:
      case SettingType::maybe_address: this->*std::get<std::string Settings::*>(row.field) = row.text; break;
      case SettingType::clock_time: {
        auto [hour, minute] = std::get<std::pair<int Settings::*, int Settings::*>>(row.field);
        // The row's text must be a valid "HH:MM": a refused one would leave both fields unwritten.
        parse_clock_time(std::string(row.text), this->*hour, this->*minute);
        break;
      }
      case SettingType::origins: (this->*std::get<std::vector<std::string> Settings::*>(row.field)).clear(); break;
    }
  }
}

// Splits at the last colon, so that those inside an IPv6 address stay with the host: "[::1]:8080"
// gives host "::1" and port 8080. Without brackets, "::1:8080" is refused, since a plain host may
// hold no colon, and ":8080" is refused for having no host.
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
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  // Digits only: no sign in a port.
  if (port_text.empty() || port_text.front() == '+' || port_text.front() == '-') return false;
  std::optional<int64_t> port = base::parse_whole_number(port_text, 0, 65535);
  if (!port) return false;
  // Written only after every check has passed, so a refused text leaves the caller's address as it
  // was.
  out.host = host;
  out.port = static_cast<uint16_t>(*port);
  return true;
}

// The fixed length demands two digits for each part: "07:30" gives 7 and 30, "7:30" is refused.
// Neither output is touched unless both parts are in range.
bool parse_clock_time(const std::string& text, int& hour, int& minute) {
  if (text.size() != 5 || text[2] != ':' || text[0] == '+' || text[3] == '+') return false;
  std::optional<int64_t> h = base::parse_whole_number(std::string_view(text).substr(0, 2), 0, 23);
  std::optional<int64_t> m = base::parse_whole_number(std::string_view(text).substr(3, 2), 0, 59);
  if (!h || !m) return false;
  hour = static_cast<int>(*h);
  minute = static_cast<int>(*m);
  return true;
}

// Gives the default as TOML source. Addresses and clock times share the quoted form at the end,
// where nothing is escaped, so a row's text must hold no quote or backslash.
std::string default_value_text(const SettingRow& row) {
  switch (row.type) {
    case SettingType::integer: return std::to_string(row.number);
    case SettingType::boolean: return row.number ? "true" : "false";
    case SettingType::origins: return "[]";
    default: break;
  }
  return "\"" + std::string(row.text) + "\"";
}

std::string default_settings_text() {
  std::ostringstream out;
  out << "# Tarnvale host settings. Flags of `tarnvale serve` override them.\n";
  for (const SettingRow& row : SETTINGS_TABLE) {
    out << "\n";
    // Each line of the help gets its own "# ", or the rest would be read as TOML. For "a\nb" the
    // steps start at 0 and 2; the next start, 4, is past the size of 3 and ends the loop.
    for (size_t at = 0; at < row.help.size();) {
      size_t end = row.help.find('\n', at);
      if (end == std::string_view::npos) end = row.help.size();
      out << "# " << row.help.substr(at, end - at) << "\n";
      at = end + 1;
    }
    if (row.type == SettingType::integer) out << "# From " << row.min << " to " << row.max << ".\n";
    out << row.name << " = " << default_value_text(row) << "\n";
  }
  return out.str();
}

std::string settings_summary_text() {
  constexpr size_t COMMENT_COLUMN = 34;
  std::string text;
  for (const SettingRow& row : SETTINGS_TABLE) {
    std::string line = std::string(row.name) + " = " + default_value_text(row);
    // Lines up the comments: a setting of 20 characters gets 14 blanks, and one of 34 or more gets
    // a single blank, so it never runs into the "#".
    line.append(line.size() < COMMENT_COLUMN ? COMMENT_COLUMN - line.size() : 1, ' ');
    line += "# ";
    line += row.summary;
    if (row.type == SettingType::integer) line += ", " + std::to_string(row.min) + ".." + std::to_string(row.max);
    text += line + "\n";
  }
  return text;
}

Settings load_settings(const std::filesystem::path& data_dir) {
  std::filesystem::path file = data_dir / SETTINGS_FILE_NAME;
  try {
    // Comes before the parse, so that a data directory without the file has one to read.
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

  // Unknown keys are refused before any value is read, so a misspelt name is reported instead of
  // quietly leaving its setting at the default.
  for (const auto& [key, value] : table) {
    bool known = false;
    for (const SettingRow& row : SETTINGS_TABLE) known = known || key.str() == row.name;
    if (!known) throw SettingsError(describe(file, key.str(), "is not a setting"));
  }
  Settings s;
  // Walks the table, not the file: a key that is absent keeps its default, and of several bad
  // values the first in table order is the one reported.
  for (const SettingRow& row : SETTINGS_TABLE) {
    if (const toml::node* node = table.get(row.name)) read_row(s, row, *node, file);
  }
  return s;
}

}  // namespace server
