// console.h - the console front end's own piece: the parsing of a
// `tarnvale nightly --date`.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// Midnight of a date written YYYY-MM-DD, as the host's local clock; nullopt
// for anything else, a date that does not exist, or a year the host's
// packed dates cannot hold (1980 to 2107).
std::optional<std::chrono::sys_seconds> parse_host_date(std::string_view text);
