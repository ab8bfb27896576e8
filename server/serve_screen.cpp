// serve_screen.cpp - text building for the host's own screens.
#include "server/serve_screen.h"

#include <cstdio>

namespace server {

Screen& Screen::clear() {
  if (ansi_) {
    // The attributes are set before the erase because many terminals fill erased cells with the
    // current background; the home follows because an erase need not move the cursor.
    out_ += "\x1b[0;37;40m\x1b[2J\x1b[H";
  } else {
    out_ += "\r\n";
  }
  return *this;
}

Screen& Screen::colour(Colour foreground, bool bright) {
  if (!ansi_) return *this;
  // The leading 0 drops a bold left by an earlier colour. Green with bright gives ESC[0;1;32;40m,
  // so the enumerators must keep their numbers.
  out_ += bright ? "\x1b[0;1;3" : "\x1b[0;3";
  out_ += static_cast<char>('0' + static_cast<int>(foreground));
  out_ += ";40m";
  return *this;
}

Screen& Screen::text(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      out_ += "\r\n";
    } else {
      out_ += c;
    }
  }
  return *this;
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0x80 and above would compare as negative and be dropped as controls.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b == 0xFF) continue;
    out += c;
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string packed_date_text(uint16_t date, uint16_t time) {
  char text[32];
  // 0x5A21 and 0x6BC0 give "2025-01-01 13:30"; the low five bits of the time are not shown.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", 1980 + (date >> 9), (date >> 5) & 0x0F, date & 0x1F,
                time >> 11, (time >> 5) & 0x3F);
  return text;
}

}  // namespace server
