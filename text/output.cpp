// output.cpp - line ends and escape sequences on the way out.
#include "text/output.h"

#include "text/escapes.h"

namespace text {

std::string terminal_bytes(std::string_view text, bool strip_ansi) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ESC && strip_ansi) {
      i = scan_escape(text, i).end - 1;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace text
