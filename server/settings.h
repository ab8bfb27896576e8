// settings.h - the host's settings file, tarnvale.toml in the data directory.
//
// The file is TOML. Every key is optional; a missing key takes the default
// below. load_settings writes a file of the defaults when there is none, so
// a sysop finds every key with its value. The command line's flags override
// what the file says (the caller of load_settings applies them).
//
//   listen = "127.0.0.1:2323"       # ADDR:PORT the telnet host listens on
//   ssh_listen = ""                 # ADDR:PORT of the SSH host; empty: no SSH
//   lines = 64                      # callers at once, 1..10000
//   starting_credits = 1000         # balance of a new account, 0..2^31-1
//   idle_timeout_minutes = 10       # telnet caller idle this long is hung up, 1..1440
//   nightly_time = "05:00"          # local HH:MM of the nightly clean-up
//   door_idle_timeout_minutes = 5   # door-mode caller idle time-out, 1..1440
//   login_deadline_seconds = 120    # from connect to a completed login or sign-up, 5..3600
//   connections_per_address = 4     # calls at once from one address, 1..10000
//   signups_per_address_per_hour = 3  # new accounts from one address, 0..1000
//   screen_optimiser = true         # ANSI callers get only what changes on their screen
//   web_listen = ""                 # ADDR:PORT of the web terminal; "" for none
//   web_origins = []                # more pages that may open a web caller
//   web_trust_forwarded = false     # log a reverse proxy's X-Forwarded-For
//   idle_warning_seconds = 60       # warned this long before the idle time-out, 0 (never)..3600
//   page_rate_per_minute = 5        # pages one caller may send, on average, 1..600
//   page_burst = 3                  # and at once, 1..100
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace server {

// A setting that cannot be used. what() names the file and the key, e.g.
// "var/tarnvale.toml: lines: must be an integer from 1 to 10000".
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string listen = "127.0.0.1:2323";
  std::string ssh_listen;  // empty: SSH off
  int lines = 64;
  int64_t starting_credits = 1000;
  int idle_timeout_minutes = 10;
  int nightly_hour = 5;  // nightly_time, split
  int nightly_minute = 0;
  int door_idle_timeout_minutes = 5;
  int login_deadline_seconds = 120;
  int connections_per_address = 4;
  int signups_per_address_per_hour = 3;
  // false: ANSI callers get the module's and the host's bytes unchanged
  // (for checking the message texts).
  bool screen_optimiser = true;
  std::string web_listen;                // empty: no web port
  std::vector<std::string> web_origins;  // "http://host[:port]" or "https://..."
  bool web_trust_forwarded = false;
  int idle_warning_seconds = 60;
  int page_rate_per_minute = 5;
  int page_burst = 3;
};

inline constexpr const char* SETTINGS_FILE_NAME = "tarnvale.toml";

// Reads data_dir/tarnvale.toml, first writing it with the defaults when it is
// missing (the directory must exist). Throws SettingsError naming the key for
// a value of the wrong type or out of range, an unknown key, or a file that
// is not TOML; std::filesystem errors pass through.
Settings load_settings(const std::filesystem::path& data_dir);

// The text load_settings writes for a missing file.
std::string default_settings_text();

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
