// screen_text.cpp - text building for the host's own screens.
#include "callers/screen_text.h"

namespace callers {

// Builds one caller's text piece by piece: each method appends to out_ and returns the object, so
// calls chain, and nothing here sends. The ansi_ flag is tested only in clear, colour and over;
// prompt, item, notice and problem are made from colour and text, so they need no plain variant of
// their own.
ScreenText& ScreenText::clear() {
  if (ansi_) {
    out_ += "\x1b[0;37;40m\x1b[2J\x1b[H";
  } else {
    out_ += "\r\n";
  }
  return *this;
}

// The leading 0 resets the attributes, so bold from an earlier colour does not carry over. The
// digit is the enum's value: bright Yellow (3) gives ESC[0;1;33;40m.
ScreenText& ScreenText::colour(Colour foreground, bool bright) {
  if (!ansi_) return *this;
  out_ += bright ? "\x1b[0;1;3" : "\x1b[0;3";
  out_ += static_cast<char>('0' + static_cast<int>(foreground));
  out_ += ";40m";
  return *this;
}

ScreenText& ScreenText::text(std::string_view text) {
  out_.append(text);
  return *this;
}

ScreenText& ScreenText::over(std::string_view text) {
  if (!ansi_) return this->text(text);
  // A final "\n" leaves nothing to loop on, so "a\n" erases the rest of one row and leaves the row
  // below alone.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.remove_suffix(1);
    out_.append(line);
    out_ += "\x1b[K";  // before the CR: erased from the line's end, not from its start
    if (cr) out_ += '\r';
    if (end == std::string_view::npos) break;
    out_ += '\n';
    text.remove_prefix(end + 1);
  }
  return *this;
}

ScreenText& ScreenText::prompt(std::string_view text) { return colour(Colour::Yellow, true).text(text).normal(); }

ScreenText& ScreenText::item(char key, std::string_view label) {
  return this->text("  ").colour(Colour::Yellow, true).text(std::string_view(&key, 1)).normal().text("  ").line(label);
}

ScreenText& ScreenText::notice(std::string_view text) {
  if (text.empty()) return *this;
  return colour(Colour::Green, true).text("  ").line(text).normal();
}

ScreenText& ScreenText::problem(std::string_view text) { return colour(Colour::Red, true).line(text).normal(); }

}  // namespace callers
