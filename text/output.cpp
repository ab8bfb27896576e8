// output.cpp - line ends and escape sequences on the way out.
#include "text/output.h"

namespace text {

std::string terminal_bytes(std::string_view text, bool strip_ansi) {
  std::string out;
  out.reserve(text.size() + text.size() / 16 + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\x1b' && strip_ansi) {
      if (i + 1 < text.size() && text[i + 1] == '[') {
        // Control sequence: parameter bytes 0x30-0x3F, intermediate bytes
        // 0x20-0x2F, then one final byte 0x40-0x7E. A byte that fits none
        // ends a malformed sequence and is kept.
        size_t j = i + 2;
        while (j < text.size() && text[j] >= 0x30 && text[j] <= 0x3F) ++j;
        while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
        if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) ++j;
        i = j - 1;
      } else {
        ++i;  // ESC and the one character after it
      }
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
