// lines.h - line numbers as people see and type them. Inside, the host
// counts its lines from 0; callers, operators, the sysop's tools and the log
// number them from 1.
#pragma once

#include "base/numbers.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// The number people see for the line of index line: 1 for line 0.
constexpr int shown_line(int line) { return line + 1; }

// The line index of a number people gave: line 0 for 1.
constexpr int line_index(int64_t shown) { return static_cast<int>(shown - 1); }

// The line index of a line number as a person typed it, a whole number from
// 1 to most (parse_whole_number's rules); nullopt for anything else, 0 and
// numbers beyond most included.
inline std::optional<int> typed_line(std::string_view text, int most) {
  std::optional<int64_t> shown = parse_whole_number(text, 1, most);
  if (!shown) return std::nullopt;
  return line_index(*shown);
}

}  // namespace base
