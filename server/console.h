// console.h - the console front end's own pieces: the parsing of a
// `tarnvale nightly --date` and the summary of a nightly run, and whether
// `tarnvale play`'s terminal takes UTF-8.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
namespace host {
class Runtime;
}

// Midnight of a date written YYYY-MM-DD, as the host's local clock; nullopt
// for anything else, a date that does not exist, or a year the host's
// packed dates cannot hold (1980 to 2107).
std::optional<std::chrono::sys_seconds> parse_host_date(std::string_view text);

// What a nightly run did, for the sysop: made before the run, asked after.
class NightlyWatch {
 public:
  explicit NightlyWatch(host::Runtime& runtime);
  // "Monthly run for November 2026." with the awards paid (how many, how
  // many credits) and the records cleared; or "Nothing to do today."
  std::string summary(host::Runtime& runtime) const;

 private:
  size_t records_ = 0;
  int64_t last_ledger_row_ = 0;
};
