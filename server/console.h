// console.h - pieces of the console front end (tarnvale play, tarnvale
// nightly) that stand on their own: the default data files built into the
// program, and the parsing of a --date.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

// A default file of a data directory, as built into the program from
// messages/. The table ends with a null name.
struct DefaultFile {
  const char* name;
  const unsigned char* bytes;
  size_t size;
};
extern const DefaultFile DEFAULT_FILES[];

// Midnight of a date written YYYY-MM-DD, as the host's local clock; nullopt
// for anything else, a date that does not exist, or a year the host's
// packed dates cannot hold (1980 to 2107).
std::optional<std::chrono::sys_seconds> parse_host_date(std::string_view text);
