// console.h - the console front end's own pieces: the parsing of a
// `tarnvale nightly --date`, and whether `tarnvale play`'s terminal takes
// UTF-8.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Whether the console's terminal takes UTF-8: as --utf8 or --cp437 says
// when one was given (flag), otherwise as the locale's character set
// (codeset, nl_langinfo(CODESET)) says: "UTF-8" in any case, with or
// without the hyphen.
bool console_takes_utf8(std::optional<bool> flag, std::string_view codeset);

// The character set of the locale the environment names (LC_ALL,
// LC_CTYPE, LANG); the program's own locale is left as it was.
std::string locale_codeset();

// Midnight of a date written YYYY-MM-DD, as the host's local clock; nullopt
// for anything else, a date that does not exist, or a year the host's
// packed dates cannot hold (1980 to 2107).
std::optional<std::chrono::sys_seconds> parse_host_date(std::string_view text);
