// escapes.cpp - where an escape sequence ends.
#include "text/escapes.h"

#include <cstdint>

namespace text {
namespace {

constexpr uint8_t BEL = 0x07;

bool in(uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; }

bool is_string_introducer(uint8_t b) { return b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_'; }

uint8_t byte_at(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

}  // namespace

EscapeSequence scan_escape(std::string_view text, size_t at) {
  size_t i = at + 1;
  EscapeSequence seq{EscapeKind::other, i, false, {}};
  if (i >= text.size()) {
    seq.id = text.substr(at, i - at);
    return seq;
  }
  const uint8_t introducer = byte_at(text, i);
  if (introducer == '[') {
    seq.kind = EscapeKind::control_sequence;
    ++i;
    while (i < text.size() && in(byte_at(text, i), 0x30, 0x3F)) ++i;
    while (i < text.size() && in(byte_at(text, i), 0x20, 0x2F)) ++i;
    if (i < text.size() && in(byte_at(text, i), 0x40, 0x7E)) {
      ++i;
      seq.complete = true;
    }
  } else if (is_string_introducer(introducer)) {
    seq.kind = EscapeKind::control_string;
    for (++i; i < text.size(); ++i) {
      const uint8_t c = byte_at(text, i);
      if (c == BEL) {
        ++i;
        seq.complete = true;
        break;
      }
      if (c == static_cast<uint8_t>(ESC) && i + 1 < text.size() && text[i + 1] == '\\') {
        i += 2;
        seq.complete = true;
        break;
      }
    }
  } else {
    while (i < text.size() && in(byte_at(text, i), 0x20, 0x2F)) ++i;
    if (i < text.size() && in(byte_at(text, i), 0x30, 0x7E)) {
      ++i;
      seq.complete = true;
    }
  }
  seq.end = i;
  seq.id = text.substr(at, i - at);
  return seq;
}

}  // namespace text
