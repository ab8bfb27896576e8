// serve_screen.h - the host's own screens (welcome, menus, mail, settings)
// written for one caller's terminal, and callers' texts made safe to show.
//
// The host's screens keep to the conventions of the module's: every colour
// names its foreground and its background, a clear homes the cursor, there
// is no cursor move by a zero count, and no screen reaches the bottom-right
// cell of 80x24 (a screen stays within 22 lines). A caller without ANSI
// gets the same text without escape sequences.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace server {

enum class Colour { Black = 0, Red, Green, Yellow, Blue, Magenta, Cyan, White };

// Builds code page 437 text for one caller.
class Screen {
 public:
  explicit Screen(bool ansi) : ansi_(ansi) {}

  // ANSI: white on black, erase the screen, cursor home. Plain: a blank line.
  Screen& clear();
  // A colour on black; bright is the bold attribute.
  Screen& colour(Colour foreground, bool bright = false);
  // Back to white on black.
  Screen& normal() { return colour(Colour::White); }
  // Text as it is; "\n" becomes CR LF.
  Screen& text(std::string_view text);
  Screen& line(std::string_view text = {}) { return this->text(text).text("\n"); }

  bool ansi() const { return ansi_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::exchange(out_, {}); }

 private:
  bool ansi_;
  std::string out_;
};

// A caller's text (a page, a user-id) with control characters, DEL and ESC
// removed, so that it cannot act on another caller's terminal. Code page
// 437 characters 0x80-0xFE stay.
std::string strip_controls(std::string_view text);

// Whether two texts are equal but for the case of ASCII letters (user-ids).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// A host packed date and time (host_today / host_now) as "YYYY-MM-DD HH:MM".
std::string packed_date_text(uint16_t date, uint16_t time);

}  // namespace server
