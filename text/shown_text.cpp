// shown_text.cpp - callers' texts made safe for others, and wrapped.
#include "text/shown_text.h"

#include "text/common.h"

namespace text {

std::string text_for_others(std::string_view text) { return text::text_for_other_caller(text, text::Charset::utf8); }

std::string trim_blanks(std::string_view text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(begin, end - begin + 1));
}

void append_wrapped(std::vector<std::string>& lines, std::string_view text, text::Charset reader, size_t columns) {
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find_first_of("\r\n", at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string line = text::text_for_other_caller(text.substr(at, end - at), reader);
    if (last && line.empty()) break;
    // At word boundaries: a line breaks at its last blank within the
    // width (the blank goes); a word longer than the width is cut.
    std::string_view rest = line;
    do {
      if (rest.size() <= columns) {
        lines.emplace_back(rest);
        break;
      }
      const size_t blank = rest.rfind(' ', columns);
      if (blank == std::string_view::npos || blank == 0) {
        lines.emplace_back(rest.substr(0, columns));
        rest.remove_prefix(columns);
      } else {
        lines.emplace_back(rest.substr(0, blank));
        rest.remove_prefix(blank + 1);
      }
    } while (!rest.empty());
    if (last) break;
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

}  // namespace text
