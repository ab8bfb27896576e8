// caller_text.cpp - the one sanitiser for texts shown to another caller.
#include "text/caller_text.h"

#include <array>
#include <cstdint>

namespace text {
namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t BEL = 0x07;

// ASCII stand-ins of the code page 437 letters at 0x80-0x9F.
constexpr std::array<const char*, 32> C1_RANGE_LETTERS = {
    "C", "u",  "e",  "a", "a", "a", "a", "c", "e", "e", "e", "i", "i", "i", "A",  "A",
    "E", "ae", "AE", "o", "o", "o", "u", "u", "y", "O", "U", "c", "L", "Y", "Pt", "f",
};

bool is_string_introducer(uint8_t b) { return b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_'; }

// The index just past the escape sequence that starts at text[at] (ESC).
size_t skip_escape(std::string_view text, size_t at) {
  size_t i = at + 1;
  if (i >= text.size()) return i;
  auto b = static_cast<uint8_t>(text[i]);
  if (b == '[') {
    ++i;
    while (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x20 && static_cast<uint8_t>(text[i]) <= 0x3F) ++i;
    if (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x40 && static_cast<uint8_t>(text[i]) <= 0x7E) ++i;
    return i;
  }
  if (is_string_introducer(b)) {
    for (++i; i < text.size(); ++i) {
      auto c = static_cast<uint8_t>(text[i]);
      if (c == BEL) return i + 1;
      if (c == ESC && i + 1 < text.size() && text[i + 1] == '\\') return i + 2;
    }
    return i;
  }
  while (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x20 && static_cast<uint8_t>(text[i]) <= 0x2F) ++i;
  if (i < text.size() && static_cast<uint8_t>(text[i]) >= 0x30 && static_cast<uint8_t>(text[i]) <= 0x7E) ++i;
  // ESC before a control or a letter above 0x7E: only the ESC goes, and the
  // byte is taken as it comes.
  return i;
}

}  // namespace

std::string text_for_other_caller(std::string_view cp437, Charset recipient) {
  std::string out;
  out.reserve(cp437.size());
  for (size_t i = 0; i < cp437.size();) {
    auto b = static_cast<uint8_t>(cp437[i]);
    if (b == ESC) {
      i = skip_escape(cp437, i);
      continue;
    }
    ++i;
    if (b < 0x20 || b == 0x7F) continue;
    if (recipient == Charset::cp437 && b >= 0x80 && b <= 0x9F) {
      out += C1_RANGE_LETTERS[b - 0x80];
    } else if (recipient == Charset::cp437 && b == 0xFF) {
      out += ' ';
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace text
