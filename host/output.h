// output.h - the host's output path: the pending-output text as the
// caller's terminal is sent it.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The text as terminal bytes: every carriage return goes out as CR LF;
// with strip_ansi, escape sequences (ESC [ parameters final byte, and ESC
// followed by one character) are left out, so one text serves terminals
// with and without ANSI.
std::string terminal_bytes(std::string_view text, bool strip_ansi);

// Line ends as the pending output keeps them: LF, CR LF and CR become one
// carriage return each (for the host's own texts, which use "\n").
std::string host_line_ends(std::string_view text);

}  // namespace host
