// settings.h - the host's settings file, tarnvale.toml in the data directory,
// and the one table of its settings.
//
// The file is TOML. Every key is optional; a missing key takes its default.
// SETTINGS_TABLE below has one row per setting: its name, type, range,
// default and help. From it come the defaults file (default_settings_text),
// the parser (load_settings), the defaults of Settings and of the server's
// ServeConfig (server/serve.h), and the list in README.md (a test compares
// them). A new setting is one row here and one field of Settings; the
// server takes it in make_serve_config. load_settings writes the defaults
// file when there is none, so a sysop finds every key with its value. The
// command line's flags override what the file says (the caller of
// load_settings applies them).
#pragma once

#include "host/limits.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server {

// The most lines one server runs (as many as the Runtime has channels): the
// bound of the `lines` setting, of `serve --lines` and of the line numbers
// the sysop's commands take.
inline constexpr int MAX_LINES = host::MAX_CHANNELS;

// A setting that cannot be used. what() names the file and the key, e.g.
// "var/tarnvale.toml: lines must be a whole number from 1 to 10000".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What load_settings read. The default of each field is its row's in
// SETTINGS_TABLE (the constructor sets them).
struct Settings {
  Settings();
  std::string listen;
  std::string ssh_listen;  // empty: SSH off
  int lines;
  int64_t starting_credits;
  int idle_timeout_minutes;
  int nightly_hour;  // nightly_time, split
  int nightly_minute;
  int door_idle_timeout_minutes;
  int login_deadline_seconds;
  int connections_per_address;
  int signups_per_address_per_hour;
  // false: ANSI callers get the module's and the host's bytes unchanged
  // (for checking the message texts).
  bool screen_optimiser;
  std::string web_listen;                // empty: no web port
  std::vector<std::string> web_origins;  // "http://host[:port]" or "https://..."
  bool web_trust_forwarded;
  bool metrics;                // /metrics on the web port
  std::string metrics_listen;  // empty: /metrics (when on) on the web port
  bool web_sysop;              // the sysop's view at /sysop on the web port
  bool web_public;             // the public pages on the web port
  int idle_warning_seconds;
  int page_rate_per_minute;
  int page_burst;
  std::string rlogin_listen;  // empty: no RLogin port
  int threads;                // 0: one a core the process may use
};

enum class SettingType {
  integer,        // a whole number from min to max
  boolean,        // true or false
  address,        // "ADDR:PORT"
  maybe_address,  // "ADDR:PORT", or "" for off
  clock_time,     // "HH:MM", local time
  origins,        // a list of "http(s)://HOST[:PORT]"
};

// Where a row's value lives in Settings.
using SettingField = std::variant<int Settings::*, int64_t Settings::*, bool Settings::*, std::string Settings::*,
                                  std::vector<std::string> Settings::*, std::pair<int Settings::*, int Settings::*>>;

struct SettingRow {
  std::string_view name;
  SettingType type;
  SettingField field;
  int64_t min = 0, max = 0;  // integer
  int64_t number = 0;        // integer, boolean (0/1): the default
  std::string_view text;     // address, maybe_address, clock_time: the default
  std::string_view help;     // the defaults file's comment; lines end with '\n'
  std::string_view summary;  // one line for the README's list
};

inline constexpr int MAX_MINUTES = 24 * 60;

// In the order of the defaults file.
inline constexpr SettingRow SETTINGS_TABLE[] = {
    {"listen", SettingType::address, &Settings::listen, 0, 0, 0, "127.0.0.1:2323",
     "Address and port the telnet host listens on (ADDR:PORT).\n", "ADDR:PORT the telnet host listens on"},
    {"ssh_listen", SettingType::maybe_address, &Settings::ssh_listen, 0, 0, 0, "",
     "Address and port the SSH host listens on (ADDR:PORT); empty: no SSH.\n"
     "The host keys are made in the data directory on first start.\n",
     "ADDR:PORT the SSH host listens on; empty: no SSH"},
    {"lines", SettingType::integer, &Settings::lines, 1, MAX_LINES, 64, "", "Callers at once.\n", "callers at once"},
    {"starting_credits", SettingType::integer, &Settings::starting_credits, 0, INT32_MAX, 1000, "",
     "Credits a new account starts with.\n", "balance of a new account"},
    {"idle_timeout_minutes", SettingType::integer, &Settings::idle_timeout_minutes, 1, MAX_MINUTES, 10, "",
     "A telnet caller who types nothing for this many minutes is hung up.\n", "an idle telnet caller is hung up"},
    {"nightly_time", SettingType::clock_time, std::pair{&Settings::nightly_hour, &Settings::nightly_minute}, 0, 0, 0,
     "05:00", "Local time (HH:MM) of the nightly clean-up.\n", "local time of the nightly clean-up"},
    {"door_idle_timeout_minutes", SettingType::integer, &Settings::door_idle_timeout_minutes, 1, MAX_MINUTES, 5, "",
     "A door-mode caller who types nothing for this many minutes is hung up.\n", "idle time-out of a door caller"},
    {"login_deadline_seconds", SettingType::integer, &Settings::login_deadline_seconds, 5, 3600, 120, "",
     "A caller who has not logged in or signed up this many seconds after\nconnecting is hung up.\n",
     "to log in or sign up after connecting"},
    {"connections_per_address", SettingType::integer, &Settings::connections_per_address, 1, MAX_LINES, 4, "",
     "Calls at once from one address (an IPv6 caller's /64 network);\n"
     "a caller beyond them is told the lines are busy.\n",
     "calls at once from one address"},
    {"signups_per_address_per_hour", SettingType::integer, &Settings::signups_per_address_per_hour, 0, 1000, 3, "",
     "New accounts one address may make in an hour (0: no sign-ups).\n", "new accounts from one address"},
    {"screen_optimiser", SettingType::boolean, &Settings::screen_optimiser, 0, 0, 1, "",
     "ANSI callers are sent only what changes on their screen; false sends the\n"
     "bytes as the module and the host make them (for checking message texts).\n",
     "ANSI callers get only what changes on screen"},
    {"web_listen", SettingType::maybe_address, &Settings::web_listen, 0, 0, 0, "",
     "Address and port of the web terminal (ADDR:PORT, e.g. \"127.0.0.1:8080\");\n"
     "empty for none. `tarnvale serve --web ADDR:PORT` overrides it.\n",
     "ADDR:PORT of the web terminal; \"\" for none"},
    {"web_origins", SettingType::origins, &Settings::web_origins, 0, 0, 0, "",
     "Pages besides the host's own that may open a web caller, such as the\n"
     "public address of a reverse proxy: [\"https://bbs.example.org\"].\n",
     "pages besides the host's own that may call in"},
    {"web_trust_forwarded", SettingType::boolean, &Settings::web_trust_forwarded, 0, 0, 0, "",
     "Name web callers in the log by the X-Forwarded-For address a reverse\n"
     "proxy adds. Only behind such a proxy: anyone can send the header.\n",
     "log a reverse proxy's X-Forwarded-For"},
    {"metrics", SettingType::boolean, &Settings::metrics, 0, 0, 0, "",
     "Serve the host's metrics at /metrics on the web port, in the Prometheus\n"
     "text format (for a monitoring system to scrape).\n",
     "/metrics on the web port, for Prometheus"},
    {"metrics_listen", SettingType::maybe_address, &Settings::metrics_listen, 0, 0, 0, "",
     "Serve /metrics on this address and port of its own (ADDR:PORT) instead\n"
     "of the web port, for a monitoring system on a private network; empty:\n"
     "on the web port (with metrics = true).\n",
     "ADDR:PORT of /metrics alone; \"\": on the web port"},
    {"web_sysop", SettingType::boolean, &Settings::web_sysop, 0, 0, 0, "",
     "Serve the sysop's live view at /sysop on the web port: operators log in\n"
     "with their password to see the lines and send notices or end calls.\n"
     "Put the web port behind a TLS proxy first (see README.md).\n",
     "the sysop's live view (/sysop) on the web port"},
    {"web_public", SettingType::boolean, &Settings::web_public, 0, 0, 1, "",
     "Serve the public pages on the web port: the standings (/standings), the\n"
     "players (/players/NAME) and the winners report (/winners).\n",
     "the public pages (/standings, /players/, /winners) on the web port"},
    {"idle_warning_seconds", SettingType::integer, &Settings::idle_warning_seconds, 0, 3600, 60, "",
     "An idle telnet caller is warned this many seconds before being hung up (0: never).\n",
     "an idle caller is warned this long before (0: never)"},
    {"page_rate_per_minute", SettingType::integer, &Settings::page_rate_per_minute, 1, 600, 5, "",
     "Pages one caller may send a minute, on average.\n", "pages one caller may send a minute, on average"},
    {"page_burst", SettingType::integer, &Settings::page_burst, 1, 100, 3, "", "Pages one caller may send at once.\n",
     "and at once"},
    {"rlogin_listen", SettingType::maybe_address, &Settings::rlogin_listen, 0, 0, 0, "",
     "Address and port where BBSes registered as peers (`tarnvale peer add`) send\n"
     "their callers by RLogin (ADDR:PORT); empty for none. `tarnvale serve\n"
     "--rlogin ADDR:PORT` overrides it.\n",
     "ADDR:PORT of the RLogin game server for peer BBSes; \"\" for none"},
    {"threads", SettingType::integer, &Settings::threads, 0, 256, 0, "",
     "Threads the host runs on: the loop thread, which runs every caller's\n"
     "dialogue and the game, and beside it threads that read, decode, encode\n"
     "and write the telnet callers' connections. 1 keeps everything on the\n"
     "loop thread; 0 takes one for each core the process may use (fewer\n"
     "for a few lines or a small open-file limit).\n",
     "the loop thread and the telnet I/O threads; 0: one a core"},
};

// The row of a setting; a name not in the table does not compile where
// the row is looked up in a constant expression.
constexpr const SettingRow& setting_row(std::string_view name) {
  for (const SettingRow& row : SETTINGS_TABLE)
    if (row.name == name) return row;
  throw SettingsError("no setting named so");
}
// The default of an integer or boolean setting, for defaults elsewhere
// (ServeConfig) that must agree with the table.
constexpr int64_t setting_default(std::string_view name) { return setting_row(name).number; }

inline constexpr const char* SETTINGS_FILE_NAME = "tarnvale.toml";

// Reads data_dir/tarnvale.toml, first writing it with the defaults when it is
// missing (the directory must exist). Throws SettingsError naming the key for
// a value of the wrong type or out of range, an unknown key, or a file that
// is not TOML; std::filesystem errors pass through.
Settings load_settings(const std::filesystem::path& data_dir);

// The text load_settings writes for a missing file: every row, its help as
// comments, its default as the value.
std::string default_settings_text();

// The settings list of README.md: one line per row, "key = default  # summary",
// the comments lined up.
std::string settings_summary_text();

// A setting's value as the defaults file writes it ("64", "\"05:00\"", "[]").
std::string default_value_text(const SettingRow& row);

// An ADDR:PORT text split; false when it is not an IPv4 address, a host name
// or a bracketed IPv6 address followed by a port of 0..65535 (0: the system
// picks a free port).
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
bool parse_listen(const std::string& text, ListenAddress& out);

// "HH:MM" of 00:00..23:59; false otherwise.
bool parse_clock_time(const std::string& text, int& hour, int& minute);

}  // namespace server
