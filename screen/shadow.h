// shadow.h - a compact model of a caller's 80x24 terminal, fed the host's
// code page 437 bytes directly: libvterm's parser splits them into text,
// controls and sequences, and the model takes each as libvterm's own
// terminal would (its cursor, its pending wrap at the last column, its
// erase with the pen's colours), holding only what the screen optimiser
// needs: the cells at four bytes each (7.5 KB, built at the first clear
// screen unless asked for at once), the cursor and the pen.
//
//   screen::Shadow shadow(screen::Shadow::Cells::FromFirstClear);
//   shadow.feed(cp437);
//   if (shadow.has_cells()) use(shadow.cell(row, column));
//
// It also sorts what it was fed by what the optimiser may do with it:
//
//  - Modelled: cursor movement, erasing, colours (CSI A B C D E F G H J K d f
//    m s u; ESC 7 and ESC 8; CR, LF, BS, TAB). Their effect reaches the
//    caller through the cells that change and the cursor's place.
//  - Clear: CSI 2 J, the whole screen erased (saw_clear).
//  - Kept: sequences with an effect beside the screen's cells (BEL, showing
//    or hiding the cursor, a status request): appended to passed().
//  - Unknown: everything else (modes, scroll regions, character sets,
//    OSC and DCS strings, FF and VT, which some BBS terminals take as a
//    clear): appended to passed() and saw_unknown set, since what the
//    caller's terminal made of them cannot be known. The model still
//    follows the common ones (insert and delete of lines and characters,
//    scroll regions, insert mode, autowrap, tab stops) as libvterm does.
//
// Code page 437 has glyphs where other terminals have controls (0x01-0x06,
// 0x0E-0x1F but ESC, and 0x7F): they are cells here, as a caller's
// terminal shows them; NUL, BEL, BS, TAB, LF, VT, FF, CR and ESC act.
//
// A 24-bit colour (SGR 38;2 / 48;2), which the host never sends, is held as
// the nearest colour of the 256-colour palette.
//
// Which cells changed since clear_damage() is kept per row as a column
// span, and whole-screen scrolls as a count (the optimiser follows them
// with line feeds rather than a repaint). Input may arrive split anywhere.
// Not thread-safe.
#pragma once

#include "screen/cells.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct VTerm;

namespace screen {

class Shadow {
 public:
  using Row = std::array<Cell, COLUMNS>;
  using Cells = std::array<Row, ROWS>;
  enum class Build { FromFirstClear, Now };

  explicit Shadow(Build build);
  ~Shadow();
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  void feed(std::string_view cp437);

  bool has_cells() const { return cells_ != nullptr; }
  const Row& row(int r) const { return (*cells_)[r]; }
  const Cell& cell(int r, int c) const { return (*cells_)[r][c]; }
  // The cursor, 0-based; at the last column also while a wrap is pending.
  int cursor_row() const { return row_; }
  int cursor_column() const { return column_; }
  const Pen& pen() const { return pen_; }

  // What was fed since reset_findings().
  bool saw_clear() const { return saw_clear_; }
  bool saw_unknown() const { return saw_unknown_; }
  std::string& passed() { return passed_; }
  void reset_findings() {
    saw_clear_ = saw_unknown_ = false;
    passed_.clear();
  }

  // Cells that changed since clear_damage(): columns [dirty_first, dirty_end)
  // of each row (empty when first >= end), after scrolled() whole-screen
  // scrolls up.
  int dirty_first(int r) const { return dirty_first_[r]; }
  int dirty_end(int r) const { return dirty_end_[r]; }
  int scrolled() const { return scrolled_; }
  void mark_dirty(int r, int first, int end);
  void clear_damage();

 private:
  struct Parser;  // libvterm's parser and the callbacks into this model
  friend struct Parser;

  // The model, as libvterm's terminal state acts.
  void text(uint8_t glyph);
  void control(uint8_t c);
  void escape(std::string_view bytes);
  void csi(const char* leader, const long args[], int argcount, const char* intermed, char command);
  void set_pen(const long args[], int argcount);
  void linefeed();
  void reverse_index();
  void tab(long count, int direction);
  void save_cursor();
  void restore_cursor();
  void set_mode(bool dec, long mode, bool on);
  void reset();
  // Cells: erase a rectangle with the pen; move a rectangle's content
  // down (rows < 0: up) or right (columns < 0: left), erasing what it leaves.
  void erase(int top, int bottom, int left, int right);
  void scroll(int top, int bottom, int left, int right, int up, int leftward);
  void pass(std::string_view sequence, bool unknown);

  Build build_;
  std::unique_ptr<Cells> cells_;
  std::unique_ptr<Parser> parser_;

  int row_ = 0, column_ = 0;
  bool pending_wrap_ = false;  // the last column written: the next glyph wraps
  Pen pen_;
  struct Saved {
    int row = 0, column = 0;
    Pen pen;
  } saved_;
  int top_ = 0, bottom_ = ROWS;  // the scroll region, rows [top_, bottom_)
  bool autowrap_ = true, insert_ = false, newline_ = false, origin_ = false;
  uint8_t last_glyph_ = 0;  // for REP; 0 before any
  std::array<uint8_t, COLUMNS / 8> tab_stops_{};

  // The parser's CSI argument count, guarded: libvterm 0.1.4 writes past
  // its argument array on more than 16, so further separators are dropped.
  // The guard follows libvterm's own idea of where a CSI sequence goes on
  // (a C0 control inside one does not end it there), not
  // text::EscapeScanner's: it must count what libvterm will count.
  enum class Guard : uint8_t { Ground, Escape, Csi };
  Guard guard_ = Guard::Ground;
  uint8_t separators_ = 0;

  bool saw_clear_ = false, saw_unknown_ = false;
  std::string passed_;

  std::array<int8_t, ROWS> dirty_first_{};
  std::array<int8_t, ROWS> dirty_end_{};
  int scrolled_ = 0;
};

}  // namespace screen
