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
    for (size_t from = 0; from == 0 || from < line.size(); from += columns) lines.push_back(line.substr(from, columns));
    if (last) break;
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

}  // namespace text
