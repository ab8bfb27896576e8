// caller_text.h - a caller's text made safe to show to another caller.
//
// Whatever one caller typed and another caller is shown (a page, mail, a
// user-id in a list) passes through text_for_other_caller once: after the
// sender's bytes were decoded into the host's code page 437 text, and
// before the text is encoded for the recipient's terminal. The result holds
// nothing the recipient's terminal would take as a control:
//
// - C0 controls (0x00-0x1F) and DEL are removed;
// - an escape sequence is removed whole, as scan_escape (escapes.h)
//   measures it, exactly as the plain-terminal stripper removes it;
// - for a code page 437 recipient, bytes 0x80-0x9F become ASCII letters
//   ("¢" 0x9B becomes "c", "é" 0x82 "e", "Æ" 0x92 "AE") and 0xFF (no-break
//   space) a blank. They are letters in code page 437, but a terminal in an
//   8-bit character set takes them as the C1 controls (0x9B is CSI, 0x9D
//   OSC), and the host cannot tell the two terminals apart;
// - for a UTF-8 recipient they stay: the encoder sends them as their
//   Unicode letters (U+00A2 for 0x9B), which no terminal takes as controls.
//
// A UTF-8 sender's C1 controls (U+0080-U+009F) never get this far: they
// have no code page 437 byte, and decoding drops them.
#pragma once

#include <string>
#include <string_view>

namespace text {

enum class Charset { cp437, utf8 };

// The text (code page 437) as it may be shown to a caller whose terminal is
// sent the given character set.
std::string text_for_other_caller(std::string_view cp437, Charset recipient);

}  // namespace text
