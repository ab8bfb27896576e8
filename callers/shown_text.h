// shown_text.h - callers' texts on their way to other callers (pages,
// mail, broadcasts, user-ids in lists), and the wrapping of stored text
// for a caller's screen.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace callers {

// The one door through which a caller's (or the sysop's) text goes to
// other callers: whatever could act on a terminal is removed.
std::string text_for_others(std::string_view text);

// The text without blanks at either end.
std::string trim_blanks(std::string_view text);

// A text with CR (or CR LF, LF) line ends as lines of at most `columns`
// characters, controls removed.
void append_wrapped(std::vector<std::string>& lines, std::string_view text, size_t columns = 78);

}  // namespace callers
