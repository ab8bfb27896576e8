// shown_text.h - callers' texts on their way to other callers (pages,
// mail, broadcasts, user-ids in lists), and the wrapping of stored text
// for a caller's screen.
#pragma once

#include "text/caller_text.h"

#include <string>
#include <string_view>
#include <vector>

namespace text {

// A caller's (or the sysop's) typed text as it is kept for others: controls
// and escape sequences removed (text::text_for_other_caller). What is shown
// to one reader goes through text_for_other_caller again with the reader's
// character set, which also takes the C1 range from code page 437 readers.
std::string text_for_others(std::string_view text);

// The text without blanks at either end.
std::string trim_blanks(std::string_view text);

// Another's text with CR (or CR LF, LF) line ends as lines of at most
// `columns` characters, broken at blanks (a longer word is cut), each made
// safe for the reader's terminal.
void append_wrapped(std::vector<std::string>& lines, std::string_view text, text::Charset reader, size_t columns = 78);

}  // namespace text
