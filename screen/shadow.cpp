// shadow.cpp - the compact terminal model on libvterm's parser layer.
#include "screen/shadow.h"

#include "text/escapes.h"

#include <vterm.h>

#include <algorithm>

namespace screen {
namespace {

// Keeps the cells, pen, cursor and modes of the screen as the fed bytes would leave them on a
// terminal. feed hands the bytes to Parser::write; libvterm cuts them into text, controls and
// sequences, and its callbacks call text, control, escape and csi on the same Shadow. Those move
// the cursor and change cells, and each change of a cell is entered through mark_dirty or scroll
// as damage that lasts until clear_damage. Beside the cells, pass collects the sequences that must
// reach the caller as they are. Cells exist from construction or from the first CSI 2 J; before
// that, cursor, pen and modes are tracked without them.
constexpr int LAST_COLUMN = COLUMNS - 1;

// A byte a caller's terminal acts on rather than showing it.
bool acts(uint8_t b) { return b == 0x00 || (b >= 0x07 && b <= 0x0D) || b == 0x1B; }

// Bytes libvterm's parser swallows (CAN, SUB) or drops (DEL) wherever they
// stand; for code page 437 they are the glyphs of two arrows and a house.
bool swallowed(uint8_t b) { return b == 0x18 || b == 0x1A || b == 0x7F; }

// Most separators a CSI sequence keeps (libvterm holds 16 arguments).
constexpr uint8_t MAX_SEPARATORS = 15;
// The longest unfinished control string held for the next write.
constexpr size_t MAX_HELD_STRING = 4096;

// A missing or zero count stands for one, so CSI A and CSI 0 A both move one row.
long count_of(long arg) { return CSI_ARG_COUNT(arg); }

// The nearest colour of the 6x6x6 cube of the 256-colour palette.
int32_t nearest_palette(long red, long green, long blue) {
  // Gives the index, 0 to 5, of the ramp step nearest to one colour component. The comparison is
  // strict, so a tie keeps the darker step: 115 lies 20 from both 95 and 135 and becomes level 1.
  auto level = [](long v) {
    static constexpr int RAMP[] = {0x00, 0x5F, 0x87, 0xAF, 0xD7, 0xFF};
    v &= 0xFF;
    int best = 0;
    for (int i = 1; i < 6; ++i)
      if (std::abs(RAMP[i] - v) < std::abs(RAMP[best] - v)) best = i;
    return best;
  };
  // The cube starts at palette entry 16 with red as the slowest index. Colour 255,128,0 has levels
  // 5, 2 and 0, which gives 16 + 180 + 12 + 0 = 208.
  return 16 + 36 * level(red) + 6 * level(green) + level(blue);
}

}  // namespace

// ---------------------------------------------------------------------------
// The parser: libvterm's, its callbacks handing each piece to the model.

struct Shadow::Parser {
  // libvterm keeps the model's address for the callbacks, so a Shadow must stay at one address for
  // as long as its parser lives.
  explicit Parser(Shadow& model) : vt(vterm_new(ROWS, COLUMNS)) {
    // In UTF-8 mode the parser leaves bytes 0x80-0x9F to the text callback
    // (code page 437 glyphs, not C1 controls); nothing here decodes UTF-8.
    vterm_set_utf8(vt, 1);
    // Static because libvterm keeps the pointer to this table and does not copy it.
    static const VTermParserCallbacks callbacks = {
        .text = &Parser::on_text,
        .control = &Parser::on_control,
        .escape = &Parser::on_escape,
        .csi = &Parser::on_csi,
        .osc = &Parser::on_osc,
        .dcs = &Parser::on_dcs,
        .resize = nullptr,
    };
    vterm_parser_set_callbacks(vt, &callbacks, &model);
  }
  ~Parser() { vterm_free(vt); }
  // A copy would free the same VTerm twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // libvterm loses the start of a control string (OSC, DCS, ...) cut
  // between two writes, and at a cut inside its ST reads past the input
  // for it: an unfinished string is held back here and given whole, with
  // what follows it, at the next write. One that outgrows MAX_HELD_STRING
  // without ending is dropped: the host writes none such.
  void write(std::string_view bytes) {
    // Declared out here because bytes may point into it until the end of the function.
    std::string joined;
    if (!held.empty()) {
      joined = std::move(held) + std::string(bytes);
      held.clear();
      bytes = joined;
    }
    // Checked after joining, so a string spread over several writes is held again each time from
    // its ESC. With "abc", ESC, "]0;ti" the string opens at 3: "abc" is parsed now and the rest
    // waits.
    const size_t open = unfinished_string(bytes);
    if (open != std::string_view::npos) {
      if (bytes.size() - open <= MAX_HELD_STRING) held.assign(bytes.substr(open));
      bytes = bytes.substr(0, open);
    }
    if (!bytes.empty()) vterm_input_write(vt, bytes.data(), bytes.size());
  }

  // Where a control string the bytes leave unfinished begins; npos if
  // they leave none.
  static size_t unfinished_string(std::string_view bytes) {
    // The last string introducer: ESC and one of ] P X ^ _.
    size_t from = std::string_view::npos;
    // Searches backwards, since only the last introducer can begin a string that is still open at
    // the end. The loop stops at index 1 because each step also reads the byte before.
    for (size_t at = bytes.size(); at-- > 1;) {
      if (bytes[at - 1] == '\x1b' && std::string_view("]PX^_").find(bytes[at]) != std::string_view::npos) {
        from = at - 1;
        break;
      }
    }
    // CAN and SUB end any sequence, a control string too.
    if (from == std::string_view::npos || bytes.find_first_of("\x18\x1a", from) != std::string_view::npos)
      return std::string_view::npos;
    // Replays the bytes from the introducer to learn whether the string has met its end.
    text::EscapeScanner scanner;
    for (size_t i = from; i < bytes.size(); ++i) scanner.feed(bytes[i]);
    return scanner.inside() && scanner.kind() == text::EscapeKind::control_string ? from : std::string_view::npos;
  }

  static Shadow& model(void* user) { return *static_cast<Shadow*>(user); }

  // The run libvterm hands over can go on into control bytes, so the loop stops at the first one a
  // terminal acts on and returns how many bytes it took; the parser resumes there. Other codes
  // below 0x20 inside a run are drawn here, while one that opens a run comes through on_control
  // and is drawn there.
  static int on_text(const char* bytes, size_t len, void* user) {
    Shadow& s = model(user);
    size_t n = 0;
    for (; n < len; ++n) {
      const auto b = static_cast<uint8_t>(bytes[n]);
      if (acts(b) || swallowed(b)) break;
      s.text(b);
    }
    return static_cast<int>(n);
  }
  static int on_control(unsigned char control, void* user) {
    model(user).control(control);
    return 1;
  }
  static int on_escape(const char* bytes, size_t len, void* user) {
    model(user).escape(std::string_view(bytes, len));
    return 1;
  }
  static int on_csi(const char* leader, const long args[], int argcount, const char* intermed, char command,
                    void* user) {
    model(user).csi(leader, args, argcount, intermed, command);
    return 1;
  }
  static int on_osc(const char* command, size_t len, void* user) {
    // libvterm hands over the string without its frame, so the introducer and an end are put back.
    // At most 256 bytes of the content are kept, and the string counts as unknown.
    model(user).pass("\x1b]" + std::string(command, std::min<size_t>(len, 256)) + "\x07", true);
    return 1;
  }
  static int on_dcs(const char* command, size_t len, void* user) {
    model(user).pass("\x1bP" + std::string(command, std::min<size_t>(len, 256)) + "\x1b\\", true);
    return 1;
  }

  VTerm* vt;
  std::string held;  // an unfinished control string, from its ESC
};

// ---------------------------------------------------------------------------

Shadow::Shadow(Build build) : build_(build), parser_(std::make_unique<Parser>(*this)) {
  // One bit per column, eight columns to a byte: setting bit 0 of each byte puts the stops at
  // columns 0, 8, 16 and so on.
  for (int c = 0; c < COLUMNS; c += 8) tab_stops_[c / 8] = 1;
  // Otherwise the cells wait for the first CSI 2 J in csi, and the methods that write cells do
  // nothing to them until then.
  if (build_ == Build::Now) {
    cells_ = std::make_unique<Cells>();
    erase(0, ROWS, 0, COLUMNS);
  }
  clear_damage();
}

// Defined here because Parser is a complete type only in this file, and deleting it needs that.
Shadow::~Shadow() = default;

void Shadow::feed(std::string_view cp437) {
  // The parser gets the bytes as they are, but for two things: a byte it
  // would swallow is a glyph here (any sequence it stood in is ended), and
  // a CSI sequence keeps at most MAX_SEPARATORS separators.
  size_t start = 0;
  for (size_t i = 0; i < cp437.size(); ++i) {
    const auto b = static_cast<uint8_t>(cp437[i]);
    // The order matters: the bytes before the glyph are written first so that they take effect
    // before it, then CAN makes the parser leave any sequence it is in, so that parser and guard_
    // agree on Ground. The glyph itself goes straight to the model.
    if (swallowed(b)) {
      parser_->write(cp437.substr(start, i - start));
      parser_->write("\x18");
      guard_ = Guard::Ground;
      text(b);
      start = i + 1;
      continue;
    }
    switch (guard_) {
      case Guard::Ground:
        if (b == 0x1B) guard_ = Guard::Escape;
        break;
      case Guard::Escape:
        if (b == '[') {
          guard_ = Guard::Csi;
          separators_ = 0;
        } else if (b != 0x1B) {
          guard_ = Guard::Ground;
        }
        break;
      case Guard::Csi:
        if (b == ';' || b == ':') {
          // Fifteen separators make sixteen arguments. For a further one, the bytes before it are
          // written and start steps over it, so the parser does not see that separator while the
          // sequence goes on.
          if (separators_ < MAX_SEPARATORS) {
            ++separators_;
          } else {
            parser_->write(cp437.substr(start, i - start));
            start = i + 1;
          }
        } else if (b == 0x1B) {
          guard_ = Guard::Escape;
        } else if (!(b >= 0x30 && b <= 0x3F) && b >= 0x20) {
          // A byte from 0x20 up that is no parameter byte ends the counting. Lower controls do
          // not, since the sequence continues after them.
          guard_ = Guard::Ground;
        }
        break;
    }
  }
  parser_->write(cp437.substr(start));
}

// Damage is one span per row, end exclusive, so two distant changes also cover what lies between:
// columns 8 to 12 and then 40 to 41 give 8 to 41. Without cells there is nothing to compare and
// nothing is marked.
void Shadow::mark_dirty(int r, int first, int end) {
  first = std::max(first, 0);
  end = std::min(end, COLUMNS);
  if (first >= end || !cells_) return;
  dirty_first_[r] = static_cast<int8_t>(std::min<int>(dirty_first_[r], first));
  dirty_end_[r] = static_cast<int8_t>(std::max<int>(dirty_end_[r], end));
}

// An empty span is first = COLUMNS and end = 0, so that the min and max in mark_dirty take the
// first real change as it is.
void Shadow::clear_damage() {
  dirty_first_.fill(COLUMNS);
  dirty_end_.fill(0);
  scrolled_ = 0;
}

// A sequence passed with unknown set raises saw_unknown_, which stays up whatever is passed after
// it.
void Shadow::pass(std::string_view sequence, bool unknown) {
  passed_ += sequence;
  if (unknown) saw_unknown_ = true;
}

// ---- cells ------------------------------------------------------------------

void Shadow::erase(int top, int bottom, int left, int right) {
  if (!cells_) return;
  // Blanks take the current pen, so an erase after a background change colours the area. The row
  // range is clipped below, but left and right must already lie within the row.
  const Cell blank{' ', pen_};
  for (int r = std::max(top, 0); r < std::min(bottom, ROWS); ++r) {
    std::fill((*cells_)[r].begin() + left, (*cells_)[r].begin() + right, blank);
    mark_dirty(r, left, right);
  }
}

// Moves the cells of a rectangle, bottom and right exclusive, and blanks what is uncovered.
// Positive up moves rows towards the top, positive leftward moves cells to the left; negative
// values go the other way. Callers set one of the two, and a vertical move returns before the
// horizontal part.
void Shadow::scroll(int top, int bottom, int left, int right, int up, int leftward) {
  if (!cells_ || (up == 0 && leftward == 0)) return;
  const int height = bottom - top, width = right - left;
  // Clamped to the size of the rectangle: a larger count moves nothing, and the erase then blanks
  // all of it.
  up = std::clamp(up, -height, height);
  leftward = std::clamp(leftward, -width, width);
  Cells& cells = *cells_;
  if (up != 0) {
    const int moved = height - std::abs(up);
    if (up > 0) {
      for (int r = top; r < top + moved; ++r)
        std::copy(cells[r + up].begin() + left, cells[r + up].begin() + right, cells[r].begin() + left);
    } else {
      // Runs from the bottom upwards so that each source row is read before it is overwritten; the
      // loop for upward moves runs the other way for the same reason.
      for (int r = bottom - 1; r >= top - up; --r)
        std::copy(cells[r + up].begin() + left, cells[r + up].begin() + right, cells[r].begin() + left);
    }
    // Example with up = 3: rows 0 to 20 take the cells and the damage of rows 3 to 23, rows 21 to
    // 23 become blank and wholly damaged, and scrolled_ grows by 3. The spans are then relative to
    // a screen scrolled by that much, so they are only meaningful together with scrolled_. Other
    // vertical moves damage every row of the rectangle instead.
    if (top == 0 && bottom == ROWS && left == 0 && right == COLUMNS && up > 0 && moved > 0) {
      // A scroll of the whole screen: the damage moves with the cells.
      for (int r = 0; r < moved; ++r) {
        dirty_first_[r] = dirty_first_[r + up];
        dirty_end_[r] = dirty_end_[r + up];
      }
      for (int r = moved; r < ROWS; ++r) {
        dirty_first_[r] = 0;
        dirty_end_[r] = COLUMNS;
      }
      scrolled_ += up;
    } else {
      for (int r = top; r < bottom; ++r) mark_dirty(r, left, right);
    }
    if (up > 0) erase(bottom - up, bottom, left, right);
    else erase(top, top - up, left, right);
    return;
  }
  // Inserting one cell at column 10 has leftward = -1 and width 70: columns 10 to 78 move to 11 to
  // 79, copied from the right end because the ranges overlap, and column 10 is blanked.
  const int moved = width - std::abs(leftward);
  for (int r = top; r < bottom; ++r) {
    Row& row = cells[r];
    if (leftward > 0) std::copy(row.begin() + left + leftward, row.begin() + right, row.begin() + left);
    else std::copy_backward(row.begin() + left, row.begin() + left + moved, row.begin() + right);
    mark_dirty(r, left, right);
  }
  if (leftward > 0) erase(top, bottom, right - leftward, right);
  else erase(top, bottom, left, left - leftward);
}

// ---- the model --------------------------------------------------------------

void Shadow::text(uint8_t glyph) {
  // The wrap is put off: a glyph in the last column leaves the cursor there with pending_wrap_
  // set, and only the next glyph goes to a new line. A full row followed by CR LF therefore does
  // not leave an empty line.
  if (pending_wrap_ || column_ + 1 > COLUMNS) {
    linefeed();
    column_ = 0;
    pending_wrap_ = false;
  }
  // In insert mode the rest of the row makes room first; the cell written next is the one this
  // blanks.
  if (insert_) scroll(row_, row_ + 1, column_, COLUMNS, 0, -1);
  if (cells_) {
    (*cells_)[row_][column_] = Cell{glyph, pen_};
    mark_dirty(row_, column_, column_ + 1);
  }
  last_glyph_ = glyph;
  // Without autowrap the cursor stays in the last column and further glyphs overwrite it.
  if (column_ + 1 >= COLUMNS) {
    if (autowrap_) pending_wrap_ = true;
  } else {
    ++column_;
  }
}

void Shadow::linefeed() {
  // Only the bottom row of the region scrolls. A cursor below the region moves down to the last
  // screen row and stays there.
  if (row_ == bottom_ - 1) scroll(top_, bottom_, 0, COLUMNS, 1, 0);
  else if (row_ < ROWS - 1) ++row_;
}

void Shadow::reverse_index() {
  if (row_ == top_) scroll(top_, bottom_, 0, COLUMNS, -1, 0);
  else if (row_ > 0) --row_;
}

void Shadow::tab(long count, int direction) {
  // Steps one column at a time and counts only stops, so a huge count ends at the edge of the
  // screen. Column 10 is bit 2 of byte 1.
  while (count > 0) {
    if (direction > 0) {
      if (column_ >= LAST_COLUMN) return;
      ++column_;
    } else {
      if (column_ < 1) return;
      --column_;
    }
    if (tab_stops_[column_ / 8] & (1 << (column_ % 8))) --count;
  }
}

void Shadow::control(uint8_t c) {
  const int old_row = row_, old_column = column_;
  switch (c) {
    case 0x07: pass("\x07", false); return;
    case 0x08:
      if (column_ > 0) --column_;
      break;
    case 0x09: tab(1, +1); break;
    case 0x0B:
    // VT and FF act as a line feed in the model, but are also passed on as unknown.
    case 0x0C: pass(std::string(1, static_cast<char>(c)), true); [[fallthrough]];
    case 0x0A:
      linefeed();
      if (newline_) column_ = 0;
      break;
    case 0x0D: column_ = 0; break;
    default:
      if (c < 0x20) {
        // A glyph of code page 437 (the parser's C0 controls that a
        // caller's terminal shows).
        if (!acts(c)) text(c);
        return;
      }
      // A C1 control, sent as ESC and a letter (the parser's 0x80-0x9F).
      pass(std::string{'\x1b', static_cast<char>(c - 0x40)}, true);
      switch (c) {
        case 0x84: linefeed(); break;
        case 0x85:
          linefeed();
          column_ = 0;
          break;
        case 0x88:
          tab_stops_[column_ / 8] = static_cast<uint8_t>(tab_stops_[column_ / 8] | (1 << (column_ % 8)));
          break;
        case 0x8D: reverse_index(); break;
        default: return;
      }
      break;
  }
  // Only a real move cancels a waiting wrap. A line feed on the bottom row of the region scrolls
  // without changing row_ or column_, so the wrap stays pending.
  if (row_ != old_row || column_ != old_column) pending_wrap_ = false;
}

void Shadow::escape(std::string_view bytes) {
  if (bytes == "7") {
    save_cursor();
    return;
  }
  if (bytes == "8") {
    restore_cursor();
    return;
  }
  // Apart from save and restore, each escape is reported as unknown, even where the model follows
  // it as it does for ESC c.
  pass("\x1b" + std::string(bytes), true);
  if (bytes == "c") {
    // reset comes first because erase paints with the pen, which must be the default one by then.
    reset();
    erase(0, ROWS, 0, COLUMNS);
  }
}

void Shadow::save_cursor() { saved_ = Saved{row_, column_, pen_}; }

void Shadow::restore_cursor() {
  const int old_row = row_, old_column = column_;
  row_ = saved_.row;
  column_ = saved_.column;
  pen_ = saved_.pen;
  if (row_ != old_row || column_ != old_column) pending_wrap_ = false;
}

// Leaves the cells and the saved cursor alone; erasing is up to the caller.
void Shadow::reset() {
  top_ = 0;
  bottom_ = ROWS;
  autowrap_ = true;
  insert_ = newline_ = origin_ = false;
  tab_stops_.fill(0);
  for (int c = 0; c < COLUMNS; c += 8) tab_stops_[c / 8] = 1;
  pen_ = Pen{};
  row_ = column_ = 0;
  pending_wrap_ = false;
}

void Shadow::set_mode(bool dec, long mode, bool on) {
  if (!dec) {
    if (mode == 4) insert_ = on;
    else if (mode == 20) newline_ = on;
    return;
  }
  switch (mode) {
    // Changing origin mode homes the cursor, to the top of the region when it is turned on and to
    // the top of the screen when it is turned off.
    case 6: {
      const int old_row = row_, old_column = column_;
      origin_ = on;
      row_ = origin_ ? top_ : 0;
      column_ = 0;
      if (row_ != old_row || column_ != old_column) pending_wrap_ = false;
      break;
    }
    case 7: autowrap_ = on; break;
    // Both only save or restore the cursor here; the model has one set of cells.
    case 1048:
    case 1049:
      if (on) save_cursor();
      else restore_cursor();
      break;
    default: break;
  }
}

void Shadow::csi(const char* leader, const long args[], int argcount, const char* intermed, char command) {
  // Sorted first, as the optimiser needs it: the whole sequence as the
  // parser read it, for passing on.
  const bool plain = (leader == nullptr || leader[0] == 0) && (intermed == nullptr || intermed[0] == 0);
  const bool dec =
      plain ? false
            : leader != nullptr && leader[0] == '?' && leader[1] == 0 && (intermed == nullptr || intermed[0] == 0);
  // Rebuilds the text from the parsed arguments: a missing one stays empty, and the mark on each
  // argument tells whether a colon or a semicolon followed it.
  auto whole = [&] {
    std::string s = "\x1b[";
    if (leader != nullptr) s += leader;
    for (int i = 0; i < argcount; ++i) {
      if (!CSI_ARG_IS_MISSING(args[i])) s += std::to_string(CSI_ARG(args[i]));
      if (i + 1 < argcount) s += CSI_ARG_HAS_MORE(args[i]) ? ':' : ';';
    }
    if (intermed != nullptr) s += intermed;
    s += command;
    return s;
  };
  // The cells must exist before the switch below reaches the erase, which then fills them with the
  // pen's blanks and marks the whole screen as damaged.
  if (plain && command == 'J' && argcount == 1 && CSI_ARG(args[0]) == 2) {
    saw_clear_ = true;
    if (!cells_) cells_ = std::make_unique<Cells>();
  } else if (plain && std::string_view("ABCDEFGHJKdfmsu").find(command) != std::string_view::npos) {
    // modelled
  } else if (plain && command == 'n') {
    pass(whole(), false);
  } else if (dec && argcount == 1 && CSI_ARG(args[0]) == 25 && (command == 'h' || command == 'l')) {
    pass(whole(), false);
  } else {
    pass(whole(), true);
  }
  // A sequence reported as unknown may still be modelled: CSI L is passed on and also moves the
  // rows here. Of those with a leader or intermediate bytes, only the ? forms of J, K, h and l go
  // further.
  if (!plain && !(dec && std::string_view("JKhl").find(command) != std::string_view::npos)) return;

  // Then taken as libvterm's terminal state takes it.
  const int old_row = row_, old_column = column_;
  const long first = argcount > 0 ? args[0] : CSI_ARG_MISSING;
  const long count = count_of(first);
  // Replaces only a missing argument. An explicit zero comes through, unlike in count_of.
  auto arg_or = [&](int i, long otherwise) {
    return i < argcount && !CSI_ARG_IS_MISSING(args[i]) ? CSI_ARG(args[i]) : otherwise;
  };
  long row = row_, column = column_;  // wide: the counts are the caller's
  bool cancel_wrap = true;
  const bool in_region = row_ >= top_ && row_ < bottom_;
  // The added bit keeps the ? forms apart from the plain ones, so that each case names which of
  // them it accepts.
  switch (dec ? command | 0x100 : command) {
    case '@':
      if (in_region) scroll(row_, row_ + 1, column_, COLUMNS, 0, static_cast<int>(-std::min<long>(count, COLUMNS)));
      break;
    case 'A':
      row -= count;
      // Cleared outright in the cursor moves, since the test at the end sees only a changed
      // position: CSI C in the last column moves nothing but must still cancel the wrap.
      pending_wrap_ = false;
      break;
    case 'B':
      row += count;
      pending_wrap_ = false;
      break;
    case 'C':
      column += count;
      pending_wrap_ = false;
      break;
    case 'D':
      column -= count;
      pending_wrap_ = false;
      break;
    case 'E':
      column = 0;
      row += count;
      pending_wrap_ = false;
      break;
    case 'F':
      column = 0;
      row -= count;
      pending_wrap_ = false;
      break;
    case 'G':
    case '`':
      column = arg_or(0, 1) - 1;
      pending_wrap_ = false;
      break;
    case 'H':
    case 'f':
      // Arguments count from 1 and are not checked here: CSI 0;0 H gives -1,-1 and CSI 30;100 H
      // gives 29,99, which the clamp at the end turns into 0,0 and 23,79 when origin mode is off.
      row = arg_or(0, 1) - 1;
      column = arg_or(1, 1) - 1;
      if (origin_) row += top_;
      pending_wrap_ = false;
      break;
    case 'I':
      tab(count, +1);
      // tab moves column_ itself, so the local copy is read again; otherwise the end of the method
      // would put the old column back.
      column = column_;
      break;
    case 'Z':
      tab(count, -1);
      column = column_;
      break;
    case 'J':
    case 'J' | 0x100:
      switch (CSI_ARG(first)) {
        case CSI_ARG_MISSING:
        case 0:
          erase(row_, row_ + 1, column_, COLUMNS);
          erase(row_ + 1, ROWS, 0, COLUMNS);
          break;
        case 1:
          erase(0, row_, 0, COLUMNS);
          erase(row_, row_ + 1, 0, column_ + 1);
          break;
        case 2: erase(0, ROWS, 0, COLUMNS); break;
        default: break;
      }
      break;
    case 'K':
    case 'K' | 0x100:
      switch (CSI_ARG(first)) {
        case CSI_ARG_MISSING:
        case 0: erase(row_, row_ + 1, column_, COLUMNS); break;
        case 1: erase(row_, row_ + 1, 0, column_ + 1); break;
        case 2: erase(row_, row_ + 1, 0, COLUMNS); break;
        default: return;
      }
      break;
    case 'L':
      // Rows from the cursor to the end of the region move down. With the cursor on row 5, a full
      // region and a count of 2, rows 5 to 21 go to 7 to 23, and 5 and 6 are blanked. The count is
      // limited before the cast so that it fits an int.
      if (in_region) scroll(row_, bottom_, 0, COLUMNS, static_cast<int>(-std::min<long>(count, ROWS)), 0);
      break;
    case 'M':
      if (in_region) scroll(row_, bottom_, 0, COLUMNS, static_cast<int>(std::min<long>(count, ROWS)), 0);
      break;
    case 'P':
      if (in_region) scroll(row_, row_ + 1, column_, COLUMNS, 0, static_cast<int>(std::min<long>(count, COLUMNS)));
      break;
    case 'S': scroll(top_, bottom_, 0, COLUMNS, static_cast<int>(std::min<long>(count, ROWS)), 0); break;
    case 'T': scroll(top_, bottom_, 0, COLUMNS, static_cast<int>(-std::min<long>(count, ROWS)), 0); break;
    case 'X': erase(row_, row_ + 1, column_, static_cast<int>(std::min<long>(column_ + count, COLUMNS))); break;
    case 'a':
      column += count;
      pending_wrap_ = false;
      break;
    case 'b': {
      // Zero means that no glyph has been drawn yet. The repeat writes cells directly instead of
      // through text, so it stops at the right edge and does not wrap.
      if (last_glyph_ == 0) break;
      const long end = std::min<long>(column_ + count, COLUMNS);
      while (column_ < end) {
        if (cells_) {
          (*cells_)[row_][column_] = Cell{last_glyph_, pen_};
          mark_dirty(row_, column_, column_ + 1);
        }
        ++column_;
      }
      column = column_;
      // column_ may stand at 80 here until the clamp below brings it back to 79. Without
      // cancel_wrap, the changed column would clear the flag just set.
      if (column_ + 1 >= COLUMNS && autowrap_) {
        pending_wrap_ = true;
        cancel_wrap = false;
      }
      break;
    }
    case 'd':
      row = arg_or(0, 1) - 1;
      if (origin_) row += top_;
      pending_wrap_ = false;
      break;
    case 'e':
      row += count;
      pending_wrap_ = false;
      break;
    case 'g':
      switch (arg_or(0, 0)) {
        case 0: tab_stops_[column_ / 8] = static_cast<uint8_t>(tab_stops_[column_ / 8] & ~(1 << (column_ % 8))); break;
        case 3:
        case 5: tab_stops_.fill(0); break;
        case 1:
        case 2:
        case 4: break;
        default: return;
      }
      break;
    case 'h':
    case 'l':
    case 'h' | 0x100:
    case 'l' | 0x100:
      if (!CSI_ARG_IS_MISSING(first)) set_mode(dec, CSI_ARG(first), (command == 'h'));
      // set_mode may have moved the cursor (origin mode, a restore), so its position is taken over
      // before it is written back below.
      row = row_;
      column = column_;
      break;
    case 'j':
      column -= count;
      pending_wrap_ = false;
      break;
    case 'k':
      row -= count;
      pending_wrap_ = false;
      break;
    case 'm': set_pen(args, argcount); break;
    case 'r': {
      long top = arg_or(0, 1) - 1;
      long bottom = argcount < 2 || CSI_ARG_IS_MISSING(args[1]) ? ROWS : CSI_ARG(args[1]);
      top = std::clamp<long>(top, 0, ROWS);
      bottom = std::clamp<long>(bottom, 0, ROWS);
      // CSI 5;20 r gives top_ 4 and bottom_ 20, the rows 4 to 19. An empty or reversed range
      // selects the whole screen, which keeps top_ below bottom_ as the clamp at the end requires.
      if (bottom <= top) {
        top = 0;
        bottom = ROWS;
      }
      top_ = static_cast<int>(top);
      bottom_ = static_cast<int>(bottom);
      row = origin_ ? top_ : 0;
      column = 0;
      break;
    }
    case 's':
      // libvterm takes CSI s as its left and right margins, which home
      // the cursor.
      row = origin_ ? top_ : 0;
      column = 0;
      break;
    default: return;
  }
  // The one place where the wide values become a position again. It keeps row_ and column_ inside
  // the screen, so the cells can be indexed without a check.
  if (origin_) row = std::clamp<long>(row, top_, bottom_ - 1);
  else row = std::clamp<long>(row, 0, ROWS - 1);
  column = std::clamp<long>(column, 0, LAST_COLUMN);
  row_ = static_cast<int>(row);
  column_ = static_cast<int>(column);
  if (cancel_wrap && (row_ != old_row || column_ != old_column)) pending_wrap_ = false;
}

// Applies the arguments from left to right, so a reset affects only what stands before it. Colours
// go into pen_ at once; attributes are gathered in a local copy and stored after each argument.
void Shadow::set_pen(const long args[], int argcount) {
  uint8_t attributes = pen_.attributes();
  auto colour = [&](int argi, bool foreground) {
    // 38/48: a palette index (5;n) or a 24-bit colour (2;r;g;b). Returns
    // the arguments it took beyond the 38 or 48.
    const long palette = argi + 1 < argcount ? CSI_ARG(args[argi + 1]) : CSI_ARG_MISSING;
    const long* rest = args + argi + 2;
    const int left = std::max(argcount - argi - 2, 0);
    int32_t chosen = -2;
    int taken = 0;
    if (palette == 2) {
      // A colour cut short changes nothing and uses up the rest, so that its components are not
      // read as attributes.
      if (left < 3) return left;
      chosen = nearest_palette(CSI_ARG(rest[0]), CSI_ARG(rest[1]), CSI_ARG(rest[2]));
      taken = 3;
    } else if (palette == 5) {
      if (left == 0 || CSI_ARG_IS_MISSING(rest[0])) return left ? 1 : 0;
      // The cast keeps the low eight bits, which also drops the parser's mark for a following
      // sub-parameter.
      chosen = static_cast<uint8_t>(rest[0]);
      taken = 1;
    } else {
      return 0;
    }
    if (foreground) pen_.set_foreground(chosen);
    else pen_.set_background(chosen);
    return taken;
  };
  int argi = 0;
  while (argi < argcount) {
    const long arg = CSI_ARG(args[argi]);
    switch (arg) {
      case CSI_ARG_MISSING:
      case 0:
        pen_ = Pen{};
        attributes = 0;
        break;
      case 1: attributes |= BOLD; break;
      case 3: attributes |= ITALIC; break;
      case 4: {
        // Underline is set first, so 4:0 turns it off again and any other style leaves it on.
        attributes |= UNDERLINE;
        if (CSI_ARG_HAS_MORE(args[argi])) {
          ++argi;
          const long style = CSI_ARG(args[argi]);
          if (style == 0) attributes &= static_cast<uint8_t>(~UNDERLINE);
          else if (style >= 1 && style <= 3) attributes |= UNDERLINE;
        }
        break;
      }
      case 5: attributes |= BLINK; break;
      case 7: attributes |= REVERSE; break;
      case 9: attributes |= STRIKE; break;
      case 21: attributes |= UNDERLINE; break;
      case 22: attributes &= static_cast<uint8_t>(~BOLD); break;
      case 23: attributes &= static_cast<uint8_t>(~ITALIC); break;
      case 24: attributes &= static_cast<uint8_t>(~UNDERLINE); break;
      case 25: attributes &= static_cast<uint8_t>(~BLINK); break;
      case 27: attributes &= static_cast<uint8_t>(~REVERSE); break;
      case 29: attributes &= static_cast<uint8_t>(~STRIKE); break;
      // Steps over the selector and what colour took. In 38;5;196;1 colour returns 1, argi goes
      // from 0 to 2, the increment at the end of the loop makes it 3, and the 1 there is read as
      // bold.
      case 38: argi += 1 + colour(argi, true); break;
      case 39: pen_.set_foreground(DEFAULT_COLOUR); break;
      case 48: argi += 1 + colour(argi, false); break;
      case 49: pen_.set_background(DEFAULT_COLOUR); break;
      default:
        // The bright ranges map to palette entries 8 to 15: 95 gives 13 and 103 gives 11. A number
        // outside the four ranges changes nothing.
        if (arg >= 30 && arg <= 37) pen_.set_foreground(static_cast<int32_t>(arg - 30));
        else if (arg >= 40 && arg <= 47) pen_.set_background(static_cast<int32_t>(arg - 40));
        else if (arg >= 90 && arg <= 97) pen_.set_foreground(static_cast<int32_t>(arg - 90 + 8));
        else if (arg >= 100 && arg <= 107) pen_.set_background(static_cast<int32_t>(arg - 100 + 8));
        break;
    }
    pen_.set_attributes(attributes);
    // Sub-parameters of this argument are passed over.
    while (argi < argcount && CSI_ARG_HAS_MORE(args[argi])) ++argi;
    ++argi;
  }
}

}  // namespace screen
