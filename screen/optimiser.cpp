// optimiser.cpp - the minimal update encoder over the compact shadow.
#include "screen/optimiser.h"

#include "text/cp437.h"

#include <algorithm>
#include <utility>

namespace screen {

// ---------------------------------------------------------------------------
// The encoder: one flush's bytes.

namespace {

constexpr int LAST_ROW = ROWS - 1;
constexpr int LAST_COLUMN = COLUMNS - 1;

bool bottom_right(int row, int column) { return row == LAST_ROW && column == LAST_COLUMN; }

// The byte that shows a cell's glyph. Bytes the terminal would take as
// controls never stand for a glyph (the shadow holds none).
char glyph_byte(uint8_t ch) { return static_cast<char>(ch); }

void append_number(std::string& out, int n) {
  if (n >= 10) out += static_cast<char>('0' + n / 10);
  out += static_cast<char>('0' + n % 10);
}

// "\e[<n><final>", the count left out when it is 1.
void append_count(std::string& out, int n, char final) {
  out += "\x1b[";
  if (n != 1) append_number(out, n);
  out += final;
}

}  // namespace

struct Optimiser::Encoder {
  explicit Encoder(Optimiser& owner) : o(owner), utf8(owner.options_.utf8) {}

  // What a cell's glyph costs: one byte, or its character's UTF-8 length.
  int cost(uint8_t ch) const {
    if (!utf8 || (ch >= 0x20 && ch < 0x7F)) return 1;
    const char32_t u = text::cp437_to_unicode(ch);
    return u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
  }
  // What a string of escape sequences and characters costs on the wire.
  int cost(const std::string& bytes) const {
    if (!utf8) return static_cast<int>(bytes.size());
    int total = 0;
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      total += b < 0x80 ? (b < 0x20 && b != 0x1B && !(b >= 0x07 && b <= 0x0D) ? 3 : 1) : cost(b);
    }
    return total;
  }

  // The cells from..to-1 of row as the terminal shows them, written over
  // with the terminal's pen to move the cursor right; empty (and false)
  // when one of them would not look the same so.
  bool overwrite(std::string& sink, const Terminal& t, int row, int from, int to) const {
    if (!t.pen_known || to - from > 4) return false;
    for (int k = from; k < to; ++k) {
      const Cell& c = (*o.real_)[row][k];
      if (c.ch == UNKNOWN_CHAR || k == LAST_COLUMN || !pen_shows(t.pen, c)) return false;
      sink += glyph_byte(c.ch);
    }
    return true;
  }

  // The cheapest bytes moving the cursor along row from column `from` to `to`.
  std::string horizontal(const Terminal& t, int row, int from, int to) const {
    std::string best;
    if (to == from) return best;
    if (to > from) {
      append_count(best, to - from, 'C');
      std::string over;
      if (overwrite(over, t, row, from, to) && cost(over) < cost(best)) best = std::move(over);
    } else {
      append_count(best, from - to, 'D');
      if (from - to < static_cast<int>(best.size())) best.assign(static_cast<size_t>(from - to), '\b');
    }
    return best;
  }

  // The cheapest bytes taking the cursor to (row, column).
  std::string move(const Terminal& t, int row, int column) const {
    if (t.cursor_known && t.row == row && t.column == column) return {};  // the common case: the next cell
    std::string best = "\x1b[";
    if (row != 0 || column != 0) append_number(best, row + 1);
    if (column != 0) {
      best += ';';
      append_number(best, column + 1);
    }
    best += 'H';
    if (!t.cursor_known) return best;
    if (t.row == row && t.column == column) return {};
    auto consider = [&](std::string candidate) {
      if (cost(candidate) < cost(best)) best = std::move(candidate);
    };
    // From the start of the line: CR, then LF for each row down.
    {
      std::string c = "\r";
      if (row >= t.row) {
        c.append(static_cast<size_t>(row - t.row), '\n');
      } else {
        append_count(c, t.row - row, 'A');
      }
      consider(c + horizontal(t, row, 0, column));
    }
    if (row == t.row) {
      consider(horizontal(t, row, t.column, column));
    } else {
      std::string c;
      append_count(c, row > t.row ? row - t.row : t.row - row, row > t.row ? 'B' : 'A');
      consider(c + horizontal(t, row, t.column, column));
    }
    return best;
  }

  static void moved(Terminal& t, int row, int column) {
    t.row = row;
    t.column = column;
    t.cursor_known = true;
  }

  // Writes cell at (row, column): cursor move, pen change, character.
  void write(std::string& sink, Terminal& t, int row, int column, const Cell& cell) const {
    sink += move(t, row, column);
    moved(t, row, column);
    sink += pen_change(t.pen, t.pen_known, cell.pen, is_blank(cell), &t.pen);
    t.pen_known = true;
    sink += glyph_byte(cell.ch);
    if (++t.column == COLUMNS) t.cursor_known = false;  // no reliance on the wrap
  }

  // Writes the changed cells changes[i..n) of row, skipping the bottom-right cell.
  void write_changes(std::string& sink, Terminal& t, int row, const Row& target, const int* changes, int n) const {
    for (int i = 0; i < n; ++i) {
      if (bottom_right(row, changes[i])) continue;
      write(sink, t, row, changes[i], target[changes[i]]);
    }
  }

  // Makes row of the caller's screen show target; the cells outside
  // [first, end) already do.
  void row(int r, const Row& target, int first, int end) {
    int changes[COLUMNS];
    int n = 0;
    for (int c = first; c < end; ++c) {
      if (looks_same((*o.real_)[r][c], target[c])) continue;
      changes[n++] = c;
    }
    if (n == 0) return;

    // The blank tail of the target row, all of one background: erase to
    // end of line makes it from any column within it.
    int tail = COLUMNS;
    const Cell& last = target[LAST_COLUMN];
    if (is_blank(last) && !reversed(last.pen)) {
      while (tail > 0 && is_blank(target[tail - 1]) && !reversed(target[tail - 1].pen) &&
             target[tail - 1].pen.background() == last.pen.background())
        --tail;
    }

    Terminal& t = o.terminal_;
    for (int i = 0; i < n; ++i) {
      const int c = changes[i];
      if (c >= tail) {
        std::string erase = move(t, r, c);
        Terminal after_erase = t;
        moved(after_erase, r, c);
        erase += pen_change(t.pen, t.pen_known, target[c].pen, true, &after_erase.pen);
        after_erase.pen_known = true;
        erase += "\x1b[K";
        std::string written;
        Terminal after_writing = t;
        write_changes(written, after_writing, r, target, changes + i, n - i);
        if (cost(erase) <= cost(written)) {
          out += erase;
          t = after_erase;
          for (int k = c; k < COLUMNS; ++k) (*o.real_)[r][k] = Cell{' ', t.pen};
        } else {
          out += written;
          t = after_writing;
          for (int k = i; k < n; ++k)
            if (!bottom_right(r, changes[k])) (*o.real_)[r][changes[k]] = target[changes[k]];
        }
        return;
      }
      if (bottom_right(r, c)) continue;
      write(out, t, r, c, target[c]);
      (*o.real_)[r][c] = target[c];
    }
  }

  Optimiser& o;
  bool utf8;
  std::string out;
};

// ---------------------------------------------------------------------------

Optimiser::Optimiser(OptimiserOptions options) : options_(options) {}

Optimiser::~Optimiser() = default;

void Optimiser::build_real() {
  real_ = std::make_unique<Shadow::Cells>();
  for (Row& row : *real_) row.fill(Cell{UNKNOWN_CHAR, {}});
}

void Optimiser::feed(std::string_view cp437) {
  if (cp437.empty()) return;
  fed_ = true;
  if (!synchronised_) unsynchronised_ += cp437;
  shadow_.feed(cp437);
}

void Optimiser::invalidate() { repaint_ = true; }

std::string Optimiser::overlay(std::string_view cp437, const std::set<int>& rows) {
  std::string out = flush();
  // The page draws with the terminal's pen until it sets its own.
  out += restore_pen();
  out += cp437;
  if (!synchronised_) return out;
  for (int row : rows)
    if (row >= 1 && row <= ROWS) (*real_)[row - 1].fill(Cell{UNKNOWN_CHAR, {}});
  return out;
}

void Optimiser::repaint_rows(const std::set<int>& rows) {
  if (!synchronised_) return;
  for (int row : rows)
    if (row >= 1 && row <= ROWS) shadow_.mark_dirty(row - 1, 0, COLUMNS);
  fed_ = true;
}

std::string Optimiser::flush() {
  if (!fed_ && !repaint_) return {};
  fed_ = false;
  if (!synchronised_) {
    if (!shadow_.saw_clear()) {
      // The caller's screen is not known yet: the bytes go as they are.
      shadow_.reset_findings();
      shadow_.clear_damage();
      return std::exchange(unsynchronised_, {});
    }
    synchronised_ = true;
    repaint_ = true;
    unsynchronised_.clear();
    unsynchronised_.shrink_to_fit();
    build_real();
  }
  const bool full = repaint_ || shadow_.saw_clear() || shadow_.saw_unknown() || shadow_.scrolled() >= ROWS;
  std::string out = std::move(shadow_.passed());
  shadow_.reset_findings();
  repaint_ = false;
  out += encode(full);
  return out;
}

std::string Optimiser::restore_pen() {
  if (!synchronised_) return {};
  Terminal& t = terminal_;
  std::string out = pen_change(t.pen, t.pen_known, shadow_.pen(), false, &t.pen);
  t.pen_known = true;
  return out;
}

std::string Optimiser::pen() {
  std::string out = flush();
  out += restore_pen();
  return out;
}

std::string Optimiser::encode(bool full) {
  Encoder e(*this);
  Terminal& t = terminal_;
  Shadow::Cells& real = *real_;
  if (full) {
    // A compact repaint: erase the screen with the background most of the
    // blanks have, then write every cell that differs from that.
    int counts[3] = {0, 0, 0};
    int32_t seen[3] = {0, 0, 0};
    int kinds = 0;
    for (int r = 0; r < ROWS; ++r) {
      for (const Cell& cell : shadow_.row(r)) {
        if (!is_blank(cell) || reversed(cell.pen)) continue;
        const int32_t background = cell.pen.background();
        int k = 0;
        while (k < kinds && seen[k] != background) ++k;
        if (k == kinds) {
          if (kinds == 3) continue;
          seen[kinds++] = background;
        }
        ++counts[k];
      }
    }
    Pen blank_pen;
    blank_pen.set_background(kinds == 0 ? DEFAULT_COLOUR : seen[std::max_element(counts, counts + kinds) - counts]);
    e.out += pen_change(t.pen, false, blank_pen, true, &t.pen);
    t.pen_known = true;
    e.out += "\x1b[2J";
    t.cursor_known = false;  // some terminals home the cursor on a clear, some do not
    for (Row& row : real) row.fill(Cell{' ', t.pen});
    for (int r = 0; r < ROWS; ++r) e.row(r, shadow_.row(r), 0, COLUMNS);
  } else {
    const int scrolled = shadow_.scrolled();
    if (scrolled > 0) {
      // The shadow scrolled: so does the caller's screen, by line feeds on
      // the last row. The lines that come in are rewritten whole.
      e.out += e.move(t, LAST_ROW, 0);
      Encoder::moved(t, LAST_ROW, 0);
      e.out.append(static_cast<size_t>(scrolled), '\n');
      std::move(real.begin() + scrolled, real.end(), real.begin());
      for (int r = ROWS - scrolled; r < ROWS; ++r) real[r].fill(Cell{UNKNOWN_CHAR, {}});
    }
    Row row;
    for (int r = 0; r < ROWS; ++r) {
      const int first = shadow_.dirty_first(r), end = shadow_.dirty_end(r);
      if (first >= end) continue;
      // Outside the span the shadow is as the caller's screen is known.
      row = real[r];
      std::copy(shadow_.row(r).begin() + first, shadow_.row(r).begin() + end, row.begin() + first);
      e.row(r, row, first, end);
    }
  }
  shadow_.clear_damage();
  // The bottom-right cell stays as it was when the shadow has a character
  // there; it stays marked, so that a scroll carries the mark along.
  if (!looks_same(real[LAST_ROW][LAST_COLUMN], shadow_.cell(LAST_ROW, LAST_COLUMN)))
    shadow_.mark_dirty(LAST_ROW, LAST_COLUMN, COLUMNS);

  // The cursor ends where the unoptimised bytes left it; the pen waits for
  // output that draws with it (restore_pen).
  e.out += e.move(t, shadow_.cursor_row(), shadow_.cursor_column());
  Encoder::moved(t, shadow_.cursor_row(), shadow_.cursor_column());
  return std::move(e.out);
}

std::string Optimiser::shown(std::string_view cp437) {
  std::string out = flush();
  if (cp437.empty()) return out;
  if (!synchronised_) {
    feed(cp437);
    shadow_.reset_findings();
    unsynchronised_.clear();
    fed_ = false;
    shadow_.clear_damage();
    return out;
  }
  // The terminal writes the echo with its own pen.
  out += restore_pen();
  feed(cp437);
  fed_ = false;
  if (shadow_.saw_clear() || shadow_.saw_unknown()) {
    // What the terminal did with these is not known: repaint next time.
    shadow_.reset_findings();
    repaint_ = true;
    return out;
  }
  shadow_.reset_findings();
  Shadow::Cells& real = *real_;
  if (shadow_.scrolled() > 0) std::move(real.begin() + std::min(shadow_.scrolled(), ROWS), real.end(), real.begin());
  for (int r = 0; r < ROWS; ++r)
    for (int c = shadow_.dirty_first(r); c < shadow_.dirty_end(r); ++c) real[r][c] = shadow_.cell(r, c);
  shadow_.clear_damage();
  Encoder::moved(terminal_, shadow_.cursor_row(), shadow_.cursor_column());
  terminal_.pen = shadow_.pen();
  return out;
}

int Optimiser::cursor_row() const { return terminal_.row + 1; }
int Optimiser::cursor_column() const { return terminal_.column + 1; }

}  // namespace screen
