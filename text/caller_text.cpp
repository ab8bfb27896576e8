// caller_text.cpp - the one sanitiser for texts shown to another caller.
#include "text/caller_text.h"

#include "text/escapes.h"

#include <array>
#include <cstdint>

namespace text {
namespace {

// ASCII stand-ins of the code page 437 letters at 0x80-0x9F.
constexpr std::array<const char*, 32> C1_RANGE_LETTERS = {
    "C", "u",  "e",  "a", "a", "a", "a", "c", "e", "e", "e", "i", "i", "i", "A",  "A",
    "E", "ae", "AE", "o", "o", "o", "u", "u", "y", "O", "U", "c", "L", "Y", "Pt", "f",
};

}  // namespace

std::string text_for_other_caller(std::string_view cp437, Charset recipient) {
  std::string out;
  out.reserve(cp437.size());
  for (size_t i = 0; i < cp437.size();) {
    auto b = static_cast<uint8_t>(cp437[i]);
    if (b == static_cast<uint8_t>(ESC)) {
      i = scan_escape(cp437, i).end;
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
