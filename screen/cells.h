// cells.h - what one cell of a caller's 80x24 screen shows, in four bytes,
// and the SGR sequence that takes a terminal's pen from one state to another.
//
// A cell is a code page 437 byte (the glyph the caller sees) with its
// colours and attributes. A blank cell shows only its background (and,
// reversed, its foreground), so two blanks that differ only in foreground or
// boldness look the same: looks_same says so, and the encoder writes a
// blank with whatever foreground the pen has.
#pragma once

#include <cstdint>
#include <string>

namespace screen {

inline constexpr int ROWS = 24;
inline constexpr int COLUMNS = 80;

// A colour as the shadow holds it: DEFAULT_COLOUR (the terminal's own) or
// a palette index 0-255.
inline constexpr int32_t DEFAULT_COLOUR = -1;

// Attribute bits of a Pen.
enum : uint8_t {
  BOLD = 1,
  UNDERLINE = 2,
  ITALIC = 4,
  BLINK = 8,
  REVERSE = 16,
  STRIKE = 32,
};

// Colours and attributes in three bytes: a palette index for each colour,
// and beside the attribute bits one bit for each colour that is the
// terminal's own (its index then 0, so that equal pens compare equal).
class Pen {
 public:
  int32_t foreground() const { return flags_ & DEFAULT_FOREGROUND ? DEFAULT_COLOUR : foreground_; }
  int32_t background() const { return flags_ & DEFAULT_BACKGROUND ? DEFAULT_COLOUR : background_; }
  uint8_t attributes() const { return flags_ & ATTRIBUTE_BITS; }
  void set_foreground(int32_t colour) { set(colour, foreground_, DEFAULT_FOREGROUND); }
  void set_background(int32_t colour) { set(colour, background_, DEFAULT_BACKGROUND); }
  void set_attributes(uint8_t attributes) {
    flags_ = static_cast<uint8_t>((flags_ & ~ATTRIBUTE_BITS) | (attributes & ATTRIBUTE_BITS));
  }
  bool operator==(const Pen&) const = default;

 private:
  static constexpr uint8_t ATTRIBUTE_BITS = 63;
  static constexpr uint8_t DEFAULT_FOREGROUND = 64;
  static constexpr uint8_t DEFAULT_BACKGROUND = 128;
  void set(int32_t colour, uint8_t& index, uint8_t flag) {
    if (colour < 0) {
      index = 0;
      flags_ |= flag;
    } else {
      index = static_cast<uint8_t>(colour);
      flags_ = static_cast<uint8_t>(flags_ & ~flag);
    }
  }
  uint8_t foreground_ = 0;
  uint8_t background_ = 0;
  uint8_t flags_ = DEFAULT_FOREGROUND | DEFAULT_BACKGROUND;
};

// A cell: its code page 437 byte, never a terminal control; an erased
// cell is a blank (0x20). UNKNOWN_CHAR marks a cell whose content the host
// does not know; it looks like no other.
inline constexpr uint8_t UNKNOWN_CHAR = 0;

struct Cell {
  uint8_t ch = ' ';
  Pen pen;
  bool operator==(const Cell&) const = default;
};
static_assert(sizeof(Cell) == 4);

inline bool is_blank(const Cell& c) { return c.ch == ' '; }
inline bool reversed(const Pen& p) { return (p.attributes() & REVERSE) != 0; }

// Whether a caller sees the same in both cells.
inline bool looks_same(const Cell& a, const Cell& b) {
  if (a.ch != b.ch || a.ch == UNKNOWN_CHAR) return false;
  if (a.pen.background() != b.pen.background()) return false;
  if (reversed(a.pen) != reversed(b.pen)) return false;
  if (is_blank(a) && !reversed(a.pen)) return true;
  return a.pen == b.pen;
}

// Whether writing cell's character with pen shows exactly cell.
inline bool pen_shows(const Pen& pen, const Cell& cell) {
  if (is_blank(cell) && !reversed(cell.pen)) return pen.background() == cell.pen.background() && !reversed(pen);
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
