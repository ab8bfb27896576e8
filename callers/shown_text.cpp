// shown_text.cpp - callers' texts made safe for others, and wrapped.
#include "callers/shown_text.h"

#include "host/text.h"

namespace callers {

// Prepares stored or typed text for a screen: controls are stripped, blanks trimmed, and long text
// cut into lines. Wrapping counts characters and does not look for word ends.
std::string text_for_others(std::string_view text) { return host::strip_controls(text); }

std::string trim_blanks(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

void append_wrapped(std::vector<std::string>& lines, std::string_view text, size_t columns) {
  std::string current;
  auto flush = [&] {
    lines.push_back(current);
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      flush();
      continue;
    }
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b == 0xFF) continue;
    // Flushed only when one more character arrives, so a line of exactly `columns` characters
    // before a line end gives no empty line after it.
    if (current.size() == columns) flush();
    current += c;
  }
  // "a\n" gives one line, "a\n\n" two, and empty text none.
  if (!current.empty()) flush();
}

}  // namespace callers
