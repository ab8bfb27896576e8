// line_editor.h - the caller's typing turned into lines: the one line
// editor of every transport.
//
// Input is the bytes a transport delivers (its protocol already off).
// CR, CR LF, CR NUL and LF each end a line. BS and DEL take back a
// character, ^U and ^X the whole line, ^W the last word (and the blanks
// after it); other control characters are dropped. Escape sequences sent
// by the terminal are not typed: a cursor position report ESC [ row ; col
// R becomes an event, every other sequence (arrow and function keys) is
// dropped whole. A line holds at most MAX_LINE_LENGTH characters; what is
// typed beyond that is dropped. With UTF-8 on, typed characters are
// decoded by the one strict decoder (text/utf8.h) and mapped to code page
// 437, or dropped when they have none; lines are always code page 437.
//
// Echo (Echo::On): what is typed is shown after the prompt, within the
// prompt's screen line: the line never reaches the last column, so it
// never wraps and the screen never scrolls. A line longer than the room
// left after the prompt scrolls sideways: its tail is shown. The echo uses
// only BS, blanks and the characters, so it serves plain terminals too.
// Echo::Hidden (passwords) shows nothing of the line; both end the line
// with CR LF. Echo::Off shows nothing at all (a terminal that echoes).
#pragma once

#include "host/runtime.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace callers {

// The longest line a caller can type, for every transport.
inline constexpr size_t MAX_LINE_LENGTH = host::MAX_INPUT_LINE;

enum class Echo { Off, On, Hidden };

struct InputEvent {
  enum class Kind {
    Line,          // text: the typed line, code page 437
    CursorReport,  // row, column: the answer to ESC [ 6 n (1-based)
  };
  Kind kind = Kind::Line;
  std::string text;
  int row = 0;
  int column = 0;
};

class LineEditor {
 public:
  void set_echo(Echo echo) { echo_ = echo; }
  // The most characters the next line takes (a field's limit; 0 or more
  // than MAX_LINE_LENGTH: MAX_LINE_LENGTH); what is typed beyond is dropped.
  void set_limit(size_t limit) { limit_ = limit == 0 || limit > MAX_LINE_LENGTH ? MAX_LINE_LENGTH : limit; }
  Echo echo() const { return echo_; }
  void set_utf8(bool utf8) { utf8_ = utf8; }
  bool utf8() const { return utf8_; }
  // Where the line starts on the screen (0-based column) and the screen's
  // width; the echo keeps within them.
  void set_start_column(int column) { start_column_ = column < 0 ? 0 : column; }
  void set_width(int columns) { width_ = columns < 20 ? 80 : columns; }

  // Bytes typed; buffered until next_event has taken them, so that a mode
  // set after one line (echo, UTF-8) holds for the bytes after it.
  void receive(std::string_view bytes) { input_.append(bytes); }
  std::optional<InputEvent> next_event();
  // Bytes held for next_event plus the line being typed (for bounds checks).
  size_t buffered_bytes() const { return input_.size() - input_pos_ + line_.size(); }

  // The echo made so far (code page 437), for the caller's Screen.
  std::string take_echo() { return std::exchange(echo_out_, {}); }

  // What has been typed of the current line.
  const std::string& line() const { return line_; }
  // How many characters of it the echo shows now.
  size_t shown_size() const { return shown_.size(); }
  // Forgets the line without echo (keys typed while the host was busy).
  void discard_line();
  // The visible part of the line, for showing it again after the prompt
  // (after a page); empty unless echo is on.
  std::string redraw();

 private:
  std::optional<InputEvent> take_byte(uint8_t byte);
  std::optional<InputEvent> take_escape(uint8_t byte);
  void accept(uint8_t cp437);
  void changed();  // echoes the difference between shown and typed
  size_t room() const;

  Echo echo_ = Echo::On;
  bool utf8_ = false;
  size_t limit_ = MAX_LINE_LENGTH;
  int start_column_ = 0;
  int width_ = 80;

  std::string input_;
  size_t input_pos_ = 0;
  std::string line_;
  std::string shown_;  // what the echo shows of line_
  std::string echo_out_;
  bool after_cr_ = false;  // a LF or NUL right after CR belongs to that line end
  enum class Escape { None, AfterEsc, Csi, Ss3 };
  Escape escape_ = Escape::None;
  std::string escape_params_;
  text::Utf8Decoder utf8_decoder_;
};

}  // namespace callers
