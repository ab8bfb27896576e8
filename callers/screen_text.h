// screen_text.h - the host's own screens (welcome, menus, mail, settings)
// built as text for one caller's Screen.
//
// The host's screens keep to the conventions of the module's: every colour
// names its foreground and its background, a clear homes the cursor, there
// is no cursor move by a zero count, and no screen reaches the bottom-right
// cell of 80x24 (a screen stays within 22 lines). A caller without ANSI
// gets the same text without escape sequences.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace callers {

enum class Colour { Black = 0, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// Builds code page 437 text for one caller; the caller's Screen sends it.
class ScreenText {
 public:
  explicit ScreenText(bool ansi) : ansi_(ansi) {}

  // ANSI: white on black, erase the screen, cursor home. Plain: a blank line.
  ScreenText& clear();
  // A colour on black; bright is the bold attribute.
  ScreenText& colour(Colour foreground, bool bright = false);
  // Back to white on black.
  ScreenText& normal() { return colour(Colour::White); }
  // Text as it is; "\n" ends a line (the Screen sends CR LF).
  ScreenText& text(std::string_view text);
  ScreenText& line(std::string_view text = {}) { return this->text(text).text("\n"); }

  // Text written over whatever stood on its rows: on ANSI each of its lines
  // erases the rest of its row, so no old text shows behind a shorter one.
  ScreenText& over(std::string_view text);

  // The host's conventions, one place each:
  // a prompt (bright yellow, then white again), where the caller types;
  ScreenText& prompt(std::string_view text);
  // a menu item: its key in bright yellow, then its label, on a line;
  ScreenText& item(char key, std::string_view label);
  // a line telling what was done (bright green, indented); nothing when empty;
  ScreenText& notice(std::string_view text);
  // a line telling what went wrong (bright red).
  ScreenText& problem(std::string_view text);

  bool ansi() const { return ansi_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::exchange(out_, {}); }

 private:
  bool ansi_;
  std::string out_;
};

}  // namespace callers
