// numbers.cpp - whole numbers with bounds, from text.
#include "base/numbers.h"

#include <charconv>

namespace base {

// Turns typed text into a bounded int64_t, and words the rule for a refusal. The sign comes off
// first, the digits are read as an unsigned magnitude, and min and max are checked last, on the
// signed value.
std::optional<int64_t> parse_whole_number(std::string_view text, int64_t min, int64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits only: from_chars would take a second sign or stop early.
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // too many digits
  constexpr uint64_t MOST_NEGATIVE = uint64_t{1} << 63;
  // The negative side reaches one further: -2^63 fits an int64_t, +2^63 does not.
  if (negative ? magnitude > MOST_NEGATIVE : magnitude > MOST_NEGATIVE - 1) return std::nullopt;
  // Negated while unsigned, so it wraps instead of overflowing: 5 becomes 2^64 - 5, which casts to
  // -5.
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (value < min || value > max) return std::nullopt;
  return value;
}

std::string whole_number_rule(std::string_view name, int64_t min, int64_t max) {
  std::string text(name);
  text += " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return text;
}

}  // namespace base
