// common.cpp - small text helpers.
#include "text/common.h"

#include <cstdio>

namespace text {

// Helpers without state that compare and format short texts; only ASCII letters are folded, so
// other bytes must match exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string packed_date_text(uint16_t date, uint16_t time, bool with_seconds) {
  char text[32];
  // Date 0x5A21 gives 45, 1 and 1, so 2025-01-01; time 0x6C2F gives 13:33:30. Fields are not
  // range-checked: a month of 0 prints as 00.
  const int year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
  const int hour = time >> 11, minute = (time >> 5) & 0x3F, second = (time & 0x1F) * 2;
  if (with_seconds)
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  else std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", year, month, day, hour, minute);
  return text;
}

const char* month_name(unsigned month) {
  static constexpr const char* NAMES[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
  // The range test comes first, so 0 never wraps around in month - 1.
  return month >= 1 && month <= 12 ? NAMES[month - 1] : "";
}

}  // namespace text
