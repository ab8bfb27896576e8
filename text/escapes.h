// escapes.h - the one scanner of escape sequences in the host's output and
// in callers' texts: where a sequence that starts with ESC ends.
//
// Every place that removes escape sequences from text (the plain-terminal
// stripper, the sanitiser of texts shown to other callers) measures a
// sequence here, so that they can never disagree on what one sequence is.
// (The screen optimiser's shadow follows a caller's output through
// libvterm's parser instead.) The forms, after ESC (7-bit C1 and
// ECMA-48):
//
//   ESC [ P... I... F   control sequence: parameter bytes 0x30-0x3F, then
//                       intermediates 0x20-0x2F, then a final 0x40-0x7E
//   ESC ] / P / X / ^ / _ ... ST or BEL
//                       a control string (OSC, DCS, SOS, PM, APC) up to
//                       ST (ESC \) or BEL, or the end of the text
//   ESC I... F          intermediates 0x20-0x2F and a final 0x30-0x7E
//                       (charset designations "ESC ( 0", "ESC # 8"), and
//                       ESC with one final alone ("ESC 7", "ESC c")
//
// A byte that fits none of these (a control, or a byte above 0x7E) ends a
// malformed sequence without belonging to it: it is taken as it comes.
// Code page 437 text has no 8-bit C1 controls: its bytes 0x80-0x9F are
// letters, which the callers of this scanner treat as such.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

inline constexpr char ESC = '\x1b';

enum class EscapeKind {
  control_sequence,  // ESC [
  control_string,    // ESC ] P X ^ _
  other,             // ESC with intermediates and a final, or a final alone
};

struct EscapeSequence {
  EscapeKind kind;
  size_t end;           // the index just past the sequence
  bool complete;        // false: the text ended inside it
  std::string_view id;  // the sequence's bytes from ESC up to end
};

// The sequence that starts with the ESC at text[at].
EscapeSequence scan_escape(std::string_view text, size_t at);

}  // namespace text
