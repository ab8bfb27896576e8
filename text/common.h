// common.h - small text helpers shared by the host and its front ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Whether two texts are equal but for the case of ASCII letters (user-ids).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// (A caller's text shown to another caller: text/caller_text.h.)

// A host packed date (day bits 0-4, month 5-8, years since 1980 9-15) and
// time (seconds/2 bits 0-4, minutes 5-10, hours 11-15) as
// "YYYY-MM-DD HH:MM", or "YYYY-MM-DD HH:MM:SS" with seconds.
std::string packed_date_text(uint16_t date, uint16_t time, bool with_seconds = false);

// The English name of month 1 to 12 ("January"); "" for any other number.
const char* month_name(unsigned month);

}  // namespace text
