// screen.cpp - the test terminal on libvterm.
#include "testkit/screen.h"

#include "text/cp437.h"

#include <vterm.h>

#include <string>
#include <utility>

namespace tv {
namespace {

// What libvterm holds in the cell after the first half of a wide character.
constexpr char32_t WIDE_CHARACTER_REST = 0xFFFFFFFF;

// Feeds bytes to a libvterm terminal of fixed size and reads characters, colours, attributes and
// the cursor back from it. Code page 437 input is transcoded first and then takes the same path as
// UTF-8. Cell queries go through read_cell, which turns the 1-based positions of the interface
// into libvterm's 0-based ones, and the text methods and same_rows are built on them. Answers of
// the terminal gather in replies_ until take_replies. colour_index tests for default colours
// first, because a default colour also carries an ordinary colour value.
int colour_index(const VTermColor& colour, bool foreground) {
  if (foreground && VTERM_COLOR_IS_DEFAULT_FG(&colour)) return DEFAULT_FOREGROUND;
  if (!foreground && VTERM_COLOR_IS_DEFAULT_BG(&colour)) return DEFAULT_BACKGROUND;
  // Palette indices end at 255, while an RGB colour gets bit 24 set: pure red becomes 0x1FF0000,
  // so the two cannot be confused.
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  // An RGB colour never comes from the module's SGR codes; keep it distinct.
  return 0x1000000 | (colour.rgb.red << 16) | (colour.rgb.green << 8) | colour.rgb.blue;
}

}  // namespace

Screen::Screen() : vt_(vterm_new(ROWS, COLUMNS)) {
  vterm_set_utf8(vt_, 1);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_reset(screen_, 1);
  // Called from within vterm_input_write, so the answers to a feed are in replies_ when that feed
  // returns.
  vterm_output_set_callback(
      vt_, [](const char* bytes, size_t size, void* self) { static_cast<Screen*>(self)->replies_.append(bytes, size); },
      this);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(std::string_view cp437) { feed_utf8(text::cp437_to_utf8(cp437)); }

void Screen::feed_utf8(std::string_view utf8) { vterm_input_write(vt_, utf8.data(), utf8.size()); }

// The exchange leaves replies_ empty, so an answer is handed out once.
std::string Screen::take_replies() { return std::exchange(replies_, {}); }

namespace {
VTermScreenCell read_cell(VTermScreen* screen, int row, int column) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(screen, VTermPos{row - 1, column - 1}, &cell);
  return cell;
}
}  // namespace

char32_t Screen::cell(int row, int column) const {
  char32_t c = read_cell(screen_, row, column).chars[0];
  // The rest of a wide character is passed through as WIDE_CHARACTER_REST; row_text drops it and
  // same_rows compares it like other values.
  return c == 0 ? U' ' : c;
}

std::string Screen::row_text(int row, int first, int last) const {
  std::string out;
  for (int column = first; column <= last; ++column) {
    const char32_t c = cell(row, column);
    if (c != WIDE_CHARACTER_REST) text::append_utf8(out, c);
  }
  return out;
}

bool Screen::shows(std::string_view text) const {
  // Each row is searched by itself, so text that wraps onto the next row is not found.
  for (int row = 1; row <= ROWS; ++row)
    if (row_text(row).find(text) != std::string::npos) return true;
  return false;
}

int Screen::foreground(int row, int column) const { return colour_index(read_cell(screen_, row, column).fg, true); }
int Screen::background(int row, int column) const { return colour_index(read_cell(screen_, row, column).bg, false); }
int Screen::attributes(int row, int column) const {
  const VTermScreenCellAttrs a = read_cell(screen_, row, column).attrs;
  // Bold and reverse together give 1 + 16 = 17. The underline field tells kinds of line apart, and
  // any kind counts as 2.
  return (a.bold ? 1 : 0) | (a.underline ? 2 : 0) | (a.italic ? 4 : 0) | (a.blink ? 8 : 0) | (a.reverse ? 16 : 0) |
         (a.strike ? 32 : 0);
}

int Screen::cursor_row() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.row + 1;
}

int Screen::cursor_column() const {
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return pos.col + 1;
}

std::string Screen::rows(int first, int last, int first_column, int last_column) const {
  std::string out;
  for (int row = first; row <= last; ++row) out += row_text(row, first_column, last_column) + "\n";
  return out;
}

std::string Screen::dump(int first, int last) const {
  std::string out;
  for (int row = first; row <= last; ++row) {
    std::string number = std::to_string(row);
    // Right-aligns the number to three places, so row 7 starts with "  7|" and the bars line up. A
    // number longer than three characters would make the count wrap around.
    out += std::string(3 - number.size(), ' ') + number + "|" + row_text(row) + "|\n";
  }
  return out;
}

bool same_rows(const Screen& a, const Screen& b, int first, int last, std::string* where) {
  for (int row = first; row <= last; ++row) {
    for (int column = 1; column <= Screen::COLUMNS; ++column) {
      char32_t ca = a.cell(row, column);
      const char* what = nullptr;
      if (ca != b.cell(row, column)) what = "character";
      else if (a.background(row, column) != b.background(row, column)) what = "background";
      else if (ca != U' ' && a.foreground(row, column) != b.foreground(row, column)) what = "foreground";
      if (what != nullptr) {
        if (where != nullptr)
          *where = std::string(what) + " differs at row " + std::to_string(row) + ", column " + std::to_string(column);
        return false;
      }
    }
  }
  return true;
}

}  // namespace tv
