// screen.h - the one 80x24 terminal for tests (libvterm): the bytes a
// caller receives go in, what the caller would see comes out, and what the
// terminal would answer (cursor position reports) collects for the test.
//
// feed() takes code page 437 as the host's module output is; it is shown as
// a UTF-8 terminal shows its transcoding, so glyphs (the suit signs, box
// lines) read back as their Unicode characters. feed_utf8() takes the bytes
// of a connection as they are (a telnet client's or a pseudo-terminal's).
// Rows and columns count from 1, as ANSI cursor addresses do.
#pragma once

#include <string>
#include <string_view>

struct VTerm;
struct VTermScreen;

namespace tv {

// A colour as a cell holds it: a palette index 0-255, or the terminal's own
// foreground or background when none was set.
inline constexpr int DEFAULT_FOREGROUND = -1;
inline constexpr int DEFAULT_BACKGROUND = -2;

class Screen {
 public:
  static constexpr int ROWS = 24;
  static constexpr int COLUMNS = 80;

  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Feeds code page 437 bytes, as a caller's terminal receives them.
  void feed(std::string_view cp437);
  // Feeds UTF-8 bytes unchanged.
  void feed_utf8(std::string_view utf8);
  // What the terminal answered since the last call (cursor position
  // reports and the like), for the test to send back.
  std::string take_replies();

  // The character at a cell (U+0020 for an empty cell).
  char32_t cell(int row, int column) const;
  // A row as UTF-8, columns first..last, trailing blanks kept; the second
  // half of a wide character adds nothing.
  std::string row_text(int row, int first = 1, int last = COLUMNS) const;
  // Whether the text stands on one of the rows.
  bool shows(std::string_view text) const;
  // Colours of a cell: palette index, or DEFAULT_FOREGROUND/BACKGROUND.
  int foreground(int row, int column) const;
  int background(int row, int column) const;
  // Attributes of a cell as bits: 1 bold, 2 underline, 4 italic, 8 blink,
  // 16 reverse, 32 strike.
  int attributes(int row, int column) const;
  // Where the cursor is.
  int cursor_row() const;
  int cursor_column() const;

  // The rows first..last, columns first_column..last_column, as row_text
  // gives them, each followed by "\n": a part of the screen to compare.
  std::string rows(int first, int last, int first_column = 1, int last_column = COLUMNS) const;
  // The rows first..last as text, one line each, for failure messages.
  std::string dump(int first = 1, int last = ROWS) const;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  std::string replies_;
};

// Whether two screens show the same rows first..last: the same character in
// every cell, the same background everywhere and the same foreground
// where a cell shows a character. On a difference, *where names the first
// cell that differs.
bool same_rows(const Screen& a, const Screen& b, int first, int last, std::string* where = nullptr);

}  // namespace tv
