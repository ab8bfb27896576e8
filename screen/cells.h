// cells.h - what one cell of a caller's 80x24 screen shows, and the SGR
// sequence that takes a terminal's pen from one state to another.
//
// A cell is a character (Unicode, as the code page 437 byte shows it) with
// its colours and attributes. A blank cell shows only its background (and,
// reversed, its foreground), so two blanks that differ only in foreground or
// boldness look the same: looks_same says so, and the encoder writes a
// blank with whatever foreground the pen has.
#pragma once

#include <cstdint>
#include <string>

namespace screen {

inline constexpr int ROWS = 24;
inline constexpr int COLUMNS = 80;

// A colour as the emulator holds it: DEFAULT_COLOUR (the terminal's own),
// a palette index 0-255, or RGB_COLOUR | 0xRRGGBB.
inline constexpr int32_t DEFAULT_COLOUR = -1;
inline constexpr int32_t RGB_COLOUR = 0x1000000;

// Attribute bits of a Pen.
enum : uint8_t {
  BOLD = 1,
  UNDERLINE = 2,
  ITALIC = 4,
  BLINK = 8,
  REVERSE = 16,
  STRIKE = 32,
};

struct Pen {
  int32_t foreground = DEFAULT_COLOUR;
  int32_t background = DEFAULT_COLOUR;
  uint8_t attributes = 0;
  bool operator==(const Pen&) const = default;
};

struct Cell {
  char32_t ch = U' ';  // never 0: an erased cell is a blank
  Pen pen;
  bool operator==(const Cell&) const = default;
};

// A cell whose content the host does not know; it looks like no other.
inline constexpr char32_t UNKNOWN_CHAR = 0xFFFFFFFF;

inline bool is_blank(const Cell& c) { return c.ch == U' '; }

// Whether a caller sees the same in both cells.
inline bool looks_same(const Cell& a, const Cell& b) {
  if (a.ch != b.ch || a.ch == UNKNOWN_CHAR) return false;
  if (a.pen.background != b.pen.background) return false;
  if ((a.pen.attributes & REVERSE) != (b.pen.attributes & REVERSE)) return false;
  if (is_blank(a) && !(a.pen.attributes & REVERSE)) return true;
  return a.pen == b.pen;
}

// Whether writing cell's character with pen shows exactly cell.
inline bool pen_shows(const Pen& pen, const Cell& cell) {
  if (is_blank(cell) && !(cell.pen.attributes & REVERSE))
    return pen.background == cell.pen.background && !(pen.attributes & REVERSE);
  return pen == cell.pen;
}

// The SGR sequence ("\e[...m") that turns pen `from` into one that shows
// `want`; with blank set only the background and reverse of want count (the
// rest is taken as it is cheapest). from_known false means the terminal's
// pen is not known, so the sequence starts with a reset. Every reset is
// followed by the colours wanted, never relying on what a reset gives but
// the terminal's own colours. Empty when from already serves. *result is
// the pen the terminal then has.
std::string pen_change(const Pen& from, bool from_known, const Pen& want, bool blank, Pen* result);

}  // namespace screen
