// optimiser.cpp - the shadow screen on libvterm and the minimal update
// encoder.
#include "screen/optimiser.h"

#include "text/cp437.h"

#include <vterm.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

namespace screen {

// ---------------------------------------------------------------------------
// The shadow: a libvterm terminal that reports which cells changed.

struct Optimiser::Shadow {
  explicit Shadow(Optimiser& owner) : owner(owner), vt(vterm_new(ROWS, COLUMNS)) {
    vterm_set_utf8(vt, 1);
    screen = vterm_obtain_screen(vt);
    state = vterm_obtain_state(vt);
    static const VTermScreenCallbacks callbacks = {
        .damage = &Shadow::on_damage,
        .moverect = &Shadow::on_moverect,
        .movecursor = nullptr,
        .settermprop = nullptr,
        .bell = nullptr,
        .resize = nullptr,
        .sb_pushline = nullptr,
        .sb_popline = nullptr,
    };
    vterm_screen_set_callbacks(screen, &callbacks, this);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_CELL);
    vterm_screen_reset(screen, 1);
  }
  ~Shadow() { vterm_free(vt); }
  Shadow(const Shadow&) = delete;
  Shadow& operator=(const Shadow&) = delete;

  static int on_damage(VTermRect rect, void* user) {
    auto* self = static_cast<Shadow*>(user);
    for (int row = std::max(rect.start_row, 0); row < std::min(rect.end_row, ROWS); ++row)
      self->owner.mark_dirty(row, rect.start_col, rect.end_col);
    return 1;
  }

  // A scroll of the whole screen is followed rather than repainted: the
  // encoder scrolls the caller's screen the same way. Other moves (insert
  // or delete of lines and characters) count as damage.
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Shadow*>(user);
    const int lines = src.start_row - dest.start_row;
    if (dest.start_row == 0 && src.end_row == ROWS && lines > 0 && dest.start_col == 0 && src.start_col == 0 &&
        dest.end_col == COLUMNS && src.end_col == COLUMNS) {
      self->owner.scroll_dirty(lines);
      return 1;
    }
    return 0;
  }

  static int32_t colour(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return DEFAULT_COLOUR;
    if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
    return RGB_COLOUR | (c.rgb.red << 16) | (c.rgb.green << 8) | c.rgb.blue;
  }

  Cell cell(int row, int column) const {
    VTermScreenCell c;
    vterm_screen_get_cell(screen, VTermPos{row, column}, &c);
    Cell out;
    out.ch = c.chars[0] == 0 ? U' ' : c.chars[0];
    out.pen.foreground = colour(c.fg, true);
    out.pen.background = colour(c.bg, false);
    out.pen.attributes = static_cast<uint8_t>((c.attrs.bold ? BOLD : 0) | (c.attrs.underline ? UNDERLINE : 0) |
                                              (c.attrs.italic ? ITALIC : 0) | (c.attrs.blink ? BLINK : 0) |
                                              (c.attrs.reverse ? REVERSE : 0) | (c.attrs.strike ? STRIKE : 0));
    return out;
  }

  Pen pen() const {
    VTermValue v;
    Pen out;
    auto flag = [&](VTermAttr attr, uint8_t bit) {
      if (vterm_state_get_penattr(state, attr, &v) && (attr == VTERM_ATTR_UNDERLINE ? v.number != 0 : v.boolean))
        out.attributes |= bit;
    };
    flag(VTERM_ATTR_BOLD, BOLD);
    flag(VTERM_ATTR_UNDERLINE, UNDERLINE);
    flag(VTERM_ATTR_ITALIC, ITALIC);
    flag(VTERM_ATTR_BLINK, BLINK);
    flag(VTERM_ATTR_REVERSE, REVERSE);
    flag(VTERM_ATTR_STRIKE, STRIKE);
    if (vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v)) out.foreground = colour(v.color, true);
    if (vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v)) out.background = colour(v.color, false);
    return out;
  }

  VTermPos cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    return pos;
  }

  Optimiser& owner;
  VTerm* vt;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
};

// ---------------------------------------------------------------------------
// The encoder: one flush's bytes.

namespace {

constexpr int LAST_ROW = ROWS - 1;
constexpr int LAST_COLUMN = COLUMNS - 1;

bool bottom_right(int row, int column) { return row == LAST_ROW && column == LAST_COLUMN; }

// The code page 437 byte that shows ch. Bytes the terminal would take as
// controls never stand for a glyph here.
char cp437_byte(char32_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return static_cast<char>(ch);
  // text::unicode_to_cp437 as a table: every cell written goes through here.
  static const std::unordered_map<char32_t, uint8_t> bytes = [] {
    std::unordered_map<char32_t, uint8_t> table;
    for (int b = 1; b < 0x100; ++b) table.emplace(text::cp437_to_unicode(static_cast<uint8_t>(b)), b);
    return table;
  }();
  const auto found = bytes.find(ch);
  if (found == bytes.end()) return '?';
  const uint8_t b = found->second;
  if ((b >= 0x07 && b <= 0x0D) || b == 0x1B) return '?';
  return static_cast<char>(b);
}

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
  explicit Encoder(Optimiser& o) : o(o), utf8(o.options_.utf8) {}

  int cost(char32_t ch) const {
    if (!utf8 || ch < 0x80) return 1;
    return ch < 0x800 ? 2 : 3;
  }
  // What a string of escape sequences and characters costs on the wire.
  int cost(const std::string& bytes) const {
    if (!utf8) return static_cast<int>(bytes.size());
    int total = 0;
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      total +=
          b < 0x80 ? (b < 0x20 && b != 0x1B && !(b >= 0x07 && b <= 0x0D) ? 3 : 1) : cost(text::cp437_to_unicode(b));
    }
    return total;
  }

  // The cells from..to-1 of row as the terminal shows them, written over
  // with the terminal's pen to move the cursor right; empty (and false)
  // when one of them would not look the same so.
  bool overwrite(std::string& out, const Terminal& t, int row, int from, int to) const {
    if (!t.pen_known || to - from > 4) return false;
    for (int k = from; k < to; ++k) {
      const Cell& c = o.real_[row][k];
      if (c.ch == UNKNOWN_CHAR || k == LAST_COLUMN || !pen_shows(t.pen, c)) return false;
      out += cp437_byte(c.ch);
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
  void write(std::string& out, Terminal& t, int row, int column, const Cell& cell) const {
    out += move(t, row, column);
    moved(t, row, column);
    out += pen_change(t.pen, t.pen_known, cell.pen, is_blank(cell), &t.pen);
    t.pen_known = true;
    out += cp437_byte(cell.ch);
    if (++t.column == COLUMNS) t.cursor_known = false;  // no reliance on the wrap
  }

  // Writes the changed cells changes[i..n) of row, skipping the bottom-right cell.
  void write_changes(std::string& out, Terminal& t, int row, const Row& target, const int* changes, int n) const {
    for (int i = 0; i < n; ++i) {
      if (bottom_right(row, changes[i])) continue;
      write(out, t, row, changes[i], target[changes[i]]);
    }
  }

  // Makes row of the caller's screen show target; the cells outside
  // [first, end) already do.
  void row(int r, const Row& target, int first, int end) {
    int changes[COLUMNS];
    int n = 0;
    for (int c = first; c < end; ++c) {
      if (looks_same(o.real_[r][c], target[c])) continue;
      changes[n++] = c;
    }
    if (n == 0) return;

    // The blank tail of the target row, all of one background: erase to
    // end of line makes it from any column within it.
    int tail = COLUMNS;
    const Cell& last = target[LAST_COLUMN];
    if (is_blank(last) && !(last.pen.attributes & REVERSE)) {
      while (tail > 0 && is_blank(target[tail - 1]) && !(target[tail - 1].pen.attributes & REVERSE) &&
             target[tail - 1].pen.background == last.pen.background)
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
          for (int k = c; k < COLUMNS; ++k) o.real_[r][k] = Cell{U' ', t.pen};
        } else {
          out += written;
          t = after_writing;
          for (int k = i; k < n; ++k)
            if (!bottom_right(r, changes[k])) o.real_[r][changes[k]] = target[changes[k]];
        }
        return;
      }
      if (bottom_right(r, c)) continue;
      write(out, t, r, c, target[c]);
      o.real_[r][c] = target[c];
    }
  }

  Optimiser& o;
  bool utf8;
  std::string out;
};

// ---------------------------------------------------------------------------

Optimiser::Optimiser(OptimiserOptions options) : options_(options), shadow_(std::make_unique<Shadow>(*this)) {
  for (Row& row : real_) row.fill(Cell{UNKNOWN_CHAR, {}});
  clear_dirty();
}

Optimiser::~Optimiser() = default;

void Optimiser::mark_dirty(int row, int first, int end) {
  first = std::max(first, 0);
  end = std::min(end, COLUMNS);
  if (first >= end) return;
  dirty_first_[row] = static_cast<int16_t>(std::min<int>(dirty_first_[row], first));
  dirty_end_[row] = static_cast<int16_t>(std::max<int>(dirty_end_[row], end));
}

void Optimiser::scroll_dirty(int lines) {
  lines = std::min(lines, ROWS);
  for (int row = 0; row + lines < ROWS; ++row) {
    dirty_first_[row] = dirty_first_[row + lines];
    dirty_end_[row] = dirty_end_[row + lines];
  }
  for (int row = ROWS - lines; row < ROWS; ++row) {
    dirty_first_[row] = 0;
    dirty_end_[row] = COLUMNS;
  }
  scrolled_ += lines;
}

void Optimiser::clear_dirty() {
  dirty_first_.fill(COLUMNS);
  dirty_end_.fill(0);
}

void Optimiser::feed(std::string_view cp437) {
  if (cp437.empty()) return;
  fed_ = true;
  scanner_.scan(cp437);
  if (!synchronised_) unsynchronised_ += cp437;
  const std::string utf8 = text::cp437_to_utf8(cp437);
  vterm_input_write(shadow_->vt, utf8.data(), utf8.size());
}

void Optimiser::invalidate() { repaint_ = true; }

std::string Optimiser::overlay(std::string_view cp437, const std::set<int>& rows) {
  std::string out = flush();
  out += cp437;
  if (!synchronised_) return out;
  for (int row : rows)
    if (row >= 1 && row <= ROWS) real_[row - 1].fill(Cell{UNKNOWN_CHAR, {}});
  return out;
}

void Optimiser::repaint_rows(const std::set<int>& rows) {
  if (!synchronised_) return;
  for (int row : rows)
    if (row >= 1 && row <= ROWS) mark_dirty(row - 1, 0, COLUMNS);
  fed_ = true;
}

std::string Optimiser::flush() {
  if (!fed_ && !repaint_) return {};
  fed_ = false;
  if (!synchronised_) {
    if (!scanner_.saw_clear) {
      // The caller's screen is not known yet: the bytes go as they are.
      scanner_.reset_findings();
      clear_dirty();
      scrolled_ = 0;
      return std::exchange(unsynchronised_, {});
    }
    synchronised_ = true;
    repaint_ = true;
    unsynchronised_.clear();
  }
  const bool full = repaint_ || scanner_.saw_clear || scanner_.saw_unknown || scrolled_ >= ROWS;
  std::string out = std::move(scanner_.passed);
  scanner_.reset_findings();
  repaint_ = false;
  out += encode(full);
  return out;
}

std::string Optimiser::encode(bool full) {
  Encoder e(*this);
  Terminal& t = terminal_;
  if (full) {
    auto whole = std::make_unique<std::array<Row, ROWS>>();  // every cell is read
    std::array<Row, ROWS>& target = *whole;
    // A compact repaint: erase the screen with the background most of the
    // blanks have, then write every cell that differs from that.
    int counts[3] = {0, 0, 0};
    int32_t seen[3] = {0, 0, 0};
    int kinds = 0;
    for (int r = 0; r < ROWS; ++r) {
      for (int c = 0; c < COLUMNS; ++c) {
        target[r][c] = shadow_->cell(r, c);
        const Cell& cell = target[r][c];
        if (!is_blank(cell) || (cell.pen.attributes & REVERSE)) continue;
        int k = 0;
        while (k < kinds && seen[k] != cell.pen.background) ++k;
        if (k == kinds) {
          if (kinds == 3) continue;
          seen[kinds++] = cell.pen.background;
        }
        ++counts[k];
      }
    }
    Pen blank_pen;
    blank_pen.background = kinds == 0 ? DEFAULT_COLOUR : seen[std::max_element(counts, counts + kinds) - counts];
    e.out += pen_change(t.pen, false, blank_pen, true, &t.pen);
    t.pen_known = true;
    e.out += "\x1b[2J";
    t.cursor_known = false;  // some terminals home the cursor on a clear, some do not
    for (Row& row : real_) row.fill(Cell{U' ', t.pen});
    scrolled_ = 0;
    for (int r = 0; r < ROWS; ++r) e.row(r, target[r], 0, COLUMNS);
  } else {
    if (scrolled_ > 0) {
      // The shadow scrolled: so does the caller's screen, by line feeds on
      // the last row. The lines that come in are rewritten whole.
      e.out += e.move(t, LAST_ROW, 0);
      Encoder::moved(t, LAST_ROW, 0);
      e.out.append(static_cast<size_t>(scrolled_), '\n');
      std::move(real_.begin() + scrolled_, real_.end(), real_.begin());
      for (int r = ROWS - scrolled_; r < ROWS; ++r) real_[r].fill(Cell{UNKNOWN_CHAR, {}});
      scrolled_ = 0;
    }
    Row row;
    for (int r = 0; r < ROWS; ++r) {
      if (dirty_first_[r] >= dirty_end_[r]) continue;
      row = real_[r];
      for (int c = dirty_first_[r]; c < dirty_end_[r]; ++c) row[c] = shadow_->cell(r, c);
      e.row(r, row, dirty_first_[r], dirty_end_[r]);
    }
  }
  clear_dirty();
  // The bottom-right cell stays as it was when the shadow has a character
  // there; it stays marked, so that a scroll carries the mark along.
  if (!looks_same(real_[LAST_ROW][LAST_COLUMN], shadow_->cell(LAST_ROW, LAST_COLUMN)))
    mark_dirty(LAST_ROW, LAST_COLUMN, COLUMNS);

  // The cursor and the pen end where the unoptimised bytes left them.
  const VTermPos cursor = shadow_->cursor();
  e.out += e.move(t, cursor.row, cursor.col);
  Encoder::moved(t, cursor.row, cursor.col);
  e.out += pen_change(t.pen, t.pen_known, shadow_->pen(), false, &t.pen);
  t.pen_known = true;
  return std::move(e.out);
}

std::string Optimiser::shown(std::string_view cp437) {
  std::string out = flush();
  if (cp437.empty()) return out;
  if (!synchronised_) {
    feed(cp437);
    scanner_.reset_findings();
    unsynchronised_.clear();
    fed_ = false;
    clear_dirty();
    scrolled_ = 0;
    return out;
  }
  feed(cp437);
  fed_ = false;
  if (scanner_.saw_clear || scanner_.saw_unknown) {
    // What the terminal did with these is not known: repaint next time.
    scanner_.reset_findings();
    repaint_ = true;
    return out;
  }
  scanner_.reset_findings();
  if (scrolled_ > 0) {
    std::move(real_.begin() + std::min(scrolled_, ROWS), real_.end(), real_.begin());
    scrolled_ = 0;
  }
  for (int r = 0; r < ROWS; ++r)
    for (int c = dirty_first_[r]; c < dirty_end_[r]; ++c) real_[r][c] = shadow_->cell(r, c);
  clear_dirty();
  const VTermPos cursor = shadow_->cursor();
  Encoder::moved(terminal_, cursor.row, cursor.col);
  terminal_.pen = shadow_->pen();
  return out;
}

int Optimiser::cursor_row() const { return terminal_.row + 1; }
int Optimiser::cursor_column() const { return terminal_.column + 1; }

}  // namespace screen
