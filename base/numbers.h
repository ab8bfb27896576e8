// numbers.h - the one parser of whole numbers typed by people: a setting's
// digits, a sysop's argument, a control request's line number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A whole number from min to max, written as decimal digits with at most
// one leading '+' or '-' (a '-' only where min is below 0); nothing else,
// no blanks. nullopt for anything else, including a number out of range
// however many digits it has.
std::optional<int64_t> parse_whole_number(std::string_view text, int64_t min, int64_t max);

// "NAME must be a whole number from MIN to MAX": the message for a number
// parse_whole_number refused.
std::string whole_number_rule(std::string_view name, int64_t min, int64_t max);

}  // namespace base
