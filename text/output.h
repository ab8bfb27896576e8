// output.h - the one rule for text on its way to a caller's terminal.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The text as terminal bytes: every line end (CR, LF or CR LF) goes out
// as CR LF; with strip_ansi, escape sequences (whole, as scan_escape in
// escapes.h measures them) are left out, so one text serves terminals with
// and without ANSI. Text already in this form comes
// out unchanged.
std::string terminal_bytes(std::string_view text, bool strip_ansi);

}  // namespace text
