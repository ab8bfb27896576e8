// screen.cpp - the per-caller output path.
#include "callers/screen.h"

#include "text/cp437.h"
#include "text/escapes.h"
#include "text/output.h"

#include <algorithm>
#include <utility>

namespace callers {

namespace {

// Carries a caller's output to the transport while keeping track of what the terminal shows.
// Ordinary text goes through emit, which follows the column and feeds the shadow, then through the
// optimiser if there is one, is encoded, and is either gathered in making_, queued in held_ or
// sent. Pages laid over the screen skip the column and the shadow; covered_ remembers their rows
// until restore_covered redraws them. Once a setting has been applied, the optimiser and the
// shadow do not exist together.
constexpr size_t MAX_LINE_TEXT = 160;

// The rows a page draws on: every row it writes a character on or erases,
// following its cursor moves.
std::set<int> rows_drawn(std::string_view text, int columns) {
  std::set<int> rows;
  // Until the page places the cursor with H or f its row is unknown, and characters before that
  // are not counted.
  int row = 0, column = 0;  // 0: not known yet
  text::EscapeScanner escape;
  for (char ch : text) {
    const text::EscapeScanner::Step step = escape.feed(ch);
    if (step == text::EscapeScanner::Step::ended) {
      if (escape.kind() != text::EscapeKind::control_sequence || escape.has_intermediates()) continue;
      switch (escape.final_byte()) {
        case 'H':
        case 'f':
          // Rows stay counted from 1 and columns are turned to count from 0: parameters 5;10 give
          // row 5, column 9.
          row = std::max(text::escape_parameter(escape.parameters(), 0), 1);
          column = std::max(text::escape_parameter(escape.parameters(), 1) - 1, 0);
          break;
        case 'K':
        case 'J':
          if (row > 0) rows.insert(row);
          break;
        default: break;
      }
      continue;
    }
    if (step != text::EscapeScanner::Step::text) continue;
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (row > 0 && row < Screen::ROWS) ++row;
    } else if (c >= 0x20 && row > 0) {
      // The wrap waits for the next character, as on a terminal. With 80 columns, the 80th
      // character leaves the row as it is and the 81st moves to the next, so a line that just fits
      // does not claim the row below.
      if (column >= columns) {
        column = 0;
        if (row < Screen::ROWS) ++row;
      }
      rows.insert(row);
      ++column;
    }
  }
  return rows;
}

// The SGR sequence of a shadow cell's attributes and colours.
std::string sgr_of(const screen::Cell& cell) {
  // Starts with 0, a reset, so the sequence holds whatever pen came before. Bold in foreground 1
  // on the default background gives ESC[0;1;31m.
  std::string s = "\x1b[0";
  const uint8_t attributes = cell.pen.attributes();
  if (attributes & screen::BOLD) s += ";1";
  if (attributes & screen::BLINK) s += ";5";
  if (attributes & screen::REVERSE) s += ";7";
  if (cell.pen.foreground() != screen::DEFAULT_COLOUR) {
    s += ";3";
    s += static_cast<char>('0' + (cell.pen.foreground() & 7));
  }
  if (cell.pen.background() != screen::DEFAULT_COLOUR) {
    s += ";4";
    s += static_cast<char>('0' + (cell.pen.background() & 7));
  }
  s += 'm';
  return s;
}

}  // namespace

Screen::Screen(transports::Transport& transport) : transport_(transport) {}

Screen::~Screen() { keep_shadow(false); }

void Screen::set_terminal(bool ansi, bool utf8) {
  ansi_ = ansi;
  utf8_ = utf8;
  // Before update_shadow, here and in the other setters, because that one decides by whether an
  // optimiser exists.
  update_optimiser();
  update_shadow();
}

void Screen::set_optimiser(bool on) {
  optimise_ = on;
  update_optimiser();
  update_shadow();
}

void Screen::set_before_login(bool on) {
  before_login_ = on;
  update_optimiser();
  update_shadow();
}

void Screen::flush_optimiser() {
  if (!optimiser_) return;
  const std::string out = optimiser_->flush();
  // Not by send, which would feed the optimiser its own output.
  send_encoded(out);
}

void Screen::update_optimiser() {
  const bool wanted = optimise_ && ansi_ && !before_login_;
  if (optimiser_ && (!wanted || optimiser_utf8_ != utf8_)) {
    // What it still holds goes out, and the pen the bytes after it draw
    // with.
    const std::string out = optimiser_->pen();
    send_encoded(out);
    optimiser_.reset();
  }
  if (wanted && !optimiser_) {
    // A new one knows nothing of the screen: it passes the bytes unchanged
    // until the next clear screen, then repaints.
    optimiser_ = std::make_unique<screen::Optimiser>(screen::OptimiserOptions{.utf8 = utf8_});
    optimiser_utf8_ = utf8_;
  }
}

void Screen::echoed_by_terminal(std::string_view text) {
  const std::string bytes = text::terminal_bytes(text, !ansi_);
  follow(bytes);
  // The terminal has already drawn these bytes, so they are recorded but not sent; only what the
  // optimiser returns goes out.
  if (shadow_) shadow_->feed(bytes);
  if (optimiser_) {
    const std::string out = optimiser_->shown(bytes);
    send_encoded(out);
  }
}

void Screen::terminal_changed() {
  if (optimiser_) optimiser_->invalidate();
}

void Screen::repaint() {
  if (!ansi_ || !shadow_wanted_) return;
  covered_.clear();
  if (optimiser_) {
    optimiser_->invalidate();
    send_encoded(optimiser_->flush());
    return;
  }
  if (shadow_ == nullptr) return;
  // ESC 7 saves the cursor and its attributes, and ESC 8 at the end restores them. The literals
  // are split because \x1b7 would be read as one longer hex escape.
  std::string out =
      "\x1b"
      "7\x1b[0m\x1b[2J";
  for (int row = 1; row <= ROWS; ++row) out += "\x1b[" + std::to_string(row) + ";1H" + render_row(row);
  out +=
      "\x1b"
      "8";
  // By send and not emit: the picture comes from the shadow and the cursor returns to its place,
  // so neither the shadow nor the column may take it.
  send(out);
}

void Screen::keep_shadow(bool on) {
  // The wish is kept apart from the shadow itself, so that a later change of terminal or optimiser
  // can still build one.
  shadow_wanted_ = on;
  if (!on) covered_.clear();
  update_shadow();
}

void Screen::update_shadow() {
  // With the optimiser, its shadow serves: a page is laid over the screen
  // without entering it, and the rows it covered are drawn from it again.
  const bool on = shadow_wanted_ && ansi_ && !optimiser_;
  if (on && !shadow_) {
    shadow_ = std::make_unique<screen::Shadow>(screen::Shadow::Build::Now);
  } else if (!on && shadow_) {
    shadow_.reset();
    covered_.clear();
  }
}

void Screen::write(std::string_view text) { emit(text::terminal_bytes(text, !ansi_), true); }

void Screen::send_raw(std::string_view bytes) {
  // The probes move the cursor, and a terminal may show U+FEFF.
  if (optimiser_) {
    // What the optimiser still holds goes first, to keep the order of the output.
    flush_optimiser();
    optimiser_->invalidate();
  }
  // Straight to transmit: the bytes are not turned into UTF-8 and the column does not follow them.
  transmit(bytes);
}

void Screen::write_page_in_place(std::string_view text) {
  std::string bytes = text::terminal_bytes(text, !ansi_);
  if (!ansi_) {
    // Without cursor save and restore the page is ordinary output, so it does enter the column
    // count.
    emit(bytes, true);
    return;
  }
  const std::set<int> rows = rows_drawn(bytes, COLUMNS);
  // Added to the rows of earlier pages; a row that two pages covered is redrawn once.
  covered_.insert(rows.begin(), rows.end());
  // Saved and restored around the page: the cursor and its attributes
  // stay where the caller was typing. Neither the shadow nor the column
  // take the page.
  const std::string page =
      "\x1b"
      "7" +
      bytes +
      "\x1b"
      "8";
  if (optimiser_) {
    const std::string out = optimiser_->overlay(page, rows);
    send_encoded(out);
    return;
  }
  send(page);
}

void Screen::restore_covered() {
  if (covered_.empty()) return;
  if (optimiser_) {
    optimiser_->repaint_rows(covered_);
    covered_.clear();
    const std::string out = optimiser_->flush();
    send_encoded(out);
    return;
  }
  std::string out =
      "\x1b"
      "7";
  for (int row : covered_) {
    out += "\x1b[" + std::to_string(row) + ";1H";
    // With no shadow there is nothing to draw the row from, so it is erased on the default
    // colours.
    out += shadow_ ? render_row(row) : "\x1b[0m\x1b[K";
  }
  out +=
      "\x1b"
      "8";
  covered_.clear();
  send(out);
}

int Screen::cursor_row() const {
  if (!shadow_wanted_ || !ansi_) return 0;
  if (optimiser_) return optimiser_->drawn_cursor_row();
  // Rows are given from 1, as 0 means not known; the shadow counts from 0, so its row 4 is 5 here.
  return shadow_ ? shadow_->cursor_row() + 1 : 0;
}

std::string Screen::render_row(int row) const {
  // Needs shadow_; both callers test it first.
  std::string out;
  std::string pen;
  // The last column of the last row is never written: it would scroll.
  const int last = row == ROWS ? COLUMNS - 1 : COLUMNS;
  int end = last;
  // Blank cells on the default colours at the end are erased, not drawn.
  while (end > 0) {
    const screen::Cell& cell = shadow_->cell(row - 1, end - 1);
    // A reversed blank, or one on a coloured background, is visible and has to be drawn.
    if (!screen::is_blank(cell) || cell.pen.background() != screen::DEFAULT_COLOUR || screen::reversed(cell.pen)) break;
    --end;
  }
  for (int column = 0; column < end; ++column) {
    const screen::Cell& cell = shadow_->cell(row - 1, column);
    std::string sgr = sgr_of(cell);
    // pen starts empty, so the first cell drawn sends its sequence; after that only a change does.
    if (sgr != pen) {
      out += sgr;
      pen = std::move(sgr);
    }
    // A control code in a cell would act on the terminal instead of showing, so it is drawn as a
    // question mark.
    out += static_cast<char>(cell.ch >= 0x20 ? cell.ch : '?');
  }
  // Reset before the erase, since many terminals fill erased cells with the current background.
  out += "\x1b[0m";
  if (end < last) out += "\x1b[K";
  return out;
}

void Screen::emit(std::string_view bytes, bool shadowed) {
  if (bytes.empty()) return;
  follow(bytes);
  if (shadowed && shadow_) shadow_->feed(bytes);
  send(bytes);
}

void Screen::send(std::string_view bytes) {
  if (optimiser_) {
    optimiser_->feed(bytes);
    // While held, the routine's output is flushed once, at the release.
    if (!holding_) flush_optimiser();
    return;
  }
  send_encoded(bytes);
}

void Screen::send_encoded(std::string_view cp437) {
  if (cp437.empty()) return;
  // Encoding comes this late so that the column, the shadow and the optimiser all work on code
  // page 437, one byte to a character.
  if (utf8_) transmit(text::cp437_to_utf8(cp437));
  else transmit(cp437);
}

void Screen::transmit(std::string_view bytes) {
  if (holding_) making_ += bytes;
  else pass(bytes, 0);
}

void Screen::pass(std::string_view bytes, uint64_t commit) {
  if (bytes.empty()) return;
  // Output that waits for no commit still queues behind output that does. If a screen is held for
  // commit 7, an echo sent with 0 must not overtake it.
  if (commit != 0 || !held_.empty()) {
    held_.add(bytes, commit);
    return;
  }
  sent_bytes_ += bytes.size();
  transport_.send(bytes);
}

void Screen::hold_for(uint64_t commit) {
  // Flushed while holding_ is still set, so the optimiser's last bytes join the end of making_.
  // Cleared first, they would go to pass with commit 0, ahead of the output they belong after.
  flush_optimiser();
  holding_ = false;
  pass(std::exchange(making_, {}), commit);
}

void Screen::release(uint64_t durable) {
  const std::string out = held_.release(durable);
  if (out.empty()) return;
  sent_bytes_ += out.size();
  transport_.send(out);
}

void Screen::release_output(uint64_t durable) {
  flush_optimiser();
  holding_ = false;
  std::string out = held_.release(durable);
  held_.release_all();
  // The output still being made is newer than what was held, so it goes last.
  out += std::exchange(making_, {});
  if (out.empty()) return;
  sent_bytes_ += out.size();
  transport_.send(out);
}

void Screen::follow(std::string_view bytes) {
  for (char ch : bytes) {
    const text::EscapeScanner::Step step = escape_.feed(ch);
    if (step == text::EscapeScanner::Step::ended) {
      follow_sequence();
      continue;
    }
    if (step != text::EscapeScanner::Step::text) continue;
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\r':
        column_ = 0;
        line_text_.clear();
        continue;
      // A line feed leaves the column alone; only the carriage return sets it to 0.
      case '\n': line_text_.clear(); continue;
      case '\b':
        if (column_ > 0) --column_;
        if (!line_text_.empty()) line_text_.pop_back();
        continue;
      // Moves to the next multiple of 8, from column 5 to 8 and from 8 to 16, but stops at the
      // last column.
      case '\t': column_ = std::min((column_ / 8 + 1) * 8, COLUMNS - 1); continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) continue;
    // The same late wrap as in rows_drawn: column_ may equal COLUMNS until another character
    // comes.
    if (column_ >= COLUMNS) {
      column_ = 0;
      line_text_.clear();
    }
    ++column_;
    // The moves C, D and G do not clear the text, so a row drawn over repeatedly could grow it
    // without this limit. The column counts on regardless.
    if (line_text_.size() < MAX_LINE_TEXT) line_text_ += ch;
  }
}

void Screen::follow_sequence() {
  if (escape_.has_intermediates()) return;  // no cursor move has them
  const char final = escape_.final_byte();
  if (escape_.kind() == text::EscapeKind::other) {
    // Shares saved_column_ with the s and u sequences below; the latest save wins.
    if (final == '7') saved_column_ = column_;
    if (final == '8') column_ = saved_column_;
    return;
  }
  if (escape_.kind() != text::EscapeKind::control_sequence) return;
  const std::string_view parameters = escape_.parameters();
  // A count of 0 moves by one, as terminals do.
  const int n = std::max(text::escape_parameter(parameters, 0), 1);
  switch (final) {
    case 'H':
    case 'f':
      // Turned to count from 0, so column 10 becomes 9; the clamp takes a 0 to the first column
      // and a too large one to the last.
      column_ = std::clamp(text::escape_parameter(parameters, 1) - 1, 0, COLUMNS - 1);
      line_text_.clear();
      break;
    case 'C': column_ = std::min(column_ + n, COLUMNS - 1); break;
    case 'D': column_ = std::max(column_ - n, 0); break;
    case 'G': column_ = std::min(n - 1, COLUMNS - 1); break;
    case 's': saved_column_ = column_; break;
    case 'u': column_ = saved_column_; break;
    default: break;
  }
}

}  // namespace callers
